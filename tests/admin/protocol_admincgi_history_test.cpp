// The admin Recently Played page under a fixed time zone (escapes, the current-song cell, the empty row)
// and the artwork reply (type line only for known codes, exact bytes, the empty 200, never gzip).
#include "admin/adminTestKit.h"
#include "streams/streamDataTestAccess.h"
#include "testKit/fixedTimeZone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace adminTestKit;

namespace {

// Gives the real handler a stream with a known song history or known artwork and checks the exact
// output. Streams and configuration are shared by the process, so they are reset on both sides of
// each test.
class HistoryAndArt : public ::testing::Test {
protected:
    void SetUp() override {
        globalConfig().clearAll();
        streamDataTestAccess::reset();
        loadPasswords();
    }
    void TearDown() override {
        streamDataTestAccess::reset();
        globalConfig().clearAll();
    }
    // With UTC0 the clock time is simply the seconds within the day, whatever zone the machine is
    // set to. As a member it is in force before SetUp runs.
    testKit::fixedTimeZone zone{"UTC0"};
};

TEST_F(HistoryAndArt, RecentlyPlayedNewestFirstWithTheCurrentSongMarked) {
    streamDataTestAccess::registerStream(1, [](streamData::streamInfo &i) {
        // 9 * 3600 + 5 * 60 + 7 is shown as 09:05:07. The title holds each character that the page
        // has to escape.
        i.songHistory.push_back({utf8("Newest <i>&'\""), 9 * 3600 + 5 * 60 + 7});
        // Three full days and 23 hours: the page shows 23:00:00 and drops the days.
        i.songHistory.push_back({utf8("Middle"), 86400 * 3 + 23 * 3600});
        i.songHistory.push_back({utf8("Oldest"), 0});
    });
    const std::string reply =
        serve<protocol_admincgi>({{{"sid", "1"}, {"mode", "history"}, {"pass", "adminpw"}}});
    EXPECT_NE(reply.find("Quorvane Administrator"), std::string::npos);
    EXPECT_NE(
        reply.find("<table border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr><td><b>Played @</b></td><td>"
                   "<b>Song Title</b></td></tr>"
                   "<tr><td>09:05:07</td><td>Newest &lt;i&gt;&amp;&apos;&quot;<td style=\"padding: 0 10px;\">"
                   "<b>Current Song</b></td></tr>"
                   "<tr><td>23:00:00</td><td>Middle</tr><tr><td>00:00:00</td><td>Oldest</tr>"
                   "</table></table></body></html><script"),
        std::string::npos)
        << reply;

    // Stream 3 was never registered, so it has no songs, yet the page still comes, with its
    // placeholder row.
    const std::string empty =
        serve<protocol_admincgi>({{{"sid", "3"}, {"mode", "history"}, {"pass", "adminpw"}}});
    EXPECT_NE(empty.find("<tr><td>No Songs Played</td></tr></table></table>"), std::string::npos);
}

TEST_F(HistoryAndArt, ArtworkBytesWithTheirTypeNeverCompressed) {
    streamData *s = streamDataTestAccess::registerStream(1);
    const std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', 0, 1, 2};
    // Slot 0 is what a plain art request returns and slot 1 what art=playing returns; type code 1
    // is sent as image/png.
    streamDataTestAccess::setCachedArtwork(s, 0, png, 1);
    // The final 1 offers gzip in each request, so the plain bytes in the replies show that artwork
    // is not compressed.
    auto art = [](const pairs &extra) {
        pairs q = {{"sid", "1"}, {"mode", "art"}, {"pass", "adminpw"}};
        q.insert(q.end(), extra.begin(), extra.end());
        return serve<protocol_admincgi>({q, {}, "GET", 1});
    };
    // The string is built from iterators because the picture holds a zero byte, at which a C
    // string would end.
    EXPECT_EQ(art({}), "HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nContent-Length:7\r\n\r\n" +
                           std::string(png.begin(), png.end()));
    // A type outside the table is bytes, never a page.
    EXPECT_EQ(art({{"art", "playing"}}), "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n");
    // Code 7 is sent as application/octet-stream. Before this line slot 1 was empty, which gave a
    // 200 of length 0 without a type line.
    streamDataTestAccess::setCachedArtwork(s, 1, {1, 2, 3}, 7);
    EXPECT_EQ(
        art({{"art", "playing"}}),
        "HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\nContent-Length:3\r\n\r\n\x01\x02\x03");
}

} // namespace
