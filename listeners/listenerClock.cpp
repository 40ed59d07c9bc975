// listenerClock: the monotonic clock with a test offset; one atomic, read by every listener's time slice.
#include "listeners/listenerClock.h"
#include "foundation/monotonicClock.h"

#include <atomic>

namespace {
std::atomic<long> offsetSeconds{0};
}

time_t listenerClock::now() {
    return monotonicClock::seconds() + offsetSeconds.load(std::memory_order_relaxed);
}

void listenerClock::setOffset(long seconds) { offsetSeconds.store(seconds, std::memory_order_relaxed); }
