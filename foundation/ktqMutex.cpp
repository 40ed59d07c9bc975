// KTQ_namespace::mutex over a POSIX mutex with default attributes (not recursive). Failures throw fixed
// texts; nothing here logs.
#include "foundation/ktqMutex.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace KTQ_namespace {

// Wraps one pthread mutex that lives as long as the object, and offers it both through lock and
// unlock and as a waitable object. A wait that succeeds returns with the mutex held, so its caller
// must call unlock afterwards.
mutex::mutex() {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0)
        throw std::runtime_error("Could not create mutex");
}

mutex::~mutex() { pthread_mutex_destroy(&m_mutex); }

void mutex::lock() {
    if (pthread_mutex_lock(&m_mutex) != 0)
        throw std::runtime_error("Could not lock mutex");
}

void mutex::unlock() {
    if (pthread_mutex_unlock(&m_mutex) != 0)
        throw std::runtime_error("Could not unlock mutex");
}

void mutex::syncObjectWait() { lock(); }

bool mutex::syncObjectTimedWait(int ms) {
    if (ms == -1) {
        lock();
        return true;
    }
    if (ms == 0) {
        int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0)
            return true;
        // EBUSY only means the mutex is held, possibly by this very thread, so it is an answer and
        // not an error.
        if (r == EBUSY)
            return false;
        throw std::runtime_error("Could not trylock mutex");
    }
    // 250 ms gives two tries, and false after about 200 ms. Negative values other than -1 give no
    // try.
    const int tries = ms / 100;
    for (int i = 0; i < tries; ++i) {
        int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100000));
        if (r != EBUSY)
            throw std::runtime_error("Could not trylock mutex");
    }
    return false;
}

} // namespace KTQ_namespace
