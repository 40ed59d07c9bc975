// A real qv_serv relays an ICY upstream (the relay tests' fake upstream, answered by the test itself): its
// v1 listener gets the upstream's audio as one unbroken slice, the upstream's inline blocks cut out, and
// blocks carrying the upstream's title; when the upstream closes, the relay connects again after
// relayreconnecttime.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"
#include "relays/fakeUpstream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using relayTestKit::fakeUpstream;

constexpr std::size_t upstreamInterval = 8192;
constexpr std::size_t totalAudio = 512 * 1024; // below the ring size, so the listener is never overrun
constexpr std::size_t firstAudio = 16 * 1024;  // on air before the listener comes
constexpr std::size_t audioWanted = 160 * 1024;
const std::string titleText = "StreamTitle='Relayed Song';StreamUrl='http://example.org/song';";

std::string block(const std::string &text) {
    const std::size_t units = (text.size() + 15) / 16;
    std::string b(1, static_cast<char>(units));
    b += text;
    b.append(units * 16 - text.size(), '\0');
    return b;
}

// The audio from `from` to `to` as the upstream sends it: a title block after every interval.
std::string upstreamBytes(const std::string &audio, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t at = from; at < to; at += upstreamInterval) {
        out += audio.substr(at, upstreamInterval);
        out += block(titleText);
    }
    return out;
}

int metaIntervalOf(const std::vector<std::string> &head) {
    for (const std::string &line : head)
        if (line.rfind("icy-metaint:", 0) == 0)
            return std::stoi(line.substr(12));
    return 0;
}

TEST(IcyRelay, ListenerGetsRelayedAudioAndTitlesAndTheRelayReconnects) {
    fakeUpstream up;
    e2e::serverProcess server;
    server.start(server.standardConfig("streamid_1=1\nstreamrelayurl_1=" + up.url("/") +
                                       "\nrelayreconnecttime=1\n"
                                       // more than the test sends: the listener is never moved on
                                       "buffertype=0\nfixedbuffersize=1048576\n"
                                       // nothing to list: no directory traffic leaves the machine
                                       "publicserver=never\n"));
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(up.port()) + " sid=1] ";

    int fd = up.acceptNext();
    ASSERT_GE(fd, 0) << server.log();
    EXPECT_EQ(fakeUpstream::readHead(fd).rfind("GET / HTTP/1.1\r\n", 0), 0u);
    ASSERT_TRUE(fakeUpstream::send(fd, "ICY 200 OK\r\nicy-name:Relayed Station\r\ncontent-type:audio/mpeg\r\n"
                                       "icy-br:128\r\nicy-metaint:8192\r\n\r\n"));
    const std::string audio = e2e::audioPattern(totalAudio);
    ASSERT_TRUE(fakeUpstream::send(fd, upstreamBytes(audio, 0, firstAudio)));
    ASSERT_TRUE(server.waitForLog(prefix + "Connected to Quorvane 1 source relay.")) << server.log();

    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "Icy-MetaData:1\r\n", head);
    ASSERT_GE(listener, 0) << server.log();
    const int interval = metaIntervalOf(head);
    ASSERT_GT(interval, 0);
    // The rest goes out while the listener reads.
    std::thread feeder([&] { fakeUpstream::send(fd, upstreamBytes(audio, firstAudio, totalAudio)); });
    std::string received;
    std::vector<std::string> blocks;
    while (received.size() < audioWanted) {
        const std::string piece = e2e::readUpTo(listener, static_cast<std::size_t>(interval));
        received += piece;
        if (piece.size() < static_cast<std::size_t>(interval))
            break;
        const std::string length = e2e::readUpTo(listener, 1);
        if (length.size() != 1)
            break;
        if (length[0] != 0)
            blocks.push_back(e2e::readUpTo(listener, 16 * static_cast<unsigned char>(length[0])));
    }
    feeder.join();
    ASSERT_GE(received.size(), audioWanted) << server.log();
    e2e::expectUnbrokenSlice(received, audio, "the relay's listener");
    bool titled = false;
    for (const std::string &b : blocks)
        titled = titled || b.find("StreamTitle='Relayed Song';") != std::string::npos;
    EXPECT_TRUE(titled) << blocks.size() << " blocks, none with the title";
    ::close(listener);

    // The upstream goes away: the reader ends, and a new connector asks again.
    ::close(fd);
    ASSERT_TRUE(server.waitForLog(prefix + "Disconnected from Quorvane 1 source relay.")) << server.log();
    fd = up.acceptNext();
    ASSERT_GE(fd, 0) << server.log();
    EXPECT_EQ(fakeUpstream::readHead(fd).rfind("GET / HTTP/1.1\r\n", 0), 0u);
    EXPECT_TRUE(server.waitForLogCount(prefix + "Connecting to source relay...", 2)) << server.log();
    ::close(fd);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
