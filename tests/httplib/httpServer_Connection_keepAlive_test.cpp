// After the reply: the keep-alive decision, requests sent ahead of a reply, a stopping listener's
// connections, and a peer that says nothing.
#include "httplib/serverTestKit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <string>

namespace {

using namespace serverTestKit;

const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:1\r\n\r\nx";

void textListener(httpServer_SocketListener &listener) {
    listener.actions.setDefaultTextAction("text/plain", "x");
}

TEST(ServerKeepAlive, DecisionByConnectionHeaderAndVersion) {
    struct Case {
        const char *request;
        bool kept;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / http/1.0\r\n\r\n", true}, // only the exact text closes
        {"GET / HTTP/1.0\r\nConnection: close\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        httpServer_SocketListener listener(loopbackAny, {}, {});
        textListener(listener);
        connectionRig rig(listener);
        rig.feed(whole(c.request));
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

TEST(ServerKeepAlive, RequestSentAheadOfTheReplyIsDropped) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    textListener(listener);
    connectionRig rig(listener);
    rig.feed(whole("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(rig.received(), reply);
    EXPECT_EQ(rig.connection->request->path, ""); // a fresh entry waits for a request line
    EXPECT_EQ(rig.connection->parsePosition, 0u);
    rig.feed(whole("GET /3 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(rig.received(), reply + reply);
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

TEST(ServerIdle, HeadDrippedWithinTheIdleLimitEndsAtTheLimitFromItsFirstByte) {
    const std::string lineSig =
        "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&) - ";
    const std::string headerSig =
        "trigger httpServer_Connection::readHeaderLineState(const httpServer_Connection::message_t&) - ";
    struct Case {
        const char *name;
        std::string sentAtOnce; // then the dripped part, one byte at a time
        std::string dripped;
        std::string error;
    } cases[] = {
        {"requestLine", "", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", lineSig},
        // A request line sent at once, then header bytes dripped: the head as a whole has the limit.
        {"headerLines", "GET / HTTP/1.1\r\n", "X-Slow: " + std::string(100, 'h') + "\r\n\r\n", headerSig},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        httpServer_SocketListener listener(loopbackAny, {}, {});
        listener.limits.idleLimitMs = 2000;
        textListener(listener);
        connectionRig rig(listener);
        // Each byte well inside the idle limit: only the head's own limit can end it before it is complete.
        const auto started = std::chrono::steady_clock::now();
        const auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
        ASSERT_TRUE(sendAll(rig.pair.client, c.sentAtOnce));
        for (std::size_t i = 0;
             i < c.dripped.size() && !rig.finished() && elapsed() < std::chrono::seconds(8); ++i) {
            ASSERT_TRUE(sendAll(rig.pair.client, c.dripped.substr(i, 1)));
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (!rig.finished() && std::chrono::steady_clock::now() < next) {
                rig.slice();
                rig.waitBriefly(20);
            }
        }
        ASSERT_TRUE(rig.finished());
        EXPECT_EQ(rig.connection->lastError, c.error + "Request head timeout");
        EXPECT_EQ(rig.received(), "");
    }
}

} // namespace

namespace {

TEST(ServerConnection, EntryThatCannotBeMadeEndsOnlyThatConnection) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    textListener(listener);
    connectionRig starved(listener);
    connectionRig other(listener);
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
        starved.slice(); // both connections begin a request; each wants a pipe
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_TRUE(starved.runUntil([&] { return starved.finished() && other.finished(); }));
    EXPECT_EQ(
        starved.connection->lastError,
        "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&) - "
        "httpServer_RequestEntry error creating response pipe");

    connectionRig fresh(listener);
    fresh.feed(whole("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(fresh.received(), reply);
}

} // namespace
