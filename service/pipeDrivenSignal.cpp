// pipeDrivenSignal: the descriptor operations behind the wake-up signal template.
// Nothing here keeps state; the template decides when a wake-up is written or drained.
#include "service/pipeDrivenSignal.h"

#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pipeDrivenSignalOps {

int create() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd == -1) {
        // clang-format off
        throw std::runtime_error("[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
        // clang-format on
    }
    return fd;
}

void raise(int fd) noexcept {
    const uint64_t one = 1;
    // Only one wake-up is ever outstanding, so the counter cannot overflow.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
}

void drain(int fd) noexcept {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof(value));
}

void destroy(int fd) noexcept { ::close(fd); }

} // namespace pipeDrivenSignalOps
