// conditionVariable: a POSIX condition variable used with a KTQ_namespace::mutex the caller holds.
// A return from a wait proves nothing: callers test their condition in a loop.
#pragma once

#include "foundation/ktqMutex.h"

#include <pthread.h>

class conditionVariable {
public:
    conditionVariable(); // throws "Could not create conditionVariable"
    ~conditionVariable();
    conditionVariable(const conditionVariable &) = delete;
    conditionVariable &operator=(const conditionVariable &) = delete;

    void signal();    // wakes one waiter
    void broadcast(); // wakes every waiter
    // Releases `held` while asleep and holds it again on return.
    void wait(KTQ_namespace::mutex &held);
    // As wait, with a deadline of now + ms. False when the deadline passed.
    bool timedWait(KTQ_namespace::mutex &held, int ms);

private:
    pthread_cond_t m_cond;
};
