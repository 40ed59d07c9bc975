// The setup-completed counter as Server Summary views move it: a view with streams clears it, one without
// raises a 1 or 2 and says so, and views on several threads at once count every raise once.
#include "service/runState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(setupCompletedCounter, SummaryViewsRaiseOneOrTwoAndStreamsClearIt) {
    const struct {
        int before;
        bool streamsShown;
        bool notice;
        int after;
    } cases[] = {
        {0, false, false, 0}, {1, false, true, 2}, {2, false, true, 3}, {3, false, false, 3},
        {1, true, false, 0},  {2, true, false, 0}, {7, true, false, 0}, {0, true, false, 0},
    };
    for (const auto &c : cases) {
        setSetupCompleted(c.before);
        EXPECT_EQ(countSummaryView(c.streamsShown), c.notice) << c.before << " " << c.streamsShown;
        EXPECT_EQ(getSetupCompleted(), c.after) << c.before << " " << c.streamsShown;
    }
    setSetupCompleted(0);
}

TEST(setupCompletedCounter, ConcurrentViewsShowTheNoticeExactlyTwice) {
    setSetupCompleted(1);
    std::atomic<int> notices{0};
    std::vector<std::thread> views;
    for (int t = 0; t < 8; ++t)
        views.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                notices += countSummaryView(false) ? 1 : 0;
        });
    for (auto &v : views)
        v.join();
    EXPECT_EQ(notices.load(), 2);
    EXPECT_EQ(getSetupCompleted(), 3);
    setSetupCompleted(0);
}

} // namespace
