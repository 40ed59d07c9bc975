// A real qv_serv relays a scripted ICY upstream whose head names no bitrate (as many servers answer): the
// upstream bursts ten seconds of MPEG audio, as servers do for a new client, then paces its frames. The
// stream's figures show the frames' bitrate, and a new listener starts near live: its first second carries
// at most three seconds of audio, as for an upstream that names its bitrate. Audio without frames (Ogg, or
// bytes a frame walk cannot confirm) is learnt from its paced part: the burst an upstream sends on connect,
// megabytes even, does not count, and the stream plays under a maxbitrate its paced rate passes.
#include "e2e/harness.h"
#include "relays/fakeUpstream.h"
#include "testKit/mpegFrames.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using relayTestKit::fakeUpstream;
using clock_t_ = std::chrono::steady_clock;

constexpr int kbps = 160;
constexpr double frameSeconds = 1152.0 / 44100;
constexpr double bytesPerSecond = kbps * 1000 / 8.0;

// Everything that arrives within the window after the call.
std::size_t bytesWithin(int fd, std::chrono::milliseconds window) {
    const auto end = clock_t_::now() + window;
    std::size_t total = 0;
    char buf[16384];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_t_::now()).count();
        if (left <= 0)
            return total;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return total;
        total += static_cast<std::size_t>(n);
    }
}

TEST(RelayBitrate, UpstreamWithoutABitrateShowsTheFramesBitrateAndNewListenersStartNearLive) {
    fakeUpstream up;
    e2e::serverProcess server;
    server.start(
        server.standardConfig("streamid_1=1\nstreamrelayurl_1=" + up.url("/") + "\npublicserver=never\n"));
    const int fd = up.acceptNext();
    ASSERT_GE(fd, 0) << server.log();
    fakeUpstream::readHead(fd);
    ASSERT_TRUE(fakeUpstream::send(fd, "ICY 200 OK\r\nicy-name:No Rate\r\ncontent-type:audio/mpeg\r\n\r\n"));

    // Ten seconds at once, then frames in real time from their own thread.
    const std::size_t burstFrames = static_cast<std::size_t>(10 / frameSeconds);
    ASSERT_TRUE(fakeUpstream::send(fd, testKit::mpegFrames(burstFrames, kbps)));
    std::atomic<bool> stop{false};
    std::thread pacer([&] {
        const auto start = clock_t_::now();
        std::size_t sent = 0;
        while (!stop) {
            const double elapsed = std::chrono::duration<double>(clock_t_::now() - start).count();
            const std::size_t due = static_cast<std::size_t>(elapsed / frameSeconds);
            if (due > sent) {
                if (!fakeUpstream::send(fd, testKit::mpegFrames(due - sent, kbps, burstFrames + sent)))
                    return;
                sent = due;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(up.port()) + " sid=1] ";
    EXPECT_TRUE(
        server.waitForLog(prefix + "The upstream names no bitrate: 160 kbps, measured from its audio."))
        << server.log();
    ASSERT_TRUE(server.waitForLog(prefix + "Connected to Quorvane 1 source relay.")) << server.log();

    const e2e::httpReply stats = e2e::httpGet(server.basePort(), "/stats?sid=1&json=1");
    EXPECT_NE(stats.body.find("\"bitrate\":\"160\""), std::string::npos) << stats.body;
    const e2e::httpReply page = e2e::httpGet(server.basePort(), "/index.html?sid=1");
    EXPECT_NE(page.body.find("Stream is up at 160 kbps"), std::string::npos) << page.body;

    // The listener comes once the ring has filled, where a start a quarter ring behind shows its size.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(listener, 0) << server.log();
    bool named = false;
    for (const std::string &line : head)
        named = named || line == "icy-br:160";
    EXPECT_TRUE(named) << "the listener is told the bitrate";
    const double audioSeconds = bytesWithin(listener, std::chrono::milliseconds(1000)) / bytesPerSecond;
    std::printf("a new listener's first second carried %.2f s of audio\n", audioSeconds);
    EXPECT_LE(audioSeconds, 3.0);
    EXPECT_GT(audioSeconds, 0.0);

    ::close(listener);
    stop = true;
    pacer.join();
    ::close(fd);
    EXPECT_EQ(server.stop(), 0);
}

// Ogg-like audio: pages that begin "OggS", filled with bytes that never make a frame sync (no 0xFF).
std::string oggLike(std::size_t size, std::uint32_t &seed) {
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        if (out.size() % 4096 == 0)
            out += "OggS";
        seed = seed * 1103515245u + 12345u;
        out += static_cast<char>((seed >> 16) % 255);
    }
    out.resize(size);
    return out;
}

// Bytes an MPEG frame walk finds nothing in (no 0xFF), as an upstream whose frames the walk cannot confirm.
std::string withoutSync(std::size_t size, std::uint32_t &seed) {
    std::string out(size, '\0');
    for (char &c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>((seed >> 16) % 255);
    }
    return out;
}

// One upstream without icy-br per burst, with maxbitrate=128000: each sends its burst at once on connect,
// then `rate` bytes a second in tenths of a second. Every relay must connect and none be refused; with
// listen, a listener of stream 1 must get audio. The bitrates learnt, in kbit/s, one per burst.
std::vector<int> learntAfterBursts(const std::vector<std::size_t> &bursts, const std::string &contentType,
                                   std::string (*bytes)(std::size_t, std::uint32_t &), double rate,
                                   bool listen) {
    const std::size_t n = bursts.size();
    std::vector<std::unique_ptr<fakeUpstream>> ups;
    std::string extra = "maxbitrate=128000\npublicserver=never\nrelayreconnecttime=3\n";
    for (std::size_t i = 0; i < n; ++i) {
        ups.push_back(std::make_unique<fakeUpstream>());
        extra += "streamid_" + std::to_string(i + 1) + "=" + std::to_string(i + 1) + "\nstreamrelayurl_" +
                 std::to_string(i + 1) + "=" + ups[i]->url("/") + "\n";
    }
    e2e::serverProcess server;
    server.start(server.standardConfig(extra));
    std::vector<int> fds(n, -1);
    std::vector<std::uint32_t> seeds(n);
    std::vector<int> learnt;
    for (std::size_t i = 0; i < n; ++i) {
        seeds[i] = static_cast<std::uint32_t>(i + 1);
        fds[i] = ups[i]->acceptNext();
        EXPECT_GE(fds[i], 0) << server.log();
        if (fds[i] < 0)
            return learnt;
        fakeUpstream::readHead(fds[i]);
        EXPECT_TRUE(fakeUpstream::send(fds[i], "ICY 200 OK\r\nicy-name:Burst\r\ncontent-type:" + contentType +
                                                   "\r\n\r\n"));
    }
    std::atomic<bool> stop{false};
    std::thread pacer([&] {
        for (std::size_t i = 0; i < n; ++i)
            fakeUpstream::send(fds[i], bytes(bursts[i], seeds[i]));
        const auto start = clock_t_::now();
        std::size_t sent = 0;
        while (!stop) {
            const double elapsed = std::chrono::duration<double>(clock_t_::now() - start).count();
            const auto due = static_cast<std::size_t>(elapsed * rate);
            if (due > sent) {
                for (std::size_t i = 0; i < n; ++i)
                    fakeUpstream::send(fds[i], bytes(due - sent, seeds[i]));
                sent = due;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    for (std::size_t i = 0; i < n; ++i) {
        const std::string prefix =
            "[RELAY 127.0.0.1:" + std::to_string(ups[i]->port()) + " sid=" + std::to_string(i + 1) + "] ";
        EXPECT_TRUE(server.waitForLog(prefix + "Connected to Quorvane 1 source relay.")) << server.log();
        const std::string log = server.log();
        const std::string line = prefix + "The upstream names no bitrate: ";
        const std::size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        learnt.push_back(at == std::string::npos ? 0 : std::stoi(log.substr(at + line.size())));
        std::printf("burst of %zu bytes: learnt %d kbit/s\n", bursts[i], learnt.back());
    }
    EXPECT_EQ(server.log().find("source rejected"), std::string::npos) << server.log();
    if (listen) {
        std::vector<std::string> head;
        const int listener = e2e::connectV1Listener(server.basePort(), "", head);
        EXPECT_GE(listener, 0) << server.log();
        if (listener >= 0) {
            EXPECT_GT(bytesWithin(listener, std::chrono::milliseconds(3000)), 0u) << server.log();
            ::close(listener);
        }
    }

    stop = true;
    pacer.join();
    for (const int fd : fds)
        ::close(fd);
    EXPECT_EQ(server.stop(), 0);
    return learnt;
}

TEST(RelayBitrate, OggUpstreamBurstingOnConnectIsLearntAtItsPacedRate) {
    // At 100 kbit/s, after a burst of nothing, 64 KiB and 200 KB; a maxbitrate that the burst rate would
    // pass.
    const std::vector<std::size_t> bursts = {0, 64 * 1024, 200000};
    const std::vector<int> learnt = learntAfterBursts(bursts, "audio/ogg", oggLike, 12500, false);
    for (std::size_t i = 0; i < learnt.size(); ++i)
        EXPECT_NEAR(learnt[i], 100, 15) << "burst " << bursts[i];
}

TEST(RelayBitrate, MegabytesOfBurstOnConnectAreNotTakenForTheRate) {
    // Bursts of 2.5 MB and 4 MB, then 96 kbit/s: learnt at the paced rate (the burst used to be divided by a
    // few milliseconds, and the relay refused at hundreds of Mbit/s), and the stream plays.
    const std::vector<std::size_t> bursts = {2500000, 4000000};
    const std::vector<int> learnt = learntAfterBursts(bursts, "audio/mpeg", withoutSync, 12000, true);
    for (std::size_t i = 0; i < learnt.size(); ++i)
        EXPECT_NEAR(learnt[i], 96, 96 * 0.15) << "burst " << bursts[i];
}

} // namespace
