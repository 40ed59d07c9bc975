// Effective per-stream settings and the reply that replaces a hidden page, with exact bytes.
#include "config/config.h"

#include "foundation/httpRedirect.h"

#include "configTestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using uniString::utf8;
using options = std::vector<std::pair<const char *, const char *>>;

// Through the file parser, as the server reads these options.
void apply(config &cfg, const options &opts) {
    // An empty option list gives an empty file, which must still load.
    std::string content;
    for (const auto &[key, value] : opts)
        content += std::string(key) + "=" + value + "\n";
    tempDir dir;
    // A failure here leaves only this helper, not the calling test, which then goes on with
    // whatever was loaded.
    ASSERT_TRUE(cfg.load(utf8(dir.write("e.conf", content)), true));
}

// Each setting has its own rule for falling back. An auto dump time of 0 means the global value (0
// against 60 gives 60), and sid 0 takes the value of stream 1. A song history of 0 is a real value
// and stays 0, and sid 0 takes the global one. An empty hide setting falls back to the global
// text, and sid 0 uses the global text as well.
TEST(EffectiveSettings, StreamValuesAgainstTheirGlobalFallbacks) {
    struct Case {
        options opts;
        unsigned long sid;
        int autoDump;
        int songHistory;
        const char *hideStats;
    } cases[] = {
        {{}, 2, 30, 10, ""},
        {{{"streamautodumptime_2", "0"}, {"autodumptime", "60"}}, 2, 60, 10, ""},
        {{{"streamautodumptime_2", "15"}, {"autodumptime", "60"}}, 2, 15, 10, ""},
        {{{"streamautodumptime_1", "7"}, {"autodumptime", "60"}}, 0, 7, 10, ""},
        {{{"streamsonghistory_3", "0"}, {"songhistory", "20"}}, 3, 30, 0, ""},
        {{{"streamsonghistory_3", "0"}, {"songhistory", "20"}}, 2, 30, 20, ""},
        {{{"streamsonghistory_1", "5"}, {"songhistory", "20"}}, 0, 30, 20, ""},
        {{{"streamhidestats_1", ""}, {"hidestats", "all"}}, 1, 30, 10, "all"},
        {{{"streamhidestats_2", "stats"}, {"hidestats", "all"}}, 2, 30, 10, "stats"},
        {{{"streamhidestats_2", "stats"}, {"hidestats", "all"}}, 0, 30, 10, "all"},
    };
    for (const Case &c : cases) {
        config cfg;
        apply(cfg, c.opts);
        const std::string label = c.opts.empty() ? "none" : c.opts[0].first;
        EXPECT_EQ(cfg.stream_autoDumpSourceTime(c.sid), c.autoDump) << label << " sid " << c.sid;
        EXPECT_EQ(cfg.stream_songHistory(c.sid), c.songHistory) << label << " sid " << c.sid;
        EXPECT_EQ(cfg.stream_hideStats(c.sid).toStdString(), c.hideStats) << label << " sid " << c.sid;
    }
}

// Being set is what counts here, not being non-zero: stream 2 with 0 keeps 0 although the global
// time is 5, while stream 1 gets 5 when only stream 2 has a value.
TEST(EffectiveSettings, ListenerTimeOfAStreamAgainstTheGlobalOne) {
    struct Case {
        options opts;
        unsigned long sid;
        uint32_t minutes;
    } cases[] = {
        {{}, 1, 0},
        {{{"listenertime", "5"}}, 1, 5},
        {{{"streamlistenertime_2", "3"}, {"listenertime", "5"}}, 2, 3},
        {{{"streamlistenertime_2", "0"}, {"listenertime", "5"}}, 2, 0},
        {{{"streamlistenertime_2", "3"}, {"listenertime", "5"}}, 1, 5},
    };
    for (const Case &c : cases) {
        config cfg;
        apply(cfg, c.opts);
        EXPECT_EQ(cfg.effective_stream_listenerTime(c.sid), c.minutes)
            << (c.opts.empty() ? "none" : c.opts[0].first) << " sid " << c.sid;
    }
}

// An empty password in the file still counts as set: stream 2 with an empty one gives "" and not
// the global g. A stream without an entry gets the global value, and the two passwords fall back
// independently of each other.
TEST(EffectiveSettings, StreamPasswordsAreTheStreamsOwnWhenSetEvenEmpty) {
    struct Case {
        options opts;
        unsigned long sid;
        const char *password;
        const char *adminPassword;
    } cases[] = {
        {{{"password", "g"}, {"adminpassword", "ga"}}, 1, "g", "ga"},
        {{{"password", "g"}, {"adminpassword", "ga"}, {"streampassword_2", "s"}}, 2, "s", "ga"},
        {{{"password", "g"}, {"adminpassword", "ga"}, {"streamadminpassword_2", "sa"}}, 2, "g", "sa"},
        {{{"password", "g"}, {"adminpassword", "ga"}, {"streampassword_2", "s"}}, 3, "g", "ga"},
        {{{"password", "g"}, {"streampassword_2", ""}, {"streamadminpassword_2", ""}}, 2, "", ""},
    };
    for (const Case &c : cases) {
        config cfg;
        apply(cfg, c.opts);
        EXPECT_EQ(cfg.effective_stream_password(c.sid).toStdString(), c.password)
            << c.opts.size() << " sid " << c.sid;
        EXPECT_EQ(cfg.effective_stream_adminPassword(c.sid).toStdString(), c.adminPassword)
            << c.opts.size() << " sid " << c.sid;
    }
}

const char *forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

// The setting "stats" hides stats pages only, "all" hides the others too, and the match is
// case-sensitive. For a stream, its own redirect wins. With toStreamHome set, a stats page then
// goes to /index.html even past a global redirect, and another page goes to the stream's home.
// Without it the global redirect follows, then the 403. Sid 0 ignores stream redirects and tries
// the global one first, then /index.html for stats pages, then the 403.
TEST(CheckHideStats, RepliesInTheirOrder) {
    struct Case {
        const char *name;
        options opts;
        unsigned long sid;
        bool statsPage;
        bool toStreamHome;
        const char *redirectTo; // null: the 403 text; "": nothing hidden
    } cases[] = {
        {"NothingHidden", {}, 2, true, true, ""},
        {"StatsSettingSparesOtherPages", {{"hidestats", "stats"}}, 2, false, true, ""},
        {"CaseCounts", {{"hidestats", "ALL"}}, 2, true, true, ""},
        {"StreamHome", {{"hidestats", "all"}}, 2, false, true, "/home.html?sid=2"},
        {"StreamForbidden", {{"hidestats", "all"}}, 2, false, false, nullptr},
        {"StreamStatsToIndex",
         {{"hidestats", "stats"}, {"redirecturl", "http://g/"}},
         2,
         true,
         true,
         "/index.html"},
        {"StreamGlobalRedirect",
         {{"hidestats", "all"}, {"redirecturl", "http://g/"}},
         2,
         false,
         false,
         "http://g/"},
        {"StreamOwnRedirectFirst",
         {{"hidestats", "stats"}, {"streamredirecturl_2", "http://s/"}},
         2,
         true,
         true,
         "http://s/"},
        {"ServerGlobalRedirectFirst",
         {{"hidestats", "stats"}, {"redirecturl", "http://g/"}, {"streamredirecturl_1", "http://s/"}},
         0,
         true,
         true,
         "http://g/"},
        {"ServerStatsToIndex", {{"hidestats", "stats"}}, 0, true, true, "/index.html"},
        {"ServerForbidden", {{"hidestats", "all"}}, 0, false, true, nullptr},
    };
    for (const Case &c : cases) {
        config cfg;
        apply(cfg, c.opts);
        // The flag may change only redirects; the 403 and the empty reply must be the same for
        // both values.
        for (const bool gzip : {false, true}) {
            const std::string got =
                cfg.checkHideStats(c.sid, c.statsPage, c.toStreamHome, gzip).toStdString();
            // The null test has to come first, as the next branch dereferences the pointer.
            if (!c.redirectTo)
                EXPECT_EQ(got, forbidden) << c.name;
            else if (!*c.redirectTo)
                EXPECT_EQ(got, "") << c.name;
            else
                EXPECT_EQ(got, httpRedirect(utf8(c.redirectTo), gzip).toStdString()) << c.name;
        }
    }
    // The loop above compares with httpRedirect itself and would follow any change in it, so one
    // reply is also checked against literal bytes.
    config cfg;
    apply(cfg, {{"hidestats", "all"}});
    // 52 characters are the 20 of the status line with its line end plus the first 32 of the
    // content type header.
    EXPECT_EQ(cfg.checkHideStats(2, false, true, false).substr(0, 52).toStdString(),
              "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=u");
    // The line ends on both sides make sure the whole header line matches, not just part of a
    // longer address.
    EXPECT_NE(cfg.checkHideStats(2, false, true, false).find("\r\nLocation:/home.html?sid=2\r\n"),
              utf8::npos);
}

} // namespace
