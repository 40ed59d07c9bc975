// conditionVariable over pthread_cond_t with its deadlines on the monotonic clock, so a step of the wall
// clock neither stretches nor cuts a wait. Failures throw fixed texts; nothing here logs.
#include "foundation/conditionVariable.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

conditionVariable::conditionVariable() {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        throw std::runtime_error("Could not create conditionVariable");
    const bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(&m_cond, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!made)
        throw std::runtime_error("Could not create conditionVariable");
}

conditionVariable::~conditionVariable() { pthread_cond_destroy(&m_cond); }

void conditionVariable::signal() {
    if (pthread_cond_signal(&m_cond) != 0)
        throw std::runtime_error("Could not signal condition variable");
}

void conditionVariable::broadcast() {
    if (pthread_cond_broadcast(&m_cond) != 0)
        throw std::runtime_error("Could not broadcast on condition variable");
}

void conditionVariable::wait(KTQ_namespace::mutex &held) {
    if (pthread_cond_wait(&m_cond, &held.m_mutex) != 0)
        throw std::runtime_error("Could not wait on condition variable");
}

bool conditionVariable::timedWait(KTQ_namespace::mutex &held, int ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // ms may be negative: bring tv_nsec back into [0, 1e9) either way.
    while (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    while (deadline.tv_nsec < 0) {
        deadline.tv_nsec += 1000000000L;
        --deadline.tv_sec;
    }
    if (deadline.tv_sec < 0) {
        deadline.tv_sec = 0;
        deadline.tv_nsec = 0;
    }
    int r = pthread_cond_timedwait(&m_cond, &held.m_mutex, &deadline);
    if (r == 0)
        return true;
    if (r == ETIMEDOUT)
        return false;
    throw std::runtime_error("timedWait error");
}
