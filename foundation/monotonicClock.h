// monotonicClock: the one clock for time-outs, waits, report intervals, durations and uptimes. It never
// steps with the wall clock (an NTP sync, a resumed machine, an operator's date), so its readings mean
// nothing as dates: show dates from the wall clock, measure with this. Costs no more than time().
#pragma once

#include <cstdint>

namespace monotonicClock {
// Readings start this far above 0 even on a machine that booted a moment ago, so a 0 kept for "never"
// lies further back than any interval the server measures.
constexpr long originSeconds = 1000000000L;
// Whole seconds (the coarse monotonic clock: a vDSO read, as cheap as time()).
long seconds();
// Milliseconds on the same clock and origin (a few ms of resolution).
int64_t milliseconds();
} // namespace monotonicClock
