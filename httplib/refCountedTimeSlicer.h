// refCountedTimeSlicer<T, TRIGGER>: an fsm that is also reference counted, the form in which runners hold
// connections and listeners. The starting state becomes current without an ENTER_MESSAGE. Destruction
// (with the last reference) takes the count's mutex first, then T, whose destructor closes its sockets.
#pragma once

#include "httplib/fsm.h"
#include "httplib/refCountBaseMT.h"

#include <utility>

template <typename T, typename TRIGGER>
class refCountedTimeSlicer : public fsm<T, TRIGGER>, public refCountBaseMT {
public:
    template <typename... Args>
    explicit refCountedTimeSlicer(typename fsm<T, TRIGGER>::state_t startState, Args &&...args)
        : fsm<T, TRIGGER>(startState, std::forward<Args>(args)...) {}
    ~refCountedTimeSlicer() override = default;
};
