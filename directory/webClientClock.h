// webClientClock: the clock against which web clients time their connects, reads and retry waits. It is the
// monotonic clock, so a step of the wall clock stretches no wait; tests move it forward instead of waiting
// through a retry wait. It keeps no other state and never blocks.
#pragma once

#include <ctime>

namespace webClientClock {
// Monotonic seconds plus the offset.
time_t now();
// Moves the clock by seconds from now on (0 puts it back on the plain clock); for tests.
void setOffset(long seconds);
long offset();
} // namespace webClientClock
