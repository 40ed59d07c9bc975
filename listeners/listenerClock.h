// listenerClock: the clock against which listeners measure their time limit. It is the wall clock; tests
// move it forward instead of waiting for minutes. It keeps no other state and never blocks.
#pragma once

#include <ctime>

namespace listenerClock {
// Wall-clock seconds plus the offset.
time_t now();
// Moves the clock by seconds from now on (0 puts it back on the wall clock); for tests.
void setOffset(long seconds);
} // namespace listenerClock
