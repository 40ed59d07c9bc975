// A connection's repeated complaint: a few logged in full each minute, the rest counted and summed up when
// the minute is over and when the connection goes.
#include "foundation/complaintLimiter.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const uniString::utf8 prefix("[SRC 127.0.0.1 sid=1] ");
const std::string shown = "[SRC 127.0.0.1 sid=1] ";

} // namespace

TEST(ComplaintLimiter, AFloodIsLoggedAFewTimesAMinuteThenSummedUp) {
    testKit::capturedLog log;
    std::vector<bool> admitted;
    {
        complaintLimiter limiter;
        const std::time_t t0 = 1000000;
        using level = complaintLimiter::severity;
        // 1000 complaints in the first minute, 10 in the next, one of another kind, then the end.
        for (int i = 0; i < 1000; ++i)
            admitted.push_back(limiter.admit(prefix, "Unknown or out of sequence packet", level::error, t0));
        EXPECT_TRUE(log.texts().empty());
        for (int i = 0; i < 10; ++i)
            admitted.push_back(limiter.admit(prefix, "Unknown or out of sequence packet", level::error,
                                             t0 + complaintLimiter::windowSeconds));
        EXPECT_TRUE(limiter.admit(prefix, "Bad mrdx packet", level::warning, t0 + 61));
        EXPECT_EQ(limiter.leftOut(), 995u + 5u);
        limiter.sumUp(t0 + 70); // no kind's minute is over
        EXPECT_EQ(log.texts().size(), 1u);
    }
    std::size_t count = 0;
    for (const bool a : admitted)
        count += a;
    EXPECT_EQ(count, 2 * complaintLimiter::shownPerWindow);
    EXPECT_TRUE(admitted[0] && admitted[4] && !admitted[5] && admitted[1000] && !admitted[1005]);
    const std::vector<testKit::logLine> lines = log.entries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              (testKit::logLine{"ERROR", shown + "Unknown or out of sequence packet - 995 more like "
                                                 "this left out in the last 60 s"}));
    // The end sums up what is still counted.
    EXPECT_EQ(lines[1].type, "ERROR");
    EXPECT_EQ(lines[1].text.rfind(shown + "Unknown or out of sequence packet - 5 more like this left out", 0),
              0u)
        << lines[1].text;
}

TEST(ComplaintLimiter, RareComplaintsAreAllLoggedAndNothingIsSummedUp) {
    testKit::capturedLog log;
    {
        complaintLimiter limiter;
        // One every 20 s for an hour: never more than shownPerWindow in a minute.
        for (std::time_t t = 0; t < 3600; t += 20)
            EXPECT_TRUE(limiter.admit(prefix, "Bad metadata string", complaintLimiter::severity::error, t));
        EXPECT_EQ(limiter.leftOut(), 0u);
    }
    EXPECT_TRUE(log.texts().empty());
}
