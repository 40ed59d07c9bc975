// KTQ_namespace::mutex: the plain, non-recursive lock every subsystem uses, and its scoped holder.
// Locking it again from the thread that holds it deadlocks; this file never logs.
#pragma once

#include "foundation/Win32SyncObject.h"

#include <pthread.h>

class conditionVariable;

namespace KTQ_namespace {

class mutex : public Win32SyncObject {
public:
    mutex();
    ~mutex() override;
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;

    void lock();   // throws "Could not lock mutex"
    void unlock(); // throws "Could not unlock mutex"

    void syncObjectWait() override;
    // -1 locks; 0 is one try-lock; otherwise ms/100 tries 100 ms apart (1..99 ms gives false at once).
    bool syncObjectTimedWait(int ms) override;

private:
    friend class ::conditionVariable;
    pthread_mutex_t m_mutex;
};

// Holds a mutex for the extent of a block; releases it on every exit, exceptions included.
//     KTQ_namespace::mutexLocker l(m_lock);
// (std::lock_guard / std::unique_lock over KTQ_namespace::mutex work too.)
class mutexLocker {
public:
    explicit mutexLocker(mutex &m) : m_mutex(m) { m_mutex.lock(); }
    ~mutexLocker() {
        try {
            m_mutex.unlock();
        } catch (...) {
            // A destructor must not throw; an unlock failure here has nothing left to protect.
        }
    }
    mutexLocker(const mutexLocker &) = delete;
    mutexLocker &operator=(const mutexLocker &) = delete;

private:
    mutex &m_mutex;
};

} // namespace KTQ_namespace
