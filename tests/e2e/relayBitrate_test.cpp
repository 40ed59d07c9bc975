// A real qv_serv relays a scripted ICY upstream whose head names no bitrate (as many servers answer): the
// upstream bursts ten seconds of MPEG audio, as servers do for a new client, then paces its frames. The
// stream's figures show the frames' bitrate, and a new listener starts near live: its first second carries
// at most three seconds of audio, as for an upstream that names its bitrate.
#include "e2e/harness.h"
#include "relays/fakeUpstream.h"
#include "testKit/mpegFrames.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

} // namespace
