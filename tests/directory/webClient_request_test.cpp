// The web client's request side: the request text byte for byte, the queue and its single wake-up, kept
// connections (reused without a new connect, a closed one retried), and the debug lines.
#include "webClientTestKit.h"

#include <unistd.h>

#include <cstdint>
#include <thread>

using namespace webClientTestKit;
using protocolTestKit::sliceDriver;
using testKit::fakeHttpServer;

namespace {

const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nok";

std::string ua() { return "User-Agent:" + serverIdent.toStdString() + " \r\n"; }

TEST_F(webClientTest, RequestTextIsWrittenByteForByte) {
    struct Case {
        const char *what;
        webClient::request r;
        std::string expected;
    };
    webClient::request getVars = get(8080, "/yp", "example.org");
    getVars.queryVariables = {{"c", "x y"}, {"a", "1"}, {"b", ""}};
    getVars.forwardedFor = "192.0.2.1";

    webClient::request form = get(80, "/cmd", "example.org");
    form.method = webClient::POST;
    form.keepAlive = false;
    form.contentType = "text/xml"; // a form body always says it is a form
    form.queryVariables = {{"k", "v&w"}, {"e", ""}};

    webClient::request xml = form;
    xml.content = {'<', 'x', '/', '>'};

    webClient::request bare = xml;
    bare.contentType = "";

    webClient::request getBody = get(80, "/", "example.org");
    getBody.keepAlive = false;
    getBody.content = {'z'}; // never sent with a GET
    getBody.contentType = "text/plain";

    const Case cases[] = {
        {"GET with parameters", getVars,
         "GET /yp?a=1&b&c=x%20y HTTP/1.1\r\nHost:example.org\r\n" + ua() +
             "X-Forwarded-For:192.0.2.1 \r\nConnection:Keep-Alive\r\nAccept:*/*\r\nContent-Length:0\r\n\r\n"},
        {"POST of a form", form,
         "POST /cmd HTTP/1.1\r\nHost:example.org\r\n" + ua() +
             "Accept:*/*\r\nContent-Type:application/x-www-form-urlencoded\r\nContent-Length:9\r\n\r\n"
             "e&k=v%26w"},
        {"POST with a body", xml,
         "POST /cmd HTTP/1.1\r\nHost:example.org\r\n" + ua() +
             "Accept:*/*\r\nContent-Type:text/xml\r\nContent-Length:4\r\n\r\n<x/>"},
        {"POST with a body and no type", bare,
         "POST /cmd HTTP/1.1\r\nHost:example.org\r\n" + ua() + "Accept:*/*\r\nContent-Length:4\r\n\r\n<x/>"},
        {"GET with content", getBody,
         "GET / HTTP/1.1\r\nHost:example.org\r\n" + ua() +
             "Accept:*/*\r\nContent-Type:text/plain\r\nContent-Length:0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> out{'o', 'l', 'd'};
        webClient::toRequest(c.r, out);
        EXPECT_EQ(plain(out), c.expected) << c.what;
    }
}

TEST_F(webClientTest, BurstLeavesOneWakeUpAndGoesOutInOrderOnOneConnection) {
    globalConfig().setOption("webclientdebug", "1");
    fakeHttpServer server;
    for (int i = 0; i < 10; ++i)
        server.script(ok);
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    ASSERT_TRUE(d.step());
    ASSERT_EQ(d.last.readSockets.size(), 1u); // idle: only the wake-up
    const int wake = *d.last.readSockets.begin();

    std::thread other([&] { // queued from another thread, as stream handlers do
        for (int i = 0; i < 10; ++i)
            client->queueRequest(get(server.port(), "/" + std::to_string(i)));
    });
    other.join();
    EXPECT_EQ(client->queueSize(), 10);
    uint64_t pending = 0;
    ASSERT_EQ(::read(wake, &pending, sizeof pending), static_cast<ssize_t>(sizeof pending));
    EXPECT_EQ(pending, 1u);
    ASSERT_EQ(::write(wake, &pending, sizeof pending), static_cast<ssize_t>(sizeof pending)); // put it back

    ASSERT_TRUE(runUntil(d, [&] { return client->responses.size() == 10; }));
    EXPECT_EQ(client->queueSize(), 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(requests[i].substr(0, requests[i].find("\r\n")), "GET /" + std::to_string(i) + " HTTP/1.1");
        EXPECT_EQ(plain(client->answered[i].path), "/" + std::to_string(i));
    }
    EXPECT_EQ(server.accepted(), 1); // kept connection: one connect, no second lookup
    EXPECT_EQ(log.count("[TEST] Connecting to 127.0.0.1"), 1);
    EXPECT_EQ(log.count("toRequest " + requests[3]), 1);

    d.end();
    EXPECT_EQ(log.count("[TEST] Cleaning up socket at 127.0.0.1:" + std::to_string(server.port())), 1);
}

TEST_F(webClientTest, DebugLinesOnlyWithWebClientDebug) {
    fakeHttpServer server;
    server.script(ok);
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    client->queueRequest(get(server.port()));
    ASSERT_TRUE(runUntil(d, [&] { return client->responses.size() == 1; }));
    EXPECT_TRUE(log.texts("DEBUG").empty());
    EXPECT_EQ(plain(client->responses[0].body), "ok");
}

TEST_F(webClientTest, ClosedKeptConnectionIsRetriedOnANewOneWithoutFailure) {
    fakeHttpServer server;
    server.script(ok, true); // the server closes after its reply, though the head does not say so
    server.script(ok);
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    client->queueRequest(get(server.port(), "/one"));
    ASSERT_TRUE(runUntil(d, [&] { return client->responses.size() == 1; }));
    ASSERT_TRUE(fakeHttpServer::waitFor([&] { return server.closed() == 1; }));

    client->queueRequest(get(server.port(), "/two"));
    std::vector<int> waits;
    ASSERT_TRUE(runUntil(
        d, [&] { return client->responses.size() == 2; }, &waits));
    EXPECT_EQ(waits, std::vector<int>{30});
    EXPECT_TRUE(client->failures.empty());
    // The failure names where it struck, though the broken connection itself gave no text.
    EXPECT_EQ(log.count("[TEST] Connection lost waiting for the status line. Retrying in 30 seconds."), 1)
        << ::testing::PrintToString(log.texts());
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(client->answered[1].retries, 1);
}

TEST_F(webClientTest, ConnectionEndsAfterCloseOrWithoutKeepAlive) {
    struct Case {
        const char *connection;
        bool keepAlive;
        int connects;
        const char *version = "HTTP/1.1";
    };
    // Connection is a list of options in any case: "close" among them, on any line, ends the connection, as
    // do options that are no list of names (a fold inside them) and an HTTP/1.0 reply without "keep-alive".
    const Case cases[] = {{"close", true, 2},
                          {"Close", true, 2},
                          {"keep-alive, close", true, 2},
                          {"TE,\tclose", true, 2},
                          {"close\r\nConnection: keep-alive", true, 2},
                          {"keep-alive", false, 2},
                          {"keep-alive", true, 1},
                          {"closed, x-close", true, 1},
                          {"keep-alive\r\n close", true, 2},
                          {"TE", true, 2, "HTTP/1.0"},
                          {"Keep-Alive", true, 1, "HTTP/1.0"}};
    for (const Case &c : cases) {
        fakeHttpServer server;
        const std::string reply = std::string(c.version) + " 200 OK\r\nConnection: " + c.connection +
                                  "\r\nContent-Length:2\r\n\r\nok";
        server.script(reply);
        server.script(reply);
        sliceDriver d(new recordingClient);
        auto *client = d.as<recordingClient>();
        for (int i = 0; i < 2; ++i) {
            auto r = get(server.port());
            r.keepAlive = c.keepAlive;
            client->queueRequest(r);
        }
        ASSERT_TRUE(runUntil(d, [&] { return client->responses.size() == 2; })) << c.connection;
        EXPECT_EQ(server.accepted(), c.connects) << c.connection;
        EXPECT_TRUE(client->failures.empty()) << c.connection;
    }
}

TEST_F(webClientTest, RetryLooksUpAgainWhenTheLastLookupWasForAnotherHost) {
    // The second server sits on another loopback address; a retry on the first one must not go there.
    std::unique_ptr<fakeHttpServer> other;
    try {
        other = std::make_unique<fakeHttpServer>("127.0.0.2");
    } catch (const std::runtime_error &) {
        GTEST_SKIP() << "no second loopback address here";
    }
    fakeHttpServer first;
    first.script(ok, true); // closes under the kept connection
    first.script(ok);
    other->script(ok);
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    client->queueRequest(get(first.port(), "/a"));
    client->queueRequest(get(other->port(), "/b", "127.0.0.2"));
    ASSERT_TRUE(runUntil(d, [&] { return client->responses.size() == 2; }));
    ASSERT_TRUE(fakeHttpServer::waitFor([&] { return first.closed() == 1; }));

    client->queueRequest(get(first.port(), "/c")); // kept connection to the first server, now closed
    ASSERT_TRUE(runUntil(d, [&] { return client->responses.size() == 3; }));
    EXPECT_TRUE(client->failures.empty());
    EXPECT_EQ(first.requests().size(), 2u);
}

} // namespace
