// The stream list and recently played pages of the running server: two ICY sources (stream 2 on its own
// legacy port) both listed, one source alone sending the browser on to its stream, and a fresh stream's
// empty history.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

// Asks until the body holds the text (bounded generously); the last reply.
e2e::httpReply getWith(int port, const std::string &target, const std::string &text) {
    e2e::httpReply r;
    for (int i = 0; i < 600; ++i) {
        r = e2e::httpGet(port, target);
        if (r.body.find(text) != std::string::npos)
            break;
        ::usleep(50 * 1000);
    }
    return r;
}

TEST(StreamListPage, ListsEveryStreamOnTheAirAndForwardsToASingleOne) {
    e2e::serverProcess server;
    const int stream2Port = e2e::freePort();
    server.start(server.standardConfig(
        "streamid_1=1\nstreamid_2=2\nstreamportlegacy_2=" + std::to_string(stream2Port) + "\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(stream2Port)))
        << server.log();
    const int base = server.basePort();

    const int first = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(first, 0) << server.log();
    ASSERT_TRUE(e2e::sendAll(first, std::string(4096, 'a')));
    ASSERT_NE(getWith(base, "/index.html?sid=0", "Available Streams: 1").body.find(">Stream #1</a>"),
              std::string::npos);

    // One stream on the air: the list forwards to it, and "/home" naming no stream goes to the list.
    const e2e::httpReply single = e2e::httpGet(base, "/index.html");
    EXPECT_EQ(single.head.rfind("HTTP/1.1 302", 0), 0u) << single.head;
    EXPECT_EQ(single.header("Location"), "/index.html?sid=1");
    const e2e::httpReply home = e2e::httpGet(base, "/home");
    EXPECT_EQ(home.head.rfind("HTTP/1.1 302", 0), 0u) << home.head;
    EXPECT_EQ(home.header("Location"), "/index.html");

    const e2e::httpReply played = e2e::httpGet(base, "/played.html?sid=1");
    EXPECT_EQ(played.head.rfind("HTTP/1.1 200 OK", 0), 0u) << played.head;
    EXPECT_NE(played.body.find("<tr><td>No Songs Played</td></tr>"), std::string::npos) << played.body;

    const int second = e2e::connectIcySource(stream2Port, "source-test-secret");
    ASSERT_GE(second, 0) << server.log();
    ASSERT_TRUE(e2e::sendAll(second, std::string(4096, 'b')));
    const e2e::httpReply list = getWith(base, "/index.html?sid=0", "Available Streams: 2");
    EXPECT_EQ(list.head.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n", 0), 0u)
        << list.head;
    EXPECT_EQ(list.header("Content-Length"), std::to_string(list.body.size()));
    for (const char *part :
         {"title=\"MP3 @ 128 kbps\">Stream #1</a>", "title=\"MP3 @ 128 kbps\">Stream #2</a>",
          "<a href=\"listen.pls?sid=2\">", "</tr></table></body></html>"})
        EXPECT_NE(list.body.find(part), std::string::npos) << part << "\n" << list.body;
    // Two on the air: "/index.html" is the list itself.
    EXPECT_NE(e2e::httpGet(base, "/index.html").body.find("Available Streams: 2"), std::string::npos);

    ::close(first);
    ::close(second);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
