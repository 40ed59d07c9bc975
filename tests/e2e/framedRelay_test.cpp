// Two real qv_serv relaying each other over the framed protocol: A carries an ICY source, B relays A's
// stream (A answers B's relay request as a framed listener). A v1 listener on B gets an unbroken slice of
// what A's source sent; once A's source has gone and come back, B relays it again.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::audioPattern;
using e2e::expectUnbrokenSlice;
using e2e::readUpTo;
using e2e::sendAll;

constexpr std::size_t session = 512 * 1024; // what A's source sends each time it is on air
constexpr std::size_t wanted = 96 * 1024;   // what B's listener must receive of it

// Feeds A's source its part of the pattern in small steps, so B's listener reads while it flows.
void feed(int source, const std::string &bytes, std::atomic<bool> &stop) {
    for (std::size_t at = 0; at < bytes.size() && !stop; at += 4096) {
        if (!sendAll(source, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at)))
            return;
        usleep(2000);
    }
}

std::size_t closeLinesOf(const e2e::serverProcess &server) {
    std::size_t n = 0;
    for (const std::string &text : e2e::logTexts(server.log()))
        n += text.find("Quorvane 1 client connection closed") != std::string::npos;
    return n;
}

// One session: a source on A, B's listener reading a slice of it. With bytes in after, the source goes on
// with them once the listener has hung up, until B has seen it go: a listener waiting at the newest byte sees
// its player gone only when it sends again, and one left over would keep B's stream (and its ring) for the
// next session.
void relayedSession(e2e::serverProcess &a, e2e::serverProcess &b, const std::string &sent,
                    const std::string &after, const std::string &who) {
    SCOPED_TRACE(who);
    const std::size_t closedBefore = closeLinesOf(b);
    const int source = e2e::connectIcySource(a.legacyPort(), "pass");
    ASSERT_GE(source, 0) << a.log();
    ASSERT_TRUE(sendAll(source, sent.data(), 16 * 1024));
    std::atomic<bool> stop{false};
    std::thread feeder([&] { feed(source, sent.substr(16 * 1024), stop); });

    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(b.basePort(), "", head);
    std::string audio;
    if (listener >= 0) {
        audio = readUpTo(listener, wanted);
        ::close(listener);
    }
    stop = true;
    feeder.join();
    for (int i = 0; listener >= 0 && !after.empty() && closeLinesOf(b) == closedBefore && i < 3000; ++i) {
        const std::size_t at = (4096 * static_cast<std::size_t>(i)) % after.size();
        sendAll(source, after.data() + at, std::min<std::size_t>(4096, after.size() - at));
        usleep(10 * 1000);
    }
    ::close(source);

    ASSERT_GE(listener, 0) << b.log();
    EXPECT_EQ(audio.size(), wanted) << b.log();
    expectUnbrokenSlice(audio, sent, who);
}

TEST(FramedRelay, SecondServerRelaysTheFirstAndRelaysAgainAfterItsSourceReturns) {
    e2e::serverProcess a;
    // A drops its listeners when its source goes, so B's relay notices at once.
    a.start(a.standardConfig("password=pass\nautodumpusers=1\nbuffertype=0\nfixedbuffersize=1048576\n"));
    ASSERT_TRUE(a.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                             std::to_string(a.legacyPort())))
        << a.log();

    const std::string pattern = audioPattern(3 * session);
    const std::string first = pattern.substr(0, session);
    const std::string between = pattern.substr(session, session); // never checked
    const std::string second = pattern.substr(2 * session, session);

    e2e::serverProcess b;
    b.start(
        b.standardConfig("streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" + std::to_string(a.basePort()) +
                         "/\nrelayreconnecttime=1\nbuffertype=0\nfixedbuffersize=1048576\n"));
    ASSERT_TRUE(b.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                             std::to_string(b.legacyPort())))
        << b.log();
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(a.basePort()) + " sid=1] ";
    const std::string connected = prefix + "Connected to Quorvane 2 source relay.";

    relayedSession(a, b, first, between, "first session");
    EXPECT_TRUE(b.waitForLogCount(connected, 1)) << b.log();
    ASSERT_TRUE(b.waitForLog(prefix + "Disconnected from Quorvane 2 source relay.")) << b.log();
    ASSERT_TRUE(b.waitForLog(prefix + "Trying to restore connection to source relay")) << b.log();

    relayedSession(a, b, second, "", "second session");
    EXPECT_TRUE(b.waitForLogCount(connected, 2)) << b.log();

    EXPECT_EQ(b.stop(), 0) << b.log();
    EXPECT_EQ(a.stop(), 0) << a.log();
}

} // namespace
