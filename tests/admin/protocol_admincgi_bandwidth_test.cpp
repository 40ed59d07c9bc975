// The bandwidth reports over a loopback pair, as the global administrator asks for them: the page with its
// totals, estimates, groups and refresh element, the exact XML and JSON documents from counters set by the
// test, JSONP and its callback check, the type word taken exactly, and gzip only when smaller.
#include "admin/adminTestKit.h"

#include "foundation/bandWidth.h"
#include "foundation/gunzipForTests.h"
#include "foundation/monotonicClock.h"
#include "service/cannedReplies.h"
#include "service/serverInfo.h"
#include "testKit/jsonChecker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

using namespace adminTestKit;
using B = bandWidth::usageType_t;

namespace {

// Fills the bandWidth counters with distinct amounts, asks the admin handler for mode=bandwidth
// and compares the replies with documents built here from the same counters. The fixture prepares
// counters and passwords, atOneSecond() pins the uptime so that reply and expected text agree on
// it, and splitReply() parts head from body for the exact checks. The counters and serverStartTime
// are shared by the whole process, and n() reads a counter as it stands at the call, so an
// expected document must be built right before the request it is compared with.
std::string n(B kind) { return std::to_string(bandWidth::getAmount(kind)); }

// One row of a group: the XML element name, lower-cased by expectedJSON() for its key, and the
// counter shown under it.
struct leaf {
    const char *name;
    B kind;
};
// A group has a counter of its own for its TOTAL; the expected documents print that counter and do
// not add up the leaves, which GroupTotalsAreTheSumsOfTheirRows checks separately.
struct groupOf {
    const char *name;
    B kind;
    std::vector<leaf> leaves;
};
// Order matters here: both expected documents walk this table from top to bottom and are compared
// as whole strings, so groups and leaves must stand in the order in which the server writes them.
// A row added here changes the XML and the JSON expectation together.
const std::vector<groupOf> groups = {
    {"CLIENTSENT", B::CLIENT_SENT, {{"V2", B::CLIENT_V2_SENT}, {"V1", B::CLIENT_V1_SENT}}},
    {"SOURCERECV", B::SOURCE_RECV, {{"V2", B::SOURCE_V2_RECV}, {"V1", B::SOURCE_V1_RECV}}},
    {"SOURCESENT", B::SOURCE_SENT, {{"V2", B::SOURCE_V2_SENT}, {"V1", B::SOURCE_V1_SENT}}},
    {"RELAYRECV",
     B::RELAY_RECV,
     {{"MISC", B::RELAY_HANDSHAKE}, {"V2", B::RELAY_V2_RECV}, {"V1", B::RELAY_V1_RECV}}},
    {"WEBPAGES", B::WEB_PAGES, {{"PUBLIC", B::PUBLIC_WEB}, {"PRIVATE", B::PRIVATE_WEB}}},
    {"OTHER",
     B::OTHER,
     {{"FLASH", B::FLASH_POLICY_SENT},
      {"RELAYSENTV2", B::RELAY_V2_SENT},
      {"YPSENT", B::YP_SENT},
      {"YPRECV", B::YP_RECV}}},
};

// Works on its own copy of the string. The cast to unsigned char is needed because std::tolower is
// undefined for negative values other than EOF, which a plain char may hold.
std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The documents as the counters stand now.
std::string expectedXML(long uptime) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><QUORVANESERVER><TOTAL>" +
        n(B::TOTAL) + "</TOTAL><SENT>" + n(B::TOTAL_SENT) + "</SENT><RECV>" + n(B::TOTAL_RECV) +
        "</RECV><TIME>" + std::to_string(uptime) + "</TIME>";
    // TOTAL comes first within each group, so the first entry gives
    // <CLIENTSENT><TOTAL>..</TOTAL><V2>..</V2><V1>..</V1></CLIENTSENT>.
    for (const groupOf &g : groups) {
        out += "<" + std::string(g.name) + "><TOTAL>" + n(g.kind) + "</TOTAL>";
        for (const leaf &l : g.leaves)
            out += "<" + std::string(l.name) + ">" + n(l.kind) + "</" + l.name + ">";
        out += "</" + std::string(g.name) + ">";
    }
    return out + "</QUORVANESERVER>";
}
std::string expectedJSON(long uptime) {
    std::string out = "{\"total\":" + n(B::TOTAL) + ",\"sent\":" + n(B::TOTAL_SENT) +
                      ",\"recv\":" + n(B::TOTAL_RECV) + ",\"time\":" + std::to_string(uptime);
    // Each group follows the four leading figures and starts with its own comma; its total is
    // written first, so each leaf can start with a comma too and no trailing one has to be
    // removed.
    for (const groupOf &g : groups) {
        out += ",\"" + lower(g.name) + "\":{\"total\":" + n(g.kind);
        for (const leaf &l : g.leaves)
            out += ",\"" + lower(l.name) + "\":" + n(l.kind);
        out += "}";
    }
    return out + "}";
}

struct split {
    std::string head, body;
};
// The head keeps the blank line that ends it, hence the +4: in "A\r\n\r\nB" the find gives 1, the
// head is the first 5 characters and the body is "B". A reply without a blank line comes back
// whole as the head, with an empty body.
split splitReply(const std::string &reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos)
        return {reply, ""};
    return {reply.substr(0, end + 4), reply.substr(end + 4)};
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
// The search moves on by one character after a match, so overlapping matches count separately:
// "aa" occurs twice in "aaa". The local n hides the function n() above.
std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class bandwidthReports : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before a test moves the start time, so that TearDown can put back the value other
        // tests in the process rely on.
        m_start = serverStartTime.load();
        globalConfig().clearAll();
        // The passwords are set up from the options just loaded, so the order is clear, load, set
        // up; ask() logs in with this adminpassword.
        listenerTestKit::loadOptions({{"password", "srcpw"}, {"adminpassword", "adminpw"}});
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
        // Distinct amounts, so a figure shown in the wrong place cannot match.
        uint64_t amount = 11;
        // Kind 1 is given 11, kind 2 is given 1011, and so on up to 14011 for kind 15.
        for (uint32_t kind = 1; kind <= 15; ++kind, amount += 1000)
            bandWidth::updateAmount(static_cast<B>(kind), amount);
    }
    void TearDown() override { serverStartTime.store(m_start); }

    // Adds mode and password to a copy of the caller's query. No sid is sent, so the request is
    // for the server as a whole. acceptEncoding stays 0 unless a test wants a compressed reply.
    static std::string ask(pairs query, int acceptEncoding = 0) {
        query.emplace_back("mode", "bandwidth");
        query.emplace_back("pass", "adminpw");
        return serve<protocol_admincgi>({query, {}, "GET", acceptEncoding});
    }
    // The reply and the document expected of the counters just before it, from one second of the clock.
    template <typename E> std::pair<std::string, std::string> atOneSecond(const pairs &query, E expected) {
        // A request during which the second turns could show an uptime of 201 where 200 is
        // expected, so such a try is thrown away and repeated, up to 50 times.
        for (int attempt = 0; attempt < 50; ++attempt) {
            const time_t now = monotonicClock::seconds();
            // A start 200 seconds back makes the uptime exactly 200 for as long as the clock still
            // reads now.
            serverStartTime.store(now - 200);
            // Built before the request, so that it holds the counters as they stood before the
            // request could move them.
            const std::string want = expected(200);
            std::string reply = ask(query);
            // The same second before and after the request means that the handler saw it too, so
            // the pair can be compared.
            if (monotonicClock::seconds() == now)
                return {reply, want};
        }
        // ADD_FAILURE does not leave the function, so an empty pair goes back and the caller's own
        // checks run on it.
        ADD_FAILURE() << "the clock never stood still for one request";
        return {};
    }

    time_t m_start = 0;
};

TEST_F(bandwidthReports, XMLDocumentFromTheCounters) {
    const auto [reply, want] = atOneSecond({{"type", "xml"}}, expectedXML);
    const split s = splitReply(reply);
    // The head is compared whole, so an added, missing or reordered header fails the test, as does
    // a blank after Content-Length: in the XML and JSON replies.
    EXPECT_EQ(s.head, "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" +
                          std::to_string(s.body.size()) + "\r\n\r\n");
    EXPECT_EQ(s.body, want);
}

TEST_F(bandwidthReports, JSONDocumentAndJSONP) {
    auto [reply, want] = atOneSecond({{"type", "json"}}, expectedJSON);
    split s = splitReply(reply);
    EXPECT_EQ(s.head, "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\nContent-Length:" +
                          std::to_string(s.body.size()) + "\r\n\r\n");
    EXPECT_EQ(s.body, want);
    // Comparing strings alone would also pass if the expected text and the reply were malformed in
    // the same way; the checker looks at the syntax by itself.
    EXPECT_EQ(testKit::jsonChecker::fault(s.body), "");

    // The structured bindings are not const, so they can take the second pair through std::tie;
    // the wanted text is built anew because the counters may have moved since the first request.
    std::tie(reply, want) = atOneSecond({{"type", "json"}, {"callback", "cb"}}, expectedJSON);
    // The callback only wraps the document, as cb({...}), with no semicolon after it.
    EXPECT_EQ(splitReply(reply).body, "cb(" + want + ")");
    // A callback with characters beyond a plain name gets the complete 400 reply and no document
    // at all.
    EXPECT_EQ(ask({{"type", "json"}, {"callback", "alert(1)//"}}), std::string(reply400BadRequest));
}

// Total and rows are read from one served document, not from the counters, so the clock and later
// traffic do not matter and atOneSecond() is not needed.
TEST_F(bandwidthReports, GroupTotalsAreTheSumsOfTheirRows) {
    const std::string body = splitReply(ask({{"type", "xml"}})).body;
    for (const groupOf &g : groups) {
        const std::size_t at = body.find("<" + std::string(g.name) + ">");
        ASSERT_NE(at, std::string::npos) << g.name;
        // Cut down to one group, because TOTAL, V1 and V2 occur in several groups and a search of
        // the whole body would find the first of them.
        const std::string inner = body.substr(at, body.find("</" + std::string(g.name) + ">") - at);
        // Takes the digits between the element's tags. The +2 steps over the angle brackets: for
        // V2 the number starts 4 characters after the opening tag begins. The element must be
        // present in inner.
        auto value = [&inner](const std::string &element) {
            const std::size_t from = inner.find("<" + element + ">") + element.size() + 2;
            return std::stoull(inner.substr(from, inner.find("</" + element + ">") - from));
        };
        unsigned long long sum = 0;
        for (const leaf &l : g.leaves)
            sum += value(l.name);
        EXPECT_EQ(value("TOTAL"), sum) << g.name;
    }
}

TEST_F(bandwidthReports, PageShowsTotalsEstimatesAndGroups) {
    // The page is not compared as a whole, so the expected document is an unused empty string;
    // atOneSecond() is called for its fixed uptime of 200.
    const auto [reply, unused] = atOneSecond({}, [](long) { return std::string(); });
    const split s = splitReply(reply);
    // Unlike the XML and JSON heads, this one has a blank after Content-Length:.
    EXPECT_EQ(s.head, "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length: " +
                          std::to_string(s.body.size()) + "\r\n\r\n");
    const std::string &page = s.body;
    EXPECT_TRUE(has(page, "<title>Quorvane Server Administrator</title>")) << page;
    EXPECT_TRUE(has(page,
                    "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td "
                    "class=\"tsp\" align=\"center\">Total: <b>"))
        << page;
    EXPECT_TRUE(has(page, " / day)</b>&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Sent: <b>")) << page;
    EXPECT_TRUE(has(page, "<tr class=\"infh\"><td class=\"t\">&nbsp;Total Web Page, XML and "
                          "Resoures&nbsp;&nbsp;</td><td class=\"st\"><b>"))
        << page;
    EXPECT_TRUE(has(page, "<tr class=\"t\"><td>Flash Policy Server</td><td class=\"s\">")) << page;
    EXPECT_TRUE(has(page, "</td></tr><tr><td style=\"border:0;\">&nbsp;</td></tr><tr class=\"infh\"><td "
                          "class=\"t\">&nbsp;Total Source Data Received</td>"))
        << page;
    EXPECT_TRUE(has(page, ".st{") && has(page, ".infh{position:static;}")) << page;
    // The script follows the closing html tag, so the document's end is not the end of the body.
    EXPECT_TRUE(has(page, "</table></div></body></html><script type=\"text/javascript\"")) << page;
    // No refresh was asked for, so the page must not carry a refresh element.
    EXPECT_FALSE(has(page, "http-equiv")) << page;
}

TEST_F(bandwidthReports, FirstSecondOfUptimeStillGivesEstimates) {
    // The uptime comes out near -5 here, and near 0 for the second request below; both pages must
    // still show all three estimates per day.
    serverStartTime.store(monotonicClock::seconds() + 5); // even a clock that stepped back
    const std::string page = ask({});
    EXPECT_TRUE(has(page, "Total: <b>")) << page;
    EXPECT_EQ(count(page, " / day)</b>"), 3u) << page;
    serverStartTime.store(monotonicClock::seconds());
    EXPECT_EQ(count(ask({}), " / day)</b>"), 3u);
}

TEST_F(bandwidthReports, RefreshAndTypeWords) {
    // Zero, a negative number, a word and an empty value all count as no refresh.
    for (const char *refresh : {"0", "-5", "x", ""})
        EXPECT_FALSE(has(ask({{"refresh", refresh}}), "http-equiv")) << refresh;
    // The reload address repeats the refresh value, so the page goes on refreshing after the first
    // reload. There is no blank between the two attributes, and the text must match exactly.
    EXPECT_TRUE(has(ask({{"refresh", "30"}}), "<meta http-equiv=\"refresh\"content=\"30; "
                                              "url=admin.cgi?sid=0&mode=bandwidth&refresh=30\">"));
    // Only the exact lower-case words xml and json choose a document; any of these other words
    // gives the HTML page.
    for (const char *type : {"JSON", "Xml", "html", ""})
        EXPECT_TRUE(has(ask({{"type", type}}), "Content-Type:text/html;charset=utf-8")) << type;
}

TEST_F(bandwidthReports, GzipOnlyWhenSmaller) {
    const split page = splitReply(ask({}, 1));
    // Content-Length must be the size of the compressed bytes actually sent, not of the page
    // before compression.
    EXPECT_TRUE(
        has(page.head, "Content-Encoding:gzip\r\nContent-Length: " + std::to_string(page.body.size())))
        << page.head;
    // If the body cannot be unpacked, value_or gives an empty string, so the check fails in the
    // normal way.
    EXPECT_TRUE(has(gunzipForTests::gunzip(page.body).value_or(""), "Server Bandwidth Usage"));
}

} // namespace
