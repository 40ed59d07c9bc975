// readinessSet: registration and waiting over one epoll descriptor.
#include "service/readinessSet.h"

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

readinessSet::readinessSet() : m_fd(::epoll_create1(EPOLL_CLOEXEC)) {
    if (m_fd < 0)
        throw std::runtime_error("[THREADRUNNER] Could not create the wait set [Increase the open files (ulimit -n) limit]");
}

readinessSet::~readinessSet() { ::close(m_fd); }

bool readinessSet::watch(int fd, bool readable, bool writable, uint64_t tag) noexcept {
    epoll_event e{};
    // With both flags false fd stays registered, and epoll still reports EPOLLERR and EPOLLHUP for
    // it.
    e.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    e.data.u64 = tag;
    // Modifying first replaces the events and tag of a registered fd in one call; ENOENT means
    // this set does not hold it, so only then is it added.
    if (::epoll_ctl(m_fd, EPOLL_CTL_MOD, fd, &e) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    return ::epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &e) == 0;
}

void readinessSet::forget(int fd) noexcept { ::epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, nullptr); }

int readinessSet::wait(epoll_event *events, int capacity, int timeoutMs) noexcept {
    const int n = ::epoll_wait(m_fd, events, capacity, timeoutMs);
    // Every failure becomes 0, not just EINTR, so the result can bound a loop over events.
    return n < 0 ? 0 : n;
}
