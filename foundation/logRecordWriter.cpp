// Whole-record appends to log files and the stopped/written-again account of each file. Nothing here
// reports: the caller writes the two report lines where its own log goes.
#include "foundation/logRecordWriter.h"

#include "foundation/stringUtil.h"

#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace logRecordWriter {

namespace {
[[maybe_unused]] const char *pickText(int rc, const char *buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char *pickText(const char *text, const char *) { return text; }
} // namespace

bool appendWhole(int fd, const char *data, std::size_t size) {
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int error = n == 0 ? ENOSPC : errno;
        if (done > 0) {
            // The fragment would glue itself to the next record: the file goes back to the record's start.
            const off_t end = ::lseek(fd, 0, SEEK_END);
            if (end >= static_cast<off_t>(done) && ::ftruncate(fd, end - static_cast<off_t>(done)) != 0) {
                // Nothing more can be done: the write error below is what the caller reports.
            }
        }
        errno = error;
        return false;
    }
    return true;
}

uniString::utf8 errorText(int error) {
    char buf[256] = {0};
    const char *text = pickText(::strerror_r(error, buf, sizeof(buf)), buf);
    if (text && *text)
        return uniString::utf8(text);
    return uniString::utf8(stringUtil::tos(error));
}

bool account::failed(uint64_t records) {
    m_lost += records;
    if (m_stopped)
        return false;
    m_stopped = true;
    return true;
}

void account::resumed() {
    m_stopped = false;
    m_lost = 0;
}

} // namespace logRecordWriter
