// A ring smaller than what a source sends at once: the source's bytes reach the ring in pieces the
// listener can follow, so a listener that keeps up gets every byte, in order, with no skip, from an ICY
// source and from a framed one whose messages are nearly as large as the ring.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t writeSize = 20000, writes = 40;

// The listener reads all the time while send puts each writeSize piece of the stream on the wire at once,
// every 100 ms. Every byte must arrive, in order.
void expectEveryByte(e2e::serverProcess &server, const std::function<bool(const std::string &piece)> &send) {
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(listener, 0) << server.log();

    // Byte i of the stream is i mod 251: a skip or a repeat breaks the count.
    std::string audio;
    for (std::size_t i = 0; i < writeSize * writes; ++i)
        audio += static_cast<char>(i % 251);
    std::atomic<std::size_t> got{0};
    std::atomic<std::size_t> breaks{0};
    std::thread reader([&] {
        char buffer[16384];
        int expected = -1;
        while (got < audio.size()) {
            const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            for (ssize_t k = 0; k < n; ++k) {
                const int b = static_cast<unsigned char>(buffer[k]);
                if (expected >= 0 && b != expected)
                    ++breaks;
                expected = (b + 1) % 251;
            }
            got += static_cast<std::size_t>(n);
        }
    });
    for (std::size_t w = 0; w < writes; ++w) {
        if (!send(audio.substr(w * writeSize, writeSize))) {
            ADD_FAILURE() << "the source could not send";
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // Everything sent reaches the listener, however long the machine takes.
    const auto watchdog = std::chrono::steady_clock::now() + 60s;
    while (got < audio.size() && std::chrono::steady_clock::now() < watchdog)
        std::this_thread::sleep_for(10ms);
    ::shutdown(listener, SHUT_RDWR);
    reader.join();
    ::close(listener);

    EXPECT_EQ(got.load(), audio.size()) << server.log();
    EXPECT_EQ(breaks.load(), 0u);
}

// The server with a 16 KiB ring, once it listens on both its ports.
void startWithSmallRing(e2e::serverProcess &server) {
    server.start(server.standardConfig("buffertype=0\nfixedbuffersize=16384\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
}

TEST(SmallRing, ListenerThatKeepsUpGetsEveryByteOfWritesLargerThanTheRing) {
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startWithSmallRing(server));
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    expectEveryByte(server, [&](const std::string &piece) { return e2e::sendAll(source, piece); });
    ::close(source);
}

// A framed encoder's write is two messages, the first most of the ring: the listener woken by the first
// reads before the second lands.
TEST(SmallRing, ListenerThatKeepsUpGetsEveryByteOfFramedMessagesNearlyAsLargeAsTheRing) {
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startWithSmallRing(server));
    e2e::framedTestSource source(server.basePort());
    ASSERT_TRUE(source.startStream("1", "source-test-secret")) << server.log();
    expectEveryByte(server, [&](const std::string &piece) {
        return e2e::sendAll(source.fd(), e2e::framedMessage(0x7000, piece.substr(0, 14000)) +
                                             e2e::framedMessage(0x7000, piece.substr(14000)));
    });
}

} // namespace
