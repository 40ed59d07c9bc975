// The monotonic clock: its readings lie far above 0 (so 0 still means "never"), its two units agree, and it
// never goes back.
#include "foundation/monotonicClock.h"

#include <gtest/gtest.h>

TEST(MonotonicClock, ReadingsStartAboveTheOriginAgreeAndNeverGoBack) {
    const long s = monotonicClock::seconds();
    const int64_t ms = monotonicClock::milliseconds();
    EXPECT_GE(s, monotonicClock::originSeconds);
    // Read one after the other: the same second, or the next one.
    EXPECT_GE(ms / 1000, s);
    EXPECT_LE(ms / 1000, s + 1);
    int64_t last = ms;
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = monotonicClock::milliseconds();
        EXPECT_GE(now, last);
        last = now;
    }
}
