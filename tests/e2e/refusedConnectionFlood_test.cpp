// Many short connections that are each refused before any login, from four addresses: a framed cipher
// request with an empty version, a first line that never ends, an over-long header line, a stream saver's
// request, a wrong ICY password and a listener of a stream without a source. The log grows by a few KB:
// each kind of line is shown a few times, the rest counted with the number of addresses that sent them.
// A framed and an ICY source that log in afterwards are logged in full.
#include "e2e/harness.h"
#include "foundation/complaintLimiter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

off_t fileSize(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Reads until the server closes (or the watchdog of readUpTo ends the wait).
void drain(int fd) {
    while (!e2e::readUpTo(fd, 65536, 30000).empty()) {
    }
}

struct refusedPeer {
    const char *name;
    int (*port)(const e2e::serverProcess &);
    std::string bytes;
    bool closeAfterReply; // the server waits for more: the peer goes once it has its answer
    // The kinds of line this connection writes, each once, as "<head of the text>" up to its varying part.
    std::vector<std::string> kinds;
};

int basePort(const e2e::serverProcess &s) { return s.basePort(); }
int legacyPort(const e2e::serverProcess &s) { return s.legacyPort(); }

const std::vector<refusedPeer> &peers() {
    static const std::vector<refusedPeer> list = {
        {"framed cipher request with an empty version",
         basePort,
         std::string("\x5A\x00\x10\x09\x00\x00\x00", 7),
         true,
         {"Quorvane 2 source connection starting.", "Cipher request has bad version",
          "Quorvane 2 source disconnected."}},
        {"endless first line",
         basePort,
         std::string(5000, 'A'),
         false,
         {"Protocol header line is too large"}},
        {"over-long header line",
         basePort,
         "GET / HTTP/1.0\r\nX-Long: " + std::string(5000, 'b') + "\r\n\r\n",
         false,
         {"Protocol header line is too large"}},
        {"stream saver",
         basePort,
         "GET / HTTP/1.0\r\nUser-Agent: ExampleRipper/1.0\r\n\r\n",
         false,
         {"Stream savers not allowed."}},
        {"wrong ICY password",
         legacyPort,
         "not-the-password\r\n",
         false,
         {"Quorvane 1 source connection starting.", "Quorvane 1 source connection denied"}},
        {"listener without a source",
         basePort,
         "GET /stream/1/ HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n",
         false,
         {"Quorvane 1 client connection rejected. Stream not available"}},
    };
    return list;
}

// Every line of the log whose text, after its prefix ("[SRC 127.0.0.2] " and the like), begins with kind:
// how many from the flood's addresses, and the sum of the counts of its summaries.
struct tally {
    std::size_t full = 0, counted = 0, mostAddresses = 0;
    std::vector<std::string> summaries;
};

tally tallyOf(const std::string &log, const std::string &kind) {
    tally t;
    const std::regex summary(
        "\\[(SRC|DST)\\] " + std::regex_replace(kind, std::regex(R"([\[\]().])"), R"(\$&)") +
        " - ([0-9]+) more like this left out in the last [0-9]+ s, from ([0-9]+) address(es)?$");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, summary)) {
            t.counted += std::stoull(m[2]);
            t.mostAddresses = std::max<std::size_t>(t.mostAddresses, std::stoull(m[3]));
            t.summaries.push_back(line);
            continue;
        }
        for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
            if (line.find(std::string(from) + "] " + kind) != std::string::npos ||
                line.find(std::string(from) + " sid=1] " + kind) != std::string::npos)
                ++t.full;
    }
    return t;
}

TEST(RefusedConnectionFlood, ThousandsOfRefusedConnectionsGrowTheLogByAFewKBWithCounts) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log();
    const off_t before = fileSize(server.logPath());
    // A slow machine may span more than one minute's window, each with its few lines in full.
    const auto started = std::chrono::steady_clock::now();

    constexpr int perThread = 210; // of each kind: 4 threads x 6 kinds x 210 = 5040 connections
    const std::vector<std::string> from = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<std::thread> threads;
    std::vector<int> failures(from.size(), 0);
    for (std::size_t t = 0; t < from.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                for (const refusedPeer &p : peers()) {
                    const int fd = e2e::connectLoopbackFrom(from[t], p.port(server));
                    if (fd < 0) {
                        ++failures[t];
                        continue;
                    }
                    e2e::sendAll(fd, p.bytes);
                    if (p.closeAfterReply)
                        e2e::readUpTo(fd, 1, 30000); // the NAK; the login never comes
                    else
                        drain(fd);
                    ::close(fd);
                }
        });
    for (std::thread &t : threads)
        t.join();
    for (const int f : failures)
        ASSERT_EQ(f, 0);

    // Sources log in from an address of their own: every line of them is there.
    {
        e2e::framedTestSource source(server.basePort());
        ASSERT_TRUE(source.startStream("1", "source-test-secret")) << server.log();
    }
    ASSERT_TRUE(server.waitForLog("[SRC 127.0.0.1 sid=1] Quorvane 2 source disconnected.")) << server.log();
    const int icy = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(icy, 0) << server.log();
    ::close(icy);
    ASSERT_TRUE(server.waitForLog("[SRC 127.0.0.1 sid=1] Quorvane 1 source disconnected.")) << server.log();
    const off_t grown = fileSize(server.logPath()) - before;
    const std::size_t windows =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started).count() +
        2;
    ASSERT_EQ(server.stop(), 0);
    const std::string log = server.log();
    std::printf("the log grew by %lld bytes\n", static_cast<long long>(grown));
    EXPECT_LT(grown, static_cast<off_t>(windows * 12 * 1024));

    EXPECT_EQ(e2e::countOf(log, "[SRC 127.0.0.1] Quorvane 2 source connection starting."), 1u) << log;
    EXPECT_EQ(e2e::countOf(log, "[SRC 127.0.0.1] Quorvane 2 source disconnected."), 0u);
    EXPECT_EQ(e2e::countOf(log, "[SRC 127.0.0.1 sid=1] Quorvane 1 source connection starting."), 1u);

    // Each kind: a few in full (five a minute), every other one counted, and the counts name four
    // addresses. Two peers share the line-too-large kind, at the sniffer and at the front door.
    const std::size_t sent = from.size() * perThread;
    const struct {
        std::string kind;
        std::size_t connections;
    } kinds[] = {
        {"Quorvane 2 source connection starting.", sent},
        {"Cipher request has bad version", sent},
        {"Quorvane 2 source disconnected.", sent},
        {"Protocol header line is too large", 2 * sent},
        {"Stream savers not allowed.", sent},
        {"Quorvane 1 source connection starting.", sent},
        {"Quorvane 1 source connection denied", sent},
        {"Quorvane 1 client connection rejected. Stream not available", sent},
    };
    for (const auto &k : kinds) {
        const tally t = tallyOf(log, k.kind);
        EXPECT_GE(t.full, 1u) << k.kind;
        EXPECT_LE(t.full, 2 * complaintLimiter::shownPerWindow * windows) << k.kind;
        EXPECT_EQ(t.full + t.counted, k.connections) << k.kind << "\n" << log;
        EXPECT_FALSE(t.summaries.empty()) << k.kind;
        for (const std::string &line : t.summaries)
            std::printf("%s\n", line.c_str());
        // A window's count names the addresses it left out; the four threads run side by side.
        EXPECT_EQ(t.mostAddresses, from.size()) << k.kind;
    }
}

} // namespace
