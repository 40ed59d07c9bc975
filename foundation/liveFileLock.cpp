// flock on the live log files: the lock belongs to the open file, so it moves with a rotated file and ends
// when the server closes or loses the file; a killed server leaves no stale lock behind.
#include "foundation/liveFileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace liveFileLock {

bool take(int fd) {
    if (fd < 0)
        return false;
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0 || errno != EWOULDBLOCK;
}

bool heldElsewhere(const uniString::utf8 &path) {
    // Read-only and non-blocking: looking must neither create the file nor hang on a FIFO.
    const int fd = ::open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool held = !take(fd);
    ::close(fd);
    return held;
}

} // namespace liveFileLock
