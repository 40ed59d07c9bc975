// After the reply: the keep-alive decision, requests sent ahead of a reply, a stopping listener's
// connections, a peer that says nothing or trickles, and what one connection holds open.
#include "httplib/serverTestKit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace serverTestKit;

const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:1\r\n\r\nx";

void textListener(httpServer_SocketListener &listener) {
    listener.actions.setDefaultTextAction("text/plain", "x");
}

// Connection is a list of options in any case: "close" among them closes, "keep-alive" keeps an HTTP/1.0
// connection unless "close" is there too; an HTTP/1.0 body framed by a transfer coding closes after it.
TEST(ServerKeepAlive, DecisionByConnectionOptionsAndVersion) {
    struct Case {
        std::string request;
        bool kept;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: TE, close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: TE,CLOSE\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection:\tclose\t,\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive, close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: TE, keep-alive\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nconnection: Close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: closed, x-close\r\n\r\n", true}, // no option is "close"
        {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
         false},
        {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: identity\r\nContent-Length: "
         "1\r\n\r\nz",
         false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", true},
    };
    for (const bool bytewise : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(c.request + (bytewise ? " byte by byte" : " whole"));
            httpServer_SocketListener listener(loopbackAny, {}, {});
            textListener(listener);
            connectionRig rig(listener);
            rig.feed(bytewise ? byteByByte(c.request) : whole(c.request));
            EXPECT_EQ(rig.finished(), !c.kept);
            EXPECT_EQ(rig.received(), reply);
            EXPECT_EQ(rig.reader.eof, !c.kept);
            if (c.kept) {
                // A kept connection answers the next request on the same socket.
                rig.feed(whole(c.request));
                EXPECT_EQ(rig.received(), reply + reply);
            }
        }
}

int versionCalls = 0;

bool countedText(refPtr<httpServer_RequestEntry> entry) {
    ++versionCalls;
    entry->setResponse("x", 1, "text/plain");
    return true;
}

// HTTP/1.0 and HTTP/1.1 reach the actions; another version written as one gets 505 and the close, and no
// action sees it. (A version not written as one is a malformed request line: the request table.)
TEST(ServerVersions, OtherVersionsGet505AndTheClose) {
    const std::string notSupported =
        "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
    struct Case {
        std::string request;
        std::string reply;
        bool kept;
    } cases[] = {
        {"GET /v HTTP/1.1\r\n\r\n", reply, true},
        {"GET /v HTTP/1.0\r\n\r\n", reply, false},
        {"GET /v HTTP/2.0\r\n\r\n", notSupported, false},
        {"GET /v HTTP/1.2\r\nConnection: keep-alive\r\n\r\n", notSupported, false},
        {"POST /v HTTP/0.9\r\nContent-Length: 2\r\n\r\nab", notSupported, false},
    };
    for (const bool bytewise : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(c.request + (bytewise ? " byte by byte" : " whole"));
            versionCalls = 0;
            httpServer_SocketListener listener(loopbackAny, {}, {});
            listener.actions.setDefaultCallbackAction(&countedText, 0);
            connectionRig rig(listener);
            rig.feed(bytewise ? byteByByte(c.request) : whole(c.request));
            EXPECT_EQ(rig.finished(), !c.kept);
            EXPECT_EQ(rig.received(), c.reply);
            EXPECT_EQ(versionCalls, c.reply == reply ? 1 : 0);
            EXPECT_EQ(rig.connection->lastError, "");
        }
}

// Answers each request with its own path, so the replies show their order.
bool echoPath(refPtr<httpServer_RequestEntry> entry) {
    entry->response =
        "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(entry->path.size() + entry->body.size()) +
        "\r\n\r\n" + entry->path + entry->body;
    return true;
}

std::string echoed(const std::string &text) {
    return "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(text.size()) + "\r\n\r\n" + text;
}

TEST(ServerKeepAlive, PipelinedRequestsAreEachAnsweredInOrder) {
    struct Case {
        const char *name;
        std::string sent; // in one write
        std::string replies;
        bool kept;
    } cases[] = {
        {"twoGets", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n",
         echoed("/a") + echoed("/b"), true},
        {"identityBodyThenGet",
         "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /g HTTP/1.1\r\n\r\nGET /h HTTP/1.1\r\n\r\n",
         echoed("/phello") + echoed("/g") + echoed("/h"), true},
        {"chunkedBodyThenGet",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /d HTTP/1.1\r\n\r\n",
         echoed("/cabc") + echoed("/d"), true},
        // A request after the one that closes belongs to no one.
        {"closeEndsTheLine", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
         echoed("/a"), false},
        {"closeAmongOptions",
         "GET /1 HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", echoed("/1"),
         false},
        {"closeAfterTE", "GET /1 HTTP/1.1\r\nConnection: TE, close\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
         echoed("/1"), false},
        // An HTTP/1.0 peer in front may have framed the body by the close: taken, then closed.
        {"chunkedHttp10",
         "POST /c HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"
         "GET /b HTTP/1.1\r\n\r\n",
         echoed("/cz"), false},
        // Both framings in one head: answered, then closed, since whoever sent it may read it the other way.
        {"chunkedBesideLength",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n1\r\nz\r\n0\r\n\r\n"
         "GET /b HTTP/1.1\r\n\r\n",
         echoed("/cz"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        httpServer_SocketListener listener(loopbackAny, {}, {});
        listener.actions.setDefaultCallbackAction(&echoPath, 0);
        connectionRig rig(listener);
        rig.feed(whole(c.sent));
        ASSERT_TRUE(
            rig.runUntil([&] { return rig.received().size() >= c.replies.size() || rig.finished(); }));
        EXPECT_EQ(rig.received(), c.replies);
        EXPECT_EQ(rig.finished(), !c.kept);
        if (c.kept) {
            rig.feed(whole("GET /next HTTP/1.1\r\n\r\n"));
            EXPECT_EQ(rig.received(), c.replies + echoed("/next"));
        }
    }
}

// However far ahead a peer sends its requests, the connection holds at most one receive beyond what it
// has parsed: the rest waits in the socket until the replies before it are out.
TEST(ServerKeepAlive, RequestsSentFarAheadAreHeldOneReceiveAtATime) {
    struct Case {
        const char *name;
        std::string request;
    } cases[] = {
        {"get", "GET /p HTTP/1.1\r\n\r\n"},
        {"emptyPost", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"post", "POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nz"},
        {"chunkedPost", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        httpServer_SocketListener listener(loopbackAny, {}, {});
        textListener(listener);
        connectionRig rig(listener);
        const std::size_t count = 4 * httpServer_Connection::receiveChunk / c.request.size();
        std::string sent;
        for (std::size_t i = 0; i < count; ++i)
            sent += c.request;
        ASSERT_TRUE(sendAll(rig.pair.client, sent));
        std::size_t held = 0;
        ASSERT_TRUE(rig.runUntil(
            [&] {
                held = std::max<std::size_t>(held, rig.connection->receiveBuffer.size() -
                                                       rig.connection->parsePosition);
                return rig.received().size() >= count * reply.size();
            },
            60));
        EXPECT_EQ(rig.received().size(), count * reply.size());
        EXPECT_LE(held, httpServer_Connection::receiveChunk + c.request.size());
        EXPECT_FALSE(rig.finished());
    }
}

TEST(ServerKeepAlive, PeerClosingAKeptConnectionEndsIt) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    textListener(listener);
    connectionRig rig(listener);
    rig.feed(whole("GET / HTTP/1.1\r\n\r\n"));
    rig.closeClientWrites();
    ASSERT_TRUE(rig.runUntil([&] { return rig.finished(); }));
    EXPECT_EQ(
        rig.connection->lastError,
        "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&) - "
        "Premature end of stream");
}

TEST(ServerShutdown, WaitingForARequestLineEndsEvenWithHalfOfOne) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    textListener(listener);
    connectionRig rig(listener);
    rig.feed(whole("GET /a HT"));
    ASSERT_FALSE(rig.finished());
    rig.connection->shutdownRequested = true;
    rig.slice();
    EXPECT_TRUE(rig.finished());
    EXPECT_EQ(rig.connection->lastError, "");
    EXPECT_EQ(rig.received(), "");
}

TEST(ServerShutdown, RequestPastItsLineIsAnsweredFirst) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    textListener(listener);
    connectionRig rig(listener);
    rig.feed(whole("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
    rig.connection->shutdownRequested = true;
    rig.feed(whole("cd"));
    ASSERT_TRUE(rig.runUntil([&] { return rig.finished(); }));
    EXPECT_EQ(rig.received(), reply); // kept by HTTP/1.1, then ended at the next request line
    EXPECT_EQ(rig.connection->lastError, "");
}

TEST(ServerIdle, SilentPeerIsClosedAfterTheIdleLimit) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.limits.idleLimitMs = 1000;
    textListener(listener);
    connectionRig rig(listener);
    ASSERT_TRUE(rig.runUntil([&] { return rig.finished(); }));
    EXPECT_EQ(
        rig.connection->lastError,
        "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&) - "
        "Idle timeout");
    EXPECT_EQ(rig.received(), "");

    // The same for a peer that stops in the middle of its headers.
    connectionRig second(listener);
    second.feed(whole("GET / HTTP/1.1\r\nHost: exa"));
    ASSERT_TRUE(second.runUntil([&] { return second.finished(); }));
    EXPECT_EQ(second.connection->lastError,
              "trigger httpServer_Connection::readHeaderLineState(const httpServer_Connection::message_t&) - "
              "Idle timeout");
}

struct drippedRequest {
    const char *name;
    std::string sentAtOnce; // then the dripped part, one byte a second
    std::string dripped;
    std::string error;
};

void PrintTo(const drippedRequest &c, std::ostream *os) { *os << c.name; }

class DrippedRequests : public ::testing::TestWithParam<drippedRequest> {};

// Each byte well inside the idle limit: only the request's own limit, from its first byte, can end it.
TEST_P(DrippedRequests, EndAtTheRequestLimitFromTheirFirstByte) {
    const drippedRequest &c = GetParam();
    const int limitMs = 3000;
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.limits.requestLimitMs = limitMs;
    textListener(listener);
    connectionRig rig(listener);
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
    ASSERT_TRUE(sendAll(rig.pair.client, c.sentAtOnce));
    for (std::size_t i = 0; i < c.dripped.size() && !rig.finished() && elapsed() < std::chrono::seconds(20);
         ++i) {
        ASSERT_TRUE(sendAll(rig.pair.client, c.dripped.substr(i, 1)));
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!rig.finished() && std::chrono::steady_clock::now() < next) {
            rig.slice();
            rig.waitBriefly(20);
        }
    }
    ASSERT_TRUE(rig.finished());
    EXPECT_GE(elapsed(), std::chrono::milliseconds(limitMs));
    EXPECT_EQ(rig.connection->lastError, c.error + "Request timeout");
    EXPECT_EQ(rig.received(), "");
}

const std::string lineSig =
    "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&) - ";
const std::string headerSig =
    "trigger httpServer_Connection::readHeaderLineState(const httpServer_Connection::message_t&) - ";

INSTANTIATE_TEST_SUITE_P(
    Table, DrippedRequests,
    ::testing::Values(
        drippedRequest{"requestLine", "", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", lineSig},
        // A request line sent at once, then header bytes dripped: the head as a whole has the limit.
        drippedRequest{"headerLines", "GET / HTTP/1.1\r\n", "X-Slow: " + std::string(100, 'h') + "\r\n\r\n",
                       headerSig},
        // Bodies: the body's states report the text alone.
        drippedRequest{"identityBody", "POST / HTTP/1.1\r\nContent-Length: 60000\r\n\r\n",
                       std::string(100, 'b'), ""},
        drippedRequest{"chunkedBody", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                       "64\r\n" + std::string(100, 'c') + "\r\n0\r\n\r\n", ""}),
    [](const ::testing::TestParamInfo<drippedRequest> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// What the process holds open, counted in /proc.
int openDescriptors() {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(ServerConnection, IdleConnectionHoldsItsSocketAloneAndAQueuedRequestItsPipeToo) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.setDefaultQueuedAction(0);
    const int before = openDescriptors();
    {
        connectionRig rig(listener);
        rig.settle();                             // a request entry waits for its request line
        EXPECT_EQ(openDescriptors() - before, 2); // the test's client end and the connection's socket
        rig.feed(whole("GET /q HTTP/1.1\r\n\r\n"));
        refPtr<httpServer_RequestEntry> queued = listener.popRequest();
        ASSERT_TRUE(queued);
        EXPECT_EQ(openDescriptors() - before, 4); // its wake-up pipe, while the application answers
        queued->setResponse("ok", 2, "text/plain");
        queued = nullptr;
        ASSERT_TRUE(rig.runUntil([&] { return rig.received().size() > 0; }));
        rig.settle(); // the next request's fresh entry has no pipe
        EXPECT_EQ(openDescriptors() - before, 2);
    }
    listener.connections.clear();
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ServerConnection, QueuedRequestWhosePipeCannotBeMadeEndsOnlyThatConnection) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.setDefaultQueuedAction(0);
    listener.actions.addTextAction("/t", "text/plain", "x");
    connectionRig starved(listener);
    connectionRig other(listener);
    ASSERT_TRUE(sendAll(starved.pair.client, "GET /q HTTP/1.1\r\n\r\n"));
    for (int i = 0; i < 20000 && unreadBytes(starved.connection->connectionSocket) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // on loopback, there at once
    {
        // No descriptor left: the lowest free one becomes the limit, so the entry's pipe cannot be made.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        starved.slice();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_TRUE(starved.runUntil([&] { return starved.finished(); }));
    EXPECT_EQ(
        starved.connection->lastError,
        "trigger httpServer_Connection::requestCompleteState(const httpServer_Connection::message_t&) - "
        "httpServer_RequestEntry error creating response pipe");
    EXPECT_TRUE(listener.isRequestQueueEmpty());
    other.feed(whole("GET /t HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(other.received(), reply);
}

} // namespace
