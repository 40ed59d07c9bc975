// The client runner's wake-up eventfd: written by any thread, drained by the runner once per pass.
#include "httplib/httpClient_RunnerWake.h"

#include "foundation/socketOps.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

httpClient_RunnerWake::httpClient_RunnerWake() {
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd == -1)
        throw std::runtime_error("httpClient_Runner error creating its wake-up descriptor because " +
                                 socketOps::errMsg(socketOps::errCode()));
}

httpClient_RunnerWake::~httpClient_RunnerWake() {
    if (m_fd != -1)
        ::close(m_fd);
}

void httpClient_RunnerWake::signal() noexcept {
    const uint64_t one = 1;
    (void)!::write(m_fd, &one, sizeof one);
}

void httpClient_RunnerWake::drain() noexcept {
    uint64_t count;
    (void)!::read(m_fd, &count, sizeof count);
}
