// A relay tree on loopback (master, edge, edge of the edge; each a real qv_serv) rides out a master that is
// killed and started again: the edge sees the loss at once and refuses new listeners while nothing feeds
// it, every listener on both edges stays connected and hears the master's new audio soon after it is back.
// Times are taken with generous margins (far below the 30 s a relay used to wait) and printed; every wait
// has a watchdog, none of them measures time.
#include "e2e/harness.h"
#include "e2e/listenerThread.h"
#include "e2e/streamChecks.h"
#include "relays/fakeUpstream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_t_ = std::chrono::steady_clock;

double secondsBetween(clock_t_::time_point from, clock_t_::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A new listener of a stream without a source gets the no-source refusal.
void expectNoSourceRefusal(int port) {
    const int fd = e2e::connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(e2e::sendAll(fd, "GET / HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n"));
    const std::vector<std::string> refusal = e2e::readHeadLines(fd);
    ::close(fd);
    ASSERT_FALSE(refusal.empty());
    EXPECT_EQ(refusal[0].rfind("ICY 401", 0), 0u) << refusal[0];
}

// An ICY encoder pacing its audio at 128 kbit/s (1,600 bytes every 100 ms) from its own thread until it is
// stopped or its server goes away.
class pacedSource {
public:
    pacedSource(int fd, std::string pattern) : m_fd(fd), m_pattern(std::move(pattern)) {
        m_thread = std::thread([this] {
            std::size_t at = 0;
            while (!m_stop) {
                std::string chunk;
                while (chunk.size() < 1600) {
                    chunk += m_pattern[at];
                    at = (at + 1) % m_pattern.size();
                }
                if (!e2e::sendAll(m_fd, chunk))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~pacedSource() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

private:
    int m_fd;
    std::string m_pattern;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

using listenerWatch = e2e::listenerThread;

template <typename F> bool waitUntil(F condition, int watchdogSeconds) {
    const auto end = clock_t_::now() + std::chrono::seconds(watchdogSeconds);
    while (clock_t_::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::string relayPrefix(int upstreamPort) {
    return "[RELAY 127.0.0.1:" + std::to_string(upstreamPort) + " sid=1] ";
}

std::string edgeConfig(const e2e::serverProcess &edge, int upstreamPort) {
    // relayreconnecttime as it comes (30 s): a relay that waited it out would show at once.
    return edge.standardConfig("streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" +
                               std::to_string(upstreamPort) + "/\npublicserver=never\n");
}

const std::string newAudioMarker = "NEWAUDIO;NEWAUDIO;NEWAUDIO;";

TEST(RelayRecovery, TreeKeepsItsListenersThroughAMasterRestart) {
    e2e::serverProcess master, edge, edgeOfEdge;
    const std::string masterConfig = master.standardConfig("password=pass\npublicserver=never\n");
    const std::string sourceReady = "[MICROSERVER] Listening for legacy source connections on port " +
                                    std::to_string(master.legacyPort());
    master.start(masterConfig);
    ASSERT_TRUE(master.waitForLog(sourceReady)) << master.log();
    const int firstFd = e2e::connectIcySource(master.legacyPort(), "pass");
    ASSERT_GE(firstFd, 0) << master.log();
    auto source = std::make_unique<pacedSource>(firstFd, e2e::audioPattern(64 * 1024));

    const std::string edgeRelay = relayPrefix(master.basePort());
    const std::string edgeOfEdgeRelay = relayPrefix(edge.basePort());
    // One qv_serv relays another in the framed protocol.
    const std::string connected = "Connected to Quorvane 2 source relay.";
    edge.start(edgeConfig(edge, master.basePort()));
    ASSERT_TRUE(edge.waitForLog(edgeRelay + connected)) << edge.log();
    edgeOfEdge.start(edgeConfig(edgeOfEdge, edge.basePort()));
    ASSERT_TRUE(edgeOfEdge.waitForLog(edgeOfEdgeRelay + connected)) << edgeOfEdge.log();

    std::vector<std::string> head;
    const int edgeFd = e2e::connectV1Listener(edge.basePort(), "", head);
    ASSERT_GE(edgeFd, 0) << edge.log();
    const int edgeOfEdgeFd = e2e::connectV1Listener(edgeOfEdge.basePort(), "", head);
    ASSERT_GE(edgeOfEdgeFd, 0) << edgeOfEdge.log();
    listenerWatch onEdge(edgeFd, newAudioMarker), onEdgeOfEdge(edgeOfEdgeFd, newAudioMarker);

    // Both relays have delivered for longer than an upstream needs to count as steady, and audio flows.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const std::size_t edgeBefore = onEdge.size(), edgeOfEdgeBefore = onEdgeOfEdge.size();
    ASSERT_TRUE(waitUntil(
        [&] { return onEdge.size() > edgeBefore && onEdgeOfEdge.size() > edgeOfEdgeBefore; }, 30));

    const auto killedAt = clock_t_::now();
    master.signal(SIGKILL);
    master.waitForExit();
    source.reset();

    // The edge logs the loss now, not after relayreconnecttime.
    const std::string lost = edgeRelay + "Disconnected from Quorvane 2 source relay.";
    ASSERT_TRUE(waitUntil([&] { return edge.log().find(lost) != std::string::npos; }, 60)) << edge.log();
    const double lossSeen = secondsBetween(killedAt, clock_t_::now());

    // Nothing feeds the edge (and it has no backup file): a new listener gets the no-source refusal.
    expectNoSourceRefusal(edge.basePort());

    // The master comes back 3 s after the kill, with its source.
    std::this_thread::sleep_until(killedAt + std::chrono::seconds(3));
    master.start(masterConfig);
    int secondFd = -1;
    ASSERT_TRUE(
        waitUntil([&] { return (secondFd = e2e::connectIcySource(master.legacyPort(), "pass")) >= 0; }, 60))
        << master.log();
    const auto backAt = clock_t_::now();
    source = std::make_unique<pacedSource>(secondFd, newAudioMarker);

    ASSERT_TRUE(
        waitUntil([&] { return e2e::logLinesWithText(edge.log(), edgeRelay + connected).size() >= 2; }, 60))
        << edge.log();
    const auto relayBackAt = clock_t_::now();
    ASSERT_TRUE(waitUntil(
        [&] { return (onEdge.seen() && onEdgeOfEdge.seen()) || onEdge.closed() || onEdgeOfEdge.closed(); },
        60));

    EXPECT_FALSE(onEdge.closed()) << edge.log();
    EXPECT_FALSE(onEdgeOfEdge.closed()) << edgeOfEdge.log();
    ASSERT_TRUE(onEdge.seen() && onEdgeOfEdge.seen());
    const double edgeHears = secondsBetween(backAt, onEdge.seenAt());
    const double edgeOfEdgeHears = secondsBetween(backAt, onEdgeOfEdge.seenAt());
    const double relayReturn = secondsBetween(backAt, relayBackAt);
    std::printf("loss logged %.2f s after the kill; the edge's relay back %.2f s, its listener hears the new "
                "audio %.2f s and the edge of the edge's %.2f s after the master's return\n",
                lossSeen, relayReturn, edgeHears, edgeOfEdgeHears);

    // Margins for a loaded machine; a relay that waited out relayreconnecttime would need about 30 s.
    EXPECT_LT(lossSeen, 5.0);
    // The relay tries 1 s, 2 s, 4 s after the loss, and from 1 s again once the restarted master answers: the
    // relay is back within about a second of the master's source.
    EXPECT_LT(relayReturn, 2.0 + 5.0);
    EXPECT_LT(secondsBetween(relayBackAt, onEdge.seenAt()), 2.0 + 3.0);
    EXPECT_LT(secondsBetween(relayBackAt, onEdgeOfEdge.seenAt()), 2.0 + 3.0);
    // The edge of the edge never lost its own upstream: the edge kept it on as a listener.
    EXPECT_EQ(e2e::logLinesWithText(edgeOfEdge.log(), edgeOfEdgeRelay + connected).size(), 1u);

    source.reset();
    EXPECT_EQ(edgeOfEdge.stop(), 0);
    EXPECT_EQ(edge.stop(), 0);
    EXPECT_EQ(master.stop(), 0);
}

// The same loss over the ICY protocol, from an upstream that is not a qv_serv: the reader logs the loss at
// once, the edge refuses new listeners meanwhile, its connector calls the upstream again within seconds
// rather than after relayreconnecttime (30 s), and the listener stays and hears the upstream's new audio.
TEST(RelayRecovery, IcyRelayCallsASteadyUpstreamAgainAtOnceAndKeepsItsListener) {
    relayTestKit::fakeUpstream up;
    e2e::serverProcess edge;
    const std::string prefix = relayPrefix(up.port());
    const std::string head = "ICY 200 OK\r\nicy-name:Blink\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
    edge.start(edgeConfig(edge, up.port()));
    const int firstFd = up.acceptNext();
    ASSERT_GE(firstFd, 0) << edge.log();
    relayTestKit::fakeUpstream::readHead(firstFd);
    ASSERT_TRUE(relayTestKit::fakeUpstream::send(firstFd, head));
    auto source = std::make_unique<pacedSource>(firstFd, e2e::audioPattern(64 * 1024));
    ASSERT_TRUE(edge.waitForLog(prefix + "Connected to Quorvane 1 source relay.")) << edge.log();

    std::vector<std::string> listenerHead;
    const int listenerFd = e2e::connectV1Listener(edge.basePort(), "", listenerHead);
    ASSERT_GE(listenerFd, 0) << edge.log();
    listenerWatch onEdge(listenerFd, newAudioMarker);

    // Delivered for longer than an upstream needs to count as steady, and audio flows.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const std::size_t before = onEdge.size();
    ASSERT_TRUE(waitUntil([&] { return onEdge.size() > before; }, 30));

    const auto lostAt = clock_t_::now();
    source.reset();
    ASSERT_TRUE(edge.waitForLog(prefix + "Disconnected from Quorvane 1 source relay.")) << edge.log();
    const double lossSeen = secondsBetween(lostAt, clock_t_::now());
    expectNoSourceRefusal(edge.basePort());

    // A connector that waited out relayreconnecttime would call only after 30 s.
    const int secondFd = up.acceptNext(20000);
    ASSERT_GE(secondFd, 0) << edge.log();
    const double calledAgain = secondsBetween(lostAt, clock_t_::now());
    relayTestKit::fakeUpstream::readHead(secondFd);
    ASSERT_TRUE(relayTestKit::fakeUpstream::send(secondFd, head));
    const auto backAt = clock_t_::now();
    source = std::make_unique<pacedSource>(secondFd, newAudioMarker);
    ASSERT_TRUE(waitUntil([&] { return onEdge.seen() || onEdge.closed(); }, 60)) << edge.log();
    EXPECT_FALSE(onEdge.closed()) << edge.log();
    ASSERT_TRUE(onEdge.seen()) << edge.log();
    std::printf("loss logged %.2f s and the upstream called again %.2f s after it went; the listener hears "
                "the new audio %.2f s after the upstream answered\n",
                lossSeen, calledAgain, secondsBetween(backAt, onEdge.seenAt()));
    EXPECT_LT(lossSeen, 5.0);
    EXPECT_LT(secondsBetween(backAt, onEdge.seenAt()), 2.0 + 3.0);

    source.reset();
    EXPECT_EQ(edge.stop(), 0) << edge.log();
}

} // namespace
