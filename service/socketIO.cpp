// The buffer sender, the header-line reader, the raw readers and socketErrString. Every one checks the
// inactivity limit before it touches the socket, retries EINTR at once, and never waits or keeps state.
#include "service/socketIO.h"

#include "config/config.h"
#include "foundation/exceptions.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <type_traits>

using uniString::utf8;

namespace socketIO {

int inactivityLimit() {
    const int t = globalConfig().stream_autoDumpSourceTime(1);
    return t > 0 ? t : idleLimitWhenOff;
}

unsigned long headerLineLimit() { return globalConfig().maxHeaderLineSize(); }

} // namespace socketIO

namespace {

// Descriptive failure texts are for debugging only; without it the connection ends silently.
[[noreturn]] void failQuietly(const utf8 &logPrefix, const std::string &text) {
    if (globalConfig().microServerDebug())
        throwEx<std::runtime_error>(logPrefix + utf8(text));
    throwEx<std::runtime_error>(utf8());
}

void checkIdle(long now, long lastActivity, int limit, const utf8 &logPrefix, const char *what) {
    if (now - lastActivity >= limit)
        failQuietly(logPrefix, std::string(what) + stringUtil::tos(now) + " " +
                                   stringUtil::tos(lastActivity) + "[" + stringUtil::tos(now - lastActivity) +
                                   "] )");
}

// Seconds until the limit, from the time the call began; last activity only moves forward, so at least 1.
long secondsLeft(int limit, long now, long lastActivity) {
    const long left = limit - (now - lastActivity);
    return left < 1 ? 1 : left;
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

int chosenLimit(int inactivityLimit) {
    return inactivityLimit > 0 ? inactivityLimit : socketIO::idleLimitWhenOff;
}

// How much one look at the socket takes in: a typical header line, and a long one in few looks.
constexpr std::size_t lineBlock = 4096;

// Reads one header line in blocks without taking a byte past its line feed: a look (MSG_PEEK) at what has
// come, then a receive of exactly the bytes up to the line feed, or of all of them when none is there yet.
// Whatever follows the line stays in the socket for the next stage (a body, audio, another protocol).
template <typename Buffer>
long readHeaderLine(socketOps::tSOCKET s, Buffer &line, long &lastActivity, const utf8 &logPrefix,
                    int limit) {
    const unsigned long maxLine = socketIO::headerLineLimit();
    const long now = monotonicClock::seconds();
    checkIdle(now, lastActivity, limit, logPrefix, "Timeout waiting for data (");
    const auto tooLarge = [&] {
        throwRefusal(logPrefix, "Protocol header line is too large",
                     utf8(" - exceeds " + stringUtil::tos(maxLine) + " bytes"));
    };

    for (;;) {
        if (!line.empty() && line.back() == '\n')
            return 0;
        // One byte past the limit is enough to know the line is too long.
        const std::size_t room = line.size() <= maxLine ? maxLine + 1 - line.size() : 1;
        unsigned char block[lineBlock];
        const std::size_t want = std::min(sizeof block, room);
        ssize_t n = ::recv(s, block, want, MSG_PEEK);
        if (n == 0)
            failQuietly(logPrefix, "Remote socket closed while waiting for data.");
        if (n < 0) {
            const int e = errno;
            if (e == EINTR)
                continue;
            if (wouldBlock(e))
                return secondsLeft(limit, now, lastActivity); // a partial line waits for the rest
            failQuietly(logPrefix, "Socket error while waiting for data. " + socketErrString(e));
        }
        const void *lineFeed = std::memchr(block, '\n', static_cast<std::size_t>(n));
        const std::size_t take =
            lineFeed ? static_cast<std::size_t>(static_cast<const unsigned char *>(lineFeed) - block) + 1
                     : static_cast<std::size_t>(n);
        if (line.size() + take > maxLine)
            tooLarge();
        // The bytes looked at are queued already, so this takes them (or, at worst, fewer: looked at again).
        do
            n = ::recv(s, block, take, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            failQuietly(logPrefix, "Socket error while waiting for data. " + socketErrString(errno));
        lastActivity = monotonicClock::seconds();
        line.insert(line.end(), block, block + n);
    }
}

// One receive of at most want bytes into dest: the count received, or -1 with the wait value in wait.
ssize_t receiveSome(socketOps::tSOCKET s, unsigned char *dest, std::size_t want, int limit, long now,
                    long &lastActivity, const utf8 &logPrefix, long &wait) {
    for (;;) {
        const ssize_t n = ::recv(s, dest, want, 0);
        if (n == 0)
            failQuietly(logPrefix, "Remote socket closed while waiting for data.");
        if (n > 0) {
            lastActivity = monotonicClock::seconds();
            return n;
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (wouldBlock(e)) {
            wait = secondsLeft(limit, now, lastActivity);
            return -1;
        }
        failQuietly(logPrefix, "Socket error while waiting for data. " + socketErrString(e));
    }
}

} // namespace

template <typename T>
static long sendWithLimit(socketOps::tSOCKET s, const T *&data, unsigned long &count, long &lastActivity,
                          const utf8 &logPrefix, int limit) {
    static_assert(sizeof(T) == 1, "the sender counts bytes");
    const long now = monotonicClock::seconds();
    checkIdle(now, lastActivity, limit, logPrefix, "Timeout waiting to send data (");

    while (count > 0) {
        const ssize_t n = ::send(s, data, count, MSG_NOSIGNAL);
        if (n == 0)
            failQuietly(logPrefix, "Remote socket closed while sending data");
        if (n > 0) {
            if (static_cast<unsigned long>(n) > count)
                failQuietly(logPrefix, "Impossible socket error. Sent more than requested.");
            data += n;
            count -= static_cast<unsigned long>(n);
            lastActivity = monotonicClock::seconds();
            continue;
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (wouldBlock(e))
            return secondsLeft(limit, now, lastActivity);
        // A peer that went away is an ordinary end of the connection, not worth a line.
        if (e == ECONNRESET || e == ECONNABORTED || e == EPIPE)
            throwEx<std::runtime_error>(utf8());
        failQuietly(logPrefix, "Socket error while waiting to send data. " + socketErrString(e));
    }
    return 0;
}

template <typename T>
long sendDataBuffer(socketOps::tSOCKET s, const T *&data, unsigned long &count, long &lastActivity,
                    const utf8 &logPrefix) {
    return sendWithLimit(s, data, count, lastActivity, logPrefix, socketIO::inactivityLimit());
}

long sendDataBuffer(socketOps::tSOCKET s, const unsigned char *&data, unsigned long &count,
                    long &lastActivity, const utf8 &logPrefix, int inactivityLimit) {
    return sendWithLimit(s, data, count, lastActivity, logPrefix,
                         inactivityLimit > 0 ? inactivityLimit : socketIO::idleLimitWhenOff);
}

void checkHeadTime(long headStarted, const utf8 &logPrefix) {
    checkIdle(monotonicClock::seconds(), headStarted, socketIO::inactivityLimit(), logPrefix,
              "Timeout waiting for data (");
}

long headTimeLeft(long headStarted) {
    return secondsLeft(socketIO::inactivityLimit(), monotonicClock::seconds(), headStarted);
}

void checkHeadTime(long headStarted, const utf8 &logPrefix, int inactivityLimit) {
    checkIdle(monotonicClock::seconds(), headStarted, chosenLimit(inactivityLimit), logPrefix,
              "Timeout waiting for data (");
}

long headTimeLeft(long headStarted, int inactivityLimit) {
    return secondsLeft(chosenLimit(inactivityLimit), monotonicClock::seconds(), headStarted);
}

template long sendDataBuffer<unsigned char>(socketOps::tSOCKET, const unsigned char *&, unsigned long &,
                                            long &, const utf8 &);

long sendDataBuffer(socketOps::tSOCKET s, const unsigned char *&data, unsigned long &count,
                    long &lastActivity, const utf8 &logPrefix) {
    return sendDataBuffer<unsigned char>(s, data, count, lastActivity, logPrefix);
}

long _getHTTPStyleHeaderLine(socketOps::tSOCKET s, utf8 &line, long &lastActivity, const utf8 &logPrefix) {
    return readHeaderLine(s, line, lastActivity, logPrefix, socketIO::inactivityLimit());
}

long _getHTTPStyleHeaderLine(socketOps::tSOCKET s, std::vector<unsigned char> &line, long &lastActivity,
                             const utf8 &logPrefix) {
    return readHeaderLine(s, line, lastActivity, logPrefix, socketIO::inactivityLimit());
}

long getHTTPStyleHeaderLine(socketOps::tSOCKET s, utf8 &line, long &lastActivity, const utf8 &logPrefix) {
    return _getHTTPStyleHeaderLine(s, line, lastActivity, logPrefix);
}

long getHTTPStyleHeaderLine(socketOps::tSOCKET s, utf8 &line, long &lastActivity, const utf8 &logPrefix,
                            int inactivityLimit) {
    return readHeaderLine(s, line, lastActivity, logPrefix, chosenLimit(inactivityLimit));
}

long getHTTPStyleHeaderLineBytes(socketOps::tSOCKET s, std::vector<unsigned char> &line, long &lastActivity,
                                 const utf8 &logPrefix) {
    return _getHTTPStyleHeaderLine(s, line, lastActivity, logPrefix);
}

long getSocketDataPacket(socketOps::tSOCKET s, std::vector<unsigned char> &data, std::size_t totalSize,
                         long &lastActivity, const utf8 &logPrefix) {
    const int limit = socketIO::inactivityLimit();
    const long now = monotonicClock::seconds();
    checkIdle(now, lastActivity, limit, logPrefix, "Timeout waiting for data (");

    while (data.size() < totalSize) {
        unsigned char piece[2000];
        const std::size_t want = std::min(sizeof(piece), totalSize - data.size());
        long wait = 0;
        const ssize_t n = receiveSome(s, piece, want, limit, now, lastActivity, logPrefix, wait);
        if (n < 0)
            return wait;
        data.insert(data.end(), piece, piece + n);
    }
    if (data.size() > totalSize)
        throwEx<std::runtime_error>(logPrefix + utf8(" protocol data packet is too large."));
    return 0;
}

long getSocketData(socketOps::tSOCKET s, unsigned char *buffer, std::size_t &offset, std::size_t count,
                   long &lastActivity, const utf8 &logPrefix) {
    const int limit = socketIO::inactivityLimit();
    const long now = monotonicClock::seconds();
    checkIdle(now, lastActivity, limit, logPrefix, "Timeout waiting for data (");

    while (offset < count) {
        long wait = 0;
        const ssize_t n =
            receiveSome(s, buffer + offset, count - offset, limit, now, lastActivity, logPrefix, wait);
        if (n < 0)
            return wait;
        offset += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string socketErrString(int error) {
    return "err=" + socketOps::errMsg(error) + "(" + stringUtil::tos(error) + ")";
}
