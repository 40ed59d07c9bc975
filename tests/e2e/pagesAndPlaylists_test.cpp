// The real server's static resources, playlists and figures page over loopback, with an ICY source on air
// whose name needs escaping.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct httpReply {
    std::string head, body;
    std::string header(const std::string &name) const {
        const std::string key = "\r\n" + name + ":";
        const std::size_t at = head.find(key);
        if (at == std::string::npos)
            return "";
        const std::size_t from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// One request on its own connection; everything until the server closes it.
httpReply get(int port, const std::string &path, const std::string &headers = "") {
    httpReply r;
    const int fd = e2e::connectLoopback(port);
    if (fd < 0)
        return r;
    e2e::sendAll(fd, "GET " + path + " HTTP/1.1\r\nUser-Agent: ExamplePlayer/1.0\r\n" + headers + "\r\n");
    const std::string all = e2e::readUpTo(fd, 1 << 20);
    ::close(fd);
    const std::size_t end = all.find("\r\n\r\n");
    r.head = all.substr(0, end == std::string::npos ? all.size() : end + 4);
    r.body = end == std::string::npos ? "" : all.substr(end + 4);
    return r;
}

} // namespace

TEST(PagesAndPlaylists, ServedByTheRunningServerForAStreamOnAir) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    const int port = server.basePort();

    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Radio & <Test>");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(e2e::sendAll(source, std::string(4096, 'a')));

    // On air once the figures say the source is connected: listeners 0, source 1.
    httpReply figures;
    for (int i = 0; i < 600 && figures.body.rfind("<html><body>0,1,", 0) != 0; ++i) {
        if (i > 0)
            ::usleep(50 * 1000);
        figures = get(port, "/7.html");
    }
    EXPECT_EQ(figures.body.rfind("<html><body>0,1,", 0), 0u) << figures.head << figures.body << server.log();

    const httpReply pls = get(port, "/listen.pls", "Host: example.test:9000\r\n");
    EXPECT_NE(pls.body.find("File1=http://example.test:" + std::to_string(port) + "/\n"), std::string::npos)
        << pls.body;
    EXPECT_NE(pls.body.find("Title1=Radio & <Test>\n"), std::string::npos) << pls.body;
    EXPECT_EQ(pls.header("Content-Length"), std::to_string(pls.body.size()));

    const httpReply xspf = get(port, "/listen.xspf", "Host: example.test:9000\r\n");
    EXPECT_NE(xspf.body.find("<title>Radio &amp; &lt;Test&gt;</title>"), std::string::npos) << xspf.body;

    const httpReply robots = get(port, "/robots.txt");
    EXPECT_EQ(robots.body.size(), 24u);

    const httpReply icon = get(port, "/favicon.ico");
    ASSERT_FALSE(icon.header("Last-Modified").empty()) << icon.head;
    const httpReply again =
        get(port, "/favicon.ico", "If-Modified-Since: " + icon.header("Last-Modified") + "\r\n");
    EXPECT_EQ(again.head, "HTTP/1.1 304 Not Modified\r\nConnection:close\r\n\r\n");
    EXPECT_EQ(again.body, "");

    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}
