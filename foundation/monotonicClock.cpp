// monotonicClock over CLOCK_MONOTONIC_COARSE. Nothing here keeps state, locks or fails.
#include "foundation/monotonicClock.h"

#include <time.h>

namespace {
timespec coarseNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts;
}
} // namespace

long monotonicClock::seconds() { return static_cast<long>(coarseNow().tv_sec) + originSeconds; }

int64_t monotonicClock::milliseconds() {
    const timespec ts = coarseNow();
    return (static_cast<int64_t>(ts.tv_sec) + originSeconds) * 1000 + ts.tv_nsec / 1000000;
}
