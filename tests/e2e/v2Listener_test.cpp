// Framed listeners of the real qv_serv. With an ICY source: before the source is on air the 404, then the
// framed head line by line and only whole framed messages whose data payloads join to an unbroken, in-order
// slice of what the source sent; a player that names both the framed token and the v1-only player token is a
// v1 listener. With a framed source: the title and station image in force and the intro come first, then
// the live audio.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"
#include "foundation/serverIdentity.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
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

struct message {
    int type;
    std::string payload;
};

// The framed messages after the head, until wanted data-payload bytes came; false on a byte that is not
// part of a whole message.
bool readMessages(int fd, std::size_t wanted, std::vector<message> &out, std::string &problem) {
    std::size_t data = 0;
    while (data < wanted) {
        const std::string head = readUpTo(fd, 6);
        if (head.size() != 6) {
            problem = "the stream ended after " + std::to_string(data) + " data bytes";
            return false;
        }
        if (static_cast<unsigned char>(head[0]) != 0x5A || head[1] != 0) {
            problem = "no message start after " + std::to_string(data) + " data bytes";
            return false;
        }
        const int type = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
        const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(head[4])) << 8) |
                                   static_cast<unsigned char>(head[5]);
        const std::string rest = readUpTo(fd, length + 1);
        if (rest.size() != length + 1 || rest.back() != 0) {
            problem = "a cut message after " + std::to_string(data) + " data bytes";
            return false;
        }
        out.push_back({type, rest.substr(0, length)});
        if (type == 0x7000)
            data += length;
    }
    return true;
}

std::string dataOf(const std::vector<message> &messages, std::size_t from = 0) {
    std::string audio;
    for (std::size_t i = from; i < messages.size(); ++i)
        if (messages[i].type == 0x7000)
            audio += messages[i].payload;
    return audio;
}

// A framed listener once the stream answers with its head (the 404 until then); -1 when it never does.
int connectV2Listener(int port, std::vector<std::string> &head) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        const int fd = e2e::connectLoopback(port);
        if (fd < 0)
            return -1;
        head.clear();
        if (sendAll(fd, "GET / HTTP/1.1\r\nUser-Agent: Meridax/2.1\r\n\r\n"))
            head = readHeadLines(fd);
        if (!head.empty() && head[0] == "HTTP/1.1 200 OK")
            return fd;
        close(fd);
        if (head != notFound)
            return -1;
        usleep(50 * 1000);
    }
    return -1;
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
    std::vector<std::string> head;
    const int fd = connectV2Listener(server.basePort(), head);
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
    std::vector<message> messages;
    std::string problem;
    const bool whole = readMessages(fd, audioWanted, messages, problem);
    feeder.join();
    EXPECT_TRUE(whole) << problem;
    const std::string audio = dataOf(messages);
    e2e::expectUnbrokenSlice(audio, sent, "framed listener");

    // The v1-only player token wins over the framed one.
    const std::vector<std::string> v1 = ask(server.basePort(), "Meridax/2.1 Orvikmpeg/5.5");
    ASSERT_FALSE(v1.empty());
    EXPECT_EQ(v1[0], "ICY 200 OK");

    close(fd);
    // A listener that has caught up finds its peer gone with its next send: the source keeps feeding
    // until then (without a source it would wait out its inactivity limit).
    const std::string more = e2e::audioPattern(4096);
    for (int i = 0; i < 3000 && server.log().find("Quorvane 2 client connection closed (") == std::string::npos; ++i) {
        if (!sendAll(source, more.data(), more.size()))
            break;
        usleep(10 * 1000);
    }
    close(source);
    EXPECT_TRUE(server.waitForLog("Quorvane 2 client connection closed (")) << server.log();
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(FramedSourceToV2Listener, TitleStationImageAndIntroComeFirstThenTheLiveAudio) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log() << server.err();

    e2e::framedTestSource source(server.basePort());
    ASSERT_TRUE(source.connected());
    ASSERT_EQ(source.logIn("1", "dj", "source-test-secret"),
              e2e::framedReply(0x1009, "ACK:plomek") + e2e::framedReply(0x1001, "ACK:2.1:Allow"));
    EXPECT_EQ(source.request(0x1040, "audio/mpeg"), e2e::framedReply(0x1040, "ACK"));
    EXPECT_EQ(source.request(0x1004, ""), e2e::framedReply(0x1004, "ACK:Data transfer mode"));

    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Now</TIT2></metadata>";
    // One fragment each: id, span and index, then the data.
    const std::string oneOfOne("\0\1\0\1\0\1", 6);
    ASSERT_TRUE(source.send(0x3902, oneOfOne + xml));
    const std::string image = "\x89PNG e2e station image";
    ASSERT_TRUE(source.send(0x4000, oneOfOne + image));
    const std::string intro(600, 'I');
    EXPECT_EQ(source.request(0x1050, "intro:" + std::to_string(intro.size())),
              e2e::framedReply(0x1050, "ACK"));
    ASSERT_TRUE(source.send(0x1051, intro));
    // Answered only once every message before it has been taken.
    EXPECT_EQ(source.request(0x1050, "backup:0"), e2e::framedReply(0x1050, "ACK"));

    const std::string sent = e2e::audioPattern(512 * 1000);
    for (std::size_t at = 0; at < 16 * 1000; at += 1000)
        ASSERT_TRUE(source.send(0x7000, sent.substr(at, 1000)));

    std::vector<std::string> head;
    const int fd = connectV2Listener(server.basePort(), head);
    ASSERT_GE(fd, 0) << server.log();
    std::thread feeder([&] {
        for (std::size_t at = 16 * 1000; at < sent.size(); at += 1000)
            if (!source.send(0x7000, sent.substr(at, 1000)))
                return;
    });
    std::vector<message> messages;
    std::string problem;
    const bool whole = readMessages(fd, intro.size() + 64 * 1024, messages, problem);
    feeder.join();
    close(fd);
    ASSERT_TRUE(whole) << problem;

    // The title, the station image and the intro, each as whole messages in that order, then live audio.
    std::vector<std::pair<int, std::string>> first;
    std::size_t i = 0;
    std::string introGot;
    for (; i < messages.size() && introGot.size() < intro.size(); ++i) {
        const message &m = messages[i];
        const std::string body = m.type == 0x7000 ? m.payload : m.payload.substr(6);
        if (first.empty() || first.back().first != m.type)
            first.emplace_back(m.type, "");
        first.back().second += body;
        if (m.type == 0x7000)
            introGot += body;
    }
    EXPECT_EQ(first,
              (std::vector<std::pair<int, std::string>>{{0x3902, xml}, {0x4000, image}, {0x7000, intro}}));
    e2e::expectUnbrokenSlice(dataOf(messages, i), sent, "framed listener");
    EXPECT_EQ(server.stop(), 0) << server.log();
}
