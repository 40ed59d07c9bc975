// The backup file's pace: a full start, then the rate in steps, never more than the start ahead after a
// pause, and the wait until the next step. Time is passed in, so nothing here waits.
#include "listeners/backupPacer.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t rate = 16000; // 128 kbit/s
constexpr uint64_t burst = 32768;
constexpr size_t step = rate * backupPacer::stepMs / 1000; // 6400

} // namespace

TEST(backupPacer, StartsWithTheBurstThenLetsTheRateThroughInSteps) {
    backupPacer p;
    p.start(rate, burst, 1000);
    EXPECT_EQ(p.allowance(1000), burst);
    p.sent(burst);

    // Less than a step is due: nothing, and the wait is until a whole step is.
    EXPECT_EQ(p.allowance(1000), 0u);
    EXPECT_EQ(p.nextStepInMs(1000), backupPacer::stepMs);
    EXPECT_EQ(p.nextStepInMs(1300), 100);
    EXPECT_EQ(p.allowance(1399), 0u);
    EXPECT_EQ(p.allowance(1400), step);

    // An open step is used up whole, even in pieces (a metadata point cut the first send).
    p.sent(1000);
    EXPECT_EQ(p.allowance(1400), step - 1000);
    p.sent(step - 1000);
    EXPECT_EQ(p.allowance(1400), 0u);

    // Over a long run the bytes let through follow the rate: the start plus rate * seconds, less at most
    // the step that is not due yet.
    uint64_t total = burst + step;
    for (int64_t now = 1400; now <= 61400; now += 7) {
        const size_t n = p.allowance(now);
        p.sent(n);
        total += n;
    }
    const uint64_t elapsedMs = 61400 - 1000;
    EXPECT_LE(total, burst + rate * elapsedMs / 1000);
    EXPECT_GE(total, burst + rate * elapsedMs / 1000 - step);
}

TEST(backupPacer, APauseRefillsNoMoreThanTheBurst) {
    backupPacer p;
    p.start(rate, burst, 0);
    p.sent(burst);
    // A player that stopped reading for an hour gets the start again, not an hour of audio.
    EXPECT_EQ(p.allowance(3600 * 1000), burst);
    // A clock that goes back changes nothing.
    p.sent(burst);
    EXPECT_EQ(p.allowance(1000), 0u);
}

TEST(backupPacer, BurstSmallerThanAStepStillLetsStepsThrough) {
    struct startCase {
        uint64_t rate;
        uint64_t burst;
        size_t first; // allowed at once
    };
    for (const startCase &c :
         {startCase{rate, 0, step}, startCase{rate, 100, step}, startCase{1, 0, 1}, startCase{0, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.burst));
        backupPacer p;
        p.start(c.rate, c.burst, 0);
        EXPECT_EQ(p.allowance(0), c.first);
        p.sent(c.first);
        EXPECT_EQ(p.allowance(0), 0u);
        EXPECT_GE(p.nextStepInMs(0), 1);
    }
}

TEST(backupPacer, BytesPerSecondOfABitrate) {
    EXPECT_EQ(backupPacer::bytesPerSecond(128), 16000u);
    EXPECT_EQ(backupPacer::bytesPerSecond(0), 0u);
    EXPECT_EQ(backupPacer::bytesPerSecond(4000000), 500000000u);
}
