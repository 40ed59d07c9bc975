// One ICY source streams through the real qv_serv to two v1 listeners on the server port: each gets its head
// line by line, then audio that is an unbroken, in-order slice of what the source sent; the listener that
// asked for metadata gets an empty block after exactly every 8192 audio bytes, the other none at all.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::audioPattern;

using e2e::expectUnbrokenSlice;
using e2e::readHeadLines;
using e2e::readUpTo;
using e2e::sendAll;

constexpr std::size_t metaInterval = 8192;
constexpr std::size_t totalSent = 512 * 1024; // below the ring size, so no listener can be overrun
constexpr std::size_t firstChunk = 16 * 1024; // on air before the listeners come
constexpr std::size_t audioWanted = 160 * 1024;

struct listener {
    int fd = -1;
    std::vector<std::string> head;
};

// Asks for the stream until the source is on air: before it is, the answer is the 401 and a close.
listener connectListener(int port, bool metadata) {
    const std::string request = std::string("GET / HTTP/1.0\r\nUser-Agent: E2E Player/1.0\r\n") +
                                (metadata ? "Icy-MetaData:1\r\n" : "") + "\r\n";
    for (int attempt = 0; attempt < 600; ++attempt) {
        listener l;
        l.fd = e2e::connectLoopback(port);
        if (l.fd < 0)
            break;
        if (sendAll(l.fd, request)) {
            l.head = readHeadLines(l.fd);
            if (!l.head.empty() && l.head[0] == "ICY 200 OK")
                return l;
        }
        close(l.fd);
        if (!l.head.empty() && l.head[0].rfind("ICY 401", 0) != 0)
            break; // an answer other than "not on air yet": no use asking again
        usleep(50 * 1000);
    }
    ADD_FAILURE() << "no listener got the stream";
    return {};
}

// The audio of a listener, its inline blocks taken out and each checked to be the empty one.
std::string readAudio(int fd, bool metadata, std::size_t wanted, std::vector<std::string> &badBlocks) {
    std::string audio;
    while (audio.size() < wanted) {
        const std::string piece = readUpTo(fd, metadata ? metaInterval : wanted - audio.size());
        audio += piece;
        if (piece.size() < (metadata ? metaInterval : 1))
            break;
        if (!metadata)
            continue;
        const std::string length = readUpTo(fd, 1);
        if (length.size() != 1)
            break;
        if (length[0] != 0) {
            const std::string text = readUpTo(fd, 16 * static_cast<unsigned char>(length[0]));
            badBlocks.push_back("block of " + std::to_string(text.size()) + " bytes after audio byte " +
                                std::to_string(audio.size()));
        }
    }
    return audio;
}

bool hasLine(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool hasLinePrefix(const std::vector<std::string> &lines, const std::string &prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
}

} // namespace

TEST(IcyToV1Listeners, TwoListenersGetHeadsAudioAndBlocksFromOneSource) {
    e2e::serverProcess server;
    // A fixed 1 MiB ring: more than the test sends, so a slow reader is never moved on.
    server.start(server.standardConfig("password=pass\nbuffertype=0\nfixedbuffersize=1048576\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();

    const std::string sent = audioPattern(totalSent);
    // A real encoder's head: its empty icy-aim, icy-icq and icy-irc lines are taken.
    const int source = e2e::connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, sent.data(), firstChunk));

    listener withMeta = connectListener(server.basePort(), true);
    listener plain = connectListener(server.basePort(), false);
    ASSERT_GE(withMeta.fd, 0) << server.log();
    ASSERT_GE(plain.fd, 0) << server.log();

    for (const listener *l : {&withMeta, &plain}) {
        const bool meta = l == &withMeta;
        SCOPED_TRACE(meta ? "with metadata" : "without metadata");
        EXPECT_EQ(l->head[0], "ICY 200 OK");
        EXPECT_TRUE(hasLinePrefix(l->head, "icy-notice1:"));
        EXPECT_TRUE(hasLinePrefix(l->head, "icy-notice2:"));
        EXPECT_TRUE(hasLine(l->head, "icy-name:Test Stream"));
        EXPECT_TRUE(hasLine(l->head, "icy-genre:Test"));
        EXPECT_TRUE(hasLine(l->head, "icy-url:"));
        EXPECT_TRUE(hasLine(l->head, "content-type:audio/mpeg"));
        EXPECT_TRUE(hasLine(l->head, "icy-pub:1"));
        EXPECT_TRUE(hasLine(l->head, "icy-br:128"));
        EXPECT_EQ(hasLine(l->head, "icy-metaint:8192"), meta);
        EXPECT_EQ(hasLinePrefix(l->head, "icy-metaint:"), meta);
    }

    // The rest goes out while both listeners read.
    std::thread feeder([&] { sendAll(source, sent.data() + firstChunk, totalSent - firstChunk); });
    std::vector<std::string> badBlocks, plainBlocks;
    std::string metaAudio, plainAudio;
    std::thread metaReader([&] { metaAudio = readAudio(withMeta.fd, true, audioWanted, badBlocks); });
    plainAudio = readAudio(plain.fd, false, audioWanted, plainBlocks);
    metaReader.join();
    feeder.join();

    EXPECT_EQ(metaAudio.size(), audioWanted);
    EXPECT_EQ(plainAudio.size(), audioWanted);
    EXPECT_TRUE(badBlocks.empty()) << badBlocks.front();
    expectUnbrokenSlice(metaAudio, sent, "with metadata");
    expectUnbrokenSlice(plainAudio, sent, "without metadata");

    close(withMeta.fd);
    close(plain.fd);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}
