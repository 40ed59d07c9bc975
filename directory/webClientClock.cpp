// webClientClock: the monotonic clock with a test offset; one atomic, read by every web client's time slice.
#include "directory/webClientClock.h"
#include "foundation/monotonicClock.h"

#include <atomic>

namespace {
std::atomic<long> offsetSeconds{0};
}

time_t webClientClock::now() {
    return monotonicClock::seconds() + offsetSeconds.load(std::memory_order_relaxed);
}

void webClientClock::setOffset(long seconds) { offsetSeconds.store(seconds, std::memory_order_relaxed); }

long webClientClock::offset() { return offsetSeconds.load(std::memory_order_relaxed); }
