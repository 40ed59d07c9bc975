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

// Across connections: the kind is keyed with its tag, the summary is headed by the tag and says how many
// addresses sent what was left out.
TEST(ComplaintLimiter, AcrossConnectionsAKindIsShownAFewTimesAMinuteThenCountedWithItsAddresses) {
    testKit::capturedLog log;
    complaintLimiter limiter;
    using level = complaintLimiter::severity;
    const char *start = "Quorvane 2 source connection starting.";
    const std::time_t t0 = 5000;
    std::size_t shownCount = 0;
    for (int i = 0; i < 1000; ++i)
        shownCount += limiter.admitFrom("[SRC] ", start, uniString::utf8("10.0.0." + std::to_string(i % 7)),
                                        level::info, t0 + i % 30);
    EXPECT_EQ(shownCount, complaintLimiter::shownPerWindow);
    // Another kind, and the same kind under another tag or severity, have rooms of their own.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(limiter.admitFrom("[SRC] ", "Cipher request has bad version", uniString::utf8("10.0.0.1"),
                                      level::error, t0));
        EXPECT_TRUE(limiter.admitFrom("[DST] ", start, uniString::utf8("10.0.0.1"), level::info, t0));
        EXPECT_TRUE(limiter.admitFrom("[SRC] ", start, uniString::utf8("10.0.0.1"), level::error, t0));
    }
    // One held back by its connection counts without a chance to be shown.
    limiter.leaveOutFrom("[SRC] ", start, uniString::utf8("10.0.0.99"), level::info, t0 + 59);
    limiter.sumUp(t0 + 59);
    EXPECT_TRUE(log.entries().empty());

    // The next one after the minute opens a new window, and the old one is summed up.
    EXPECT_TRUE(limiter.admitFrom("[SRC] ", start, uniString::utf8("10.0.0.1"), level::info, t0 + 60));
    const std::vector<testKit::logLine> lines = log.entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              (testKit::logLine{"INFO", "[SRC] Quorvane 2 source connection starting. - 996 more like "
                                        "this left out in the last 60 s, from 8 addresses"}));
    EXPECT_EQ(limiter.leftOut(), 996u);
}

TEST(ComplaintLimiter, AcrossConnectionsTheAddressesAreCountedExactlyUpToABound) {
    const struct {
        std::size_t addresses;
        std::string said;
    } rows[] = {
        {1, ", from 1 address"},
        {3, ", from 3 addresses"},
        {complaintLimiter::addressBound, ", from 64 addresses"},
        {complaintLimiter::addressBound + 1, ", from more than 64 addresses"},
        {5000, ", from more than 64 addresses"},
    };
    for (const auto &row : rows) {
        testKit::capturedLog log;
        {
            complaintLimiter limiter;
            for (std::size_t i = 0; i < complaintLimiter::shownPerWindow; ++i)
                limiter.admitFrom("[DST] ", "Stream savers not allowed.", uniString::utf8("192.0.2.1"),
                                  complaintLimiter::severity::info, 100);
            // Each address twice: the second time adds no address.
            for (int round = 0; round < 2; ++round)
                for (std::size_t i = 0; i < row.addresses; ++i)
                    EXPECT_FALSE(limiter.admitFrom(
                        "[DST] ", "Stream savers not allowed.",
                        uniString::utf8("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256)),
                        complaintLimiter::severity::info, 100));
            limiter.sumUp(130, true);
        }
        const std::vector<std::string> texts = log.texts();
        ASSERT_EQ(texts.size(), 1u) << row.addresses;
        EXPECT_EQ(texts[0], "[DST] Stream savers not allowed. - " + std::to_string(2 * row.addresses) +
                                " more like this left out in the last 30 s" + row.said);
    }
}
