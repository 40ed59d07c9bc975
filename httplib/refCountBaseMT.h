// refCountBaseMT: the base of every object the HTTP library shares between threads (requests, responses,
// request states, state machines). The count lives under the object's own mutex, no atomics; the object
// deletes itself through its virtual destructor when the last reference goes.
#pragma once

#include "foundation/ktqMutex.h"

#include <cstdint>

class refCountBaseMT {
public:
    refCountBaseMT() = default;
    virtual ~refCountBaseMT() = default;
    refCountBaseMT(const refCountBaseMT &) = delete;
    refCountBaseMT &operator=(const refCountBaseMT &) = delete;

    void addReference();
    // Deletes the object, after the unlock, when this was the last reference.
    void releaseReference();

    int32_t referenceCount(); // for tests and checks; the value may change at once

private:
    int32_t refCount = 0;
    KTQ_namespace::mutex refCountLock; // guards refCount only
};
