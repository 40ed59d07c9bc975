// The stream status page of the running server with an ICY source whose head carries markup, a script
// address and an IRC address: the escaped page while it is on air, the down page after it leaves, and
// hidestats "all", which never shows the page.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

void replaceLine(std::string &head, const std::string &line, const std::string &with) {
    const std::size_t at = head.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    head.replace(at, line.size(), with);
}

// The common encoder's head with this test's values; the socket once the head is sent, or -1.
int connectSource(int port) {
    std::string head = e2e::encoderIcyHead;
    replaceLine(head, "icy-pub:1\r\n", "icy-pub:0\r\n");
    replaceLine(head, "icy-name:Test Stream\r\n", "icy-name:<b>A&B</b>\r\n");
    replaceLine(head, "icy-irc:\r\n", "icy-irc:irc://irc.example.net/#c\r\nicy-url:javascript:alert(1)\r\n");
    const int fd = e2e::connectLoopback(port);
    if (fd < 0)
        return -1;
    if (!e2e::sendAll(fd, "source-test-secret\r\n") ||
        e2e::readUpTo(fd, e2e::icySourceAccepted.size()) != e2e::icySourceAccepted ||
        !e2e::sendAll(fd, head)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks for the page until its body holds the text (bounded generously); the last reply.
e2e::httpReply pageWith(int port, const std::string &text) {
    e2e::httpReply r;
    for (int i = 0; i < 600; ++i) {
        r = e2e::httpGet(port, "/index.html?sid=1");
        if (r.body.find(text) != std::string::npos)
            break;
        ::usleep(50 * 1000);
    }
    return r;
}

TEST(StreamStatusPage, OnAirEscapedThenDownAfterTheSourceLeaves) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    const int source = connectSource(server.legacyPort());
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(e2e::sendAll(source, std::string(4096, 'a')));

    const e2e::httpReply up = pageWith(server.basePort(), "Stream is up at ");
    EXPECT_EQ(up.head.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n", 0), 0u) << up.head;
    EXPECT_EQ(up.header("Content-Length"), std::to_string(up.body.size()));
    EXPECT_EQ(up.body.rfind("<!DOCTYPE HTML PUBLIC ", 0), 0u);
    for (const char *part :
         {"Server is currently up and private", "Stream Name: </td><td><b>&lt;b&gt;A&amp;B&lt;/b&gt;</b>",
          "Stream URL: </td><td><b><a target=\"_blank\" href=\"http://javascript:alert(1)\">",
          "Stream IRC: </td><td><b><a href=\"irc://irc.example.net/#c\">irc.example.net/#c</a>",
          "</table></body></html>"})
        EXPECT_NE(up.body.find(part), std::string::npos) << part << "\n" << up.body;
    EXPECT_EQ(up.body.find("<b>A&B"), std::string::npos);

    ::close(source);
    const e2e::httpReply down = pageWith(server.basePort(), "Stream is currently down.");
    EXPECT_NE(down.body.find("Stream is currently down.<br>There is no source connected or no stream is "
                             "configured for stream #1"),
              std::string::npos)
        << down.body;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(StreamStatusPage, HideStatsAllNeverShowsThePage) {
    e2e::serverProcess server;
    server.start(server.standardConfig("hidestats=all\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    const e2e::httpReply r = e2e::httpGet(server.basePort(), "/index.html?sid=1");
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), std::string::npos) << r.head;
    EXPECT_EQ(r.body.find("Current Stream Information"), std::string::npos) << r.body;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
