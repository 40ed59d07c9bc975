// readinessSet: the descriptors one worker waits on, kept registered across passes (one epoll set per
// worker), each tagged with the runnable slot it belongs to, so a wake-up names the runnables to slice
// instead of making the worker look at all of them.
#pragma once

#include <cstdint>
#include <sys/epoll.h>

class readinessSet {
public:
    // Throws std::runtime_error when the set cannot be made (out of descriptors).
    readinessSet();
    ~readinessSet();
    readinessSet(const readinessSet &) = delete;
    readinessSet &operator=(const readinessSet &) = delete;

    // Waits on fd for reading and/or writing from now on, reported with tag. Always re-registers: a
    // descriptor closed and reopened under the same number lost its old registration with the close.
    // False when fd cannot be waited on (closed, not pollable): a plain poll would report it ready.
    bool watch(int fd, bool readable, bool writable, uint64_t tag) noexcept;
    // Stops waiting on fd; nothing happens when it is not there (or already closed).
    void forget(int fd) noexcept;
    // epoll_wait; interrupted waits report 0 events.
    int wait(epoll_event *events, int capacity, int timeoutMs) noexcept;

private:
    int m_fd;
};
