// The real server's static resources, playlists and figures page over loopback, with an ICY source on air
// whose name needs escaping.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

// Runs one server process with one ICY source held open across every request, and judges each page
// by the reply to a plain HTTP GET. The wait on the figures page has to come before the playlists,
// since their titles are the name given in that source's head. The source socket is closed just
// before the server is stopped.
TEST(PagesAndPlaylists, ServedByTheRunningServerForAStreamOnAir) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    const int port = server.basePort();

    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Radio & <Test>");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(e2e::sendAll(source, std::string(4096, 'a')));

    // On air once the figures say the source is connected: listeners 0, source 1.
    e2e::httpReply figures;
    // The empty first body never matches, so at least one request is made; 600 tries with 50 ms
    // between them bound the sleeping at about 30 s.
    for (int i = 0; i < 600 && figures.body.rfind("<html><body>0,1,", 0) != 0; ++i) {
        if (i > 0)
            ::usleep(50 * 1000);
        figures = e2e::httpGet(port, "/7.html");
    }
    EXPECT_EQ(figures.body.rfind("<html><body>0,1,", 0), 0u) << figures.head << figures.body << server.log();

    const e2e::httpReply pls = e2e::httpGet(port, "/listen.pls", "Host: example.test:9000\r\n");
    // The Host header names port 9000, yet the entry must carry the server's own port: only the
    // host name is taken from the request.
    EXPECT_NE(pls.body.find("File1=http://example.test:" + std::to_string(port) + "/\n"), std::string::npos)
        << pls.body;
    EXPECT_NE(pls.body.find("Title1=Radio & <Test>\n"), std::string::npos) << pls.body;
    EXPECT_EQ(pls.header("Content-Length"), std::to_string(pls.body.size()));

    const e2e::httpReply xspf = e2e::httpGet(port, "/listen.xspf", "Host: example.test:9000\r\n");
    EXPECT_NE(xspf.body.find("<title>Radio &amp; &lt;Test&gt;</title>"), std::string::npos) << xspf.body;

    const e2e::httpReply robots = e2e::httpGet(port, "/robots.txt");
    EXPECT_EQ(robots.body.size(), 24u);

    const e2e::httpReply icon = e2e::httpGet(port, "/favicon.ico");
    ASSERT_FALSE(icon.header("Last-Modified").empty()) << icon.head;
    // Sending back the server's own date means the icon is unchanged since then, so a head without
    // a body is due.
    const e2e::httpReply again =
        e2e::httpGet(port, "/favicon.ico", "If-Modified-Since: " + icon.header("Last-Modified") + "\r\n");
    EXPECT_EQ(again.head, "HTTP/1.1 304 Not Modified\r\nConnection:close\r\n\r\n");
    EXPECT_EQ(again.body, "");

    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}
