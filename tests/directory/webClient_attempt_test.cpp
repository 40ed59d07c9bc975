// The time of one attempt and the order of the queue: yptimeout bounds every phase of a request (a server
// that stops in the status line, the head or the body is given up once it has passed, with a line naming the
// phase), and a failing request waits out its retry in the queue while requests that need not follow it go.
#include "webClientTestKit.h"

#include "foundation/nameResolver.h"

#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <string>

using namespace webClientTestKit;
using protocolTestKit::sliceDriver;
using testKit::fakeHttpServer;

namespace {

const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nok";

// Requests of different userKeys are independent; those of one key keep their order.
class keyedClient : public recordingClient {
protected:
    bool mustFollow(const request &later, const request &earlier) const override {
        return later.userKey == earlier.userKey;
    }
};

webClient::request keyed(int port, int key, const std::string &path) {
    webClient::request r = get(port, path);
    r.userKey = key;
    return r;
}

bool startsWith(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

std::atomic<bool> resolverHeld{false};
int heldResolver(std::string &out, const std::string &, int) {
    while (resolverHeld)
        ::usleep(1000);
    out = "127.0.0.1";
    return 0;
}

TEST_F(webClientTest, ALookupThatOutlastsYpTimeoutEndsTheAttemptWithoutHoldingTheSlice) {
    globalConfig().setOption("yptimeout", "1");
    nameResolver::forgetAnswers();
    nameResolver::setCalls(&heldResolver, nullptr);
    resolverHeld = true;
    fakeHttpServer server;
    sliceDriver d(new recordingClient);
    d.as<recordingClient>()->queueRequest(get(server.port(), "/x", "slow.example.org"));
    // Every slice returns while the resolver hangs: the wait is the lookup's descriptor and the attempt's
    // time.
    ASSERT_TRUE(runUntil(d, [&] { return waitingOnly(d); }));
    EXPECT_EQ(log.texts("ERROR"),
              std::vector<std::string>{"[TEST] Connect timeout Restarting in 1 seconds."});
    EXPECT_EQ(server.accepted(), 0);
    resolverHeld = false;
    nameResolver::setCalls(nullptr, nullptr);
    nameResolver::forgetAnswers();
}

TEST_F(webClientTest, YpTimeoutBoundsEveryPhaseAndTheLogNamesIt) {
    // Long enough that a loaded machine still reads what the server sent before the attempt's time is up, so
    // the phase named is the one the server stopped in.
    const int ypTimeout = 3;
    globalConfig().setOption("yptimeout", std::to_string(ypTimeout));
    globalConfig().setOption("autodumptime", "60"); // the shared idle limit must not be what ends it
    struct Case {
        const char *sent; // what the server sends, then it stays silent with the connection open
        const char *text; // the failure text after the prefix, up to its times
    };
    const Case cases[] = {
        {"", "Timeout waiting for the status line ("},
        {"HTTP/1.1 20", "Timeout waiting for the status line ("},
        {"HTTP/1.1 200 OK\r\nContent-Length:5\r\n", "Timeout waiting for the response head ("},
        {"HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nab", "Timeout waiting for data ("},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nab", "Timeout waiting for data ("},
    };
    for (const Case &c : cases) {
        fakeHttpServer server;
        server.script(c.sent);
        sliceDriver d(new recordingClient);
        auto *client = d.as<recordingClient>();
        client->queueRequest(get(server.port()));
        int longestWait = 0;
        ASSERT_TRUE(runUntil(d, [&] {
            if (!d.last.readSockets.empty() && !waitingOnly(d))
                longestWait = std::max(longestWait, d.last.timeoutSeconds);
            return waitingOnly(d);
        })) << c.sent;
        EXPECT_LE(longestWait, ypTimeout) << c.sent; // no wait of the attempt outlasts yptimeout
        const auto warnings = log.texts("WARN");
        ASSERT_EQ(warnings.size(), 1u) << c.sent;
        EXPECT_TRUE(startsWith(warnings[0], std::string("[TEST] ") + c.text)) << warnings[0];
        const std::string retry = "Retrying in " + std::to_string(ypTimeout) + " seconds.";
        const std::string end =
            std::string(c.text) == "Timeout waiting for data (" ? "] ) in the response body. " + retry : "] ) " + retry;
        EXPECT_EQ(warnings[0].substr(warnings[0].size() - std::min(end.size(), warnings[0].size())), end);
        EXPECT_TRUE(client->responses.empty());
        log.take();
    }
}

TEST_F(webClientTest, AFailingRequestWaitsWhileIndependentOnesGo) {
    fakeHttpServer failing;
    for (int i = 0; i < 3; ++i)
        failing.script("HTTP/1.1 500 Broken\r\nContent-Length:0\r\n\r\n");
    fakeHttpServer good;
    for (int i = 0; i < 4; ++i)
        good.script(ok);
    sliceDriver d(new keyedClient);
    auto *client = d.as<keyedClient>();
    client->queueRequest(keyed(failing.port(), 1, "/failing"));
    client->queueRequest(keyed(good.port(), 2, "/other"));
    client->queueRequest(keyed(good.port(), 1, "/after-failing")); // same key: after the failing one
    std::vector<int> waits;

    // The other key goes right after the failure, before any retry wait has passed.
    ASSERT_TRUE(runUntil(
        d, [&] { return client->responses.size() == 1; }, &waits));
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(plain(client->answered[0].path), "/other");
    EXPECT_EQ(failing.requests().size(), 1u);

    // A request queued during the wait wakes the client and goes at once.
    ASSERT_TRUE(runUntil(d, [&] { return waitingOnly(d); }));
    client->queueRequest(keyed(good.port(), 3, "/queued-later"));
    ASSERT_TRUE(runUntil(
        d, [&] { return client->responses.size() == 2; }, &waits));
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(plain(client->answered[1].path), "/queued-later");

    // The failing request's own key waits for it: its give-up comes first.
    ASSERT_TRUE(runUntil(
        d, [&] { return client->responses.size() == 3; }, &waits));
    EXPECT_EQ(plain(client->answered[2].path), "/after-failing");
    EXPECT_EQ(failing.requests().size(), 3u);
    EXPECT_EQ(waits, (std::vector<int>{30, 30, 30}));
    ASSERT_EQ(client->failures.size(), 4u);
    EXPECT_EQ(client->queueSize(), 0);
}

} // namespace
