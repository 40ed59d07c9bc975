// Two real qv_serv relaying each other over the framed protocol: A carries an ICY source, B relays A's
// stream (A answers B's relay request as a framed listener). A v1 listener on B gets an unbroken slice of
// what A's source sent; once A's source has gone and come back, B relays it again. B keeps its stream (and
// ring) through the loss while any listener still holds it, so a listener joining after the return may
// first hear the end of the earlier session still in the ring, then the new one.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::audioPattern;
using e2e::expectUnbrokenSlice;
using e2e::sendAll;

constexpr std::size_t session = 512 * 1024; // what A's source sends each time it is on air
constexpr std::size_t wanted = 96 * 1024;   // what B's listener must receive of it
constexpr std::size_t ring = 1048576;       // B's ring: the most of older audio a listener can start on

// Feeds A's source its part of the pattern in small steps, so B's listener reads while it flows.
void feed(int source, const std::string &bytes, std::atomic<bool> &stop) {
    for (std::size_t at = 0; at < bytes.size() && !stop; at += 4096) {
        if (!sendAll(source, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at)))
            return;
        usleep(2000);
    }
}

// How many of the audio's last bytes are, unbroken, a piece of `sent`: 0 unless its last 64 bytes are.
std::size_t sentTail(const std::string &audio, const std::string &sent) {
    if (audio.size() < 64)
        return 0;
    const auto at = std::search(sent.begin(), sent.end(), audio.end() - 64, audio.end());
    if (at == sent.end())
        return 0;
    const std::size_t end = static_cast<std::size_t>(at - sent.begin()) + 64;
    std::size_t n = 64;
    while (n < audio.size() && n < end && audio[audio.size() - 1 - n] == sent[end - 1 - n])
        ++n;
    return n;
}

// Reads until the audio ends in `wanted` unbroken bytes of `sent` (after whatever older audio the ring held
// where the listener started), the peer closes, nothing comes for a minute, or a ring more than that came.
std::string readSession(int fd, const std::string &sent) {
    std::string got;
    char buf[16384];
    while (got.size() < wanted + ring && sentTail(got, sent) < wanted) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// What B's listener heard: `wanted` unbroken bytes of this session at its end, before them (when it started
// on older audio still in B's ring) only a piece of the earlier session. Returns how much of that there was.
std::size_t expectSessionAudio(const std::string &audio, const std::string &sent, const std::string &older,
                               const std::string &who, const e2e::serverProcess &b) {
    SCOPED_TRACE(who);
    const std::size_t fresh = sentTail(audio, sent);
    EXPECT_GE(fresh, wanted) << "B's listener got " << audio.size() << " bytes, " << fresh
                             << " of them at its end from this session\n"
                             << b.log();
    const std::string before = audio.substr(0, audio.size() - fresh);
    if (before.size() >= 64) {
        expectUnbrokenSlice(before, older, "the earlier audio before it");
    } else if (!before.empty()) {
        EXPECT_NE(std::search(older.begin(), older.end(), before.begin(), before.end()), older.end())
            << "the " << before.size() << " bytes before this session's audio were never sent";
    }
    return before.size();
}

// One session: a source on A, B's listener reading a slice of it. The listener may start on the end of the
// `older` session still in B's ring; what follows must be an unbroken slice of this one. With a holder, a
// second listener joins B as well and is left open for the caller.
void relayedSession(e2e::serverProcess &a, e2e::serverProcess &b, const std::string &sent,
                    const std::string &older, const std::string &who, int *holder = nullptr) {
    SCOPED_TRACE(who);
    const int source = e2e::connectIcySource(a.legacyPort(), "pass");
    ASSERT_GE(source, 0) << a.log();
    ASSERT_TRUE(sendAll(source, sent.data(), 16 * 1024));
    std::atomic<bool> stop{false};
    std::thread feeder([&] { feed(source, sent.substr(16 * 1024), stop); });

    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(b.basePort(), "", head);
    std::string audio;
    if (listener >= 0) {
        audio = readSession(listener, sent);
        ::close(listener);
        if (holder) {
            std::vector<std::string> holderHead;
            *holder = e2e::connectV1Listener(b.basePort(), "", holderHead);
        }
    }
    stop = true;
    feeder.join();
    ::close(source);

    ASSERT_GE(listener, 0) << b.log();
    expectSessionAudio(audio, sent, older, who, b);
}

// A with its source's legacy port, B relaying A's stream 1, and the two sessions A's source sends.
class FramedRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // A drops its listeners when its source goes, so B's relay notices at once.
        a.start(a.standardConfig("password=pass\nautodumpusers=1\nbuffertype=0\nfixedbuffersize=1048576\n"));
        ASSERT_TRUE(a.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                 std::to_string(a.legacyPort())))
            << a.log();
        b.start(b.standardConfig("streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" +
                                 std::to_string(a.basePort()) +
                                 "/\nrelayreconnecttime=1\nbuffertype=0\nfixedbuffersize=1048576\n"));
        ASSERT_TRUE(b.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                 std::to_string(b.legacyPort())))
            << b.log();
    }

    e2e::serverProcess a;
    e2e::serverProcess b;
    // The prefix of B's relay log lines.
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(a.basePort()) + " sid=1] ";
    const std::string connected = prefix + "Connected to Quorvane 2 source relay.";
    const std::string pattern = audioPattern(3 * session);
    const std::string first = pattern.substr(0, session);
    const std::string second = pattern.substr(2 * session, session);
};

TEST_F(FramedRelay, SecondServerRelaysTheFirstAndRelaysAgainAfterItsSourceReturns) {
    relayedSession(a, b, first, "", "first session");
    EXPECT_TRUE(b.waitForLogCount(connected, 1)) << b.log();
    ASSERT_TRUE(b.waitForLog(prefix + "Disconnected from Quorvane 2 source relay.")) << b.log();
    ASSERT_TRUE(b.waitForLog(prefix + "Trying to restore connection to source relay")) << b.log();

    relayedSession(a, b, second, first, "second session");
    EXPECT_TRUE(b.waitForLogCount(connected, 2)) << b.log();

    EXPECT_EQ(b.stop(), 0) << b.log();
    EXPECT_EQ(a.stop(), 0) << a.log();
}

// A listener kept B's stream through the loss, so B's ring still holds the first session when A's source
// returns. A listener that joins before the returning source has sent anything starts on that older audio,
// then hears the new session unbroken.
TEST_F(FramedRelay, ListenerJoiningAsTheSourceReturnsStartsOnTheOlderAudioStillInTheRing) {
    int holder = -1;
    relayedSession(a, b, first, "", "first session", &holder);
    ASSERT_GE(holder, 0) << b.log();
    ASSERT_TRUE(b.waitForLog(prefix + "Disconnected from Quorvane 2 source relay.")) << b.log();

    const int source = e2e::connectIcySource(a.legacyPort(), "pass");
    ASSERT_GE(source, 0) << a.log();
    ASSERT_TRUE(b.waitForLogCount(connected, 2)) << b.log();
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(b.basePort(), "", head);
    ::close(holder);
    std::atomic<bool> stop{false};
    std::thread feeder([&] { feed(source, second, stop); });
    std::string audio;
    if (listener >= 0) {
        audio = readSession(listener, second);
        ::close(listener);
    }
    stop = true;
    feeder.join();
    ::close(source);

    ASSERT_GE(listener, 0) << b.log();
    EXPECT_GT(expectSessionAudio(audio, second, first, "second session", b), 0u)
        << "the listener did not start on the first session's audio still in B's ring";

    EXPECT_EQ(b.stop(), 0) << b.log();
    EXPECT_EQ(a.stop(), 0) << a.log();
}

} // namespace
