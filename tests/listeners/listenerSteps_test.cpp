// The shared listener steps that stand alone: where a redirect sends a listener, and what is left of the
// inactivity limit in seconds and in milliseconds.
#include "listeners/listenerSteps.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ListenerSteps, RedirectTargetKeepsWebSchemesInAnyCaseAndPrefixesEverythingElse) {
    const struct {
        std::string url, target;
    } cases[] = {
        {"x.example:8000/", "http://x.example:8000/"},
        {"http://x.example/", "http://x.example/"},
        {"HTTPS://x.example/", "HTTPS://x.example/"},
        {"HtTp://x.example/", "HtTp://x.example/"},
        {"https:/x.example/", "http://https:/x.example/"},
        {"javascript:alert(1)", "http://javascript:alert(1)"},
        {"ftp://x.example/", "http://ftp://x.example/"},
        {"http://x.example/\r\nX:1", "http://x.example/X:1"},
        {std::string("\r\nhttps://x.example/\0", 21), "https://x.example/"},
        {"", "http://"},
    };
    for (const auto &c : cases) {
        const uniString::utf8 got = listenerSteps::redirectTarget(uniString::utf8(c.url));
        // Built from iterators, so a NUL left in the result would make the comparison fail instead
        // of ending the string early.
        EXPECT_EQ(std::string(got.begin(), got.end()), c.target) << c.url;
    }
}

// 0 means no limit, so a limit that is reached or passed answers 1 in both units, never 0.
TEST(ListenerSteps, TimeLeftOfTheLimitInSecondsAgreesWithMilliseconds) {
    const struct {
        const char *name;
        int t;
        long sinceLast; // seconds
        int seconds;
        int64_t ms;
    } cases[] = {
        {"no limit", 0, 3, 0, 0},
        {"negative limit", -1, 0, 0, 0},
        {"just sent", 5, 0, 5, 5000},
        {"part gone", 5, 3, 2, 2000},
        {"at the limit", 5, 5, 1, 1},
        {"past the limit", 5, 9, 1, 1},
        {"clock set back", 5, -2, 7, 7000},
    };
    const time_t now = 1700000000;
    for (const auto &c : cases) {
        // The last activity is now minus sinceLast; with -2 it lies two seconds ahead, which gives
        // 5 + 2 = 7.
        EXPECT_EQ(listenerSteps::timeLeft(c.t, now, static_cast<long>(now - c.sinceLast)), c.seconds) << c.name;
        EXPECT_EQ(listenerSteps::msLeft(c.t, int64_t(now) * 1000, int64_t(now - c.sinceLast) * 1000), c.ms)
            << c.name;
    }
    // Between whole seconds, milliseconds count exactly.
    EXPECT_EQ(listenerSteps::msLeft(5, 10'000'250, 10'000'000), 4750);
}

} // namespace
