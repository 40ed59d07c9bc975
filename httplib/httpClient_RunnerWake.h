// httpClient_RunnerWake: the wake-up descriptor of a client runner (an eventfd, non-blocking, close-on-exec),
// shared by reference with the connections in it, so a request queued from any thread ends the runner's
// wait at once and a connection that outlives its runner never writes into a reused descriptor.
#pragma once

#include "httplib/refCountBaseMT.h"

#include <pthread.h>

#include <atomic>

class httpClient_RunnerWake : public refCountBaseMT {
public:
    httpClient_RunnerWake(); // throws std::runtime_error when no descriptor can be made
    ~httpClient_RunnerWake() override;

    int descriptor() const { return m_fd; }
    void signal() noexcept; // at most one wake-up pending until drained
    void drain() noexcept;

    // The runner's thread, recorded by that thread itself when it starts.
    void setOwner(pthread_t thread) noexcept { m_owner = thread; m_hasOwner = true; }
    bool ownedByCallingThread() const noexcept { return m_hasOwner && pthread_equal(m_owner, pthread_self()); }

private:
    int m_fd = -1;
    std::atomic<pthread_t> m_owner{};
    std::atomic<bool> m_hasOwner{false};
};
