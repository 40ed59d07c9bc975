// Peers that complain-bait the log: a relay upstream sending a bad metadata block after every audio byte, and
// a framed source sending unknown messages after its standby, each for 8 s as fast as the server takes it;
// a framed source repeating messages that are each logged (listener auth, flush, unreadable titles).
// The log stays small: each complaint is shown a few times, as a short excerpt in valid UTF-8, and what was
// left out is counted in a line of its own once the connection ends.
#include "e2e/harness.h"
#include "relays/fakeUpstream.h"
#include "testKit/utf8Check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using relayTestKit::fakeUpstream;

constexpr int floodSeconds = 8;
constexpr off_t logLimit = 3 * 1024 * 1024;

off_t fileSize(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sends the chunk again and again for floodSeconds (or until the server is gone); the bytes sent.
std::size_t flood(int fd, const std::string &chunk, int seconds = floodSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() < end && e2e::sendAll(fd, chunk))
        sent += chunk.size();
    return sent;
}

void expectBoundedLog(const std::string &log, const std::string &complaint, const std::string &shown);

// The log is small, every line valid UTF-8, the complaint shown at most a few times and the rest counted.
void expectBoundedLog(const e2e::serverProcess &server, const std::string &complaint,
                      const std::string &shown) {
    const off_t size = fileSize(server.logPath());
    std::printf("log after the flood: %lld bytes\n", static_cast<long long>(size));
    ASSERT_LT(size, logLimit);
    expectBoundedLog(server.log(), complaint, shown);
}

void expectBoundedLog(const std::string &log, const std::string &complaint, const std::string &shown) {
    std::istringstream lines(log);
    std::size_t full = 0, leftOut = 0;
    const std::regex summary(std::regex_replace(complaint, std::regex(R"([\[\]().])"), R"(\$&)") +
                             " - ([0-9]+) more like this left out in the last [0-9]+ s$");
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(testKit::firstBadUtf8(line), std::string::npos) << line;
        if (line.find(shown) != std::string::npos)
            ++full;
        std::smatch m;
        if (std::regex_search(line, m, summary))
            leftOut += std::stoull(m[1]);
    }
    EXPECT_GE(full, 1u) << log;
    EXPECT_LE(full, 20u);
    EXPECT_GT(leftOut, 0u) << log;
    std::printf("%zu lines in full, %zu left out and counted\n", full, leftOut);
}

TEST(PeerLogFlood, RelayUpstreamSendingABadBlockAfterEveryByteLeavesASmallLog) {
    fakeUpstream up;
    e2e::serverProcess server;
    server.start(server.standardConfig("cpucount=1\nstreamid_3=3\nstreamrelayurl_3=" + up.url("/") +
                                       "\npublicserver=never\n"));
    const int fd = up.acceptNext();
    ASSERT_GE(fd, 0) << server.log();
    fakeUpstream::readHead(fd);
    ASSERT_TRUE(fakeUpstream::send(fd, "ICY 200 OK\r\nicy-metaint:1\r\nicy-br:128\r\n"
                                       "content-type:audio/mpeg\r\n\r\n"));
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(up.port()) + " sid=3] ";
    ASSERT_TRUE(server.waitForLog(prefix + "Connected to Quorvane 1 source relay.")) << server.log();

    // One audio byte, length byte 255, 4080 bytes of text with no title in it: Latin-1, an escape, then A.
    std::string text = "Caf\xe9 \x1b[2J";
    text += std::string(4080 - text.size(), 'A');
    std::string chunk;
    while (chunk.size() < 64 * 1024)
        chunk += "a\xff" + text;
    std::printf("flooded %zu bytes\n", flood(fd, chunk));
    ::close(fd);

    const std::string shown =
        prefix + "Bad metadata string [Caf\xc3\xa9 ?[2J" + std::string(100 - 9, 'A') + "... (4080 bytes)]";
    ASSERT_LT(fileSize(server.logPath()), logLimit);
    // The count comes when the connection ends.
    EXPECT_TRUE(server.waitForLog(prefix + "Bad metadata string - ")) << fileSize(server.logPath());
    ASSERT_EQ(server.stop(), 0);
    expectBoundedLog(server, prefix + "Bad metadata string", shown);
}

TEST(PeerLogFlood, FramedSourceSendingUnknownMessagesLeavesASmallLog) {
    e2e::serverProcess server;
    server.start(server.standardConfig("cpucount=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log();
    std::size_t sent = 0;
    {
        e2e::framedTestSource source(server.basePort());
        ASSERT_TRUE(source.startStream("1", "source-test-secret")) << server.log();
        std::string chunk;
        while (chunk.size() < 64 * 1024)
            chunk += e2e::framedMessage(0x2000, ""); // 7 bytes, never answered
        sent = flood(source.fd(), chunk);
    }
    std::printf("flooded %zu bytes\n", sent);
    const std::string prefix = "[SRC 127.0.0.1 sid=1] ";
    ASSERT_LT(fileSize(server.logPath()), logLimit);
    EXPECT_TRUE(server.waitForLog(prefix + "Unknown or out of sequence packet - "))
        << fileSize(server.logPath());
    ASSERT_EQ(server.stop(), 0);
    expectBoundedLog(server, prefix + "Unknown or out of sequence packet",
                     prefix + "Unknown or out of sequence packet 8192");
}

// A source that logs in and then repeats one message that the server logs each time it comes: the line
// is shown a few times, and the rest is counted at the connection's end. The replies are read meanwhile, as an
// encoder would, so the server never waits on the source.
struct repeatedMessage {
    const char *name;
    bool beforeStandby;
    uint16_t type;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> lines; // kind, the line shown in full
};

class PeerLogFloodRepeated : public ::testing::TestWithParam<repeatedMessage> {};

TEST_P(PeerLogFloodRepeated, FramedSourceRepeatingALoggedMessageLeavesASmallLog) {
    const repeatedMessage &c = GetParam();
    e2e::serverProcess server;
    server.start(server.standardConfig("cpucount=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log();
    {
        e2e::framedTestSource source(server.basePort());
        if (c.beforeStandby) {
            ASSERT_EQ(source.logIn("1", "dj", "source-test-secret"),
                      testKit::framedReply(0x1009, "ACK:plomek") + testKit::framedReply(0x1001, "ACK:2.1:Allow"));
        } else {
            ASSERT_TRUE(source.startStream("1", "source-test-secret")) << server.log();
        }
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buffer[65536];
            while (!done && ::recv(source.fd(), buffer, sizeof buffer, 0) > 0) {
            }
        });
        std::string chunk;
        while (chunk.size() < 64 * 1024)
            chunk += e2e::framedMessage(c.type, c.payload);
        std::printf("flooded %zu bytes\n", flood(source.fd(), chunk, 3));
        done = true;
        ::shutdown(source.fd(), SHUT_RDWR);
        reader.join();
    }
    const std::string prefix = "[SRC 127.0.0.1 sid=1] ";
    ASSERT_LT(fileSize(server.logPath()), logLimit);
    for (const auto &line : c.lines)
        EXPECT_TRUE(server.waitForLog(prefix + line.first + " - ")) << fileSize(server.logPath());
    ASSERT_EQ(server.stop(), 0);
    const std::string log = server.log();
    for (const auto &line : c.lines)
        expectBoundedLog(log, prefix + line.first, line.second);
}

// An XML title document that cannot be read, as one fragment.
const std::string brokenTitle = std::string("\0\x01\0\x01\0\x01", 6) + "<metadata><TIT2>broken</metadata>";

INSTANTIATE_TEST_SUITE_P(
    Messages, PeerLogFloodRepeated,
    ::testing::Values(
        repeatedMessage{"ListenerAuthBeforeStandby",
                        true,
                        0x1007,
                        "",
                        {{"Listener Auth - not supported", "[SRC 127.0.0.1 sid=1] Listener Auth - not supported"}}},
        repeatedMessage{"FlushAfterStandby",
                        false,
                        0x1006,
                        "",
                        {{"Flush cached metadata", "[SRC 127.0.0.1 sid=1] Flush cached metadata"}}},
        repeatedMessage{"UnreadableTitleAfterStandby",
                        false,
                        0x3902,
                        brokenTitle,
                        {{"Title update", "[SRC 127.0.0.1 sid=1] Title update []"},
                         {"[XML]", "ERROR\t[XML] mismatched tag at line 1"}}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
