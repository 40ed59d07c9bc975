// backupPacer: how much of the backup file a listener may be sent, so that the file plays at the stream's
// rate instead of as fast as the socket takes it. A token bucket: a start of at most `burst` bytes (what a
// listener joining the live stream gets at once), then bytesPerSecond, and never more than burst ahead of
// real time, so a player that stalled does not get a flood when it reads again. It keeps no timer: the
// caller passes its clock and waits on its worker's timer for the time nextStepInMs gives.
#pragma once

#include "service/runnable.h"
#include "streams/streamData.h"

#include <cstddef>
#include <cstdint>

class backupPacer {
public:
    // From nowMs on; the bucket starts full.
    void start(uint64_t bytesPerSecond, uint64_t burst, int64_t nowMs);
    // From now on, for the stream's backup file: its playback bitrate, scaled to the framed copy's size
    // when that is what goes out (framed), and a quarter of the stream's ring (a live join's start) at once.
    void startFor(streamData &stream, bool framed);
    // Bytes that may go now; 0 while fewer than one step (stepMs of the rate) are due, so sends come a few
    // times a second and not at every millisecond. An open step stays open until it is used up.
    size_t allowance(int64_t nowMs);
    // Milliseconds until allowance is not 0 (at least 1).
    int64_t nextStepInMs(int64_t nowMs);
    void sent(size_t n);
    // A wait for the next step on the worker's timer, without sockets.
    runnable::timeSliceResult waitForStep(int64_t nowMs);

    // The pacer's clock: monotonic milliseconds, fine enough for steps of a few hundred.
    static int64_t nowMs();

    // Bytes per second of a stream of kbps kbit/s; v2 listeners scale it by their framed copy's size.
    static uint64_t bytesPerSecond(unsigned kbps) { return uint64_t(kbps) * 1000 / 8; }

    static constexpr int64_t stepMs = 400;

private:
    void refill(int64_t nowMs);

    uint64_t m_rate = 1;     // bytes per second
    uint64_t m_capacity = 0; // thousandths of a byte
    uint64_t m_tokens = 0;   // thousandths of a byte
    uint64_t m_step = 0;     // thousandths of a byte
    int64_t m_lastMs = 0;
    bool m_open = false;
};
