// Bursts larger than a small ring: a low bitrate or a small fixedbuffersize gives a stream a ring of a few
// KiB, and a relay that reconnects to a server bursting on connect sends 64 KiB at once. With several
// workers, three listeners that keep up (two v1, one framed v2) get every byte, in order, with no skip, from
// an ICY source and from a framed one whose messages are nearly as large as a 16 KiB ring; the raised ring
// is logged once.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int listenerCount = 3; // the last one a framed (v2) listener
constexpr uint16_t audioType = 0x7000;

// A v2 listener of stream 1 once its head has come, or -1.
int connectV2Listener(int port) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        const int fd = e2e::connectLoopback(port);
        if (fd < 0)
            return -1;
        std::vector<std::string> head;
        if (e2e::sendAll(fd, "GET / HTTP/1.1\r\nUser-Agent: Meridax/2.1\r\n\r\n"))
            head = e2e::readHeadLines(fd);
        if (!head.empty() && head[0] == "HTTP/1.1 200 OK")
            return fd;
        ::close(fd);
        ::usleep(50 * 1000);
    }
    return -1;
}

// Cuts framed messages off the front of held and hands on the payload of each audio message.
void takeAudioMessages(std::string &held, const std::function<void(const char *, std::size_t)> &audio) {
    std::size_t at = 0;
    while (held.size() - at >= 6) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(held[at + i]); };
        const std::size_t length = (static_cast<std::size_t>(byte(4)) << 8) | byte(5);
        if (held.size() - at < length + 7)
            break;
        if ((static_cast<uint16_t>(byte(2) << 8) | byte(3)) == audioType)
            audio(held.data() + at + 6, length);
        at += length + 7;
    }
    held.erase(0, at);
}

struct burstCase {
    const char *name;
    const char *config;   // buffer options and workers
    const char *headLine; // the source's bitrate
    std::size_t burstSize;
    int everyMs;
    std::size_t bursts;
};

// Every listener reads all the time while send puts each burst of the stream on the wire at once. Every
// byte must reach every listener, in order.
void expectEveryByte(e2e::serverProcess &server, std::size_t burstSize, int everyMs, std::size_t bursts,
                     const std::function<bool(const std::string &piece)> &send) {
    std::vector<int> listeners;
    for (int i = 0; i < listenerCount; ++i) {
        std::vector<std::string> head;
        const int fd = i + 1 < listenerCount ? e2e::connectV1Listener(server.basePort(), "", head)
                                             : connectV2Listener(server.basePort());
        ASSERT_GE(fd, 0) << server.log();
        listeners.push_back(fd);
    }

    // Byte i of the stream is i mod 251: a skip or a repeat breaks the count.
    std::string audio;
    for (std::size_t i = 0; i < burstSize * bursts; ++i)
        audio += static_cast<char>(i % 251);
    std::vector<std::atomic<std::size_t>> got(listenerCount);
    std::vector<std::atomic<std::size_t>> breaks(listenerCount);
    std::vector<std::thread> readers;
    for (int i = 0; i < listenerCount; ++i)
        readers.emplace_back([&, i] {
            char buffer[16384];
            int expected = -1;
            const auto count = [&](const char *bytes, std::size_t n) {
                for (std::size_t k = 0; k < n; ++k) {
                    const int b = static_cast<unsigned char>(bytes[k]);
                    if (expected >= 0 && b != expected)
                        ++breaks[i];
                    expected = (b + 1) % 251;
                }
                got[i] += n;
            };
            const bool framed = i + 1 == listenerCount;
            std::string held;
            while (got[i] < audio.size()) {
                const ssize_t n = ::recv(listeners[i], buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;
                if (!framed) {
                    count(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                held.append(buffer, static_cast<std::size_t>(n));
                takeAudioMessages(held, count);
            }
        });
    for (std::size_t w = 0; w < bursts; ++w) {
        if (!send(audio.substr(w * burstSize, burstSize))) {
            ADD_FAILURE() << "the source could not send";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    // Everything sent reaches the listeners, however long the machine takes.
    const auto watchdog = std::chrono::steady_clock::now() + 60s;
    const auto allHave = [&] {
        for (auto &g : got)
            if (g < audio.size())
                return false;
        return true;
    };
    while (!allHave() && std::chrono::steady_clock::now() < watchdog)
        std::this_thread::sleep_for(10ms);
    for (const int fd : listeners)
        ::shutdown(fd, SHUT_RDWR);
    for (std::thread &t : readers)
        t.join();
    for (const int fd : listeners)
        ::close(fd);

    for (int i = 0; i < listenerCount; ++i) {
        EXPECT_EQ(got[i].load(), audio.size()) << "listener " << i << "\n" << server.log();
        EXPECT_EQ(breaks[i].load(), 0u) << "listener " << i;
    }
    EXPECT_EQ(server.log().find("[Skips: "), std::string::npos) << server.log();
}

void startServer(e2e::serverProcess &server, const std::string &config) {
    server.start(server.standardConfig(config));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
}

class SmallRing : public ::testing::TestWithParam<burstCase> {};

TEST_P(SmallRing, ListenersThatKeepUpGetEveryByteOfBurstsLargerThanTheRing) {
    const burstCase &c = GetParam();
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, c.config));
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "", c.headLine);
    ASSERT_GE(source, 0) << server.log();
    expectEveryByte(server, c.burstSize, c.everyMs, c.bursts,
                    [&](const std::string &piece) { return e2e::sendAll(source, piece); });
    ::close(source);
    // Both ask for 16 KiB; the raise is said once.
    EXPECT_EQ(e2e::logLinesWithText(
                  server.log(),
                  "[SRC 127.0.0.1 sid=1] Requested buffer size of 16384 is below 131072, using 131072")
                  .size(),
              1u)
        << server.log();
}

// The stream is built anew at every source that connects (an encoder that drops, a relay that reconnects):
// the raise is still said once.
TEST(SmallRingNotice, TheRaisedRingIsSaidOnceAcrossSourceReconnects) {
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, ""));
    for (int round = 1; round <= 3; ++round) {
        const int source =
            e2e::connectIcySource(server.legacyPort(), "source-test-secret", "", "icy-br:24\r\n");
        ASSERT_GE(source, 0) << server.log();
        ASSERT_TRUE(e2e::sendAll(source, std::string(1000, 'a')));
        ::close(source);
        ASSERT_TRUE(server.waitForLogCount("[SRC 127.0.0.1 sid=1] Quorvane 1 source disconnected.",
                                           static_cast<std::size_t>(round)))
            << server.log();
    }
    EXPECT_EQ(e2e::logLinesWithText(
                  server.log(),
                  "[SRC 127.0.0.1 sid=1] Requested buffer size of 16384 is below 131072, using 131072")
                  .size(),
              1u)
        << server.log();
}

// 24 kbit/s asks for 5 s of audio, 15,360 bytes: a 16 KiB ring before the floor.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmallRing,
    ::testing::Values(
        burstCase{"Bitrate24_4Workers_20000BytesEvery100ms", "cpucount=4\n", "icy-br:24\r\n", 20000, 100, 40},
        burstCase{"Bitrate24_4Workers_64KiBEvery400ms", "cpucount=4\n", "icy-br:24\r\n", 65536, 400, 15},
        burstCase{"Bitrate24_15Workers_64KiBEvery400ms", "cpucount=15\n", "icy-br:24\r\n", 65536, 400, 15},
        burstCase{"Fixed16KiB_4Workers_20000BytesEvery100ms",
                  "cpucount=4\nbuffertype=0\nfixedbuffersize=16384\n", "", 20000, 100, 40},
        burstCase{"Fixed16KiB_4Workers_64KiBEvery400ms", "cpucount=4\nbuffertype=0\nfixedbuffersize=16384\n",
                  "", 65536, 400, 15},
        burstCase{"Fixed16KiB_1Worker_64KiBEvery400ms", "cpucount=1\nbuffertype=0\nfixedbuffersize=16384\n",
                  "", 65536, 400, 15}),
    [](const ::testing::TestParamInfo<burstCase> &info) { return std::string(info.param.name); });

// A framed encoder's write is two messages, the first most of a 16 KiB ring: the listeners woken by the
// first read before the second lands.
TEST(SmallRingFramed, ListenersThatKeepUpGetEveryByteOfFramedMessagesNearlyAsLargeAsTheRing) {
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, "cpucount=4\nbuffertype=0\nfixedbuffersize=16384\n"));
    e2e::framedTestSource source(server.basePort());
    ASSERT_TRUE(source.startStream("1", "source-test-secret")) << server.log();
    expectEveryByte(server, 20000, 100, 40, [&](const std::string &piece) {
        return e2e::sendAll(source.fd(), e2e::framedMessage(0x7000, piece.substr(0, 14000)) +
                                             e2e::framedMessage(0x7000, piece.substr(14000)));
    });
}

} // namespace
