// One ICY source streams through the real qv_serv to a framed listener: before the source is on air it gets
// the 404, then the framed head line by line and only whole framed messages whose data payloads join to an
// unbroken, in-order slice of what the source sent. A player that names both the framed token and the
// v1-only player token is a v1 listener.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"
#include "foundation/serverIdentity.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::readHeadLines;
using e2e::readUpTo;
using e2e::sendAll;

constexpr std::size_t totalSent = 512 * 1024; // below the ring size, so the listener is never overrun
constexpr std::size_t firstChunk = 16 * 1024;
constexpr std::size_t audioWanted = 160 * 1024;

const std::vector<std::string> notFound = {"HTTP/1.1 404 Not Found", "Connection:close"};

std::vector<std::string> ask(int port, const std::string &agent) {
    const int fd = e2e::connectLoopback(port);
    if (fd < 0)
        return {};
    std::vector<std::string> head;
    if (sendAll(fd, "GET / HTTP/1.1\r\nUser-Agent: " + agent + "\r\n\r\n"))
        head = readHeadLines(fd);
    close(fd);
    return head;
}

// The data payloads of the framed messages after the head, until wanted bytes came; false on a byte that
// is not part of a whole message.
bool readFramedAudio(int fd, std::size_t wanted, std::string &audio, std::string &problem) {
    while (audio.size() < wanted) {
        const std::string head = readUpTo(fd, 6);
        if (head.size() != 6) {
            problem = "the stream ended after " + std::to_string(audio.size()) + " audio bytes";
            return false;
        }
        if (static_cast<unsigned char>(head[0]) != 0x5A || head[1] != 0) {
            problem = "no message start after " + std::to_string(audio.size()) + " audio bytes";
            return false;
        }
        const int type = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
        const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(head[4])) << 8) |
                                   static_cast<unsigned char>(head[5]);
        const std::string rest = readUpTo(fd, length + 1);
        if (rest.size() != length + 1 || rest.back() != 0) {
            problem = "a cut message after " + std::to_string(audio.size()) + " audio bytes";
            return false;
        }
        if (type == 0x7000)
            audio.append(rest, 0, length);
    }
    return true;
}

} // namespace

TEST(IcyToV2Listener, FramedListenerGetsTheHeadThenWholeMessagesOfTheSourceAudio) {
    e2e::serverProcess server;
    server.start(server.standardConfig("password=pass\nbuffertype=0\nfixedbuffersize=1048576\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();

    // Nothing on air yet.
    EXPECT_EQ(ask(server.basePort(), "Meridax/2.1"), notFound);

    const std::string sent = e2e::audioPattern(totalSent);
    // A real encoder's head.
    const int source = e2e::connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, sent.data(), firstChunk));

    // The stream is on air once a request finds it.
    int fd = -1;
    std::vector<std::string> head;
    for (int attempt = 0; attempt < 600 && head.empty(); ++attempt) {
        fd = e2e::connectLoopback(server.basePort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nUser-Agent: Meridax/2.1\r\n\r\n"));
        head = readHeadLines(fd);
        if (!head.empty() && head[0] == "HTTP/1.1 200 OK")
            break;
        close(fd);
        fd = -1;
        ASSERT_EQ(head, notFound);
        head.clear();
        usleep(50 * 1000);
    }
    ASSERT_GE(fd, 0) << server.log();
    ASSERT_EQ(head.size(), 11u);
    EXPECT_EQ(head[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(head[1].rfind("Server:Meridax/2.1 Quorvane v", 0), 0u) << head[1];
    const std::string platform = std::string("/") + serverIdentity::platformWord;
    EXPECT_EQ(head[1].substr(head[1].size() - platform.size()), platform);
    const std::vector<std::string> rest(head.begin() + 2, head.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"Content-Type:misc/meridax", "icy-pub:1", "Meridax-SID:1",
                                              "Meridax-Bitrate:128000", "Meridax-Title:Test Stream",
                                              "Meridax-Genre:Test", "Meridax-URL:", "Meridax-Max-Msg:16377",
                                              "Meridax-Class-Type:7000"}));

    std::thread feeder([&] { sendAll(source, sent.data() + firstChunk, totalSent - firstChunk); });
    std::string audio, problem;
    const bool whole = readFramedAudio(fd, audioWanted, audio, problem);
    feeder.join();
    EXPECT_TRUE(whole) << problem;
    e2e::expectUnbrokenSlice(audio, sent, "framed listener");

    // The v1-only player token wins over the framed one.
    const std::vector<std::string> v1 = ask(server.basePort(), "Meridax/2.1 Orvikmpeg/5.5");
    ASSERT_FALSE(v1.empty());
    EXPECT_EQ(v1[0], "ICY 200 OK");

    close(fd);
    close(source);
    EXPECT_TRUE(server.waitForLog("Quorvane 2 client connection closed (")) << server.log();
    EXPECT_EQ(server.stop(), 0) << server.log();
}
