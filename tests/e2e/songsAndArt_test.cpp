// The song texts, song history, artwork, home redirect, player file and cross-domain policy of the real
// server, with an ICY source on air that names its site without a scheme.
#include "e2e/harness.h"

#include "foundation/gunzipForTests.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

// The /currentsong head without its closing blank line, so each check can end it with or without a
// Content-Length line.
const std::string songTextHead =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\nX-Content-Type-Options: "
    "nosniff\r\n" +
    e2e::dataDocumentPolicy;
const std::string notFound = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";

// Asks target until its head is head (bounded), and returns the last reply.
e2e::httpReply waitForHead(int port, const std::string &target, const std::string &head) {
    e2e::httpReply r;
    // At most 600 requests with 50 ms pauses between them, so about 30 s of waiting plus the time
    // of the requests; the first goes out at once.
    for (int i = 0; i < 600; ++i) {
        if (i > 0)
            ::usleep(50 * 1000);
        r = e2e::httpGet(port, target);
        if (r.head == head)
            break;
    }
    // When the tries run out this is the last reply, whose head does not match, so callers compare
    // the head again and a failure prints what the server really sent.
    return r;
}

void startServer(e2e::serverProcess &server) {
    server.start(server.standardConfig());
    // A source connects to the legacy port, so the tests must not go on before it listens.
    // ASSERT_TRUE needs a function that returns void.
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
}

TEST(SongsAndArt, PublicOutputsFollowTheSourceOnAir) {
    e2e::serverProcess server;
    startServer(server);
    const int port = server.basePort();
    const int source =
        e2e::connectIcySource(server.legacyPort(), "source-test-secret", "", "icy-url:www.example.org/x\r\n");
    ASSERT_GE(source, 0) << server.log();
    // Audio only, no title: the song text stays empty and the history has no entries, which the
    // checks below rely on.
    ASSERT_TRUE(e2e::sendAll(source, std::string(4096, 'a')));

    // Polled, since the server takes up the source in its own time. On air without a title the
    // head has Content-Length:0; off air it has no such line, so the two states cannot be
    // confused.
    const e2e::httpReply current =
        waitForHead(port, "/currentsong?sid=1", songTextHead + "Content-Length:0\r\n\r\n");
    EXPECT_EQ(current.head, songTextHead + "Content-Length:0\r\n\r\n") << server.log();
    EXPECT_EQ(current.body, "");

    EXPECT_EQ(e2e::httpGet(port, "/home?sid=1").header("Location"), "http://www.example.org/x");
    const e2e::httpReply played = e2e::httpGet(port, "/played?sid=1&type=json&callback=cb");
    EXPECT_EQ(played.header("Content-Type"), "text/javascript;charset=utf-8");
    // The callback wraps the empty JSON array in a call, hence the JavaScript content type.
    EXPECT_EQ(played.body, "cb([])");
    EXPECT_EQ(e2e::httpGet(port, "/streamart?sid=1").head,
              "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n" + e2e::dataDocumentPolicy +
                  "Content-Length:0\r\n\r\n");
    EXPECT_EQ(e2e::httpGet(port, "/nextsongs?sid=1&json=1").body, "[]");

    ::close(source);
    const e2e::httpReply gone = waitForHead(port, "/currentsong?sid=1", songTextHead + "\r\n");
    EXPECT_EQ(gone.head, songTextHead + "\r\n") << server.log();
    EXPECT_EQ(gone.body, "");
}

TEST(SongsAndArt, PolicyPlainAndGzippedAndPlayerFileOnlyWhenPresent) {
    e2e::serverProcess server;
    startServer(server);
    const int port = server.basePort();

    const e2e::httpReply plain = e2e::httpGet(port, "/crossdomain.xml");
    EXPECT_EQ(plain.header("Content-Type"), "text/x-cross-domain-policy");
    EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size()));
    // The quote after the port is left out of the search, so further ports may follow it in the
    // list.
    EXPECT_NE(plain.body.find("<allow-access-from domain=\"*\" to-ports=\"" + std::to_string(port)),
              std::string::npos)
        << plain.body;
    const e2e::httpReply zipped = e2e::httpGet(port, "/crossdomain.xml", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip") << zipped.head;
    EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
    // A body that does not unpack becomes a text that differs from the plain policy, so the check
    // fails instead of reading an empty optional.
    EXPECT_EQ(gunzipForTests::gunzip(zipped.body).value_or("<bad gzip>"), plain.body);

    EXPECT_EQ(e2e::httpGet(port, "/quorvane.swf").head, notFound);

    e2e::serverProcess withPlayer;
    // The explicit length 6 keeps the zero byte; without it the string would end after 4 bytes.
    // The file is 3006 bytes in all.
    const std::string player = std::string("FWS\x0a\x00\x01", 6) + std::string(3000, 'p');
    // Written before the server starts, so the file is there from its first moment.
    withPlayer.dir().writeFile("quorvane.swf", player);
    startServer(withPlayer);
    const e2e::httpReply swf = e2e::httpGet(withPlayer.basePort(), "/quorvane.swf");
    EXPECT_EQ(swf.head, "HTTP/1.1 200 OK\r\nContent-Type:application/x-shockwave-flash\r\nContent-Length:" +
                            std::to_string(player.size()) + "\r\n\r\n");
    EXPECT_EQ(swf.body, player);
}

} // namespace
