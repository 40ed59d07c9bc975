// rwLock over one mutex and two condition variables. Waiting writers are counted so that each one is woken in
// turn (on writeUnlock and on the last readUnlock) and none is left asleep while the lock is free.
#include "foundation/rwLock.h"

void rwLock::readLock() {
    KTQ_namespace::mutexLocker l(m_lock);
    while (holders < 0 || writersWaiting > 0)
        m_readerCond.wait(m_lock);
    ++holders;
}

void rwLock::readUnlock() {
    KTQ_namespace::mutexLocker l(m_lock);
    if (holders > 0 && --holders == 0 && writersWaiting > 0)
        m_writerCond.signal();
}

void rwLock::writeLock() {
    KTQ_namespace::mutexLocker l(m_lock);
    ++writersWaiting;
    try {
        while (holders != 0)
            m_writerCond.wait(m_lock);
    } catch (...) {
        // Readers held back by this writer must not stay asleep after it gave up.
        if (--writersWaiting == 0 && holders >= 0) {
            try {
                m_readerCond.broadcast();
            } catch (...) {
            }
        }
        throw;
    }
    --writersWaiting;
    holders = -1;
}

void rwLock::writeUnlock() {
    KTQ_namespace::mutexLocker l(m_lock);
    holders = 0;
    if (writersWaiting > 0)
        m_writerCond.signal();
    else
        m_readerCond.broadcast();
}
