// Hostile and unlucky peers against the real qv_serv: junk and malformed requests, idle sockets, a listener
// that never reads, abrupt resets and churn, sources that leave, return or stop mid-header. After each the
// server must still stream the exact bytes of a live ICY source to a fresh listener, give back every
// listener record and descriptor, and exit 0 on SIGTERM.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::expectUnbrokenSlice;
using e2e::readHeadLines;
using e2e::readUpTo;
using e2e::sendAll;

constexpr std::size_t ringSize = 262144;         // fixedbuffersize of every case
constexpr std::size_t paceWindow = ringSize / 2; // a paced source never runs further ahead of its readers
constexpr std::size_t piece = 4096;              // bytes per source write
const std::string acceptedText = "Quorvane 1 client connection accepted";
const std::string closedText = "Quorvane 1 client connection closed";
const std::string sourceGoneText = "Quorvane 1 source disconnected.";

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A pattern in which every 64-byte window occurs once per seed: a 64-bit mixing function of a counter.
std::string audioPattern(uint64_t seed, std::size_t from, std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    for (std::size_t i = from; i < from + bytes; ++i) {
        uint64_t z = (i / 8) + seed * 0x100000000ull + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        out += static_cast<char>((z >> (8 * (i % 8))) & 0xFF);
    }
    return out;
}

// Reads and drops until the server ends the connection; false when it is still open after the watchdog.
bool closedByServer(int fd, int watchdogSeconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds);
    char buf[16384];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) < 0)
            return false;
        if (p.revents == 0)
            continue;
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
    return false;
}

// Closes with a reset instead of an orderly end.
void closeWithReset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

const std::string listenerRequest = "GET / HTTP/1.0\r\nUser-Agent: E2E Player/1.0\r\n\r\n";

// A listener admitted to the stream (after "ICY 200 OK" and its head), or -1. Before the source is on air
// the answer is the 401 and a close, so it asks again.
int connectListener(int port, int smallReceiveBuffer = 0) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        int fd = -1;
        if (smallReceiveBuffer > 0) {
            // The receive buffer is sized before the connect, so the window stays small.
            fd = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallReceiveBuffer, sizeof smallReceiveBuffer);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(fd);
                return -1;
            }
        } else {
            fd = e2e::connectLoopback(port);
        }
        if (fd < 0)
            return -1;
        std::vector<std::string> head;
        if (sendAll(fd, listenerRequest))
            head = readHeadLines(fd);
        if (!head.empty() && head[0] == "ICY 200 OK")
            return fd;
        close(fd);
        if (!head.empty() && head[0].rfind("ICY 401", 0) != 0)
            return -1; // refused for another reason than "not on air yet"
        usleep(50 * 1000);
    }
    return -1;
}

// A listener read on its own thread until it has `wanted` bytes or the stream ends.
class reader {
public:
    reader(int fd, std::size_t wanted) : m_fd(fd) {
        m_thread = std::thread([this, wanted] {
            char buf[16384];
            while (progress.load() < wanted) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 60000) <= 0)
                    break;
                const ssize_t n = recv(m_fd, buf, std::min(sizeof buf, wanted - progress.load()), 0);
                if (n <= 0) {
                    m_ended = true;
                    break;
                }
                std::lock_guard<std::mutex> g(m_lock);
                m_got.append(buf, static_cast<std::size_t>(n));
                progress = m_got.size();
            }
        });
    }
    ~reader() { join(); }
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }
    const std::string &got() {
        join();
        return m_got;
    }
    std::string snapshot() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_got;
    }
    bool ended() {
        join();
        return m_ended;
    }
    std::atomic<std::size_t> progress{0};

private:
    int m_fd;
    mutable std::mutex m_lock;
    std::string m_got;
    bool m_ended = false;
    std::thread m_thread;
};

// Where in `sent` the listener's first 64 bytes stand; npos while it has fewer or they were never sent.
std::size_t startOffset(const std::string &got, const std::string &sent) {
    if (got.size() < 64)
        return std::string::npos;
    const auto at = std::search(sent.begin(), sent.end(), got.begin(), got.begin() + 64);
    return at == sent.end() ? std::string::npos : static_cast<std::size_t>(at - sent.begin());
}

// Every byte any source sent to the stream in this test, in order: a ring kept across a change of source
// holds both, so a listener's bytes are always a slice of it. Sources pace themselves against the readers
// registered here: never more than paceWindow ahead of where a reader stands (its start found from its first
// bytes; until then only half a window past the moment it was registered), so no paced reader is overrun.
class streamHistory {
public:
    void reset() {
        std::lock_guard<std::mutex> g(m_lock);
        m_bytes.clear();
        m_readers.clear();
    }
    void add(const std::string &data) {
        std::lock_guard<std::mutex> g(m_lock);
        m_bytes += data;
    }
    std::string bytes() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_bytes;
    }
    void addReader(const reader *r) {
        std::lock_guard<std::mutex> g(m_lock);
        m_readers.push_back({r, m_bytes.size(), std::string::npos});
    }
    void clearReaders() {
        std::lock_guard<std::mutex> g(m_lock);
        m_readers.clear();
    }
    bool waitForReaders() {
        for (int i = 0; i < 60000; ++i) {
            if (readersNear())
                return true;
            usleep(1000);
        }
        return false;
    }

private:
    struct paced {
        const reader *r;
        std::size_t registeredAt;
        std::size_t offset;
    };
    bool readersNear() {
        std::lock_guard<std::mutex> g(m_lock);
        for (paced &p : m_readers) {
            if (p.offset == std::string::npos)
                p.offset = startOffset(p.r->snapshot(), m_bytes);
            if (p.offset == std::string::npos) {
                if (m_bytes.size() - p.registeredAt >= paceWindow / 2)
                    return false;
            } else if (m_bytes.size() - p.offset - p.r->progress.load() >= paceWindow) {
                return false;
            }
        }
        return true;
    }
    mutable std::mutex m_lock;
    std::string m_bytes;
    std::vector<paced> m_readers;
};

streamHistory history;

// One ICY encoder on the legacy port. It keeps every byte it sent (and adds it to the history).
class icySource {
public:
    explicit icySource(uint64_t seed) : m_seed(seed) {}
    ~icySource() {
        stopStreaming();
        if (m_fd >= 0)
            close(m_fd);
    }

    // Logs in and sends the head; false when the server refused.
    bool connect(const e2e::serverProcess &server) {
        m_fd = e2e::connectIcySource(server.legacyPort(), "pass");
        return m_fd >= 0;
    }

    // The next `bytes` of the pattern in pieces, each after the registered readers are close enough.
    bool send(std::size_t bytes) {
        for (std::size_t done = 0; done < bytes;) {
            if (!history.waitForReaders())
                return false;
            const std::size_t n = std::min(piece, bytes - done);
            const std::string data = audioPattern(m_seed, sentCount(), n);
            // Into the history first: a listener may hold the bytes before send returns.
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_sent += data;
            }
            history.add(data);
            if (!sendAll(m_fd, data))
                return false;
            done += n;
        }
        return true;
    }

    // Sends a piece every few milliseconds until stopStreaming (a source that is simply on air).
    void startStreaming() {
        m_streaming = true;
        m_streamer = std::thread([this] {
            while (m_streaming && send(piece))
                usleep(5 * 1000);
        });
    }
    void stopStreaming() {
        m_streaming = false;
        if (m_streamer.joinable())
            m_streamer.join();
    }

    std::string sent() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sent;
    }
    std::size_t sentCount() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sent.size();
    }
    void closeNow() {
        stopStreaming();
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    uint64_t m_seed;
    int m_fd = -1;
    mutable std::mutex m_lock;
    std::string m_sent;
    std::atomic<bool> m_streaming{false};
    std::thread m_streamer;
};

// Waits until the reader holds everything sent from its start on.
bool waitUntilCaughtUp(const reader &r, const std::string &sent) {
    for (int i = 0; i < 6000; ++i) {
        const std::string got = r.snapshot();
        const std::size_t offset = startOffset(got, sent);
        if (offset != std::string::npos && offset + got.size() >= sent.size())
            return true;
        usleep(10 * 1000);
    }
    return false;
}

// `got` and then the rest of the socket up to the last byte sent are exactly what was sent from the
// listener's start on.
void expectEverythingFromStart(int fd, const std::string &got, const std::string &sent,
                               const std::string &who) {
    SCOPED_TRACE(who);
    const std::size_t offset = startOffset(got, sent);
    ASSERT_NE(offset, std::string::npos) << "the first audio bytes were never sent";
    ASSERT_LE(offset + got.size(), sent.size());
    const std::string all = got + readUpTo(fd, sent.size() - offset - got.size());
    ASSERT_EQ(all.size(), sent.size() - offset) << "the last bytes sent never arrived";
    EXPECT_TRUE(all == sent.substr(offset)) << "audio from offset " << offset << " is not what was sent";
}

// The descriptors the server holds now, as their link targets.
// The server's descriptors but its wake-up descriptors: those belong to the workers and the directory and
// update clients (made once, just after the listening sockets, so a count taken at once may miss them),
// never to a connection.
std::vector<std::string> openDescriptors(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[512] = {0};
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        const std::string link = n > 0 ? std::string(target, n) : "?";
        if (link != "anon_inode:[eventfd]")
            out.push_back(std::string(e->d_name) + " -> " + link);
    }
    closedir(d);
    return out;
}

// Everything a scenario works with: the server, the descriptor count it started with and, when the case
// asks for it, a source already on air.
struct scenario {
    e2e::serverProcess &server;
    icySource *onAir; // null unless the case runs with a source
    std::size_t log(const std::string &text) const { return occurrences(server.log(), text); }
};

struct Case {
    const char *name;
    const char *extraConfig;
    bool sourceOnAir;
    std::function<void(scenario &)> run;
};

// ---- the scenarios ---------------------------------------------------------------------------------------

// Bytes a peer sends, then stops; the server must end every such connection by itself.
struct junk {
    const char *what;
    bool legacyPort;
    std::string bytes;
    bool served = false; // a stream request after all: the listener gets its head while the source is on air
};

std::string binaryJunk(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>((i * 197 + 13) & 0xFF);
    return s;
}

void sendJunkRequests(scenario &s) {
    const std::vector<junk> inputs = {
        {"TLS hello", false,
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + binaryJunk(600)},
        {"binary junk with line feeds", false, binaryJunk(20000)},
        {"10 KB line without LF", false, std::string(10240, 'A')},
        {"10 KB line without LF, legacy port", true, std::string(10240, 'A')},
        {"binary junk, legacy port", true, binaryJunk(3000) + "\n"},
        {"request line with no path", false, "GET \r\n\r\n"},
        {"request line of spaces", false, "GET      \r\n\r\n"},
        {"request line with no version", false, "GET /\r\n\r\n", true},
        {"request without space", false, "GET\r\n\r\n"},
        {"10 KB header line", false, "GET / HTTP/1.0\r\nX-Long: " + std::string(10240, 'b') + "\r\n\r\n"},
        {"huge header values", false,
         "GET / HTTP/1.0\r\nUser-Agent: " + std::string(4000, 'u') + "\r\nIcy-MetaData: " +
             std::string(4000, '1') + "\r\nHost: " + std::string(4000, 'h') + "\r\n\r\n",
         true},
        {"NULs in the request", false,
         std::string("GET /\0x HTTP/1.0\r\nUser-Agent: a\0b\r\nIcy-MetaData: \0\r\n\r\n", 54), true},
        {"CR without LF", false, "GET / HTTP/1.0\r\nUser-Agent: a\rb\rc\r\nX: 1\r\r\r\nHost: \rz\r\n\r\n",
         true},
        {"invalid UTF-8 agent", false, "GET / HTTP/1.0\r\nUser-Agent: \xff\xfe\xc0\x80\xed\xa0\x80\r\n\r\n",
         true},
        {"empty header name", false, "GET / HTTP/1.0\r\n: value\r\n\r\n"},
        {"folded line first", false, "GET / HTTP/1.0\r\n   folded\r\n\r\n", true},
        {"POST with a huge length", false, "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"POST with a negative length", false, "POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\n"},
    };
    // The source's head may still be on its way: the served cases need the stream on air first.
    const int probe = connectListener(s.server.basePort());
    ASSERT_GE(probe, 0) << s.server.log();
    close(probe);
    std::vector<int> fds;
    for (const junk &j : inputs) {
        const int fd = e2e::connectLoopback(j.legacyPort ? s.server.legacyPort() : s.server.basePort());
        ASSERT_GE(fd, 0) << j.what;
        sendAll(fd, j.bytes); // the server may close before it has read everything
        fds.push_back(fd);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].served) {
            const std::vector<std::string> head = readHeadLines(fds[i]);
            EXPECT_TRUE(!head.empty() && head[0] == "ICY 200 OK")
                << inputs[i].what << " not served: " << (head.empty() ? std::string("no head") : head[0]);
        } else {
            EXPECT_TRUE(closedByServer(fds[i])) << inputs[i].what << " left open";
        }
        close(fds[i]);
    }
}

// A header section that never ends: the server must close it while the peer is still sending.
void sendEndlessHeaders(scenario &s) {
    struct endless {
        const char *what;
        std::function<std::string(std::size_t)> line;
    };
    const std::vector<endless> kinds = {
        {"distinct header lines", [](std::size_t i) { return "X-H" + std::to_string(i) + ": v\r\n"; }},
        {"folded continuation lines", [](std::size_t) { return std::string(" more and more text\r\n"); }},
        {"icy lines on the legacy port",
         [](std::size_t i) { return "icy-x" + std::to_string(i) + ":v\r\n"; }},
    };
    for (const endless &k : kinds) {
        SCOPED_TRACE(k.what);
        const bool legacy = std::string(k.what).find("legacy") != std::string::npos;
        const int fd = e2e::connectLoopback(legacy ? s.server.legacyPort() : s.server.basePort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, legacy ? "pass\r\n" : "GET / HTTP/1.0\r\nX-Start: 1\r\n"));
        // 256 KB is far beyond any limit; a server still reading then never closes.
        bool closed = false;
        std::size_t sent = 0;
        for (std::size_t i = 0; sent < 256u * 1024; ++i) {
            const std::string line = k.line(i);
            if (!sendAll(fd, line)) {
                closed = true;
                break;
            }
            sent += line.size();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && closedByServer(fd, 1)) {
                closed = true;
                break;
            }
        }
        if (!closed)
            closed = closedByServer(fd, 5);
        EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
        close(fd);
    }
}

// Connections that send nothing (or stop part-way) are closed by the inactivity time-out (autodumptime).
void idleConnections(scenario &s) {
    const std::vector<std::pair<bool, std::string>> openings = {
        {false, ""},                                                 // nothing at all
        {false, "GET / HT"},                                         // half a request line
        {false, "GET / HTTP/1.0\r\n"},                               // a request line, then no header
        {false, "GET / HTTP/1.0\r\nHost: x\r\n"},                    // stops inside the header
        {true, ""},                                                  // the legacy port, nothing
        {true, "pass\r\n"},                                          // logged in, no head
        {true, "pass\r\n" + e2e::encoderIcyHead.substr(0, 28)},      // half a head
        {false, "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"}, // a body that stops
    };
    std::vector<int> fds;
    for (const auto &[legacy, bytes] : openings) {
        const int fd = e2e::connectLoopback(legacy ? s.server.legacyPort() : s.server.basePort());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(bytes.empty() || sendAll(fd, bytes));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        EXPECT_TRUE(closedByServer(fds[i])) << "idle connection " << i << " never closed";
        close(fds[i]);
    }
}

// One listener never reads; its socket fills and the ring laps it. The two others get every byte in order.
void stalledListener(scenario &s) {
    icySource &source = *s.onAir;
    const int stalled = connectListener(s.server.basePort(), 4096);
    const int a = connectListener(s.server.basePort());
    const int b = connectListener(s.server.basePort());
    ASSERT_GE(stalled, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Well past the ring and every socket buffer between the server and the stalled listener.
    const std::size_t total = 12 * 1024 * 1024;
    {
        reader ra(a, total), rb(b, total);
        history.addReader(&ra);
        history.addReader(&rb);
        ASSERT_TRUE(source.send(total));
        history.clearReaders();
        const std::string sent = history.bytes();
        expectEverythingFromStart(a, ra.got(), sent, "listener a");
        expectEverythingFromStart(b, rb.got(), sent, "listener b");
    }
    close(a);
    close(b);
    // The stalled one is still served once it reads again, from wherever the ring moved it.
    EXPECT_FALSE(readUpTo(stalled, 1).empty());
    closeWithReset(stalled);
}

// Listeners that reset mid-stream, or come and go in a loop: every record goes, so a full house (maxuser)
// is admitted afterwards.
void churnAndResets(scenario &s) {
    icySource &source = *s.onAir;
    source.startStreaming();
    constexpr int rounds = 20;
    const std::size_t acceptedBefore = s.log(acceptedText);
    for (int round = 0; round < rounds; ++round) {
        std::vector<int> fds;
        for (int i = 0; i < 3; ++i) {
            const int fd = connectListener(s.server.basePort());
            ASSERT_GE(fd, 0) << "round " << round << "\n" << s.server.log();
            EXPECT_FALSE(readUpTo(fd, 1024).empty());
            fds.push_back(fd);
        }
        // One resets right after its request, one before sending anything.
        const int early = e2e::connectLoopback(s.server.basePort());
        ASSERT_GE(early, 0);
        sendAll(early, listenerRequest);
        closeWithReset(early);
        const int silent = e2e::connectLoopback(s.server.basePort());
        ASSERT_GE(silent, 0);
        closeWithReset(silent);
        closeWithReset(fds[0]);
        closeWithReset(fds[1]);
        close(fds[2]);
        // The count must come back down before the next round, or maxuser would turn the next ones away.
        // The log is written by its own thread: first wait until this round's three admissions are in it.
        ASSERT_TRUE(s.server.waitForLogCount(acceptedText, acceptedBefore + 3 * (round + 1)))
            << s.server.log();
        ASSERT_TRUE(s.server.waitForLogCount(closedText, s.log(acceptedText))) << s.server.log();
    }
    // A full house fits again.
    std::vector<int> full;
    for (int i = 0; i < 4; ++i) {
        full.push_back(connectListener(s.server.basePort()));
        EXPECT_GE(full.back(), 0) << "listener " << i << " of a full house refused\n" << s.server.log();
    }
    for (const int fd : full)
        if (fd >= 0)
            closeWithReset(fd);
    source.stopStreaming();
}

// The source leaves and another returns to the same stream. With autodumpusers=0 the listener goes on and
// gets the old source's bytes followed at once by the new one's; with autodumpusers=1 it is ended.
void sourceReturns(scenario &s, bool listenersDumped) {
    std::size_t gone = s.log(sourceGoneText);
    icySource first(1);
    ASSERT_TRUE(first.connect(s.server));
    ASSERT_TRUE(first.send(16384));
    const int fd = connectListener(s.server.basePort());
    ASSERT_GE(fd, 0) << s.server.log();
    constexpr std::size_t phase = 300000;
    reader r(fd, listenersDumped ? std::size_t(-1) : 2 * phase);
    history.addReader(&r);
    ASSERT_TRUE(first.send(phase));
    history.clearReaders();
    // Everything the first source sent has reached the listener before it leaves.
    const std::string firstSent = history.bytes();
    ASSERT_TRUE(waitUntilCaughtUp(r, firstSent));
    first.closeNow();
    ASSERT_TRUE(s.server.waitForLogCount(sourceGoneText, ++gone)) << s.server.log();

    icySource second(2);
    ASSERT_TRUE(second.connect(s.server)) << s.server.log();
    if (listenersDumped) {
        EXPECT_TRUE(r.ended()) << "listener kept after its source left";
        const std::string &got = r.got();
        const std::size_t offset = startOffset(got, firstSent);
        ASSERT_NE(offset, std::string::npos);
        EXPECT_TRUE(got == firstSent.substr(offset)) << "not exactly the old source's bytes";
        ASSERT_TRUE(second.send(piece));
    } else {
        history.addReader(&r);
        ASSERT_TRUE(second.send(phase));
        history.clearReaders();
        EXPECT_FALSE(r.ended());
        expectEverythingFromStart(fd, r.got(), history.bytes(), "listener across the source change");
    }
    closeWithReset(fd);
    // The new source feeds until the server has let the listener go.
    for (int i = 0; i < 6000 && s.log(closedText) < s.log(acceptedText); ++i) {
        ASSERT_TRUE(second.send(piece));
        usleep(10 * 1000);
    }
    second.closeNow();
    ASSERT_TRUE(s.server.waitForLogCount(sourceGoneText, ++gone)) << s.server.log();
}

// True once the server has closed the connection (what it sent before is read and dropped); never waits.
bool peerClosedNow(int fd) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
}

// Peers that keep a head open by sending a byte now and then, each well inside the inactivity time: the
// head as a whole must be complete within that time, so each ends long before its bytes run out.
void slowDrip(scenario &s) {
    struct dripper {
        bool legacyPort;
        std::string opening; // sent at once
        std::string drip;    // then one byte at a time
        int fd = -1;
        std::size_t sent = 0;
        bool closed = false;
    };
    std::string lines;
    for (int i = 0; i < 12; ++i)
        lines += "x-drip" + std::to_string(i) + ":v\r\n";
    std::vector<dripper> peers = {
        {false, "", "GET /" + std::string(100, 'a')}, // the request line
        {false, "GET / HTTP/1.0\r\n", lines},         // its header lines
        {true, "pass\r\n", lines},                    // an ICY header section
    };
    for (dripper &d : peers) {
        d.fd = e2e::connectLoopback(d.legacyPort ? s.server.legacyPort() : s.server.basePort());
        ASSERT_GE(d.fd, 0);
        ASSERT_TRUE(d.opening.empty() || sendAll(d.fd, d.opening));
    }
    for (bool anyOpen = true; anyOpen;) {
        anyOpen = false;
        for (dripper &d : peers) {
            if (d.closed || d.sent == d.drip.size())
                continue;
            d.closed = peerClosedNow(d.fd) || !sendAll(d.fd, d.drip.substr(d.sent, 1));
            ++d.sent;
            anyOpen = anyOpen || !d.closed;
        }
        usleep(400 * 1000);
    }
    for (dripper &d : peers) {
        EXPECT_TRUE(d.closed || closedByServer(d.fd, 1))
            << (d.legacyPort ? "ICY" : "HTTP") << " head still open after " << d.sent << " slow bytes";
        close(d.fd);
    }
}

// Sources that close while their login or head is still coming; none of them may hold the stream.
void truncatedSourceHeads(scenario &s) {
    const std::vector<std::string> partial = {
        "pa", "pass\r\n", "pass\r\n" + e2e::encoderIcyHead.substr(0, 20),           // inside a line
        "pass\r\n" + e2e::encoderIcyHead.substr(0, e2e::encoderIcyHead.size() - 2), // all but the blank line
    };
    const std::size_t starting = s.log("Quorvane 1 source connection starting.");
    std::size_t logins = 0;
    for (const std::string &bytes : partial) {
        const int fd = e2e::connectLoopback(s.server.legacyPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, bytes));
        if (bytes.find("\r\n") != std::string::npos) {
            ++logins;
            // Only once the handler is there does the close cut its head short.
            ASSERT_TRUE(
                s.server.waitForLogCount("Quorvane 1 source connection starting.", starting + logins));
            if (bytes.size() > 6)
                readUpTo(fd, 20);
        }
        closeWithReset(fd);
    }
    ASSERT_TRUE(s.server.waitForLogCount(sourceGoneText, logins)) << s.server.log();
}

const Case cases[] = {
    {"JunkAndMalformedRequests", "", true, sendJunkRequests},
    {"EndlessHeaderSections", "", true, sendEndlessHeaders},
    {"IdleConnectionsTimeOut", "autodumptime=2\n", false, idleConnections},
    {"ListenerThatNeverReads", "", true, stalledListener},
    {"ResetsAndChurnGiveBackRecords", "maxuser=4\n", true, churnAndResets},
    {"SourceReturnsListenersStay", "autodumpusers=0\n", false, [](scenario &s) { sourceReturns(s, false); }},
    {"SourceLeavesListenersDumped", "autodumpusers=1\n", false, [](scenario &s) { sourceReturns(s, true); }},
    {"TruncatedSourceHeads", "", false, truncatedSourceHeads},
    {"SlowDripHeadsTimeOut", "autodumptime=2\n", false, slowDrip},
};

// Test names print the case's name, not its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HostilePeers : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(HostilePeers, ServerSurvivesAndKeepsStreaming) {
    const Case &c = GetParam();
    history.reset();
    e2e::serverProcess server;
    server.start(server.standardConfig(std::string("password=pass\nbuffertype=0\nfixedbuffersize=") +
                                       std::to_string(ringSize) + "\n" + c.extraConfig));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    // A page is answered only once the start-up has opened its held files (W3C logs, lists) and serves its
    // ports, so the snapshot holds them however slow the start.
    ASSERT_EQ(e2e::statusOf(e2e::askWhole(server.basePort(), "/robots.txt")).rfind("HTTP/", 0), 0u)
        << server.log();
    const std::vector<std::string> fdsAtStart = openDescriptors(server.pid());
    // The server's own account of a failed case, printed once whichever check stopped it.
    struct logOnFailure {
        const e2e::serverProcess &server;
        ~logOnFailure() {
            if (::testing::Test::HasFailure())
                std::cout << "server log:\n" << server.log();
        }
    } printer{server};

    {
        icySource ambient(7);
        scenario s{server, nullptr};
        if (c.sourceOnAir) {
            ASSERT_TRUE(ambient.connect(server)) << server.log();
            ASSERT_TRUE(ambient.send(16384));
            s.onAir = &ambient;
        }
        c.run(s);
        if (HasFatalFailure())
            return;
        if (c.sourceOnAir) {
            const std::size_t gone = occurrences(server.log(), sourceGoneText);
            ambient.closeNow();
            ASSERT_TRUE(server.waitForLogCount(sourceGoneText, gone + 1)) << server.log();
        }
    }

    // Afterwards: a new source, a fresh listener, the exact bytes.
    {
        const std::size_t gone = occurrences(server.log(), sourceGoneText);
        icySource source(99);
        ASSERT_TRUE(source.connect(server)) << server.log();
        ASSERT_TRUE(source.send(16384));
        // Listeners are let go when a send fails, so the source keeps feeding until every record is gone.
        const auto feedUntilRecordsAreGone = [&] {
            for (int i = 0;
                 i < 6000 && occurrences(server.log(), closedText) < occurrences(server.log(), acceptedText);
                 ++i) {
                if (!source.send(piece))
                    return false;
                usleep(10 * 1000);
            }
            return true;
        };
        // The scenario's listeners may still hold their places (maxuser) until the source's writes reach
        // them.
        ASSERT_TRUE(feedUntilRecordsAreGone());
        const int fd = connectListener(server.basePort());
        ASSERT_GE(fd, 0) << server.log();
        const std::size_t wanted = 256 * 1024;
        reader r(fd, wanted);
        history.addReader(&r);
        ASSERT_TRUE(source.send(wanted));
        history.clearReaders();
        EXPECT_EQ(r.got().size(), wanted);
        expectUnbrokenSlice(r.got(), history.bytes(), "fresh listener");
        close(fd);
        ASSERT_TRUE(feedUntilRecordsAreGone());
        EXPECT_EQ(occurrences(server.log(), closedText), occurrences(server.log(), acceptedText))
            << server.log();
        source.closeNow();
        ASSERT_TRUE(server.waitForLogCount(sourceGoneText, gone + 1)) << server.log();
    }

    // Every descriptor the scenario caused is closed again.
    std::vector<std::string> fdsNow;
    for (int i = 0; i < 600; ++i) {
        fdsNow = openDescriptors(server.pid());
        if (fdsNow.size() <= fdsAtStart.size())
            break;
        usleep(50 * 1000);
    }
    EXPECT_LE(fdsNow.size(), fdsAtStart.size()) << [&] {
        std::string t = "at start:\n";
        for (const auto &f : fdsAtStart)
            t += "  " + f + "\n";
        t += "now:\n";
        for (const auto &f : fdsNow)
            t += "  " + f + "\n";
        return t;
    }();

    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostilePeers, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });
