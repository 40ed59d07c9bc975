/*
 * Checks that raised reasons add up and keep the signal's descriptor readable until one clear()
 * returns them together and makes it unreadable, and that the static ring-wait marks are handed
 * out once.
 */
#include "service/workerSignal.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {
bool readable(int fd) {
    // The zero time-out makes poll() report the present state without waiting.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}
} // namespace

TEST(WorkerSignal, RaiseAfterClearAlwaysWakes) {
    workerSignal s;
    EXPECT_FALSE(readable(s.descriptor()));
    s.set();
    // A second raise before the clear must not leave the descriptor readable after it.
    s.set();
    EXPECT_TRUE(readable(s.descriptor()));
    s.clear();
    EXPECT_FALSE(readable(s.descriptor()));
    s.set();
    EXPECT_TRUE(readable(s.descriptor()));
}

TEST(WorkerSignal, ReasonsAddUpUntilTheClearThatReturnsThem) {
    workerSignal s;
    EXPECT_EQ(s.clear(), 0u);
    s.raise(workerSignal::ringData);
    s.raise(workerSignal::queueChanged);
    s.raise(workerSignal::ringData);
    EXPECT_TRUE(readable(s.descriptor()));
    EXPECT_EQ(s.clear(), unsigned(workerSignal::ringData | workerSignal::queueChanged));
    EXPECT_FALSE(readable(s.descriptor()));
    EXPECT_FALSE(s.isSet());
    // A raise without a reason is the safe one: everything.
    s.set();
    EXPECT_EQ(s.clear(), unsigned(workerSignal::everything));
}

TEST(WorkerSignal, RingWaitMarkIsTakenOnce) {
    // The marks are static, so this expects none left over from earlier.
    EXPECT_EQ(workerSignal::takeRingWait(), 0u);
    workerSignal::noteRingWait();
    EXPECT_EQ(workerSignal::takeRingWait(), unsigned(workerSignal::ringData));
    EXPECT_EQ(workerSignal::takeRingWait(), 0u);
    workerSignal::noteThresholdWait();
    workerSignal::noteRingWait();
    EXPECT_EQ(workerSignal::takeRingWait(), unsigned(workerSignal::ringData | workerSignal::ringThreshold));
}
