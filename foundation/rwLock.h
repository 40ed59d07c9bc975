// rwLock: many readers or one writer. Writers are preferred: while any writer waits no new reader enters, and
// a writer waiting behind another writer is woken when that one leaves. Nothing here logs.
#pragma once

#include "foundation/conditionVariable.h"
#include "foundation/ktqMutex.h"

#include <cstdint>

class rwLock {
public:
    rwLock() = default;
    rwLock(const rwLock &) = delete;
    rwLock &operator=(const rwLock &) = delete;

    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();

    class readLocker {
    public:
        explicit readLocker(rwLock &l) : m_l(l) { m_l.readLock(); }
        ~readLocker() {
            try {
                m_l.readUnlock();
            } catch (...) {
            }
        }
        readLocker(const readLocker &) = delete;
        readLocker &operator=(const readLocker &) = delete;

    private:
        rwLock &m_l;
    };

    class writeLocker {
    public:
        explicit writeLocker(rwLock &l) : m_l(l) { m_l.writeLock(); }
        ~writeLocker() {
            try {
                m_l.writeUnlock();
            } catch (...) {
            }
        }
        writeLocker(const writeLocker &) = delete;
        writeLocker &operator=(const writeLocker &) = delete;

    private:
        rwLock &m_l;
    };

private:
    KTQ_namespace::mutex m_lock; // guards holders and writersWaiting
    conditionVariable m_writerCond;
    conditionVariable m_readerCond;
    int32_t holders = 0;        // readers holding; -1 while a writer holds; 0 when free
    int32_t writersWaiting = 0; // a count, not a flag: several writers may queue
};
