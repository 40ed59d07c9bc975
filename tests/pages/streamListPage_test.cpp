// The stream list page and the recently played page through the front door with the writers installed:
// which streams get rows and how each row reads, the single-stream redirect, hidestats "all", listen links
// for banned visitors, and the history table with local times and escaped titles.
#include "pages/playedPage.h"
#include "pages/streamListPage.h"

#include "config/config.h"
#include "listeners/listenerTestKit.h"
#include "pages/pagesTestKit.h"
#include "service/textHelpers.h"
#include "streams/banList.h"
#include "streams/streamData.h"
#include "testKit/fixedTimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using uniString::utf8;
using info_t = streamData::streamInfo;

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string &text, const std::string &piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// Puts a stream on the air under the given id. Only the type and bitrate are set here, since those
// two make up the row's "MP3 @ 128 kbps" title.
void liveStream(unsigned long sid, const char *type, int bitrate) {
    streamDataTestAccess::registerStream(sid, [&](info_t &i) {
        i.contentType = type;
        i.bitrate = bitrate;
    });
}

TEST(StreamListLabel, NamesTheKnownCodecsAndEscapesTheRest) {
    // The match is exact and case-sensitive, so "AUDIO/MPEG" comes back as it stands. An unknown
    // type becomes its own label and must be escaped, because the label ends up in HTML. An empty
    // type would leave a blank label, hence "unknown".
    const std::pair<const char *, const char *> cases[] = {
        {"audio/mpeg", "MP3"},        {"audio/aacp", "HE-AAC"},
        {"audio/ogg", "OGG Vorbis"},  {"application/ogg", "OGG Vorbis"},
        {"video/wrz", "WRZ"},         {"", "unknown"},
        {"audio/flac", "audio/flac"}, {"a<b", "a&lt;b"},
        {"AUDIO/MPEG", "AUDIO/MPEG"},
    };
    for (const auto &[type, label] : cases)
        EXPECT_EQ(codecLabel(type), utf8(label)) << type;
}

using StreamListPage = pagesTestKit::writersInstalled;

TEST_F(StreamListPage, ListsOnlyStreamsOnTheAirInIdOrder) {
    // Stream 2 is configured but never registered, so it must get no row. Stream 3 is registered
    // before stream 1, so the order on the page cannot simply be the order of registration.
    listenerTestKit::loadOptions({{"streamid_1", "1"}, {"streamid_2", "2"}, {"streamid_3", "3"}});
    liveStream(3, "audio/aacp", 64);
    liveStream(1, "audio/mpeg", 128);
    const frontDoorTestKit::reply r = pagesTestKit::get("/index.html?sid=0");
    ASSERT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(r.body.find("Quorvane Stream Summary"), std::string::npos);
    EXPECT_NE(r.body.find(">Available Streams: 2</td>"), std::string::npos);
    // The expected row stops where the image data begins, so a changed icon does not break the
    // test.
    const std::string row1 =
        "<tr><td colspan=\"2\" align=\"center\" class=\"tnl\"><a href=\"index.html?sid=1\" title=\"MP3 @ 128 "
        "kbps\">Stream #1</a> <a href=\"admin.cgi?sid=1\">(Admin Login)</a> <a "
        "href=\"listen.pls?sid=1\"><img "
        "border=\"0\" title=\"Listen to Stream\" alt=\"Listen to Stream\" style=\"vertical-align:middle\" "
        "src=\"data:image/png;base64,";
    const std::size_t at1 = r.body.find(row1);
    const std::size_t at3 = r.body.find("title=\"HE-AAC @ 64 kbps\">Stream #3</a>");
    // Both positions must be real before they are compared. npos is the largest size_t, so a
    // missing row 3 would otherwise still pass the "less than" check.
    ASSERT_NE(at1, std::string::npos);
    ASSERT_NE(at3, std::string::npos);
    EXPECT_LT(at1, at3);
    EXPECT_EQ(r.body.find("Stream #2"), std::string::npos);
    // The cell class is part of the pattern, so that only list rows are counted and not other
    // links to index.html.
    EXPECT_EQ(count(r.body, "class=\"tnl\"><a href=\"index.html"), 2u);
    const std::string end = "</td></tr></tr></table></body></html>";
    EXPECT_EQ(r.body.substr(r.body.size() - end.size()), end);
}

// Nothing is configured or registered here. With no row there is also no single stream to redirect
// to, so even the plain "/index.html" must answer with the list page and a count of 0.
TEST_F(StreamListPage, NoStreamOnTheAirGivesAnEmptyList) {
    const frontDoorTestKit::reply r = pagesTestKit::get("/index.html");
    ASSERT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(r.body.find(">Available Streams: 0</td>"), std::string::npos);
    EXPECT_EQ(r.body.find("Stream #"), std::string::npos);
}

TEST_F(StreamListPage, ASingleStreamSendsTheBrowserOnUnlessTheListWasAskedFor) {
    listenerTestKit::loadOptions({{"streamid_1", "1"}});
    liveStream(1, "audio/mpeg", 128);
    // "/home" names no stream: the list writer sees one row and sends the browser to "/index.html".
    const frontDoorTestKit::reply home = pagesTestKit::get("/home");
    // Twelve characters reach just past the status code, which leaves the reason phrase open.
    EXPECT_EQ(home.head.substr(0, 12), "HTTP/1.1 302");
    EXPECT_EQ(home.header("Location"), "/index.html");
    // "sid=0" asks for the list: the router passes on that it saw one stream, and the page lists it.
    const frontDoorTestKit::reply list = pagesTestKit::get("/index.html?sid=0");
    EXPECT_NE(list.body.find(">Available Streams: 1</td>"), std::string::npos);
    EXPECT_NE(list.body.find(">Stream #1</a>"), std::string::npos);
}

TEST_F(StreamListPage, ABannedVisitorGetsRowsWithoutListenLinks) {
    listenerTestKit::loadOptions({{"streamid_1", "1"}, {"streamid_2", "2"}});
    liveStream(1, "audio/mpeg", 128);
    liveStream(2, "audio/mpeg", 64);
    banListInstance.add(utf8("10.1.2.3"), 255, utf8(), 0);
    const frontDoorTestKit::reply banned = pagesTestKit::get("/index.html?sid=0", "", "10.1.2.3");
    // The row itself must still be there. Otherwise the missing listen link could just as well
    // come from an empty page.
    EXPECT_NE(banned.body.find(">Stream #2</a>"), std::string::npos);
    EXPECT_EQ(banned.body.find("listen.pls"), std::string::npos);
    // An address outside the ban gets one listen link for each of the two rows.
    EXPECT_EQ(count(pagesTestKit::get("/index.html?sid=0", "", "10.1.2.4").body, "listen.pls?sid="), 2u);
}

TEST_F(StreamListPage, ADeadStreamDoesNotHideTheStreamsAfterIt) {
    listenerTestKit::loadOptions({{"streamid_1", "1"}, {"streamid_2", "2"}, {"streamid_3", "3"}});
    liveStream(1, "audio/mpeg", 128);
    liveStream(2, "audio/mpeg", 128);
    liveStream(3, "audio/mpeg", 128);
    // A listener still holds stream 2 as its source is killed: the object lingers dead in the pool.
    streamData *held = streamData::accessStream(2);
    ASSERT_NE(held, nullptr);
    // The order matters: the reference is taken before the kill, and the page is fetched before
    // the release. Only in between is there a dead object for the list to step over.
    streamData::killSource(2);
    const std::string body = pagesTestKit::get("/index.html?sid=0").body;
    // The page is already copied into body, so the reference can go back before the checks. No
    // ASSERT stands between the kill and this line, so nothing can skip the release.
    streamData::releaseStream(utf8("[test] "), held);
    // Three streams were registered and one is dead, which leaves two. Stream 3 shows that the
    // walk goes on past the dead one instead of ending there.
    EXPECT_NE(body.find(">Available Streams: 2</td>"), std::string::npos);
    EXPECT_NE(body.find(">Stream #3</a>"), std::string::npos);
    EXPECT_EQ(body.find(">Stream #2</a>"), std::string::npos);
}

TEST_F(StreamListPage, GlobalHidestatsAllAnswersWithTheRedirectWriter) {
    listenerTestKit::loadOptions({{"streamid_1", "1"}, {"hidestats", "all"}});
    liveStream(1, "audio/mpeg", 128);
    liveStream(2, "audio/mpeg", 128);
    const frontDoorTestKit::reply r = pagesTestKit::get("/index.html?sid=0");
    EXPECT_EQ(r.body.find("Available Streams"), std::string::npos);
    // With no redirect address configured, the writer has nowhere to send the browser and refuses
    // with 403.
    EXPECT_EQ(r.head.substr(0, 12), "HTTP/1.1 403");
    // With a redirect address the same writer sends the browser there instead.
    listenerTestKit::loadOptions({{"redirecturl", "http://example.org/elsewhere"}});
    // No clearAll() comes before the second load, because this request needs hidestats "all" still
    // in force beside the new address.
    const frontDoorTestKit::reply moved = pagesTestKit::get("/index.html?sid=0");
    EXPECT_EQ(moved.head.substr(0, 12), "HTTP/1.1 302");
    EXPECT_EQ(moved.header("Location"), "http://example.org/elsewhere");
}

// A fixed zone for the times of play; restored afterwards.
class PlayedPage : public pagesTestKit::writersInstalled {
protected:
    // As a member, the zone is set before the test body runs and lasts until the fixture is
    // destroyed, so the requests and the direct localTimeOfDay() call see the same zone.
    testKit::fixedTimeZone zone{"UTC+5"};
};

TEST_F(PlayedPage, TitlesNewestFirstWithLocalTimesAndOnlyTheFirstAsCurrent) {
    listenerTestKit::loadOptions({{"streamid_1", "1"}});
    // UTC+5 in POSIX terms is five hours behind UTC: 20:07:09 UTC is 15:07:09 there.
    streamDataTestAccess::registerStream(1, [](info_t &i) {
        // Times are seconds since the epoch: 72429 less five hours (18000) is 54429, which reads
        // 15:07:09. The first entry pushed is the one the page treats as current.
        i.songHistory.push_back({utf8("Newest <b> & co"), 20 * 3600 + 7 * 60 + 9});
        // Exactly local midnight, which must read 00:00:00 and not 24:00:00.
        i.songHistory.push_back({utf8("Middle"), 5 * 3600});
        // One second earlier falls on the previous local day. Only the time of day is shown, so it
        // reads 23:59:59.
        i.songHistory.push_back({utf8("Oldest"), 5 * 3600 - 1});
    });
    const frontDoorTestKit::reply r = pagesTestKit::get("/played.html?sid=1");
    ASSERT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(r.body.find("Quorvane Recently Played"), std::string::npos);
    const std::string table =
        "<table border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr><td><b>Played @</b></td><td><b>Song "
        "Title</b></td></tr>"
        "<tr><td>15:07:09</td><td>Newest &lt;b&gt; &amp; co</td><td style=\"padding: 0 10px;\"><b>Current "
        "Song</b></td></tr>"
        "<tr><td>00:00:00</td><td>Middle</td></tr>"
        "<tr><td>23:59:59</td><td>Oldest</td></tr>"
        "</table><br></body></html>";
    // The sizes are unsigned: with a body shorter than the table the subtraction below would wrap
    // round and substr() would throw.
    ASSERT_GE(r.body.size(), table.size());
    EXPECT_EQ(r.body.substr(r.body.size() - table.size()), table);
}

TEST_F(PlayedPage, NoHistoryGivesTheNoSongsRowAndTheMenuFollowsSonghistory) {
    listenerTestKit::loadOptions({{"streamid_1", "1"}});
    liveStream(1, "audio/mpeg", 128);
    const std::string body = pagesTestKit::get("/played.html?sid=1").body;
    // The text runs from the end of the header row to the end of the page, so there is no room for
    // a song row beside the notice.
    EXPECT_NE(body.find("</tr><tr><td>No Songs Played</td></tr></table><br></body></html>"),
              std::string::npos);
    EXPECT_NE(body.find(">Song History</a>"), std::string::npos);
    // Midnight UTC is 19:00 of the day before in this zone.
    EXPECT_EQ(localTimeOfDay(0), "19:00:00");

    // Starts from blank options, so that the second request differs from the first by songhistory
    // "0" alone. Under the default the menu link is present.
    globalConfig().clearAll();
    listenerTestKit::loadOptions({{"streamid_1", "1"}, {"songhistory", "0"}});
    EXPECT_EQ(pagesTestKit::get("/played.html?sid=1").body.find(">Song History</a>"), std::string::npos);
}

} // namespace
