// What keeps a browser of the administrator safe on the real server: the header cases of the cross-site
// refusal, artwork a framed source sent as a page going out as bytes never sniffed, and hidden streams left
// out of every all-streams statistics document.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>

namespace {

using e2e::askWhole;

using e2e::bodyOf;
using e2e::headOf;
using e2e::statusOf;
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

void startAndWait(e2e::serverProcess &server, const std::string &extra) {
    server.start(server.standardConfig(extra));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log() << server.err();
}

// Each case bans its own address: a refused one must leave the ban list without it, a taken one with it.
TEST(BrowserSafety, CrossSiteHeaderCasesAreRefusedOrTaken) {
    e2e::serverProcess server;
    startAndWait(server, "publicserver=never\n");
    const int port = server.basePort();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char *name;
        std::string headers;
        bool taken;
    };
    const Case cases[] = {
        {"backslash ends the host",
         "Referer: http://evil.example\\@127.0.0.1:" + std::to_string(port) + "/\r\n", false},
        {"user info is not the host", "Referer: " + own + "@evil.example/\r\n", false},
        {"bracketed IPv4 host", "Origin: http://[127.0.0.1]:" + std::to_string(port) + "\r\n", false},
        {"bracketed name", "Origin: http://[localhost]:" + std::to_string(port) + "\r\n", false},
        {"two Origins, the own one last", "Origin: http://evil.example\r\nOrigin: " + own + "\r\n", false},
        {"two own Origins", "Origin: " + own + "\r\nOrigin: " + own + "\r\n", false},
        {"two Referers", "Referer: " + own + "/admin.cgi\r\nReferer: " + own + "/admin.cgi\r\n", false},
        {"two Sec-Fetch-Site", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: same-origin\r\n", false},
        {"cross-site", "Sec-Fetch-Site: cross-site\r\n", false},
        {"same-site", "Sec-Fetch-Site: same-site\r\n", false},
        {"same-site with the own Referer", "Sec-Fetch-Site: same-site\r\nReferer: " + own + "/admin.cgi\r\n",
         false},
        {"same-origin naming another Origin",
         "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", false},
        {"same-origin",
         "Sec-Fetch-Site: same-origin\r\nReferer: " + own + "/admin.cgi?sid=1&mode=viewban\r\n", true},
        {"none", "Sec-Fetch-Site: none\r\n", true},
        {"absent (encoders, curl, scripts)", "", true},
        {"a long Origin of another site",
         "Origin: http://evil.example/\x1b\x9b" + std::string(3000, 'D') + "\r\n", false},
        {"the own site behind user info",
         "Referer: http://evil.example@127.0.0.1:" + std::to_string(port) + "/admin.cgi\r\n", true},
    };
    int address = 10;
    std::size_t refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ip = "192.0.2." + std::to_string(address);
        const std::string action =
            "/admin.cgi?sid=1&mode=banip&ip1=192&ip2=0&ip3=2&ip4=" + std::to_string(address++) +
            "&banmsk=255";
        const std::string status = statusOf(askWhole(port, action, e2e::globalAdminAuth + c.headers));
        EXPECT_EQ(status, c.taken ? "HTTP/1.1 302 Found" : "HTTP/1.1 403 Service Forbidden");
        refused += c.taken ? 0 : 1;
        EXPECT_EQ(has(askWhole(port, "/admin.cgi?sid=1&mode=viewban", e2e::globalAdminAuth), ip), c.taken);
    }
    EXPECT_TRUE(server.waitForLogCount("Refused admin action `banip' sent ", refused)) << server.log();
    EXPECT_EQ(e2e::countOf(server.log(), "Refused admin action `banip' sent "), refused) << server.log();
    EXPECT_EQ(e2e::countOf(server.log(), "' sent with more than one origin header"), 2u);
    EXPECT_EQ(e2e::countOf(server.log(), "' sent from another site (sec-fetch-site same-site)"), 2u);
    // What the peer sent is shown as a short excerpt, its controls masked.
    EXPECT_EQ(e2e::countOf(server.log(), "' sent from another site (origin http://evil.example/??" +
                                          std::string(78, 'D') + "... (3022 bytes))\n"),
              1u)
        << server.log();

    // The metadata update stays open to encoders whatever a browser would say.
    EXPECT_EQ(statusOf(askWhole(
                  port, "/admin.cgi?sid=1&mode=updinfo&song=X&pass=source-test-secret",
                  "Sec-Fetch-Site: cross-site\r\nOrigin: http://a.example\r\nOrigin: http://b.example\r\n")),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(server.stop(), 0) << server.log();
}

std::string fragment(const std::string &data) { return std::string("\0\1\0\1\0\1", 6) + data; }

// A framed source sends an HTML page as artwork of a type outside the art table (0x4010, and 0x4110 as the
// playing art): every art path answers it as bytes a browser must not sniff into a page.
TEST(BrowserSafety, ArtworkOfAnUnknownTypeIsNeverAPage) {
    e2e::serverProcess server;
    startAndWait(server, "");
    const int port = server.basePort();
    e2e::framedTestSource source(port);
    ASSERT_TRUE(source.connected());
    ASSERT_TRUE(source.startStream("1", "source-test-secret")) << server.log();
    const std::string page =
        "<html><body><script>fetch('/admin.cgi?sid=1&mode=kicksrc')</script></body></html>";
    ASSERT_TRUE(source.send(0x4010, fragment(page)));
    ASSERT_TRUE(source.send(0x4110, fragment(page)));

    std::string reply;
    for (int i = 0; i < 600 && bodyOf(reply) != page; ++i) { // a generous bound, never a measured time
        if (i > 0)
            ::usleep(50 * 1000);
        reply = askWhole(port, "/playingart?sid=1");
    }
    for (const std::string &target :
         {std::string("/streamart?sid=1"), std::string("/playingart?sid=1"),
          std::string("/admin.cgi?sid=1&mode=art"), std::string("/admin.cgi?sid=1&mode=art&art=playing")}) {
        SCOPED_TRACE(target);
        reply = askWhole(port, target, e2e::globalAdminAuth);
        EXPECT_EQ(bodyOf(reply), page);
        EXPECT_TRUE(has(headOf(reply), "\r\nContent-Type:application/octet-stream\r\n")) << headOf(reply);
        EXPECT_TRUE(has(headOf(reply), "\r\nX-Content-Type-Options: nosniff\r\n")) << headOf(reply);
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// The stream ids an all-streams document lists, XML or JSON; "hidden" when the answer is no document.
std::string listedStreams(const std::string &reply) {
    if (statusOf(reply) != "HTTP/1.1 200 OK")
        return "hidden";
    const std::string body = bodyOf(reply);
    const std::regex id(body.rfind("{", 0) == 0 ? "\"id\":([0-9]+)" : "<STREAM id=\"([0-9]+)\">");
    std::string out;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator(); ++it)
        out += (out.empty() ? "" : ",") + (*it)[1].str();
    const std::regex total(body.rfind("{", 0) == 0 ? "\"totalstreams\":([0-9]+)" : "<TOTALSTREAMS>([0-9]+)<");
    std::smatch m;
    if (!std::regex_search(body, m, total))
        return "no total in " + body;
    return out + " of " + m[1].str();
}

// Which streams each all-streams document holds for each asker: a stream's statistics by the rule that
// "/stats?sid=N" follows, with or without a sid, in XML and JSON.
TEST(BrowserSafety, HiddenStreamsStayOutOfEveryStatisticsDocument) {
    struct Case {
        const char *config;
        const char *credential; // a query part
        const char *expected;   // listed ids and TOTALSTREAMS, or "hidden"
    };
    const char *perStream =
        "streamid_1=1\nstreamid_2=2\nstreamid_3=3\nstreamid_4=4\nstreamid_5=5\n"
        "streamhidestats_4=stats\nstreamhidestats_5=all\nstreamadminpassword_4=four-admin\n"
        "streamadminpassword_5=five-admin\n";
    const char *globalAll =
        "streamid_1=1\nstreamid_2=2\nstreamid_3=3\nhidestats=all\nstreamhidestats_1=none\n";
    const char *everyHidden = "streamid_1=1\nstreamid_2=2\nhidestats=stats\n";
    const Case cases[] = {
        {perStream, "", "1,2,3 of 3"},
        {perStream, "pass=four-admin", "1,2,3,4 of 4"},
        {perStream, "pass=five-admin", "1,2,3,5 of 4"},
        {perStream, "pass=source-test-secret", "1,2,3 of 3"},
        {perStream, "pass=admin-test-secret", "1,2,3,4,5 of 5"},
        {globalAll, "", "1 of 1"},
        {globalAll, "pass=admin-test-secret", "1,2,3 of 3"},
        {everyHidden, "", "hidden"},
        {everyHidden, "pass=source-test-secret", "hidden"},
        {everyHidden, "pass=admin-test-secret", "1,2 of 2"},
    };
    const char *documents[] = {"/statistics?", "/statistics?sid=1&", "/statistics?json=1&",
                               "/statistics?sid=2&json=1&"};
    for (const char *config : {perStream, globalAll, everyHidden}) {
        e2e::serverProcess server;
        startAndWait(server, config);
        for (const Case &c : cases) {
            if (c.config != config)
                continue;
            for (const char *document : documents) {
                SCOPED_TRACE(std::string(config) + document + c.credential);
                EXPECT_EQ(listedStreams(askWhole(server.basePort(), document + std::string(c.credential))),
                          c.expected);
            }
        }
        // Basic credentials count as the pass value does, except for JSONP: any site's page may load it as a
        // script, and would read what the administrator's browser may see. Whatever the browser says of it.
        if (config == everyHidden) {
            const std::string script = "Sec-Fetch-Dest: script\r\nSec-Fetch-Site: ";
            const struct {
                std::string query, headers, expected;
            } basicCases[] = {
                {"", e2e::globalAdminAuth, "1,2 of 2"},
                {"?json=1", e2e::globalAdminAuth + script + "cross-site\r\n", "1,2 of 2"},
                {"?json=1&callback=f", e2e::globalAdminAuth, "hidden"},
                {"?json=1&callback=f", e2e::globalAdminAuth + script + "same-origin\r\n", "hidden"},
                {"?json=1&callback=f", e2e::globalAdminAuth + script + "cross-site\r\n", "hidden"},
                {"?json=1&callback=f&pass=admin-test-secret", script + "cross-site\r\n", "1,2 of 2"},
            };
            for (const auto &b : basicCases) {
                SCOPED_TRACE(b.query + b.headers);
                std::string reply = askWhole(server.basePort(), "/statistics" + b.query, b.headers);
                // The JSONP wrapper off, so the document is read as the plain one.
                const std::size_t wrapped = reply.find("\r\n\r\nf(");
                if (wrapped != std::string::npos)
                    reply =
                        reply.substr(0, wrapped + 4) + reply.substr(wrapped + 6, reply.size() - wrapped - 7);
                EXPECT_EQ(listedStreams(reply), b.expected);
            }
        }
        EXPECT_EQ(server.stop(), 0) << server.log();
    }
}

} // namespace
