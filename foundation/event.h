// event: a waitable flag, manual-reset (stays signalled until reset) or automatic-reset (cleared by the one
// wait that consumes it), fixed at construction. set() wakes every waiter. Nothing here logs.
#pragma once

#include "foundation/Win32SyncObject.h"
#include "foundation/conditionVariable.h"
#include "foundation/ktqMutex.h"

#include <cstdint>

// Every set() of any event counts here, so a thread that watches several events can sleep until one of them
// may have changed instead of polling them: take the count, look at the events, then wait for a newer count.
uint64_t eventSetCount() noexcept;
// Returns once the count differs from seen, or after ms milliseconds.
void waitForEventSetSince(uint64_t seen, int ms);

class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);
    ~event() override = default; // condition variable first, then the mutex (reverse member order)
    event(const event &) = delete;
    event &operator=(const event &) = delete;

    void set();
    void reset();
    void wait(); // waits without limit; consumes the signal of an automatic-reset event

    void syncObjectWait() override { wait(); }
    // -1 waits without limit; 0 polls (consuming an automatic-reset signal); otherwise waits up to ms, each
    // wake-up that finds the event still clear starting a new wait of the full ms.
    bool syncObjectTimedWait(int ms) override;

    bool isManualReset() const { return manualReset; }

private:
    const bool manualReset;
    bool signalled = false;
    KTQ_namespace::mutex m_lock; // guards signalled
    conditionVariable m_cond;
};
