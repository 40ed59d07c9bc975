// Peers that complain-bait the log: a relay upstream sending a bad metadata block after every audio byte, and
// a framed source sending unknown messages after its standby, each for 8 s as fast as the server takes it.
// The log stays small: each complaint is shown a few times, as a short excerpt in valid UTF-8, and what was
// left out is counted in a line of its own once the connection ends.
#include "e2e/harness.h"
#include "relays/fakeUpstream.h"
#include "testKit/utf8Check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

namespace {

using relayTestKit::fakeUpstream;

constexpr int floodSeconds = 8;
constexpr off_t logLimit = 3 * 1024 * 1024;

off_t fileSize(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sends the chunk again and again for floodSeconds (or until the server is gone); the bytes sent.
std::size_t flood(int fd, const std::string &chunk) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(floodSeconds);
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() < end && e2e::sendAll(fd, chunk))
        sent += chunk.size();
    return sent;
}

// The log is small, every line valid UTF-8, the complaint shown at most a few times and the rest counted.
void expectBoundedLog(const e2e::serverProcess &server, const std::string &complaint,
                      const std::string &shown) {
    const off_t size = fileSize(server.logPath());
    std::printf("log after the flood: %lld bytes\n", static_cast<long long>(size));
    ASSERT_LT(size, logLimit);
    const std::string log = server.log();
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

} // namespace
