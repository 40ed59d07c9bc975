// A v1 listener that has caught up gathers the next source writes for a fuller send; on the real qv_serv the
// hold must cost no byte and no listener. A paced ICY source feeds two listeners (one with inline metadata):
// on the smallest ring (128 KiB, what a 5 kbit/s stream or a fixed 4 or 8 KiB gets) every byte arrives in
// order and no close line counts a skip; with a 5 s inactivity limit, a small write just before it reaches
// the listeners, who stay; a source that stalls ends none of them, and once it leaves they end at the
// limit. The stream is stream 2: an ICY source keeps stream 1's limit (30 s), so only the listeners have
// 5 s.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using e2e::audioPattern;
using e2e::sendAll;

constexpr std::size_t metaInterval = 8192;
constexpr int limitSeconds = 5;
const std::string closedText = "Quorvane 1 client connection closed";

// One listener of stream 2, read without blocking: its audio with the inline blocks taken out.
struct holdListener {
    int fd = -1;
    bool metadata = false;
    std::string audio;
    std::size_t sinceBlock = 0;
    std::size_t blockLeft = 0;
    bool inBlockLength = false;
    bool closed = false;

    // What the socket holds now; closed once the server has closed it.
    void read() {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                closed = true;
            if (n <= 0)
                return;
            take(buf, static_cast<std::size_t>(n));
        }
    }

    void take(const char *data, std::size_t size) {
        for (std::size_t i = 0; i < size;) {
            if (inBlockLength) {
                blockLeft = 16 * static_cast<unsigned char>(data[i++]);
                inBlockLength = false;
            } else if (blockLeft > 0) {
                const std::size_t n = std::min(blockLeft, size - i);
                blockLeft -= n;
                i += n;
            } else {
                const std::size_t n = metadata ? std::min(size - i, metaInterval - sinceBlock) : size - i;
                audio.append(data + i, n);
                i += n;
                sinceBlock += n;
                if (metadata && sinceBlock == metaInterval) {
                    sinceBlock = 0;
                    inBlockLength = true;
                }
            }
        }
    }
};

// Asks for stream 2 until its source is on air (before, the answer is the 401 and a close).
holdListener connectListener(int port, bool metadata) {
    const std::string request = std::string("GET /stream/2/ HTTP/1.0\r\nUser-Agent: E2E Player/1.0\r\n") +
                                (metadata ? "Icy-MetaData:1\r\n" : "") + "\r\n";
    for (int attempt = 0; attempt < 600; ++attempt) {
        holdListener l;
        l.metadata = metadata;
        l.fd = e2e::connectLoopback(port);
        if (l.fd < 0)
            break;
        std::vector<std::string> head;
        if (sendAll(l.fd, request)) {
            head = e2e::readHeadLines(l.fd);
            if (!head.empty() && head[0] == "ICY 200 OK")
                return l;
        }
        close(l.fd);
        if (!head.empty() && head[0].rfind("ICY 401", 0) != 0)
            break;
        usleep(50 * 1000);
    }
    ADD_FAILURE() << "no listener got the stream";
    return {};
}

struct holdCase {
    const char *name;
    const char *config;  // added to the standard configuration
    const char *ring;    // the stream's ring size that follows
    const char *bitrate; // the source's icy-br
    std::size_t piece;   // bytes per source write
    int everyMs;         // between writes
    int writes;
    enum ending { allDelivered, lateWrite, silence } end;
};
void PrintTo(const holdCase &c, std::ostream *os) { *os << c.name; }

class ListenerHold : public ::testing::TestWithParam<holdCase> {
protected:
    void SetUp() override {
        const holdCase &c = GetParam();
        sourcePort = e2e::freePort();
        server.start(server.standardConfig(
            "password=pass\ncpucount=2\nstreamdatadebug=1\nstreamid_2=2\nstreamportlegacy_2=" +
            std::to_string(sourcePort) + "\nstreamautodumptime_2=" + std::to_string(limitSeconds) + "\n" +
            c.config));
        ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                      std::to_string(sourcePort)))
            << server.log() << server.err();
        // An encoder whose head names c.bitrate.
        source = e2e::connectLoopback(sourcePort);
        ASSERT_GE(source, 0);
        std::string head = e2e::encoderIcyHead;
        head.replace(head.find("icy-br:128"), 10, std::string("icy-br:") + c.bitrate);
        ASSERT_TRUE(sendAll(source, "pass\r\n"));
        ASSERT_EQ(e2e::readUpTo(source, e2e::icySourceAccepted.size()), e2e::icySourceAccepted);
        ASSERT_TRUE(sendAll(source, head));
        for (const bool metadata : {true, false}) {
            listeners.push_back(connectListener(server.basePort(), metadata));
            ASSERT_GE(listeners.back().fd, 0) << server.log();
        }
    }

    void TearDown() override {
        for (holdListener &l : listeners)
            if (l.fd >= 0)
                close(l.fd);
        if (source >= 0)
            close(source);
        if (server.running()) {
            EXPECT_EQ(server.stop(), 0) << server.log();
        }
    }

    // Reads both listeners until each has that many audio bytes (false: one closed first, or the watchdog
    // ended); first gets when the first of them got there, so neither listener was sent its last byte later.
    bool allHave(std::size_t audio, clock_type::time_point *first = nullptr) {
        const auto deadline = clock_type::now() + std::chrono::seconds(30);
        bool anyThere = false;
        for (;;) {
            bool all = true;
            for (holdListener &l : listeners) {
                l.read();
                if (l.audio.size() < audio) {
                    all = false;
                    if (l.closed)
                        return false;
                } else if (!anyThere) {
                    anyThere = true;
                    if (first)
                        *first = clock_type::now();
                }
            }
            if (all)
                return true;
            if (clock_type::now() >= deadline)
                return false;
            std::vector<pollfd> ps;
            for (const holdListener &l : listeners)
                ps.push_back({l.fd, POLLIN, 0});
            ::poll(ps.data(), ps.size(), 2);
        }
    }

    // The listeners hang up; the source writes on until the server has seen both go.
    std::vector<std::string> closeLines(std::string &sent, std::size_t total) {
        for (holdListener &l : listeners) {
            close(l.fd);
            l.fd = -1;
        }
        for (int i = 0; i < 600 && !server.waitForLogCount(closedText, listeners.size(), 0); ++i) {
            const std::string more = audioPattern(total + 100).substr(total);
            sendAll(source, more);
            sent += more;
            total += 100;
            usleep(50 * 1000);
        }
        std::vector<std::string> out;
        for (const std::string &text : e2e::logTexts(server.log()))
            if (text.find(closedText) != std::string::npos)
                out.push_back(text);
        return out;
    }

    e2e::serverProcess server;
    int sourcePort = 0;
    int source = -1;
    std::vector<holdListener> listeners;
};

TEST_P(ListenerHold, CostsNoByteAndNoListener) {
    const holdCase &c = GetParam();
    const std::size_t total = c.piece * static_cast<std::size_t>(c.writes);
    std::string sent = audioPattern(total);

    // The ring the case is about.
    EXPECT_TRUE(server.waitForLog(std::string("Using fixed buffer size of ") + c.ring + "\n"))
        << server.log();

    if (c.end == holdCase::allDelivered) {
        const auto start = clock_type::now();
        for (int i = 0; i < c.writes; ++i) {
            ASSERT_TRUE(sendAll(source, sent.data() + c.piece * static_cast<std::size_t>(i), c.piece));
            const auto next = start + std::chrono::milliseconds(c.everyMs * (i + 1));
            while (clock_type::now() < next) {
                for (holdListener &l : listeners)
                    l.read();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        EXPECT_TRUE(allHave(total)) << "a listener skipped or stalled";
        for (const holdListener &l : listeners) {
            SCOPED_TRACE(l.metadata ? "with metadata" : "without metadata");
            EXPECT_EQ(l.audio.size(), total);
            EXPECT_TRUE(l.audio == sent.substr(0, l.audio.size())) << "a listener skipped";
        }
        const std::vector<std::string> lines = closeLines(sent, total);
        EXPECT_EQ(lines.size(), listeners.size()) << server.log();
        for (const std::string &line : lines)
            EXPECT_EQ(line.find("[Skips:"), std::string::npos) << line;
        return;
    }

    // Limit cases: one full send's worth goes out at once, then the source falls silent.
    ASSERT_TRUE(sendAll(source, sent));
    clock_type::time_point delivered;
    ASSERT_TRUE(allHave(total, &delivered)) << server.log();

    if (c.end == holdCase::silence) {
        // The stalled source's silence is not the listeners': they outlast their limit.
        std::this_thread::sleep_until(delivered + std::chrono::milliseconds(limitSeconds * 1000 + 1500));
        for (holdListener &l : listeners) {
            l.read();
            EXPECT_FALSE(l.closed);
        }
        // Once it has gone (no backup file) they end at the limit: not before it, nor long after it.
        ::close(source);
        source = -1;
        delivered = clock_type::now();
        for (holdListener &l : listeners) {
            const auto deadline = clock_type::now() + std::chrono::seconds(30);
            while (!l.closed && clock_type::now() < deadline) {
                pollfd p{l.fd, POLLIN, 0};
                ::poll(&p, 1, 5);
                l.read();
            }
            const double after = std::chrono::duration<double>(clock_type::now() - delivered).count();
            EXPECT_TRUE(l.closed);
            EXPECT_GE(after, limitSeconds - 0.5);
            EXPECT_LE(after, limitSeconds + 10.0);
            EXPECT_EQ(l.audio, sent);
        }
        EXPECT_TRUE(server.waitForLogCount(closedText, listeners.size())) << server.log();
        return;
    }

    // A few bytes shortly before the limit: sent, and the listeners stay for more.
    std::this_thread::sleep_until(delivered + std::chrono::milliseconds(limitSeconds * 1000 - 200));
    std::string more = audioPattern(total + 200).substr(total);
    ASSERT_TRUE(sendAll(source, more.substr(0, 100)));
    if (clock_type::now() - delivered > std::chrono::milliseconds(limitSeconds * 1000 - 150))
        GTEST_SKIP() << "the test thread woke too late for the case to say anything";
    ASSERT_TRUE(allHave(total + 100)) << server.log();
    ASSERT_TRUE(sendAll(source, more.substr(100)));
    ASSERT_TRUE(allHave(total + 200)) << server.log();
    for (holdListener &l : listeners) {
        EXPECT_EQ(l.audio, sent + more);
        EXPECT_FALSE(l.closed);
    }
    EXPECT_EQ(server.log().find(closedText), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerHold,
    ::testing::Values(
        // icy-br:5 asks for a 4,096-byte ring (5 s of 5 kbit/s, raised to a power of two); like a fixed 4 or
        // 8 KiB it gets the smallest ring there is.
        holdCase{"Bitrate5Asks4KiB_1600BytesEvery100ms", "", "131072", "5", 1600, 100, 30,
                 holdCase::allDelivered},
        holdCase{"Asks8KiB_400BytesEvery25ms", "buffertype=0\nfixedbuffersize=8192\n", "131072", "128", 400,
                 25, 120, holdCase::allDelivered},
        holdCase{"Asks4KiB_400BytesEvery25ms", "buffertype=0\nfixedbuffersize=4096\n", "131072", "128", 400,
                 25, 120, holdCase::allDelivered},
        holdCase{"Limit5s_SmallWriteAt4800ms", "", "131072", "128", 16384, 0, 1, holdCase::lateWrite},
        holdCase{"Limit5s_SourceStallsThenLeaves", "", "131072", "128", 16384, 0, 1, holdCase::silence}),
    [](const ::testing::TestParamInfo<holdCase> &info) { return std::string(info.param.name); });

} // namespace
