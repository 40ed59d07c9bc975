// webClientClock: the clock against which web clients time their connects, reads and retry waits. It is the
// wall clock; tests move it forward instead of waiting through a retry wait. It keeps no other state and
// never blocks.
#pragma once

#include <ctime>

namespace webClientClock {
// Wall-clock seconds plus the offset.
time_t now();
// Moves the clock by seconds from now on (0 puts it back on the wall clock); for tests.
void setOffset(long seconds);
long offset();
} // namespace webClientClock
