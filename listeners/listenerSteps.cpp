// The shared listener steps: slice-entry checks, one send, the inactivity limit, the redirect target and the
// W3C line of a title period. Nothing here keeps state or takes a lock beyond what it calls.
#include "listeners/listenerSteps.h"

#include "foundation/linkTarget.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "listeners/listenerClock.h"
#include "service/cannedReplies.h"
#include "service/socketIO.h"
#include "service/w3cLog.h"
#include "streams/streamData.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

using uniString::utf8;

namespace listenerSteps {

bool endsBeforeSliceWithin(uint64_t limitMinutes, time_t connectTime, const std::atomic<bool> &kicked,
                           streamData *stream, const utf8 &logPrefix) {
    const time_t now = listenerClock::now();
    // The now > connectTime test keeps a negative difference from turning into a huge unsigned
    // one. The limit itself is still allowed: with 1 minute, 60 s passes and 61 s ends the
    // session.
    const bool timeExceeded = limitMinutes != 0 && now > connectTime &&
                              static_cast<uint64_t>(now - connectTime) > limitMinutes * 60;

    if (kicked.load()) {
        logInfo(logPrefix + (timeExceeded ? "Listener time exceeded." : "Kicked"));
        return true;
    }
    if (timeExceeded) {
        logInfo(logPrefix + "Listener time exceeded.");
        return true;
    }
    if (stream && stream->isDead()) {
        // A kick can arrive after the first test, so the flag is read again to log it; a stream
        // that is merely dead ends the listener without a line here.
        if (kicked.load())
            logInfo(logPrefix + "Kicked");
        return true;
    }
    return false;
}

// Returns how many bytes the socket took, which may be fewer than len, so the caller must advance
// by that count; 0 means wait until the socket is writable. Every other end is thrown, with an
// empty text when there is nothing to report. len must not be 0, since a send of nothing also
// returns 0 and would count as a closed socket.
size_t sendOnce(socketOps::tSOCKET s, const unsigned char *data, size_t len, bool closedText, bool errorText,
                const utf8 &logPrefix) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // by default end the whole process.
        const ssize_t n = ::send(s, data, len, MSG_NOSIGNAL);
        if (n > 0)
            return static_cast<size_t>(n);
        if (n == 0) {
            if (closedText)
                throw std::runtime_error(
                    (logPrefix + "Remote socket closed while sending data.").toStdString());
            throw std::runtime_error("");
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK)
            return 0;
        // Ordinary disconnects stay silent even when errorText is set.
        if (!errorText || e == ECONNABORTED || e == ECONNRESET || e == EPIPE)
            throw std::runtime_error("");
        throw std::runtime_error(
            (logPrefix + "Socket error while waiting to send data. " + socketErrString(e)).toStdString());
    }
}

void checkInactivity(int t, time_t now, long lastActivity, bool debugTexts, const utf8 &logPrefix) {
    checkInactivityMs(t, static_cast<int64_t>(now) * 1000, static_cast<int64_t>(lastActivity) * 1000,
                      debugTexts, logPrefix);
}

void checkInactivityMs(int t, int64_t nowMs, int64_t lastMs, bool debugTexts, const utf8 &logPrefix) {
    // Reaching the limit is enough: with t = 30 and lastMs = 1000, 30999 returns and 31000 throws.
    // The multiplication is done in 64 bits so that a large t cannot overflow int.
    if (t <= 0 || nowMs - lastMs < t * int64_t(1000))
        return;
    if (debugTexts) {
        // Both times are cut to whole seconds before subtracting, so 1999 to 32000 ms is reported
        // as 31 although 30001 ms passed.
        const long now = static_cast<long>(nowMs / 1000);
        const long last = static_cast<long>(lastMs / 1000);
        throw std::runtime_error((logPrefix + "Timeout waiting to send data (" + stringUtil::tos(now) + " " +
                                  stringUtil::tos(last) + " [" + stringUtil::tos(now - last) + "] )")
                                     .toStdString());
    }
    throw std::runtime_error("");
}

int64_t msLeft(int t, int64_t nowMs, int64_t lastMs) {
    // Without an inactivity limit a wait carries no timer.
    if (t <= 0)
        return 0;
    // An overdue limit still gives 1, because 0 would mean no timer and the listener might never
    // wake to have its inactivity checked.
    return std::max<int64_t>(1, t * int64_t(1000) - (nowMs - lastMs));
}

utf8 skipsText(uint64_t skips) {
    return skips == 0 ? utf8() : utf8(" [Skips: " + stringUtil::tos(skips) + "]");
}

int timeLeft(int t, time_t now, long lastActivity) {
    // Whole seconds in give whole seconds out, and the at-least-1ms floor rounds up to 1 s.
    const int64_t ms = msLeft(t, static_cast<int64_t>(now) * 1000, static_cast<int64_t>(lastActivity) * 1000);
    // Rounding up keeps the timer from firing before the limit: 1 ms becomes 1 s, 20000 ms stays
    // 20 s, and 0 (no limit) stays 0.
    return static_cast<int>((ms + 999) / 1000);
}

runnable::timeSliceResult waitToSend(socketOps::tSOCKET s, int seconds) {
    runnable::timeSliceResult r;
    r.writeSockets.insert(s);
    r.timeoutSeconds = seconds > 0 ? seconds : 0;
    return r;
}

utf8 redirectTarget(const utf8 &url) {
    return linkTarget(utf8(replyHeaderValue(std::string_view(url.chars(), url.size()))));
}

void writeTitlePeriod(unsigned long streamID, const utf8 &address, const utf8 &hostName, const utf8 &title,
                      const utf8 &userAgent, uint64_t bytes, time_t startTime) {
    // startTime must come from this same clock; listenerClock may carry an offset that would
    // distort the duration.
    const time_t now = monotonicClock::seconds();
    // A clock set back gives a period of 0 rather than a negative one.
    const long duration = now > startTime ? static_cast<long>(now - startTime) : 0;
    // Average in bits per second: 480000 bytes over 30 s give 128000. A period of 0 s is logged as
    // 0, which also avoids dividing by zero.
    const int average = duration == 0 ? 0 : static_cast<int>(bytes * 8 / static_cast<uint64_t>(duration));
    writeW3CLogEntry(streamID, address, hostName, title, userAgent, bytes, duration, average);
}

} // namespace listenerSteps
