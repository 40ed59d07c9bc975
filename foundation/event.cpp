// event over a mutex and a condition variable. set() broadcasts: every waiter of an automatic-reset event
// wakes, the first to hold the mutex again consumes the signal and the others wait again.
#include "foundation/event.h"

event::event(bool manualReset_) : manualReset(manualReset_) {}

void event::set() {
    KTQ_namespace::mutexLocker l(m_lock);
    signalled = true;
    m_cond.broadcast();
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
