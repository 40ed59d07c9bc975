// One worker (cpucount=1) shared by a paced stream's v1 listener and a peer that sends without pause: a
// framed source out of step after its cipher exchange, a framed upstream of a relay doing the same, and an
// ICY source as fast as loopback goes. The listener must keep its rate while the flood goes on. Nothing
// here measures time: the listener's bytes are counted against what the paced source sent meanwhile.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t pacedChunk = 1600;   // every 100 ms: 16,000 B/s
constexpr std::size_t windowBytes = 48000; // three seconds of the paced stream

// Sends chunks until stop, as an encoder at its bitrate does.
void pace(int fd, std::atomic<bool> &stop, std::atomic<std::size_t> &sent) {
    const std::string chunk(pacedChunk, 'a');
    while (!stop && e2e::sendAll(fd, chunk)) {
        sent += chunk.size();
        std::this_thread::sleep_for(100ms);
    }
}

// Reads everything until the connection ends.
void drainCounting(int fd, std::atomic<std::size_t> &got) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        got += static_cast<std::size_t>(n);
    }
}

// Sends the block over and over until the socket is shut down, with a send buffer that keeps the server's
// side full.
void flood(int fd, const std::string &block, std::atomic<std::size_t> &sent) {
    const int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    while (e2e::sendAll(fd, block))
        sent += block.size();
}

// A block of random bytes none of which is the framed sync byte 0x5A.
std::string noSyncBytes() {
    std::mt19937 random(83);
    std::string block(1024 * 1024, '\0');
    for (char &c : block) {
        unsigned char b = static_cast<unsigned char>(random());
        c = static_cast<char>(b == 0x5A ? 0x5B : b);
    }
    return block;
}

// A framed upstream for a relay: it answers the relay's request with a framed stream's head and then floods.
class floodingUpstream {
public:
    explicit floodingUpstream(std::string block) : m_block(std::move(block)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listener, 4);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~floodingUpstream() {
        m_stop = true;
        if (m_conn >= 0)
            ::shutdown(m_conn, SHUT_RDWR);
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        if (m_conn >= 0)
            ::close(m_conn);
        ::close(m_listener);
    }
    int port() const { return m_port; }
    std::atomic<std::size_t> sent{0};

private:
    void run() {
        pollfd p{m_listener, POLLIN, 0};
        while (!m_stop && ::poll(&p, 1, 100) == 0) {
        }
        if (m_stop)
            return;
        m_conn = ::accept(m_listener, nullptr, nullptr);
        std::string request;
        if (m_conn < 0 || !e2e::readUntilTail(m_conn, "\r\n\r\n", request, 16384))
            return;
        const std::string head = "HTTP/1.0 200 OK\r\nServer: Meridax/2.1\r\nContent-Type: misc/meridax\r\n"
                                 "Meridax-Max-Msg: 16377\r\nMeridax-Bitrate: 128000\r\n\r\n";
        if (!m_stop && e2e::sendAll(m_conn, head))
            flood(m_conn, m_block, sent);
    }

    std::string m_block;
    int m_listener = -1;
    std::atomic<int> m_conn{-1};
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

enum class attack { framedZeros, framedNoSync, relayZeros, icyFlood };

struct attackCase {
    const char *name;
    attack kind;
};

class WorkerShare : public ::testing::TestWithParam<attackCase> {};

TEST_P(WorkerShare, ListenerOfAnotherStreamKeepsItsRateWhileAPeerFloods) {
    const attack kind = GetParam().kind;
    const std::string block = kind == attack::framedNoSync ? noSyncBytes() : std::string(1024 * 1024, '\0');
    floodingUpstream upstream(block);
    const int stream2Port = e2e::freePort();
    e2e::serverProcess server;
    std::string config = "streamid_2=2\nstreamportlegacy_2=" + std::to_string(stream2Port) + "\n";
    if (kind == attack::relayZeros)
        config += "streamid_3=3\nstreamrelayurl_3=http://127.0.0.1:" + std::to_string(upstream.port()) +
                  "/\nrelayreconnecttime=60\n";
    server.start(server.standardConfig(config));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(stream2Port)))
        << server.log();

    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0}, got{0}, flooded{0};
    std::thread pacer([&] { pace(source, stop, sent); });
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "", head);
    std::thread reader;
    if (listener >= 0)
        reader = std::thread([&] { drainCounting(listener, got); });

    int attacker = -1;
    std::unique_ptr<e2e::framedTestSource> framed;
    std::thread flooder;
    if (kind == attack::framedZeros || kind == attack::framedNoSync) {
        framed = std::make_unique<e2e::framedTestSource>(server.basePort());
        const std::string ack = framed->request(0x1009, "2.1");
        EXPECT_EQ(ack, e2e::framedReply(0x1009, "ACK:plomek"));
        attacker = framed->fd();
    } else if (kind == attack::icyFlood) {
        attacker = e2e::connectIcySource(stream2Port, "source-test-secret");
    }
    if (attacker >= 0)
        flooder = std::thread([&] { flood(attacker, block, flooded); });

    // The flood is under way: megabytes in, and for the relay its stream is up.
    const auto watchdog = std::chrono::steady_clock::now() + 60s;
    auto floodBytes = [&] { return kind == attack::relayZeros ? upstream.sent.load() : flooded.load(); };
    while (floodBytes() < 4u * 1024 * 1024 && std::chrono::steady_clock::now() < watchdog)
        std::this_thread::sleep_for(10ms);
    if (kind == attack::relayZeros) {
        EXPECT_TRUE(server.waitForLog("Connected to Quorvane 2 source relay.")) << server.log();
    }

    // Over a window of the paced source's bytes, the listener gets at least 90% of them; it is given two
    // seconds of the source's pace beyond the window to receive what was sent last.
    const std::size_t sent0 = sent, got0 = got, flooded0 = floodBytes();
    while (sent < sent0 + windowBytes && std::chrono::steady_clock::now() < watchdog)
        std::this_thread::sleep_for(10ms);
    const std::size_t paced = sent - sent0, wanted = got0 + paced * 9 / 10;
    while (got < wanted && sent < sent0 + paced + 20 * pacedChunk &&
           std::chrono::steady_clock::now() < watchdog)
        std::this_thread::sleep_for(10ms);
    const std::size_t received = got - got0, floodedMeanwhile = floodBytes() - flooded0;

    stop = true;
    pacer.join();
    if (attacker >= 0)
        ::shutdown(attacker, SHUT_RDWR);
    if (flooder.joinable())
        flooder.join();
    if (kind == attack::icyFlood)
        ::close(attacker);
    ::shutdown(source, SHUT_RDWR);
    if (listener >= 0)
        ::shutdown(listener, SHUT_RDWR);
    if (reader.joinable())
        reader.join();
    ::close(source);
    if (listener >= 0)
        ::close(listener);

    ASSERT_GE(listener, 0) << server.log();
    EXPECT_GE(received, paced * 9 / 10) << "paced " << paced << ", flooded " << floodedMeanwhile;
    // The flood went on all through the window.
    EXPECT_GT(floodedMeanwhile, 1024u * 1024) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Floods, WorkerShare,
                         ::testing::Values(attackCase{"FramedSourceSendingZeros", attack::framedZeros},
                                           attackCase{"FramedSourceWithoutSyncByte", attack::framedNoSync},
                                           attackCase{"FramedUpstreamSendingZeros", attack::relayZeros},
                                           attackCase{"IcySourceAtLoopbackSpeed", attack::icyFlood}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
