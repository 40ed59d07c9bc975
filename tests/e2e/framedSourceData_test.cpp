// A framed encoder feeds the real qv_serv after its standby: a title in fragments sent out of order, a
// station image, an intro file in pieces and a cleared backup file, then audio. A v1 listener with inline
// metadata gets the intro, then an unbroken slice of the audio payloads with the title in its blocks; the
// log shows the title update.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using e2e::framedReply;

constexpr std::size_t metaInterval = 256;

std::string fragment(uint16_t id, uint16_t span, uint16_t index, const std::string &data) {
    std::string h;
    for (uint16_t v : {id, span, index}) {
        h += static_cast<char>(v >> 8);
        h += static_cast<char>(v & 0xFF);
    }
    return h + data;
}

// A v1 stream with a block after every metaInterval bytes: the audio without the blocks, and the text of
// every block that carried one (its zero padding cut).
struct v1Stream {
    std::string audio;
    std::vector<std::string> titles;
};

v1Stream readV1(int fd, std::size_t wanted) {
    v1Stream s;
    while (s.audio.size() < wanted) {
        const std::string piece = e2e::readUpTo(fd, metaInterval);
        s.audio += piece;
        if (piece.size() < metaInterval)
            break;
        const std::string length = e2e::readUpTo(fd, 1);
        if (length.size() != 1)
            break;
        if (length[0] != 0) {
            std::string text = e2e::readUpTo(fd, 16 * static_cast<unsigned char>(length[0]));
            s.titles.push_back(text.substr(0, text.find('\0')));
        }
    }
    return s;
}

TEST(FramedSourceData, TitleArtIntroAndAudioReachAV1Listener) {
    e2e::serverProcess server;
    server.start(server.standardConfig("metainterval=" + std::to_string(metaInterval) + "\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log() << server.err();

    e2e::framedTestSource source(server.basePort());
    ASSERT_TRUE(source.connected());
    ASSERT_EQ(source.logIn("1", "dj", "source-test-secret"),
              framedReply(0x1009, "ACK:plomek") + framedReply(0x1001, "ACK:2.1:Allow"));
    EXPECT_EQ(source.request(0x1040, "audio/mpeg"), framedReply(0x1040, "ACK"));
    EXPECT_EQ(source.request(0x1004, ""), framedReply(0x1004, "ACK:Data transfer mode"));

    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TPE1>Artist</TPE1>"
                            "<TIT2>Title</TIT2></metadata>";
    const std::size_t third = xml.size() / 3;
    const std::string parts[] = {xml.substr(0, third), xml.substr(third, third), xml.substr(2 * third)};
    for (uint16_t index : {2, 3, 1})
        ASSERT_TRUE(source.send(0x3902, fragment(5, 3, index, parts[index - 1])));
    const std::string image = "\x89PNG e2e station image";
    ASSERT_TRUE(source.send(0x4000, fragment(1, 1, 1, image)));

    const std::string intro(600, 'I');
    EXPECT_EQ(source.request(0x1050, "intro:" + std::to_string(intro.size())), framedReply(0x1050, "ACK"));
    ASSERT_TRUE(source.send(0x1051, intro.substr(0, 400)));
    ASSERT_TRUE(source.send(0x1051, intro.substr(400)));
    // Answered only once every message before it has been taken.
    EXPECT_EQ(source.request(0x1050, "backup:0"), framedReply(0x1050, "ACK"));
    EXPECT_TRUE(server.waitForLog("[SRC 127.0.0.1 sid=1] Title update [Artist - Title]")) << server.log();
    EXPECT_TRUE(server.waitForLog("[SRC 127.0.0.1 sid=1] Intro file transfer complete.")) << server.log();

    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "Icy-MetaData:1\r\n", head);
    ASSERT_GE(listener, 0) << server.log();
    EXPECT_NE(std::find(head.begin(), head.end(), "icy-metaint:" + std::to_string(metaInterval)), head.end());

    // Audio in messages of 1000 bytes, below the ring size so the listener is never overrun; it joins the
    // live audio at most a quarter ring behind the newest, so what it gets is a slice of it.
    const std::string sent = e2e::audioPattern(512 * 1000);
    for (std::size_t at = 0; at < sent.size(); at += 1000)
        ASSERT_TRUE(source.send(0x7000, sent.substr(at, 1000)));

    const v1Stream got = readV1(listener, intro.size() + 32 * 1024);
    close(listener);
    ASSERT_GE(got.audio.size(), intro.size() + 32 * 1024) << server.log();
    EXPECT_EQ(got.audio.substr(0, intro.size()), intro);
    e2e::expectUnbrokenSlice(got.audio.substr(intro.size()), sent, "v1 listener");
    EXPECT_NE(std::find(got.titles.begin(), got.titles.end(), "StreamTitle='Artist - Title';"),
              got.titles.end())
        << ::testing::PrintToString(got.titles);

    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
