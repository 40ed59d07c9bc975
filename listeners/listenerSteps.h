// The steps both listener protocols take once a listener is admitted: the checks at the start of every time
// slice (kick, time limit, dead stream), one non-blocking send with its outcomes, the inactivity limit, the
// redirect target, the W3C line of a title period and where a listener back from the backup file goes on.
// Free functions over what the caller hands in: no state and no lock of their own, so a listener's pass costs
// nothing more than what it calls.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/runnable.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

class streamData;

namespace listenerSteps {

// True when the listener ends before its state runs: kicked ("Kicked", or "Listener time exceeded." when its
// time is also up), past its time limit (listenerClock against the stream's effective limit in minutes, as
// the listener last read it), or its stream is dead. The INFO line is logged here.
bool endsBeforeSliceWithin(uint64_t limitMinutes, time_t connectTime, const std::atomic<bool> &kicked,
                           streamData *stream, const uniString::utf8 &logPrefix);

// One send of [data, data + len): the bytes the socket took, 0 when it would block. Every other outcome
// ends the connection by throwing: a closed peer with its text only when closedText, another socket error
// with its text only when errorText; a reset, aborted or broken connection always silently.
size_t sendOnce(socketOps::tSOCKET s, const unsigned char *data, size_t len, bool closedText, bool errorText,
                const uniString::utf8 &logPrefix);

// Ends the connection when nothing could be sent for t seconds (t > 0).
void checkInactivity(int t, time_t now, long lastActivity, bool debugTexts, const uniString::utf8 &logPrefix);
// The same to the millisecond: nowMs and lastMs on one clock.
void checkInactivityMs(int t, int64_t nowMs, int64_t lastMs, bool debugTexts,
                       const uniString::utf8 &logPrefix);
// Where a listener back from the backup file goes on in the ring: it had heard the ring up to `left`, so it
// starts there when that is later than `start` (where a new listener starts), never before it. Both are
// measured back from `total`; a `left` the ring has since lapped loses to `start`.
inline uint32_t resumePosition(uint32_t left, uint32_t start, uint32_t total) {
    return static_cast<uint32_t>(total - left) < static_cast<uint32_t>(total - start) ? left : start;
}

// What is left of t since the last byte sent; 0 (no timer) when t is not positive.
int timeLeft(int t, time_t now, long lastActivity);
// The same in milliseconds, at least 1.
int64_t msLeft(int t, int64_t nowMs, int64_t lastMs);
// The close line's count of ring overruns (each a skip to the start position): " [Skips: n]", empty for none.
uniString::utf8 skipsText(uint64_t skips);
// A slice that waits for the socket to take more, with a time-out of seconds (none when not positive).
runnable::timeSliceResult waitToSend(socketOps::tSOCKET s, int seconds);

// Where a redirect sends a listener: the value without CR, LF and NUL, with "http://" in front unless it
// already names http:// or https:// (any letter case).
uniString::utf8 redirectTarget(const uniString::utf8 &url);

// The W3C line of one title period that began at startTime: its seconds (0 when the clock went back) and its
// average bits per second (0 for a period of 0 seconds). The caller checks w3cenable first.
void writeTitlePeriod(unsigned long streamID, const uniString::utf8 &address, const uniString::utf8 &hostName,
                      const uniString::utf8 &title, const uniString::utf8 &userAgent, uint64_t bytes,
                      time_t startTime);

} // namespace listenerSteps
