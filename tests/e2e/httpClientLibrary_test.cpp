// The HTTP library's client against the real server: one connection, sliced in the test's own loop, asks
// for two pages in turn (the first ends by its length and asks to close, the second ends with the close);
// getURL fetches the status page of a stream on air.
#include "e2e/harness.h"
#include "httplib/clientTestKit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using namespace clientTestKit;

// Both requests report into the same outcome, so its count of finished requests runs on from one
// to the next: 1 after the first page, 2 after the second.
TEST(HttpClientLibrary, OneConnectionFetchesTwoPagesOfTheRealServer) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    const int port = server.basePort();

    connectionRef c = makeConnection(port, "127.0.0.1");
    outcome o;
    c->queueRequest(c->createRequest("GET", "/crossdomain.xml"), &onResponse, &onError, &onStatus, &o);
    ASSERT_TRUE(runUntil(c, nullptr, [&] { return o.finished() == 1; }, 60)) << server.log();
    // The error text is read only if this check fails, when the one finished request ended as an
    // error instead of a response.
    ASSERT_EQ(o.responses.size(), 1u) << o.errors[0];
    const auto &policy = *o.responses[0];
    EXPECT_EQ(policy.statusCode, 200);
    EXPECT_EQ(policy.headers.at("Content-Type"), "text/x-cross-domain-policy");
    // Comparing the header with the bytes received shows that the body was neither cut short nor
    // read past its end.
    EXPECT_EQ(policy.headers.at("Content-Length"), std::to_string(policy.body.size()));
    EXPECT_NE(policy.body.find("<allow-access-from domain=\"*\""), std::string::npos) << policy.body;
    EXPECT_EQ(policy.headers.at("Connection"), "close");
    EXPECT_FALSE(c->connected); // renewed for the next request

    // The second request is built from parts, giving /currentsong?sid=1, and goes through the same
    // connection object although the first exchange closed its socket.
    urlUtils::urlBuilder song(uniString::utf8("127.0.0.1"), std::to_string(port), uniString::utf8("/currentsong"));
    song.query.push_back(urlUtils::urlQueryEntry("sid", "1"));
    c->queueRequest(new httpClient_Request(song, "GET"), &onResponse, &onError, &onStatus, &o);
    ASSERT_TRUE(runUntil(c, nullptr, [&] { return o.finished() == 2; }, 60)) << server.log();
    ASSERT_EQ(o.responses.size(), 2u) << o.errors[0];
    const auto &current = *o.responses[1];
    EXPECT_EQ(current.statusCode, 200);
    EXPECT_EQ(current.text, "OK");
    // Without a length only the server's close marks the end of the body, so the close has to
    // count as a normal finish even though the body is empty.
    EXPECT_EQ(current.headers.count("Content-Length"), 0u);
    EXPECT_EQ(current.body, "");
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(server.stop(), 0);
}

} // namespace

namespace {

TEST(HttpClientLibrary, GetUrlFetchesTheStatusPageOfAStreamOnAir) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    // The stream name holds three characters that are special in HTML, so the page must show it as
    // E2E &lt;&amp;&gt;.
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "E2E <&>");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(e2e::sendAll(source, std::string(4096, 'a')));

    const std::string url = "http://127.0.0.1:" + std::to_string(server.basePort()) + "/index.html?sid=1";
    int status = 0;
    std::string body;
    // The stream may not be listed at once, so the page is fetched up to 600 times with 50 ms
    // between tries, about 30 seconds of pauses. Status and body keep the values of the last try.
    for (int i = 0; i < 600 && body.find("E2E &lt;&amp;&gt;") == std::string::npos; ++i) {
        if (i > 0)
            ::usleep(50 * 1000);
        httpClient_Request::getURL(url, status, body);
    }
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("E2E &lt;&amp;&gt;"), std::string::npos) << body.substr(0, 2000);
    ::close(source);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
