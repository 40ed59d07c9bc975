// event over a mutex and a condition variable. set() broadcasts: every waiter of an automatic-reset event
// wakes, the first to hold the mutex again consumes the signal and the others wait again.
#include "foundation/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
std::mutex anySetLock;
std::condition_variable anySet;
uint64_t anySetCount = 0; // under anySetLock

void countSet() {
    {
        std::lock_guard<std::mutex> g(anySetLock);
        ++anySetCount;
    }
    anySet.notify_all();
}
} // namespace

uint64_t eventSetCount() noexcept {
    std::lock_guard<std::mutex> g(anySetLock);
    return anySetCount;
}

void waitForEventSetSince(uint64_t seen, int ms) {
    std::unique_lock<std::mutex> g(anySetLock);
    anySet.wait_for(g, std::chrono::milliseconds(ms), [seen] { return anySetCount != seen; });
}

event::event(bool manualReset_) : manualReset(manualReset_) {}

void event::set() {
    {
        KTQ_namespace::mutexLocker l(m_lock);
        signalled = true;
        m_cond.broadcast();
    }
    countSet();
}

void event::reset() {
    KTQ_namespace::mutexLocker l(m_lock);
    signalled = false;
}

void event::wait() {
    KTQ_namespace::mutexLocker l(m_lock);
    while (!signalled)
        m_cond.wait(m_lock);
    if (!manualReset)
        signalled = false;
}

bool event::syncObjectTimedWait(int ms) {
    if (ms == -1) {
        wait();
        return true;
    }
    KTQ_namespace::mutexLocker l(m_lock);
    if (ms == 0) {
        bool was = signalled;
        if (was && !manualReset)
            signalled = false;
        return was;
    }
    while (!signalled) {
        if (!m_cond.timedWait(m_lock, ms))
            return false;
    }
    if (!manualReset)
        signalled = false;
    return true;
}
