// The source login details page over a loopback pair: the notice and the box for other stream IDs by
// requirestreamconfigs, one box per configured stream in ID order (none for a moved one), the relay box by
// relay state, host, ports, bitrate limits and protocol modes, and no password in any form anywhere.
#include "admin/adminTestKit.h"

#include "config/serviceFlags.h"
#include "foundation/gunzipForTests.h"
#include "streams/streamTestFixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace adminTestKit;

namespace {

// Shown while requirestreamconfigs is off. The first test turns the option on and expects the
// other notice in its place.
const std::string allStreamsNotice =
    "Sources are able to connect on any stream ID (using the appropriate details)";
const std::string onlyConfiguredNotice = "Sources are only able to connect on the configured streams shown";
// Right-hand mark for boxes(). It is searched for, not taken from the end of the page, because a
// script element follows it.
const std::string pageEnd = "</td></tr></table></td></tr></table></div></body></html>";
// Last words of the information box, which stands before the stream boxes. boxes() starts right
// behind them.
const std::string infoEnd =
    "The example JSON-P response uses callback=func which can be changed to a custom value "
    "as required for usage.<br><br></div>";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
// Each search resumes one character after the last match, so overlapping matches would count too:
// "aa" is found twice in "aaa".
std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The expected link block of one box. The base is scheme, host and port without a closing slash,
// since each path brings its own. The id goes in as given, so the box for other streams can pass
// the placeholder xx.
std::string links(const std::string &base, const std::string &id) {
    return "<br>Listen:<br><b><a href=\"" + base + "/listen.pls?sid=" + id +
           "\">PLS</a>&nbsp;&nbsp;<a href=\"" + base + "/listen.m3u?sid=" + id +
           "\">M3U</a>&nbsp;&nbsp;<a href=\"" + base + "/listen.asx?sid=" + id +
           "\">ASX</a>&nbsp;&nbsp;<a href=\"" + base + "/listen.xspf?sid=" + id +
           "\">XSPF</a>&nbsp;&nbsp;<a href=\"" + base + "/listen.qtl?sid=" + id +
           "\">QTL</a></b><br><br>Song History:<br><b><a href=\"" + base + "/played?sid=" + id +
           "&type=xml\">XML</a>&nbsp;&nbsp;<a href=\"" + base + "/played?sid=" + id +
           "&type=json\">JSON</a>&nbsp;&nbsp;<a href=\"" + base + "/played?sid=" + id +
           "&type=json&callback=func\">JSON-P</a></b><br><br>Stream Statistics:<br><b><a href=\"" + base +
           "/stats?sid=" + id + "\">XML</a>&nbsp;&nbsp;<a href=\"" + base + "/stats?sid=" + id +
           "&json=1\">JSON</a>&nbsp;&nbsp;<a href=\"" + base + "/stats?sid=" + id +
           "&json=1&callback=func\">JSON-P</a></b><br>";
}

// Both ports are process-wide values that outlive a test, so the fixture saves them, sets known
// ones and puts the old ones back.
class sourcesPage : public streamTestFixture {
protected:
    // The expected texts have these ports written into them. The page shows a legacy source port
    // one below the stored value, so 8001 here reads as 8000 in the boxes.
    void SetUp() override {
        streamTestFixture::SetUp();
        m_base = basePort.load();
        m_legacy = legacySourcePort.load();
        basePort.store(8000);
        legacySourcePort.store(8001);
    }
    void TearDown() override {
        basePort.store(m_base);
        legacySourcePort.store(m_legacy);
        streamTestFixture::TearDown();
    }
    // The extra options go behind the two defaults, so a test can give password again and have its
    // own value count, as the last test does with an empty one. The admin password has to stay as
    // it is, because page() logs in with it.
    static void configure(const listenerTestKit::optionList &extra) {
        listenerTestKit::optionList options = {{"password", "p&<x"}, {"adminpassword", "adminpw"}};
        options.insert(options.end(), extra.begin(), extra.end());
        // Tests call this more than once. Without the clearing, streams and options of the earlier
        // call would still be there for the next page.
        globalConfig().clearAll();
        listenerTestKit::loadOptions(options);
        // Has to follow the loading, because it is handed the streams configured at that moment.
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }
    // Requests the page as admin, checks the status line and headers exactly, and returns the body
    // as plain text. An empty host sends no Host header at all, and a nonzero acceptEncoding
    // expects a gzip reply.
    static std::string page(const std::string &host = "radio.example.org:8000", int acceptEncoding = 0) {
        pairs headers = {{"authorization", basic("admin:adminpw")}};
        if (!host.empty())
            headers.emplace_back("host", host);
        const std::string reply =
            serve<protocol_admincgi>({{{"mode", "sources"}}, headers, "GET", acceptEncoding});
        const std::size_t end = reply.find("\r\n\r\n");
        // The offset of 4 takes in the blank line that ends the headers. Content-Length has to
        // equal what is left after it, which for gzip is the packed size.
        EXPECT_EQ(reply.substr(0, end + 4),
                  "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n" +
                      std::string(acceptEncoding ? "Content-Encoding:gzip\r\n" : "") +
                      "Content-Length: " + std::to_string(reply.size() - end - 4) + "\r\n\r\n");
        const std::string body = reply.substr(end + 4);
        // A body that does not unpack turns into a short marker text, so a test that counts boxes
        // fails on it instead of crashing.
        return acceptEncoding ? gunzipForTests::gunzip(body).value_or("(bad gzip)") : body;
    }
    // The boxes between the information box and the closing markup.
    static std::string boxes(const std::string &p) {
        const std::size_t from = p.find(infoEnd);
        const std::size_t to = p.find(pageEnd);
        // The marker differs from an empty result. Empty means that both ends were found with
        // nothing between them, which the first test expects when only configured streams are
        // allowed and there are none.
        if (from == std::string::npos || to == std::string::npos)
            return "(no boxes)";
        return p.substr(from + infoEnd.size(), to - from - infoEnd.size());
    }

    int m_base = 0;
    int m_legacy = 0;
};

// The whole box is compared at once, so an added, lost or reordered line fails. With no stream
// configured, the single box stands for every ID and its links carry xx, explained by the note at
// its end.
TEST_F(sourcesPage, WithoutConfiguredStreams) {
    configure({});
    std::string p = page();
    EXPECT_TRUE(has(p, "<td class=\"tsp\" align=\"center\">" + allStreamsNotice + "</td></tr></table>")) << p;
    EXPECT_TRUE(has(p, "&nbsp;Quorvane Server Source Login Details</font>")) << p;
    const std::string base = "http://radio.example.org:8000";
    EXPECT_EQ(
        boxes(p),
        "<div class=\"infb\" style=\"max-width:300px;word-wrap:break-word;\"><div align=\"center\" "
        "class=\"infh\"><b>All Streams</b></div>Stream ID: <b>&lt;any value&gt;</b><br>Server Address: "
        "<b>radio.example.org</b> <b>(<font color=\"red\">*</font>)</b><br>Server Port: <b>8000</b><br>"
        "Password: <b>(set)</b><br>Max Bitrate Allowed: <b>Unlimited</b><br>Protocol Mode: <b>v2</b><br><br>"
        "<br>qv_trans example:<pre><b>streamid_x=&lt;any value&gt;\nserverip_x=radio.example.org\n"
        "serverport_x=8000\npassword_x=(set)\nprotocol_x=2\nbitrate_x=&lt;any valid bitrate&gt;</b></pre>" +
            links(base, "xx") +
            "<br><b>Note:</b> Replace the '<b>xx</b>' in '<b>sid=xx</b>' from all of the example links with "
            "the stream number required.<br></div>");
    EXPECT_TRUE(has(p, pageEnd + "<script type=\"text/javascript\"")) << p;

    configure({{"requirestreamconfigs", "1"}});
    p = page();
    EXPECT_TRUE(has(p, onlyConfiguredNotice)) << p;
    EXPECT_EQ(boxes(p), "");
}

// The streams are configured in the order 5, 2, 1, 4, so the ascending order on the page cannot
// come from the order of the options.
TEST_F(sourcesPage, OneBoxPerStreamInOrderAndTheOthers) {
    configure({{"streamid_5", "5"},
               {"streamid_2", "2"},
               {"streamid_1", "1"},
               {"streamid_4", "4"},
               {"streammovedurl_4", "http://moved.example.org/"},
               {"streampassword_2", "own&pw"},
               {"streammaxbitrate_5", "64500"},
               {"maxbitrate", "128000"}});
    const std::string p = boxes(page());
    const std::size_t one = p.find("<b>Stream #1</b>"), two = p.find("<b>Stream #2</b>"),
                      five = p.find("<b>Stream #5</b>"), others = p.find("<b>All Other Streams</b>");
    ASSERT_NE(one, std::string::npos) << p;
    EXPECT_LT(one, two);
    EXPECT_LT(two, five);
    EXPECT_LT(five, others);
    EXPECT_FALSE(has(p, "Stream #4")) << p;
    // Stream 4 has moved and gets no box, yet its ID is still listed as taken. The phrase occurs
    // twice: in the Stream ID line and in the qv_trans example.
    EXPECT_EQ(count(p, "&lt;any value other than 1, 2, 4, 5&gt;"), 2u) << p;

    const std::string base = "http://radio.example.org:8000";
    // Stream 1 has no settings of its own here: it takes the global limit, 128000 shown as 128
    // kbps, and the global legacy port, 8001 shown as 8000.
    EXPECT_TRUE(
        has(p, "<div class=\"infb\" style=\"max-width:300px;word-wrap:break-word;\"><div align=\"center\" "
               "class=\"infh\"><b>Stream #1</b></div>Stream ID: <b>1</b><br>Server Address: "
               "<b>radio.example.org</b> <b>(<font color=\"red\">*</font>)</b><br>Source Port: "
               "<b>8000</b><br>Legacy Source Port: <b>8000</b><br>Password: <b>(set)</b><br>Max Bitrate "
               "Allowed: <b>128 kbps</b><br>Protocol Mode: <b>v1 or v2</b><br><br><br>qv_trans "
               "example:<pre><b>streamid_x=1\nserverip_x=radio.example.org\nserverport_x=8000\n"
               "password_x=(set)\nprotocol_x=2\nbitrate_x=128000</b></pre>" +
                   links(base, "1") + "</div>"))
        << p;
    // Without a legacy port of its own, stream 2 does not fall back to the global one as stream 1
    // does, so it reads Disabled and offers v2 alone.
    EXPECT_TRUE(has(p, "Stream ID: <b>2</b><br>Server Address: <b>radio.example.org</b> <b>(<font "
                       "color=\"red\">*</font>)</b><br>Source Port: <b>8000</b><br>Legacy Source Port: "
                       "<b>Disabled</b><br>Password: <b>(set)</b><br>Max Bitrate Allowed: <b>128 kbps</b><br>"
                       "Protocol Mode: <b>v2</b>"))
        << p;
    // The stream's own limit goes before the global one. The readable line drops the rest below a
    // whole kilobit, 64500 giving 64, while the example keeps the exact figure.
    EXPECT_TRUE(has(p, "Max Bitrate Allowed: <b>64 kbps</b>") && has(p, "bitrate_x=64500</b>")) << p;
}

TEST_F(sourcesPage, HostAndLegacyPorts) {
    configure({{"streamid_1", "1"}, {"streamid_3", "3"}, {"streamportlegacy_3", "900"}});
    // No Host header, so a placeholder takes the address's place. It has underscores in the
    // address line and the links, but spaces in the qv_trans example.
    std::string p = page("");
    EXPECT_TRUE(has(p, "Server Address: <b>&lt;enter_server_address&gt;</b>")) << p;
    EXPECT_TRUE(has(p, "\nserverip_x=&lt;enter server address&gt;\n")) << p;
    EXPECT_TRUE(has(p, "<a href=\"http://&lt;enter_server_address&gt;:8000/listen.pls?sid=1\">")) << p;
    EXPECT_FALSE(has(p, "radio.example.org")) << p;
    // A stream's own legacy port follows the same rule as the global one: 900 is shown as 899.
    EXPECT_TRUE(
        has(p, "Stream ID: <b>3</b><br>Server Address: <b>&lt;enter_server_address&gt;</b> <b>(<font "
               "color=\"red\">*</font>)</b><br>Source Port: <b>8000</b><br>Legacy Source Port: <b>899</b>"))
        << p;
    // Streams 1 and 3 both have a legacy port here, yet only one box offers v1, so a legacy port
    // shown in a box does not by itself bring that mode.
    EXPECT_EQ(count(p, "Protocol Mode: <b>v1 or v2</b>"), 1u) << p;

    // A host with markup in it is shown as text.
    p = page("<b>evil</b>");
    EXPECT_TRUE(has(p, "Server Address: <b>&lt;b&gt;evil&lt;/b&gt;</b>")) << p;

    // No legacy listener at all.
    legacySourcePort.store(0);
    p = page();
    EXPECT_TRUE(has(p, "Stream ID: <b>1</b><br>Server Address: <b>radio.example.org</b> <b>(<font "
                       "color=\"red\">*</font>)</b><br>Source Port: <b>8000</b><br>Legacy Source Port: "
                       "<b>Disabled</b>"))
        << p;
    EXPECT_EQ(count(p, "v1 or v2"), 0u) << p;
}

// With the relay idle, the normal box gains a note on the relay address. Its shown form drops the
// scheme and the closing slash of the path.
TEST_F(sourcesPage, RelayBoxByRelayState) {
    configure({{"streamid_2", "2"},
               {"streamrelayurl_2", "http://up.example.org:8000/stream/2/"},
               {"streambackupurl_2", "http://backup.example.org/b"}});
    std::string p = boxes(page());
    EXPECT_TRUE(has(p, "<b>Stream #2</b></div><b>Note:</b> Configured as a relay to use:<br><b>"
                       "up.example.org:8000/stream/2</b><br><br>Stream ID: <b>2</b>"))
        << p;
    EXPECT_FALSE(has(p, "backup.example.org")) << p;

    // States 1 and 2 give the same box. Source connections are blocked then, so the ports, limits
    // and qv_trans example give way to the relay and backup addresses. The state alone changes
    // between requests; the options stay.
    for (int state : {1, 2}) {
        streamData::setRelayStatus(2, state);
        p = boxes(page());
        EXPECT_TRUE(
            has(p, "<div class=\"infb\" style=\"max-width:215px;word-wrap:break-word;\"><div "
                   "align=\"center\" class=\"infh\"><b>Stream #2</b></div>This stream has been configured "
                   "for use as a relay which is currently active.<br><br>Any source connections attempted "
                   "will be blocked whilst the relay is active.<br><br>Password: <b>(set)</b><br>Source: "
                   "<b><a target=\"_blank\" href=\"http://up.example.org:8000/stream/2\">"
                   "up.example.org:8000/stream/2</a></b><br>Backup Source: <b><a target=\"_blank\" "
                   "href=\"http://backup.example.org/b\">backup.example.org/b</a></b><br>" +
                       links("http://radio.example.org:8000", "2") + "</div>"))
            << state << p;
        EXPECT_FALSE(has(p, "Source Port")) << p;
    }
}

// The passwords contain an ampersand and a less-than sign, so their raw, HTML-escaped and
// URL-encoded forms all differ and each can be searched for.
TEST_F(sourcesPage, NoPasswordInAnyForm) {
    configure({{"streamid_1", "1"},
               {"streamid_2", "2"},
               {"streampassword_2", "s2&<y"},
               {"streamadminpassword_2", "a2"}});
    // The gzip round checks the unpacked text, so the packed reply is held to the same rule as the
    // plain one.
    for (int gzip : {0, 1}) {
        const std::string p = page("radio.example.org", gzip);
        for (const char *secret : {"p&<x", "p&amp;&lt;x", "p%26%3Cx", "p&amp;", "s2&<y", "s2&amp;", "s2%26"})
            EXPECT_FALSE(has(p, secret)) << secret;
        EXPECT_FALSE(has(p, "pass=")) << p;
        // One for stream 1, one for stream 2 and one for the other IDs. This also shows that the
        // searches above ran over a complete page.
        EXPECT_EQ(count(p, "Password: <b>(set)</b>"), 3u) << p;
    }
    // The empty password replaces the default that configure() puts first. Stream 1 and the box
    // for other IDs both use it, hence two.
    configure({{"password", ""}, {"streamid_1", "1"}});
    EXPECT_EQ(count(page(), "Password: <b>(not set)</b>"), 2u);
}

} // namespace
