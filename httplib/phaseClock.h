// The millisecond clock of the HTTP library's time limits: a monotonic count that wraps at 2^32, and the
// test of one phase's limit, which restarts a phase whose start lies ahead of now (a wrapped count).
#pragma once

#include <cstdint>

uint32_t nowMilliseconds();
// true when limitMs is not 0 and more than limitMs have passed since start.
bool phaseTimedOut(uint32_t &start, int limitMs);
// The same test against a given now, for the wrap rule's tests.
bool phaseTimedOut(uint32_t &start, int limitMs, uint32_t now);
