// The stream status page: the server-status texts, the up table row by row (listener figures against the
// limit, optional rows, links and escaping), the down and moved texts, and hidestats "all" through the
// router with the writers installed.
#include "pages/streamStatusPage.h"

#include "config/config.h"
#include "foundation/serverLinks.h"
#include "listeners/listenerTestKit.h"
#include "pages/pagesTestKit.h"
#include "streams/clientProtocol.h"
#include "streams/stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using uniString::utf8;
using info_t = streamData::streamInfo;

namespace {

// Adds nothing to its base. It only gives stats::addClient() a distinct object for each listener.
struct testListener : clientProtocol {};

// The value cell of a row, or "<none>" when the page has no such row.
std::string rowValue(const std::string &page, const std::string &label) {
    // The key starts at the ">" that closes the cell's opening tag, so it fits cells with or
    // without a width attribute. The label must be given in full, with its trailing colon and
    // space.
    const std::string key = ">" + label + "</td><td><b>";
    const std::size_t at = page.find(key);
    if (at == std::string::npos)
        return "<none>";
    const std::size_t from = at + key.size();
    // The value runs to the first end of a row after the key, so links and line breaks inside the
    // cell are kept as markup.
    return page.substr(from, page.find("</b></td></tr>", from) - from);
}

TEST(StreamStatusText, FollowsThePublicFlagTheListingTheAuthhashAndTheLastDirectoryCode) {
    // Twenty characters, which the status text accepts as usable. "short" in the last case is not.
    const std::string hash = "Abcdefghij0123456789";
    struct Case {
        bool streamPublic;
        int directoryState;
        int lastCode;
        std::string authhash;
        const char *text;
    };
    // Several cases point into this string through c_str(), so it must outlive the table and stay
    // unchanged.
    const std::string unreachable =
        "unable to connect to the Directory.<br>Listeners are allowed and the server will act like it is "
        "private.";
    // The cases fix the order of the checks. A stream that is not public is "private" even when
    // its listing state is 1. State 1 then means "public" whatever the authhash. Next come the
    // failure codes, so -1 reports an unreachable directory even with an empty authhash. Only
    // after those does a bad authhash count, and what is left is waiting: code 200 with state 0
    // and a good hash gives "waiting on a Directory response."
    const Case cases[] = {
        {false, 1, -1, hash, "private"},
        {true, 1, 200, hash, "public"},
        {true, 1, 200, "", "public"},
        {true, 0, -1, hash, unreachable.c_str()},
        // A failed update (state 2) is no listing: the code tells what the directory said.
        {true, 2, -1, hash, unreachable.c_str()},
        {true, 0, 505, hash,
         "received a Directory maintenance notification.<br>Listeners are allowed to connect and the server "
         "will act like it is private."},
        {true, 0, 400, hash,
         "received Directory error code 400.<br>Listeners are allowed and the server will act like it is "
         "private."},
        {true, 2, 200, hash, "waiting on a Directory response."},
        {true, 0, 200, hash, "waiting on a Directory response."},
        {true, 0, 0, hash, "waiting on a Directory response."},
        // Without a usable authhash nothing is ever sent: no waiting on an answer that cannot come.
        {true, 0, 200, "", "not listed due to an empty authhash.<br>The server will act like it is private."},
        {true, 0, -1, "", unreachable.c_str()}, // the authhash would be asked of the directory
        {true, 0, 200, "short",
         "not listed due to an invalid authhash.<br>The server will act like it is private."},
    };
    // The inputs are printed on failure because several cases share the same text, which alone
    // would not tell them apart.
    for (const Case &c : cases)
        EXPECT_EQ(pages::serverStatusText(c.streamPublic, c.directoryState, c.lastCode, c.authhash), c.text)
            << c.streamPublic << " " << c.directoryState << " " << c.lastCode << " " << c.authhash;
}

// Rows of a stream that is up, on records built by the test (a listing cannot be reached otherwise).
TEST(StreamUpTable, RowsInOrderWithTheirLinksAndEscaping) {
    // The "3 of 32" below rests on the default maxuser, so options left by another test must go
    // first.
    globalConfig().clearAll();
    info_t info;
    info.streamName = "A&B <i>";
    info.streamGenre = "Jazz";
    info.streamURL = "javascript:alert(1)";
    info.streamPXW = "p x";
    // "0" is a real value for this row, whereas for PXW it means no row, as the contact test below
    // shows.
    info.streamKVL = "0";
    info.streamIRC = "irc://irc.example.net/#c";
    info.contentType = "audio/mpeg";
    info.bitrate = 128;
    info.streamPublic = true;
    info.currentSong = "<b>Now</b>";
    info.nextSong = "Soon & later";
    streamData::extraInfo listed;
    // State 1 does two things here: it makes the server status "public" and turns the stream name
    // into a directory search link.
    listed.directoryState = 1;
    // The 3 and 5 appear as listeners and peak. The 125 is in seconds: two full minutes and 5 left
    // over give "2 minutes 5 seconds".
    const pages::statusFigures figures{3, 5, 3, 125};
    EXPECT_EQ(
        pages::streamUpTable(4, info, listed, figures),
        "<br><table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" align=\"center\">"
        "<tr><td valign=\"top\" width=\"120\">Server Status: </td><td><b>Server is currently up and public"
        "</b></td></tr>"
        "<tr><td valign=\"top\">Stream Status: </td><td><b>Stream is up at 128 kbps with 3 of 32 listeners"
        "</b></td></tr>"
        "<tr><td valign=\"top\">Listener Peak: </td><td><b>5</b></td></tr>"
        "<tr><td valign=\"top\">Average Listen Time: </td><td><b>2 minutes 5 seconds</b></td></tr>"
        "<tr><td valign=\"top\">Stream Name: </td><td><b><a target=\"_blank\" href=\"" +
            std::string(serverLinks::directorySearchURL) +
            "A%26B%20%3Ci%3E\">A&amp;B &lt;i&gt;</a></b></td></tr>"
            "<tr><td valign=\"top\">Content Type: </td><td><b>audio/mpeg</b></td></tr>"
            "<tr><td valign=\"top\">Stream Genre: </td><td><b>Jazz</b></td></tr>"
            "<tr><td valign=\"top\">Stream URL: </td><td><b><a target=\"_blank\" "
            "href=\"http://javascript:alert(1)\">javascript:alert(1)</a></b></td></tr>"
            "<tr><td valign=\"top\">Stream PXW: </td><td><b><a href=\"" +
            serverLinks::pxwContactURL +
            "p%20x\">p x</a></b></td></tr>"
            "<tr><td valign=\"top\">Stream KVL: </td><td><b><a "
            "href=\"kvl:goim?screenname=0\">0</a></b></td></tr>"
            "<tr><td valign=\"top\">Stream IRC: </td><td><b><a href=\"irc://irc.example.net/#c\">"
            "irc.example.net/#c</a></b></td></tr>"
            "<tr><td valign=\"top\">Current Song: </td><td><b><a href=\"currentsong?sid=4\">"
            "&lt;b&gt;Now&lt;/b&gt;</a></b></td></tr>"
            "<tr><td valign=\"top\">Next Song: </td><td><b><a href=\"nextsong?sid=4\">Soon &amp; later</a>"
            "</b></td></tr></table>");

    // Not listed: the name is plain text.
    EXPECT_EQ(rowValue(pages::streamUpTable(4, info, streamData::extraInfo{}, figures).toStdString(),
                       "Stream Name: "),
              "A&amp;B &lt;i&gt;");
}

TEST(StreamUpTable, ContactRowsShowOnlyUsableValues) {
    globalConfig().clearAll();
    struct Case {
        const char *pxw, *kvl, *irc;
        // The expected KVL and IRC cells are given in full. pxwRow mainly says whether there is a
        // row, as the link address is added in the loop.
        const char *pxwRow, *kvlRow, *ircRow;
    };
    const std::string pxwLink = std::string("<a href=\"") + serverLinks::pxwContactURL;
    const Case cases[] = {
        {"0", "N/A", "#c", "<none>", "<none>", "#c"},
        {"N/A", "", "N/A", "<none>", "<none>", "<none>"},
        {"", "k<1>", "x irc://y", "<none>", "<a href=\"kvl:goim?screenname=k%3C1%3E\">k&lt;1&gt;</a>",
         "x irc://y"},
        {"n/a", "0", "irc://h/\"#c\"", "n/a", "<a href=\"kvl:goim?screenname=0\">0</a>",
         "<a href=\"irc://h/&quot;#c&quot;\">h/&quot;#c&quot;</a>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.irc);
        info_t info;
        info.streamPXW = c.pxw;
        info.streamKVL = c.kvl;
        info.streamIRC = c.irc;
        const std::string t = pages::streamUpTable(1, info, {}, {}).toStdString();
        const std::string pxw = rowValue(t, "Stream PXW: ");
        EXPECT_EQ(pxw, c.pxwRow == std::string("<none>") ? "<none>" : pxwLink + "n%2Fa\">n/a</a>");
        EXPECT_EQ(rowValue(t, "Stream KVL: "), c.kvlRow);
        EXPECT_EQ(rowValue(t, "Stream IRC: "), c.ircRow);
        // Empty station fields: empty cells, "unknown" type, and the Stream URL row all the same.
        EXPECT_EQ(rowValue(t, "Stream Genre: "), "");
        EXPECT_EQ(rowValue(t, "Content Type: "), "unknown");
        EXPECT_EQ(rowValue(t, "Stream URL: "), "<a target=\"_blank\" href=\"http://\"></a>");
    }
}

class StreamStatusPage : public pagesTestKit::writersInstalled {
protected:
    // Adds one listener for each address in the list. A repeated address is a further listener but
    // not a further unique one.
    void addListeners(unsigned long sid, const std::vector<const char *> &addresses) {
        for (const char *address : addresses) {
            // stats gets a raw pointer while the fixture keeps ownership. Holding each listener
            // through unique_ptr keeps its address fixed when the vector grows.
            m_listeners.push_back(std::make_unique<testListener>());
            // A failed ASSERT in a helper leaves only the helper. The test goes on, marked as
            // failed and with fewer listeners.
            ASSERT_TRUE(stats::addClient(sid, m_listeners.back().get(), utf8(address), utf8(address), 5000,
                                         utf8("ExamplePlayer/1.0"), false, streamData::ICY_SOURCE, false));
        }
    }

private:
    // Kept for the whole life of the fixture, so the pointers handed to stats stay valid during
    // the page requests.
    std::vector<std::unique_ptr<testListener>> m_listeners;
};

TEST_F(StreamStatusPage, ListenerFiguresAgainstTheShownLimit) {
    listenerTestKit::loadOptions({{"streamid_1", "1"}, {"streamid_2", "2"}, {"streamid_3", "3"}});
    streamDataTestAccess::registerStream(1, [](info_t &i) {
        i.bitrate = 128;
        // Above the default maxuser of 32, so the page must show 32 and not 50.
        i.streamMaxUser = 50;
    });
    // No limit of its own, so the global maxuser is what the page shows.
    streamDataTestAccess::registerStream(2, [](info_t &i) { i.bitrate = 64; });
    streamDataTestAccess::registerStream(3, [](info_t &i) {
        i.bitrate = 32;
        i.streamMaxUser = 20;
    });
    // Ten listeners on seven addresses: .1, .3 and .7 appear twice, the other four once. This
    // gives "10 of 32 listeners (7 unique)".
    addListeners(1, {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                     "10.0.0.6", "10.0.0.7", "10.0.0.7"});
    // Three listeners on three addresses. The unique count would say nothing new, so the row
    // leaves it out.
    addListeners(2, {"10.0.1.1", "10.0.1.2", "10.0.1.3"});

    // The global maxuser (32 by default) caps a larger stream limit; a smaller one is shown as it is.
    EXPECT_EQ(rowValue(pagesTestKit::get("/index.html?sid=1").body, "Stream Status: "),
              "Stream is up at 128 kbps with 10 of 32 listeners (7 unique)");
    EXPECT_EQ(rowValue(pagesTestKit::get("/index.html?sid=3").body, "Stream Status: "),
              "Stream is up at 32 kbps with 0 of 20 listeners");
    globalConfig().clearAll();
    // With maxuser raised to 100 the same three listeners of stream 2 read "3 of 100", so the
    // limit comes from the options in force at the request.
    listenerTestKit::loadOptions({{"maxuser", "100"}, {"streamid_2", "2"}});
    EXPECT_EQ(rowValue(pagesTestKit::get("/index.html?sid=2").body, "Stream Status: "),
              "Stream is up at 64 kbps with 3 of 100 listeners");
}

TEST_F(StreamStatusPage, PeakAndAverageRowsOnlyWithFigures) {
    listenerTestKit::loadOptions({{"streamid_1", "1"}});
    // No listener is ever added, so there is neither a peak nor a listen time to report. The song
    // title carries markup to test escaping through the full page.
    streamDataTestAccess::registerStream(1, [](info_t &i) { i.currentSong = "<b>Title</b>"; });
    const std::string body = pagesTestKit::get("/index.html?sid=1").body;
    // The rows are left out altogether, not shown with a zero or an empty cell.
    EXPECT_EQ(rowValue(body, "Listener Peak: "), "<none>");
    EXPECT_EQ(rowValue(body, "Average Listen Time: "), "<none>");
    EXPECT_EQ(rowValue(body, "Server Status: "), "Server is currently up and private");
    EXPECT_EQ(rowValue(body, "Current Song: "), "<a href=\"currentsong?sid=1\">&lt;b&gt;Title&lt;/b&gt;</a>");
    // Searches the whole page, so the raw title may not slip in outside the Current Song row
    // either.
    EXPECT_EQ(body.find("<b>Title"), std::string::npos);
    // 22 is the length of the expected ending: 8 for the table tag and 7 for each of the other
    // two.
    EXPECT_EQ(body.substr(body.size() - 22), "</table></body></html>");
}

TEST_F(StreamStatusPage, DownAndMovedStreams) {
    listenerTestKit::loadOptions(
        {{"streamid_1", "1"}, {"streamid_2", "2"}, {"streammovedurl_2", "example.org/new?a=\"1\""}});
    // Both streams stay registered but lose their source, which the page must treat as down.
    // Stream 9 below is neither configured nor registered and gets the same text.
    streamDataTestAccess::setSourceConnected(streamDataTestAccess::registerStream(1), false);
    streamDataTestAccess::setSourceConnected(streamDataTestAccess::registerStream(2), false);

    const std::string head =
        "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr>"
        "<td class=\"tsp\" colspan=\"2\" align=\"center\">Current Stream Information</td>"
        "</tr></table><br><table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" "
        "align=\"center\"><tr><td valign=\"top\" width=\"120\">Stream Status: </td><td><b>";
    const std::pair<const char *, std::string> cases[] = {
        {"/index.html?sid=1", "Stream is currently down.<br>There is no source connected or no stream is "
                              "configured for stream #1"},
        {"/index.html?sid=9", "Stream is currently down.<br>There is no source connected or no stream is "
                              "configured for stream #9"},
        {"/index.html?sid=2",
         "Stream has been moved to <a target=\"_blank\" "
         "href=\"http://example.org/new?a=&quot;1&quot;\">example.org/new?a=&quot;1&quot;</a>"},
    };
    for (const auto &[target, value] : cases) {
        SCOPED_TRACE(target);
        const std::string body = pagesTestKit::get(target).body;
        const std::string frameEnd = "</tr></table></td></tr></table>";
        // Everything up to the end of the page's top frame is skipped. The rest is compared whole,
        // so no further row can follow the status.
        const std::size_t at = body.find(frameEnd);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(body.substr(at + frameEnd.size()), head + value + "</b></td></tr></table></body></html>");
    }
}

TEST_F(StreamStatusPage, HideStatsAllAnswersWithTheRedirectOnly) {
    struct redirectCall {
        int calls = 0;
        unsigned long sid = 0;
        // Both flags start as true, so the checks for false below pass only if the hook really
        // stored its arguments.
        bool noStreamId = true, statsPage = true;
    };
    // Static, so that the hook lambda can write to it without a capture. Being static it also
    // outlives one run of the test, hence the reset on the next line.
    static redirectCall seen;
    seen = {};
    // Starts from the real writers and swaps only the redirect, so the cases that are not
    // redirected still draw the real status page.
    pageWriterHooks hooks = pages::pageWriters();
    hooks.sendRedirect = [](protocol_HTTPStyle &h, unsigned long sid, bool noStreamId, bool statsPage,
                            runnable::timeSliceResult &r) {
        seen = {seen.calls + 1, sid, noStreamId, statsPage};
        // The reply has headers only, so an empty body later proves that no page was written
        // besides the redirect.
        h.sendMessageAndClose("HTTP/1.1 302 Found\r\nLocation:/home.html?sid=3\r\n\r\n", r);
    };
    const pageWriterHooks previous = setPageWriterHooks(hooks);
    struct Case {
        listenerTestKit::optionList options;
        bool redirected;
    };
    // The value "all" counts both for the single stream and globally. It is matched exactly:
    // "stats" and "ALL" leave the page visible.
    const Case cases[] = {
        {{{"streamhidestats_3", "all"}}, true},
        {{{"hidestats", "all"}}, true},
        {{{"streamhidestats_3", "stats"}}, false},
        {{{"streamhidestats_3", "ALL"}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options[0].first + "=" + c.options[0].second);
        // Each case starts afresh. Otherwise the global hidestats "all" of the second case would
        // still hide the page in the two after it.
        clean();
        listenerTestKit::optionList options = c.options;
        // Added last, so that options[0] stays the setting under test, which the trace above
        // prints.
        options.push_back({"streamid_3", "3"});
        listenerTestKit::loadOptions(options);
        seen = {};
        const frontDoorTestKit::reply r = pagesTestKit::get("/index.html?sid=3");
        // Exactly one call, so a redirect sent twice for one request fails as well.
        EXPECT_EQ(seen.calls, c.redirected ? 1 : 0);
        if (c.redirected) {
            EXPECT_EQ(seen.sid, 3u);
            EXPECT_FALSE(seen.noStreamId);
            EXPECT_FALSE(seen.statsPage);
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_NE(r.body.find("Current Stream Information"), std::string::npos);
        }
    }
    // The hooks outlive this test, so the earlier ones go back. The loop uses only EXPECT checks,
    // and a failed one does not skip this line.
    setPageWriterHooks(previous);
}

} // namespace
