// listenerClock: the clock against which listeners measure their time limit. It is the monotonic clock
// (a step of the wall clock ends no session); tests move it forward instead of waiting for minutes. It keeps
// no other state and never blocks.
#pragma once

#include <ctime>

namespace listenerClock {
// Monotonic seconds plus the offset.
time_t now();
// Moves the clock by seconds from now on (0 puts it back on the plain clock); for tests.
void setOffset(long seconds);
} // namespace listenerClock
