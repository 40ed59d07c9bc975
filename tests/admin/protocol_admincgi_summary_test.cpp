// The Server Summary over a loopback pair, as a worker serves it to the global administrator: the side
// column's blocks for streams with a source, relay streams without one and configured streams, their order
// and separators, the totals, the waiting form after a reload, the setup notice counter and gzip.
#include "admin/adminTestKit.h"
#include "foundation/gunzipForTests.h"
#include "service/runState.h"
#include "streams/clientProtocol.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamDataTestAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace adminTestKit;
using T = streamDataTestAccess;

namespace {

// Adds nothing to clientProtocol: the tests only need distinct objects whose addresses can be
// handed to stats::addClient.
struct testListener : clientProtocol {};

// Together with sideClose this marks the cut that side() makes. The management box test also
// appends it to its expected text, to show that the box is followed directly by the side column.
const std::string sideOpen =
    "<table cellspacing=\"0\" cellpadding=\"5\" border=\"0\" style=\"padding-left:10px;\">";
// Runs to the closing html tag, so finding it also shows that nothing of the page's markup comes
// after the side column.
const std::string sideClose = "</table></td></tr></table></div></body></html>";
// Expected between two neighbouring stream blocks; a column with a single block starts straight
// with the stream's title row.
const std::string separator = "<tr><td align=\"center\"><br><hr style=\"width:350px;\"><br></td></tr>";
const std::string validHash = "abcdefghij0123456789";

// Compared with the whole column rather than searched for in it, so one extra row or break makes
// the test fail.
const std::string noSources = "<tr><td align=\"center\" style=\"white-space:nowrap;\">No stream sources are "
                              "currently connected.<br>To find newly connected sources, <a "
                              "href=\"admin.cgi?sid=0\">click here.</a><br><br></td></tr>";
// Holds its own copy of the no-sources text, without the two breaks that end noSources, so it
// cannot be built by putting a heading in front of that row.
const std::string setupNotice =
    "<tr><td align=\"center\"><br><div align=\"center\" class=\"infh\" "
    "style=\"border-bottom:0;top:-19px;\">Setup "
    "Successfully Completed</div></td></tr><tr><td align=\"center\" style=\"white-space:nowrap;\">No stream "
    "sources are currently connected.<br>To find newly connected sources, <a href=\"admin.cgi?sid=0\">click "
    "here.</a></td></tr>";

// Builds the totals line as one string, so the four numbers are checked together and in order. The
// closing tag pins the last number: without it, an expected 1 would also match a page that shows
// 12.
std::string totals(int available, int listeners, int peak, int unique) {
    const std::string bar = "&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;";
    return "Available Streams: " + std::to_string(available) + bar +
           "Server Listeners: " + std::to_string(listeners) + bar +
           "Peak Server Listeners: " + std::to_string(peak) + bar +
           "Unique Listeners: " + std::to_string(unique) + "</td>";
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The streams, statistics, configuration and setup counter are shared by the whole process, so
// each test starts and ends with clean(). A typical test calls configure(), registers streams,
// adds listeners and then reads the page through reply() and side().
class summaryPage : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    // The order matters: stats was given raw pointers to the listeners, so it is reset while they
    // still exist and only then are they destroyed.
    void TearDown() override {
        clean();
        m_listeners.clear();
    }
    void clean() {
        T::reset();
        statsTestAccess::reset();
        globalConfig().clearAll();
        setSetupCompleted(0);
    }
    // Loads the two passwords first and the test's own options after them. The admin password has
    // to stay the one that reply() logs in with, or the page would not be served to it.
    static void configure(const listenerTestKit::optionList &extra = {}) {
        listenerTestKit::optionList options = {{"password", "srcpw"}, {"adminpassword", "adminpw"}};
        options.insert(options.end(), extra.begin(), extra.end());
        listenerTestKit::loadOptions(options);
        // Runs after loadOptions because it takes the stream configurations that the loaded
        // options produced; a password such as streamadminpassword_1 is only known by then.
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }
    // Listeners of sid from these addresses.
    void listen(unsigned long sid, const std::vector<std::string> &addresses) {
        for (const std::string &a : addresses) {
            m_listeners.push_back(std::make_unique<testListener>());
            ASSERT_TRUE(stats::addClient(sid, m_listeners.back().get(), utf8("host"), utf8(a), 5000,
                                         utf8("ExamplePlayer/1.0"), false, streamData::ICY_SOURCE, false));
        }
    }
    // Serves one GET as the global administrator. Without gzip the tokens are shown as TK, so that
    // links can be compared with fixed text. With gzip the reply comes back untouched, because
    // replacing text in it could damage the compressed bytes and break the match with its
    // Content-Length.
    static std::string reply(const pairs &query = {}, int acceptEncoding = 0) {
        const std::string page = serve<protocol_admincgi>(
            {query, {{"authorization", basic("admin:adminpw")}}, "GET", acceptEncoding});
        return acceptEncoding ? page : withTokensShownAsTK(page);
    }
    // Returns what lies between the two markers, without the markers. If they are not found, the
    // placeholder makes a comparison fail with a readable text. A check that something is absent
    // would pass on the placeholder too, so pair it with a check for something present.
    static std::string side(const std::string &page) {
        const std::size_t from = page.find(sideOpen);
        const std::size_t to = page.find(sideClose);
        // The offsets are unsigned, so a closing marker before the opening one would make the
        // length below wrap to a huge value.
        if (from == std::string::npos || to == std::string::npos || to < from)
            return "(no side column)";
        return page.substr(from + sideOpen.size(), to - from - sideOpen.size());
    }

    // Holds pointers rather than the listeners themselves, so that their addresses stay the same
    // when the vector grows; stats is given those addresses.
    std::vector<std::unique_ptr<testListener>> m_listeners;
};

TEST_F(summaryPage, NoStreamsShowTheNoticeTwiceAfterSetupThenThePlainRow) {
    configure();
    const std::string page = reply();
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix check. It stops before the length, whose value depends on the page.
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length: ", 0),
              0u);
    EXPECT_EQ(side(page), noSources);
    EXPECT_TRUE(has(page, totals(0, 0, 0, 0)));
    EXPECT_EQ(getSetupCompleted(), 0);

    // The counter goes up by one with each view that shows the notice: 1 becomes 2, then 3, and at
    // 3 the plain row is back.
    setSetupCompleted(1);
    EXPECT_EQ(side(reply()), setupNotice);
    EXPECT_EQ(side(reply()), setupNotice);
    EXPECT_EQ(getSetupCompleted(), 3);
    EXPECT_EQ(side(reply()), noSources);

    // A view with a stream clears the counter.
    setSetupCompleted(1);
    T::registerStream(1);
    EXPECT_TRUE(has(side(reply()), "Stream #1"));
    EXPECT_EQ(getSetupCompleted(), 0);
}

// A stream and a listener exist here on purpose: the waiting form has to hide them, not merely
// find nothing to show.
TEST_F(summaryPage, RefreshShowsOnlyTheWaitWithZeroTotalsAndLeavesTheCounter) {
    configure({{"streamid_1", "1"}});
    T::registerStream(1);
    listen(1, {"10.0.0.1"});
    setSetupCompleted(1);
    const std::string page = reply({{"refresh", "1"}});
    // The meta tag must directly follow the stylesheet link and directly precede the end of the
    // head.
    EXPECT_TRUE(has(page, "<link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"><meta "
                          "http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=0\"></head>"));
    EXPECT_EQ(side(page),
              "<tr><td align=\"center\" id=\"counter\" style=\"white-space:nowrap;\">Waiting 5 seconds "
              "for any configuration changes to take effect.<br>If not automatically redirected or do "
              "not want to wait, <a href=\"admin.cgi?sid=0\">click here.</a><br><br></td></tr>");
    // Three totals stay 0 although stream 1 has a listener. The number of unique listeners is
    // still 1, so it does not depend on the stream blocks being built.
    EXPECT_TRUE(has(page, totals(0, 0, 0, 1)));
    // An ordinary view with a registered stream would have set this to 0; the waiting form leaves
    // it at 1.
    EXPECT_EQ(getSetupCompleted(), 1);
    // The countdown starts from the same 5 seconds as the meta refresh and the visible text, and
    // its script has to come before the variable i.
    const std::size_t countdown = page.find("var c=5;");
    ASSERT_NE(countdown, std::string::npos);
    EXPECT_LT(countdown, page.find("var i="));
    // This copy of the link sits inside a script string, so its quotes carry backslashes on the
    // page.
    EXPECT_TRUE(has(page, "<a href=\\\"admin.cgi\\\">click here.</a>"));

    // The parameter's value counts, not its presence: 0 gives the normal page.
    EXPECT_FALSE(has(reply({{"refresh", "0"}}), "http-equiv"));
}

// One row of the table for streamBlock. The name also becomes part of the test's name, so it must
// be unique and made of letters and digits. The options are added to the passwords that
// configure() sets.
struct blockCase {
    const char *name;
    std::function<void(streamData::streamInfo &)> setup;
    listenerTestKit::optionList options;
    std::vector<std::string> addresses; // listeners of stream 1
    // Parts that must occur somewhere in the column; their order in this list is not checked.
    std::vector<std::string> present;
    // Parts that must not occur, such as unescaped markup or a link that does not belong to this
    // state.
    std::vector<std::string> absent;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const blockCase &c, std::ostream *os) { *os << c.name; }

class streamBlock : public summaryPage, public ::testing::WithParamInterface<blockCase> {};

// Stops after the title so that the rest of the image tag is left open. It is expected for a
// private stream with a valid authhash and must be missing for a public one whose authhash is
// empty or invalid.
const std::string listenLink = " <a href=\"listen.pls?sid=1\"><img border=\"0\" title=\"Listen to Stream\"";
// Ends right after the token, with the attribute still open, so a case can append either the
// closing quote or a further parameter such as &register=manual.
const std::string registerLinks = "<a href=\"admin.cgi?sid=1&mode=register&tk=TK";

TEST_P(streamBlock, ShowsTheStreamsState) {
    const blockCase &c = GetParam();
    configure(c.options);
    T::registerStream(1, c.setup);
    listen(1, c.addresses);
    const std::string column = side(reply());
    // With one stream its title row must open the column, with no separator or other row before
    // it. The column is printed on failure because the page is too long to guess from.
    EXPECT_EQ(
        column.rfind("<tr><td align=\"center\" class=\"tnl\"><a href=\"index.html?sid=1\">Stream #1</a> <a "
                     "href=\"admin.cgi?sid=1\">(Admin Login)</a>",
                     0),
        0u)
        << column;
    for (const std::string &p : c.present)
        EXPECT_TRUE(has(column, p)) << "missing: " << p << "\nin: " << column;
    for (const std::string &a : c.absent)
        EXPECT_FALSE(has(column, a)) << "unexpected: " << a << "\nin: " << column;
}

// The maximum shown is the smaller of the server's and the stream's limit: 50 against maxuser 40
// gives 40, and 5 against 40 gives 5. With neither set it is 32. The peak and the kick all link
// come with listeners, so the case with 0 of 40 must lack both. The lambda at the end turns each
// case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    admin, streamBlock,
    ::testing::Values(
        blockCase{"PublicWithoutAuthhash",
                  [](streamData::streamInfo &i) { i.streamPublic = true; },
                  {},
                  {},
                  {"<tr><td align=\"center\">" + registerLinks +
                       "\">Create Authhash</a>&nbsp;&nbsp;|&nbsp;&nbsp;" + registerLinks +
                       "&register=manual\">Manually Edit Authhash</a></td></tr>",
                   "Status: <b> Not listed - Empty authhash</b>"},
                  {listenLink, "not required for private"}},
        blockCase{"PrivateWithValidAuthhash",
                  [](streamData::streamInfo &i) { i.authHash = utf8(validHash); },
                  {},
                  {},
                  {"<tr><td align=\"center\"><b>An authhash is not required for private streams.</b><br>" +
                       registerLinks + "&register=update\">Update Authhash</a>&nbsp;&nbsp;|&nbsp;&nbsp;" +
                       registerLinks + "&register=remove\">Remove Authhash</a>&nbsp;&nbsp;|&nbsp;&nbsp;" +
                       registerLinks + "&register=manual\">Manually Edit Authhash</a></td></tr>",
                   listenLink, "Status: <b>Private</b>"},
                  {}},
        blockCase{
            "InvalidAuthhashAlertIsEscaped",
            [](streamData::streamInfo &i) {
                i.streamPublic = true;
                // The value ends up in a script string inside an onclick attribute, so it is
                // escaped twice. First the quote and the backslash each get a backslash, then the
                // markup characters become entities: it's\<x>&" appears as
                // it\'s\\&lt;x&gt;&amp;&quot; on the page.
                i.authHash = utf8("it's\\<x>&\"");
            },
            {},
            {},
            {"Invalid Authhash Detected&nbsp;&nbsp;&nbsp;[&nbsp;" + registerLinks +
                 "&register=clear\">Clear</a>&nbsp;&nbsp;|&nbsp;&nbsp;" + registerLinks +
                 "&register=manual\">Manually Edit</a>&nbsp;]&nbsp;&nbsp;&nbsp;<input class=\"submit\" "
                 "type=\"button\" onclick=\"alert('The read authhash is: "
                 "it\\'s\\\\&lt;x&gt;&amp;&quot;\\n\\nIf "
                 "<enter_your_auth_key_here> is above, use the\\n[ Clear ] option to allow you to create an "
                 "authhash.\\n\\nIf you think this is a valid authhash then please go to:\\n"
                 "http://forums.example.org/')\" value=\"?\"></td></tr>",
             "Status: <b> Not listed - Invalid authhash</b>"},
            {listenLink}},
        blockCase{
            "ListenersUniqueAndGlobalMaximum",
            {},
            {},
            {"10.0.0.1", "10.0.0.1", "10.0.0.2"},
            {"Listeners:&nbsp;<b>3 (2&nbsp;unique)&nbsp;of&nbsp;32</b><br>Peak:&nbsp;<b>3</b> [&nbsp;<a "
             "href=\"/admin.cgi?sid=1&mode=kickdst&kickdst=all&tk=TK\">kick all</a>&nbsp;]</td>"},
            {}},
        blockCase{"StreamMaximumAboveMaxuser",
                  [](streamData::streamInfo &i) { i.streamMaxUser = 50; },
                  {{"maxuser", "40"}},
                  {},
                  {"Listeners:&nbsp;<b>0&nbsp;of&nbsp;40</b></td>"},
                  {"Peak:", "kick all"}},
        blockCase{"StreamMaximumBelowMaxuser",
                  [](streamData::streamInfo &i) { i.streamMaxUser = 5; },
                  {{"maxuser", "40"}},
                  {"10.0.0.1"},
                  {"Listeners:&nbsp;<b>1&nbsp;of&nbsp;5</b>"},
                  {}},
        blockCase{
            "NameCodecDjSongsAndMessageEscaped",
            [](streamData::streamInfo &i) {
                // Name, DJ, songs and message each carry characters that need escaping, apart from
                // the next song. The absent list checks that the raw tags do not reach the page.
                i.streamName = utf8("<b>Radio</b>");
                // Shown as HE-AAC; a stream without a content type is shown as unknown, as the
                // last case expects.
                i.contentType = utf8("audio/aacp");
                i.djName = utf8("DJ & Co");
                i.bitrate = 64;
                i.currentSong = utf8("A < B");
                i.nextSong = utf8("C");
                i.streamMessage = utf8("hello <script>");
                // Shown as source v2, while the last case leaves the type unset and expects v1.
                i.sourceType = streamData::FRAMED_SOURCE;
            },
            {},
            {},
            {"<tr><td align=\"center\"><br>&lt;b&gt;Radio&lt;/b&gt; (DJ &amp; Co - "
             "HE-AAC&nbsp;@&nbsp;64&nbsp;"
             "kbps)</td></tr><tr><td align=\"center\" style=\"padding-bottom:0;\">Playing:&nbsp;<b><a "
             "href=\"currentsong?sid=1\">A &lt; B</a></b></td></tr><tr><td align=\"center\" "
             "style=\"padding-top:0;\">Coming:&nbsp;<b><a href=\"currentsong?sid=1\">C</a></b></td></tr>",
             "Source: <b>v2</b> [&nbsp;<a href=\"/admin.cgi?sid=1&mode=kicksrc&tk=TK\">kick</a>&nbsp;]",
             "<b>Message Received</b></div>hello &lt;script&gt;</td></tr></table></td></tr>",
             "<tr><td align=\"center\"><a href=\"admin.cgi?sid=1&mode=viewxml\">Summary</a>"},
            {"<b>Radio", "<script>"}},
        blockCase{"UnknownTypeAndNoSong",
                  {},
                  {},
                  {},
                  {"<br> (unknown&nbsp;@&nbsp;0&nbsp;kbps)</td></tr><tr><td><table align=\"center\">",
                   "Source: <b>v1</b> [&nbsp;<a href=\"/admin.cgi?sid=1&mode=kicksrc&tk=TK\">kick</a>"},
                  {"Playing:", "Message Received", "View Stream Artwork"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(summaryPage, ArtworkLinksWhenTheStreamHoldsImages) {
    configure();
    streamData *s = T::registerStream(1);
    // Slot 1 is the playing artwork and slot 0, filled further down, the stream artwork. The bytes
    // are no real image: holding some is enough for the link to appear.
    T::setCachedArtwork(s, 1, {1, 2, 3});
    const std::string column = side(reply());
    // Each link depends on its own slot, so filling slot 1 must not bring up the stream artwork.
    EXPECT_FALSE(has(column, "View Stream Artwork"));
    EXPECT_TRUE(has(column, " <a href=\"/playingart?sid=1\"><img border=\"0\" title=\"View Playing Artwork\" "
                            "alt=\"View Playing Artwork\" style=\"vertical-align:middle;padding-left:4px;\" "
                            "src=\"data:image/png;base64,"));
    T::setCachedArtwork(s, 0, {1});
    EXPECT_TRUE(has(side(reply()), "<a href=\"/streamart?sid=1\">"));
}

TEST_F(summaryPage, BlocksInIdOrderWithRelayAndConfiguredStreams) {
    configure({{"streamid_1", "1"},
               {"streamid_2", "2"},
               {"streamid_3", "3"},
               {"streamid_4", "4"},
               {"streamrelayurl_4", "http://relay.example.org:8000/stream/2/?a&b"},
               {"streamid_5", "5"},
               {"streamrelayurl_5", "https://relay.example.org/x"}});
    // Registered in the order 3, 1, so a column in id order cannot simply follow the order of
    // registration.
    T::registerStream(3);
    T::registerStream(1);
    listen(1, {"10.0.0.1", "10.0.0.2"});
    listen(3, {"10.0.0.2"});
    // Relay 4 is thereby shown as pending with an abort link, while relay 5, left alone, is shown
    // as inactive with a link to start it.
    streamData::setRelayStatus(4, 1);
    const std::string page = reply();
    const std::string column = side(page);

    std::vector<std::size_t> at;
    for (const char *id : {"1", "2", "3", "4", "5"})
        at.push_back(
            column.find(std::string("<a href=\"index.html?sid=") + id + "\">Stream #" + id + "</a>"));
    for (std::size_t i = 0; i < at.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << i;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]);
            // Searches only the stretch from one title to the next, so every gap needs its own
            // separator and one elsewhere in the column does not count.
            EXPECT_NE(column.substr(at[i - 1], at[i] - at[i - 1]).find(separator), std::string::npos) << i;
        }
    }
    EXPECT_TRUE(has(column,
                    "<tr><td align=\"center\" class=\"tnl\"><a href=\"index.html?sid=2\">Stream #2</a> <a "
                    "href=\"admin.cgi?sid=2\">(Admin Login)</a></td></tr><tr><td align=\"center\" "
                    "style=\"white-space:nowrap;\"><b>This stream is configured but has no source "
                    "connected.<br>Authhash management is not available without a source.</b></td></tr>"));
    EXPECT_TRUE(has(
        column, "<tr valign=\"top\"><td align=\"right\">Status: "
                "<b>Private</b></td><td>&nbsp;&nbsp;&nbsp;</td><td>Source: "
                "<b>Connection pending to <a target=\"_blank\" "
                "href=\"http://relay.example.org:8000/stream/2/?a&amp;b\">relay.example.org:8000/stream/"
                "2/?a&amp;b</a></b> [&nbsp;<a href=\"/admin.cgi?sid=4&mode=kicksrc&tk=TK\">abort</a>&nbsp;]"
                "</td></tr></table></td></tr>"))
        << column;
    EXPECT_TRUE(
        has(column,
            "<b>Inactive relay</b> [&nbsp;<a href=\"/admin.cgi?sid=5&mode=startrelay&tk=TK\">start&nbsp;relay"
            "</a>&nbsp;]<br>Using: <b><a target=\"_blank\" href=\"https://relay.example.org/x\">"
            "https://relay.example.org/x</a></b></td>"));
    // All five streams count as available, including the configured one without a source and both
    // relays.
    EXPECT_TRUE(has(page, totals(5, 3, 3, 2)));
}

// Stream 3 has both a relay address and a moved address, and the moved one decides what is shown
// and counted.
TEST_F(summaryPage, MovedStreamIsShownButNotCountedAsAvailable) {
    configure({{"streamid_1", "1"},
               {"streamid_2", "2"},
               {"streammovedurl_2", "javascript:alert(1)"},
               {"streamid_3", "3"},
               {"streamrelayurl_3", "http://relay.example.org/"},
               {"streammovedurl_3", "https://moved.example.org/"}});
    const std::string page = reply();
    const std::string moved =
        "<b>This stream is configured as having been moved or retired.<br>No source connections "
        "will be allowed for this stream.<br><br>All client connections received will be "
        "redirected to:<br><a target=\"_blank\" href=\"";
    EXPECT_TRUE(has(page, moved + "http://javascript:alert(1)\">javascript:alert(1)</a></b></td></tr>"));
    EXPECT_TRUE(
        has(page, moved + "https://moved.example.org/\">https://moved.example.org/</a></b></td></tr>"));
    EXPECT_FALSE(has(page, "Authhash management not available"));
    // Of three configured streams two have moved, which leaves 1.
    EXPECT_TRUE(has(page, totals(1, 0, 0, 0)));
}

TEST_F(summaryPage, ManagementBoxWithTheInformationWhenOnlyConfiguredStreamsAreAllowed) {
    configure();
    const std::string plain = reply();
    // The expected text runs from the last row of the box into the start of the side column, so an
    // information row in between would break the match.
    EXPECT_TRUE(has(
        plain,
        "Clear Resource Cache(s):&nbsp;[&nbsp;<a href=\"/admin.cgi?mode=clearcache&tk=TK\">Clear</a>&nbsp;]"
        "</td></tr></table></td><td>" +
            sideOpen));
    EXPECT_FALSE(has(plain, "<b>Information</b>"));
    // Options from the first configuration are dropped, so the second page depends only on what is
    // loaded next.
    globalConfig().clearAll();
    configure({{"requirestreamconfigs", "1"}});
    EXPECT_TRUE(
        has(reply(),
            "<b>Information</b></div>Only configured streams are allowed on this server. See <a "
            "href=\"admin.cgi?mode=sources\">here</a> for relevant details.</td></tr></table></td><td>"));
}

TEST_F(summaryPage, GzipWhenAcceptedWithTheLengthOfTheBytesSent) {
    configure({{"streamid_1", "1"}});
    // Fetched without the helper's TK replacement, which would change the body's size against its
    // Content-Length and its text against the unzipped page.
    const std::string plain =
        serve<protocol_admincgi>({{}, {{"authorization", basic("admin:adminpw")}}, "GET", 0});
    const std::string zipped = reply({}, 1);
    // The four added characters keep the blank line in the head, so the body starts with the first
    // compressed byte.
    const std::string head = zipped.substr(0, zipped.find("\r\n\r\n") + 4);
    const std::string body = zipped.substr(head.size());
    // The whole head is compared, so the length must be that of the compressed bytes and no
    // further header may appear.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nContent-Encoding:gzip\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n");
    const std::string plainBody = plain.substr(plain.find("\r\n\r\n") + 4);
    EXPECT_TRUE(
        has(plain, "Content-Length: " + std::to_string(plainBody.size()) + "\r\n\r\n<!DOCTYPE html "));
    // The uptime counter may differ by a second between the two pages; everything before it is the same.
    const std::string unzipped = gunzipForTests::gunzip(body).value_or("(bad gzip)");
    EXPECT_EQ(unzipped.substr(0, unzipped.find("var i=")), plainBody.substr(0, plainBody.find("var i=")));
}

TEST_F(summaryPage, StreamAdministratorIsRefused) {
    // The password is valid for stream 1, but the summary covers the whole server, so the same
    // login name with this password must get the refusal instead of a page.
    configure({{"streamid_1", "1"}, {"streamadminpassword_1", "own"}});
    const std::string page =
        serve<protocol_admincgi>({{}, {{"authorization", basic("admin:own")}}, "GET", 0});
    EXPECT_EQ(page, unauthorized);
}

} // namespace
