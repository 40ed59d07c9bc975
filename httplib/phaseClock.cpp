// Monotonic milliseconds for phase limits: a wall clock set back or forward must not time a request out
// or keep it alive. The 32-bit wrap is kept; differences are taken unsigned.
#include "httplib/phaseClock.h"

#include <time.h>

uint32_t nowMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

bool phaseTimedOut(uint32_t &start, int limitMs, uint32_t now) {
    if (now < start)
        start = now;
    return limitMs != 0 && now - start > static_cast<uint32_t>(limitMs);
}

bool phaseTimedOut(uint32_t &start, int limitMs) { return phaseTimedOut(start, limitMs, nowMilliseconds()); }
