// What a browser may do with the running server's data documents and streams: every XML, JSON, text, art,
// playlist and log reply carries one policy under which it runs no script (the admin ones with the framing
// rule in the same line), the server's own pages keep theirs, and listeners get a source's content type only
// when it is one whole media type, from an ICY source, a relayed upstream and a framed source alike.
#include "e2e/harness.h"
#include "relays/fakeUpstream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using relayTestKit::fakeUpstream;

using e2e::headOf;

// Every Content-Security-Policy value of the head, in order, joined by " | ".
std::string policiesOf(const std::string &reply) {
    const std::string head = headOf(reply);
    std::string out;
    for (std::size_t at = head.find("\r\nContent-Security-Policy:"); at != std::string::npos;
         at = head.find("\r\nContent-Security-Policy:", at + 2)) {
        const std::size_t start = head.find_first_not_of(' ', at + 26);
        out += (out.empty() ? "" : " | ") + head.substr(start, head.find("\r\n", start) - start);
    }
    return out;
}

void startAndWait(e2e::serverProcess &server, const std::string &extra) {
    server.start(server.standardConfig(extra));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log() << server.err();
}

std::string fragment(const std::string &data) { return std::string("\0\1\0\1\0\1", 6) + data; }

TEST(DataDocuments, EveryDataDocumentCarriesOnePolicyThatRunsNothing) {
    e2e::serverProcess server;
    startAndWait(server, "publicserver=never\n");
    const int port = server.basePort();
    e2e::framedTestSource source(port);
    ASSERT_TRUE(source.connected());
    ASSERT_TRUE(source.startStream("1", "source-test-secret")) << server.log();
    // A title, and art of both kinds.
    ASSERT_EQ(e2e::askWhole(port, "/admin.cgi?sid=1&mode=updinfo&pass=source-test-secret&song=Song")
                  .rfind("HTTP/1.1 200 OK", 0),
              0u);
    ASSERT_TRUE(source.send(0x4000, fragment("\xFF\xD8\xFF")));
    ASSERT_TRUE(source.send(0x4101, fragment("\x89PNG")));
    for (int i = 0; i < 600 && e2e::askWhole(port, "/playingart?sid=1").find("\x89PNG") == std::string::npos;
         ++i) // a generous bound, never a measured time
        ::usleep(50 * 1000);

    const std::string data = "default-src 'none'; sandbox";
    const std::string adminData = "default-src 'none'; sandbox; frame-ancestors 'self'";
    const std::string adminPage = "frame-ancestors 'self'";
    const std::string admin = e2e::globalAdminAuth;
    const struct {
        std::string target, headers, policies;
    } cases[] = {
        // The public documents.
        {"/statistics", "", data},
        {"/statistics?json=1", "", data},
        {"/stats?sid=1", "", data},
        {"/stats?sid=1&json=1", "", data},
        {"/stats?sid=1&json=1&callback=f", "", data},
        {"/currentsong?sid=1", "", data},
        {"/nextsong?sid=1", "", data},
        {"/currentsong?sid=9", "", data},
        {"/nextsongs?sid=1", "", data},
        {"/nextsongs?sid=1&json=1", "", data},
        {"/played?sid=1&type=xml", "", data},
        {"/played?sid=1&type=json", "", data},
        {"/streamart?sid=1", "", data},
        {"/playingart?sid=1", "", data},
        {"/streamart?sid=9", "", data},
        {"/listen.pls?sid=1", "", data},
        {"/listen.m3u?sid=1", "", data},
        {"/listen.asx?sid=1", "", data},
        {"/listen.qtl?sid=1", "", data},
        {"/listen.xspf?sid=1", "", data},
        {"/crossdomain.xml", "", data},
        // The admin reports, art, texts and the log download.
        {"/admin.cgi?sid=1&mode=viewxml", admin, adminData},
        {"/admin.cgi?sid=1&mode=viewxml&page=2", admin, adminData},
        {"/admin.cgi?sid=1&mode=viewxml&page=5", admin, adminData},
        {"/admin.cgi?sid=1&mode=viewxml&page=6", admin, adminData},
        {"/admin.cgi?sid=1&mode=viewjson", admin, adminData},
        {"/admin.cgi?sid=1&mode=viewjson&page=5&callback=f&pass=admin-test-secret", "", adminData},
        {"/admin.cgi?mode=bandwidth&type=xml", admin, adminData},
        {"/admin.cgi?mode=bandwidth&type=json", admin, adminData},
        {"/admin.cgi?mode=ypstatus", admin, adminData},
        {"/admin.cgi?mode=ypstatus&type=json", admin, adminData},
        {"/admin.cgi?sid=1&mode=art", admin, adminData},
        {"/admin.cgi?sid=1&mode=art&art=playing", admin, adminData},
        {"/admin.cgi?mode=viewlog&server=1&viewlog=save", admin, adminData},
        {"/admin.cgi?sid=1&mode=updinfo&song=y&pass=source-test-secret", "", adminData},
        // The server's own pages keep their own rules.
        {"/admin.cgi", admin, adminPage},
        {"/admin.cgi?sid=1", admin, adminPage},
        {"/admin.cgi?sid=1&mode=history", admin, adminPage},
        {"/admin.cgi?mode=viewlog&server=1", admin, adminPage},
        {"/admin.cgi?sid=1", "", adminPage},
        {"/index.html", "", ""},
        {"/played.html?sid=1", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const std::string reply = e2e::askWhole(port, c.target, c.headers);
        EXPECT_EQ(policiesOf(reply), c.policies) << headOf(reply);
        if (c.policies == adminData) {
            EXPECT_NE(headOf(reply).find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
        }
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// The content-type line a browser opening the stream gets ("/stream/N/?icy=http").
std::string listenerType(int port, unsigned sid) {
    std::string got;
    for (int i = 0; i < 600; ++i) { // until the stream is on air; a generous bound, never a measured time
        if (i > 0)
            ::usleep(50 * 1000);
        const int fd = e2e::connectLoopback(port);
        if (fd < 0)
            continue;
        e2e::sendAll(
            fd, "GET /stream/" + std::to_string(sid) +
                    "/?icy=http HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 Chrome/120\r\n\r\n");
        const std::vector<std::string> head = e2e::readHeadLines(fd);
        ::close(fd);
        got = head.empty() ? "(no head)" : head[0];
        if (head.empty() || head[0].find(" 200 ") == std::string::npos)
            continue;
        for (const std::string &line : head)
            if (line.rfind("content-type:", 0) == 0)
                return line.substr(13);
        return "(no content-type in " + head[0] + ")";
    }
    return got;
}

using namespace std::string_literals;

const struct typeCase {
    std::string sent, given;
} typeCases[] = {
    {"audio/mpeg;x=1,text/html", "application/octet-stream"},
    {"audio/mpeg,text/xsl", "application/octet-stream"},
    {"audio/x, text/plain", "application/octet-stream"},
    {"audio/mpeg;x=<b>", "application/octet-stream"},
    {"audio/aacp", "audio/aacp"},
    {"audio/ogg; codecs=opus", "audio/ogg; codecs=opus"},
    {"audio/mpeg;charset=ISO-8859-1", "audio/mpeg;charset=ISO-8859-1"},
    {"Audio/MPEG", "Audio/MPEG"},
    // A control byte anywhere: judged as sent, never as what is left once it is dropped.
    {"application/xht\0ml+x\0ml"s, "application/octet-stream"},
    {"application/xht\x01ml+x\x01ml", "application/octet-stream"},
    {"application/xht\x7Fml+x\x7Fml", "application/octet-stream"},
    {"audio/mpeg\0"s, "application/octet-stream"},
    {"audio/mpeg;x=a\0b"s, "application/octet-stream"},
};

TEST(DataDocuments, ListenersGetOnlyOneWholeMediaTypeFromEverySourceKind) {
    // Streams 2 on relay one upstream each and the streams after them have a framed source each; an ICY
    // source feeds stream 1 with each type in turn.
    const unsigned framedFirst = 2 + std::size(typeCases);
    std::vector<std::unique_ptr<fakeUpstream>> upstreams;
    std::string config = "publicserver=never\nrelayreconnecttime=1\nstreamid_1=1\n";
    e2e::serverProcess server;
    for (unsigned i = 0; i < std::size(typeCases); ++i) {
        upstreams.push_back(std::make_unique<fakeUpstream>());
        config += "streamid_" + std::to_string(i + 2) + "=" + std::to_string(i + 2) + "\nstreamrelayurl_" +
                  std::to_string(i + 2) + "=" + upstreams.back()->url("/") + "\n";
        config +=
            "streamid_" + std::to_string(framedFirst + i) + "=" + std::to_string(framedFirst + i) + "\n";
    }
    startAndWait(server, config);
    const int port = server.basePort();
    const std::string audio(16 * 1024, '\xFF');
    std::vector<int> upstreamSockets;
    for (unsigned i = 0; i < std::size(typeCases); ++i) {
        const int fd = upstreams[i]->acceptNext();
        ASSERT_GE(fd, 0) << server.log();
        fakeUpstream::readHead(fd);
        ASSERT_TRUE(fakeUpstream::send(fd, std::string("ICY 200 OK\r\nicy-name:Relayed\r\ncontent-type:") +
                                               typeCases[i].sent + "\r\nicy-br:128\r\n\r\n" + audio));
        upstreamSockets.push_back(fd);
    }
    std::vector<std::unique_ptr<e2e::framedTestSource>> framed;
    for (unsigned i = 0; i < std::size(typeCases); ++i) {
        framed.push_back(std::make_unique<e2e::framedTestSource>(port));
        ASSERT_TRUE(framed.back()->connected());
        ASSERT_TRUE(
            // Encoders end the text with its zero byte; a type holding one has another before it.
            framed.back()->startStream(std::to_string(framedFirst + i), "source-test-secret",
                                       typeCases[i].sent + '\0'))
            << ::testing::PrintToString(typeCases[i].sent) << server.log();
        ASSERT_TRUE(framed.back()->send(0x7000, audio.substr(0, 1000)));
    }
    for (unsigned i = 0; i < std::size(typeCases); ++i) {
        SCOPED_TRACE(::testing::PrintToString(typeCases[i].sent));
        EXPECT_EQ(listenerType(port, i + 2), typeCases[i].given) << "relayed upstream";
        EXPECT_EQ(listenerType(port, framedFirst + i), typeCases[i].given) << "framed source";
    }
    std::size_t disconnects = 0;
    for (const typeCase &c : typeCases) {
        SCOPED_TRACE(::testing::PrintToString(c.sent));
        const int source = e2e::connectLoopback(server.legacyPort());
        ASSERT_GE(source, 0);
        ASSERT_TRUE(e2e::sendAll(source, "source-test-secret\r\n"));
        ASSERT_EQ(e2e::readUpTo(source, e2e::icySourceAccepted.size()), e2e::icySourceAccepted);
        ASSERT_TRUE(e2e::sendAll(source, std::string("icy-name:ICY\r\nicy-br:128\r\ncontent-type:") + c.sent +
                                             "\r\n\r\n" + audio));
        EXPECT_EQ(listenerType(port, 1), c.given) << "ICY source";
        ::close(source);
        ASSERT_TRUE(server.waitForLogCount("Quorvane 1 source disconnected.", ++disconnects)) << server.log();
    }
    for (const int fd : upstreamSockets)
        ::close(fd);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
