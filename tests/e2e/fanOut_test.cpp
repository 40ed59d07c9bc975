// One ICY source fanned out by the real qv_serv to many v1 listeners at once (1000 when the descriptor
// limits allow), half of them with inline metadata. Every listener must get an unbroken slice of the
// source's bytes up to the last one sent and a well-formed block at every metainterval; afterwards the
// listener table and the server's descriptors must be back where they started, and SIGTERM ends it with 0.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::audioPattern;

using e2e::readHeadLines;
using e2e::readUpTo;
using e2e::sendAll;

constexpr std::size_t wantedListeners = 1000;
constexpr std::size_t clientThreads = 4;
constexpr std::size_t metaInterval = 8192;
constexpr std::size_t ringSize = 8 * 1024 * 1024; // far more than is sent: nobody can be lapped
constexpr std::size_t firstChunk = 64 * 1024;     // on air before the listeners come
constexpr std::size_t totalSent = 512 * 1024;
constexpr std::size_t piece = 8192;            // bytes per source write after the first chunk
constexpr std::size_t paceWindow = 256 * 1024; // the source never runs further ahead of any listener
constexpr int watchdogSeconds = 60;            // no progress at all for this long: give up
const std::string acceptedText = "Quorvane 1 client connection accepted";
const std::string closedText = "Quorvane 1 client connection closed";

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::size_t openDescriptorCount(pid_t pid) {
    std::size_t n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// Waits (watchdog only) until the server holds `expected` descriptors; the count it settled on.
std::size_t waitForDescriptorCount(pid_t pid, std::size_t expected) {
    std::size_t n = openDescriptorCount(pid);
    for (int i = 0; i < watchdogSeconds * 100 && n != expected; ++i) {
        usleep(10 * 1000);
        n = openDescriptorCount(pid);
    }
    return n;
}

// Raises this process's soft descriptor limit as far as `wanted` (at most to the hard limit); the soft
// limit in force afterwards.
std::size_t raiseOwnDescriptorLimit(std::size_t wanted) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    if (lim.rlim_cur < wanted) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &raised);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return static_cast<std::size_t>(lim.rlim_cur);
}

// The number in the server's "[MAIN] Limited to N file descriptors" line, 0 without one.
std::size_t serverDescriptorLimit(const std::string &log) {
    const std::string tag = "[MAIN] Limited to ";
    const std::size_t at = log.find(tag);
    return at == std::string::npos ? 0 : std::strtoull(log.c_str() + at + tag.size(), nullptr, 10);
}

// One listener, read a piece at a time by the client thread that owns it: the head, then audio that is
// compared byte for byte with the pattern as it arrives, with the inline blocks taken out and checked.
struct fanListener {
    int fd = -1;
    bool metadata = false;
    bool headDone = false;
    std::string headBytes;
    std::vector<std::string> head;
    std::string firstBytes;                 // the audio until its place in the pattern is known
    std::size_t offset = std::string::npos; // where its audio starts in the pattern
    std::size_t audio = 0;                  // audio bytes received
    std::atomic<std::size_t> position{0};   // offset + audio once the offset is known, else 0
    std::size_t sinceBlock = 0;             // audio bytes since the last block
    int blockState = 0;                     // 0: audio, 1: the length byte is next, 2: inside a block
    std::string block;
    std::size_t blockLength = 0;
    std::size_t blocks = 0;
    std::size_t titledBlocks = 0;
    std::atomic<bool> ended{false}; // the server closed it, or it went wrong and is no longer read
    std::string fault;              // the first thing that went wrong
};

class fanOut {
public:
    explicit fanOut(const std::string &pattern) : m_pattern(pattern) {}

    // The whole of what a listener receives in one read.
    void take(fanListener &l, const char *data, std::size_t size) const {
        if (!l.headDone) {
            l.headBytes.append(data, size);
            const std::size_t end = l.headBytes.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (l.headBytes.size() > 16384)
                    fail(l, "no end of the head in 16 KB");
                return;
            }
            for (std::size_t at = 0; at < end;) {
                const std::size_t eol = l.headBytes.find("\r\n", at);
                l.head.push_back(l.headBytes.substr(at, eol - at));
                at = eol + 2;
            }
            l.headDone = true;
            const std::string rest = l.headBytes.substr(end + 4);
            l.headBytes.clear();
            takeBody(l, rest.data(), rest.size());
            return;
        }
        takeBody(l, data, size);
    }

private:
    static void fail(fanListener &l, const std::string &what) {
        if (l.fault.empty())
            l.fault = what;
        l.ended = true;
    }

    void takeBody(fanListener &l, const char *data, std::size_t size) const {
        std::size_t i = 0;
        while (i < size) {
            if (l.blockState == 0) {
                const std::size_t n = l.metadata ? std::min(size - i, metaInterval - l.sinceBlock) : size - i;
                takeAudio(l, data + i, n);
                i += n;
                l.sinceBlock += n;
                if (l.metadata && l.sinceBlock == metaInterval)
                    l.blockState = 1;
            } else if (l.blockState == 1) {
                l.blockLength = 16 * static_cast<unsigned char>(data[i++]);
                l.block.clear();
                if (l.blockLength == 0)
                    endBlock(l);
                else
                    l.blockState = 2;
            } else {
                const std::size_t n = std::min(size - i, l.blockLength - l.block.size());
                l.block.append(data + i, n);
                i += n;
                if (l.block.size() == l.blockLength)
                    endBlock(l);
            }
        }
    }

    // A block with text must hold "StreamTitle='...';" (optionally more fields), then only zero bytes.
    static void endBlock(fanListener &l) {
        ++l.blocks;
        if (!l.block.empty()) {
            ++l.titledBlocks;
            const std::size_t zero = l.block.find('\0');
            const std::string text = l.block.substr(0, zero);
            const bool padOk =
                zero == std::string::npos || l.block.find_first_not_of('\0', zero) == std::string::npos;
            if (text.rfind("StreamTitle='", 0) != 0 || text.size() < 15 ||
                text.compare(text.size() - 2, 2, "';") != 0 || !padOk || l.block.size() - text.size() >= 16)
                fail(l, "malformed block after audio byte " + std::to_string(l.audio));
        }
        l.sinceBlock = 0;
        l.blockState = 0;
    }

    void takeAudio(fanListener &l, const char *data, std::size_t size) const {
        if (size == 0)
            return;
        if (l.offset == std::string::npos) {
            l.firstBytes.append(data, size);
            if (l.firstBytes.size() < 64)
                return;
            const auto at = std::search(m_pattern.begin(), m_pattern.end(), l.firstBytes.begin(),
                                        l.firstBytes.begin() + 64);
            if (at == m_pattern.end()) {
                fail(l, "the first audio bytes were never sent");
                l.offset = 0;
            } else {
                l.offset = static_cast<std::size_t>(at - m_pattern.begin());
            }
            const std::string first = std::move(l.firstBytes);
            l.firstBytes.clear();
            compare(l, first.data(), first.size());
            return;
        }
        compare(l, data, size);
    }

    void compare(fanListener &l, const char *data, std::size_t size) const {
        const std::size_t at = l.offset + l.audio;
        if (at + size > m_pattern.size())
            fail(l, "more audio than was sent");
        else if (std::memcmp(m_pattern.data() + at, data, size) != 0)
            fail(l, "audio at pattern offset " + std::to_string(at) + " is not what was sent");
        l.audio += size;
        l.position = l.offset + l.audio;
    }

    const std::string &m_pattern;
};

// Connects and asks for the stream; the socket is then read without blocking.
bool openListener(fanListener &l, int port) {
    l.fd = e2e::connectLoopback(port);
    if (l.fd < 0)
        return false;
    const std::string request = std::string("GET / HTTP/1.0\r\nUser-Agent: E2E Fan/1.0\r\n") +
                                (l.metadata ? "Icy-MetaData:1\r\n" : "") + "\r\n";
    if (!sendAll(l.fd, request))
        return false;
    return fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK) == 0;
}

// Reads the given listeners with poll until each has everything up to the pattern's end, or was closed,
// or nothing at all arrived for the watchdog.
void readListeners(const fanOut &reader, std::vector<fanListener *> group) {
    std::vector<pollfd> fds;
    std::vector<char> buf(65536);
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        fds.clear();
        std::vector<fanListener *> open;
        for (fanListener *l : group) {
            // Done with the last byte sent and, on a block boundary, the block that follows it.
            if (l->ended || (l->position.load() == totalSent && l->blockState == 0))
                continue;
            open.push_back(l);
            fds.push_back(pollfd{l->fd, POLLIN, 0});
        }
        if (open.empty())
            return;
        if (poll(fds.data(), fds.size(), 200) < 0)
            return;
        bool progress = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
            if (n > 0) {
                reader.take(*open[i], buf.data(), static_cast<std::size_t>(n));
                progress = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                open[i]->ended = true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (progress)
            lastProgress = now;
        else if (now - lastProgress > std::chrono::seconds(watchdogSeconds))
            return;
    }
}

// The source's position may run at most paceWindow ahead of every listener; one whose place in the
// pattern is not known yet counts as standing at the start.
bool waitForListeners(const std::vector<std::unique_ptr<fanListener>> &listeners, std::size_t sent) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds);
    while (std::chrono::steady_clock::now() < end) {
        const bool near = std::all_of(listeners.begin(), listeners.end(), [&](const auto &l) {
            return l->ended || sent <= l->position.load() + paceWindow;
        });
        if (near)
            return true;
        usleep(200);
    }
    return false;
}

bool hasLine(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST(FanOut, OneSourceReachesEveryListenerUnbrokenAndEverythingIsGivenBack) {
    const auto started = std::chrono::steady_clock::now();
    // Each listener here is one descriptor; a few more for the source, the log and the harness.
    const std::size_t ownLimit = raiseOwnDescriptorLimit(wantedListeners + 64);

    e2e::serverProcess server;
    server.start(server.standardConfig(
        "password=pass\ncpucount=4\nbuffertype=0\nfixedbuffersize=" + std::to_string(ringSize) +
        "\nmaxuser=" + std::to_string(wantedListeners) +
        // No directory host to look up: a lookup still under way holds a resolver descriptor of its own,
        // which would blur the counts below.
        "\nypaddr=127.0.0.1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();

    // The server holds one socket per listener beyond a few of its own; three each leave it headroom.
    const std::size_t serverLimit = serverDescriptorLimit(server.log());
    std::size_t count = std::min(wantedListeners, ownLimit > 64 ? ownLimit - 64 : 0);
    if (serverLimit != 0)
        count = std::min(count, serverLimit > 64 ? (serverLimit - 64) / 3 : 0);
    ASSERT_GE(count, 8u) << "descriptor limits too low: own " << ownLimit << ", server " << serverLimit;
    const std::size_t startupDescriptors = openDescriptorCount(server.pid());

    const std::string pattern = audioPattern(totalSent);
    const int source = e2e::connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, pattern.data(), firstChunk));
    // On air once one listener is let in (the head may still be in the works); that probe is gone again
    // before the counts are taken. Having sent all it had, the probe's listener waits at the newest byte and
    // sees its peer gone only with the next write, so the source goes on in small pieces of the pattern
    // until the close is logged (the listeners find their place in the pattern wherever they join).
    std::size_t sent = firstChunk;
    {
        std::vector<std::string> head;
        const int probe = e2e::connectV1Listener(server.basePort(), "", head);
        ASSERT_GE(probe, 0) << server.log();
        close(probe);
        const std::size_t probeFeedLimit = firstChunk + 64 * 1024;
        while (occurrences(server.log(), closedText) == 0 && sent < probeFeedLimit) {
            ASSERT_TRUE(sendAll(source, pattern.data() + sent, 1024));
            sent += 1024;
            usleep(10 * 1000);
        }
        ASSERT_TRUE(server.waitForLogCount(closedText, 1)) << server.log();
    }
    const std::size_t onAirDescriptors = openDescriptorCount(server.pid());

    std::vector<std::unique_ptr<fanListener>> listeners;
    for (std::size_t i = 0; i < count; ++i) {
        listeners.push_back(std::make_unique<fanListener>());
        listeners.back()->metadata = i % 2 == 0;
    }
    for (auto &l : listeners)
        ASSERT_TRUE(openListener(*l, server.basePort())) << "listener " << (&l - &listeners[0]);

    // The readers start before the rest is sent; the source waits for the slowest of them.
    const fanOut reader(pattern);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < clientThreads; ++t) {
        std::vector<fanListener *> group;
        for (std::size_t i = t; i < listeners.size(); i += clientThreads)
            group.push_back(listeners[i].get());
        threads.emplace_back(readListeners, std::cref(reader), group);
    }
    bool paced = true;
    for (; sent < totalSent && paced; sent += piece) {
        paced = waitForListeners(listeners, sent);
        paced = paced && sendAll(source, pattern.data() + sent, std::min(piece, totalSent - sent));
    }
    for (auto &t : threads)
        t.join();
    EXPECT_TRUE(paced) << "the source could not go on: a listener stopped reading";

    std::size_t faults = 0;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        fanListener &l = *listeners[i];
        SCOPED_TRACE("listener " + std::to_string(i) + (l.metadata ? " with metadata" : " without metadata"));
        const bool ok = l.headDone && !l.head.empty() && l.head[0] == "ICY 200 OK" &&
                        hasLine(l.head, "icy-metaint:8192") == l.metadata && l.fault.empty() &&
                        l.offset != std::string::npos && l.position.load() == totalSent &&
                        (!l.metadata || l.blocks == l.audio / metaInterval) && l.titledBlocks == 0;
        if (ok)
            continue;
        // Only the first few are spelled out: one fault usually hits hundreds of listeners alike.
        if (++faults > 5)
            continue;
        ASSERT_TRUE(l.headDone) << "no complete head";
        EXPECT_EQ(l.head.empty() ? "" : l.head[0], "ICY 200 OK");
        EXPECT_EQ(hasLine(l.head, "icy-metaint:8192"), l.metadata);
        EXPECT_EQ(l.fault, "");
        EXPECT_NE(l.offset, std::string::npos) << "too little audio to place it";
        EXPECT_EQ(l.position.load(), totalSent) << "the last byte sent never arrived; ended: " << l.ended;
        if (l.metadata) {
            EXPECT_EQ(l.blocks, l.audio / metaInterval) << "a block is missing after " << l.audio << " bytes";
        }
        // The ICY source path sets no title, so every block is the empty one.
        EXPECT_EQ(l.titledBlocks, 0u);
    }
    EXPECT_EQ(faults, 0u) << "listeners with a fault, of " << listeners.size();

    std::size_t smallest = totalSent;
    for (const auto &l : listeners)
        smallest = std::min(smallest, l->audio);

    // A listener waiting at the newest byte notices its peer's close with the next write to the ring, as
    // it would on air: the source keeps sending (bytes nobody checks any more) until it leaves.
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        const std::string filler(1024, '\x55');
        while (trickling && sendAll(source, filler))
            usleep(5 * 1000);
    });
    for (auto &l : listeners)
        close(l->fd);
    EXPECT_TRUE(server.waitForLogCount(closedText, count + 1)) << occurrences(server.log(), closedText);
    EXPECT_EQ(occurrences(server.log(), acceptedText), count + 1);
    EXPECT_EQ(waitForDescriptorCount(server.pid(), onAirDescriptors), onAirDescriptors);

    // Every record went back to the table: with maxuser at exactly the first wave, a second wave of as
    // many is admitted whole only when none was left behind.
    std::size_t admitted = 0;
    if (count == wantedListeners) {
        // All ask before any head is read, so the server admits them side by side.
        std::vector<int> second;
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = e2e::connectLoopback(server.basePort());
            if (fd < 0 || !sendAll(fd, "GET / HTTP/1.0\r\nUser-Agent: E2E Fan/1.0\r\n\r\n")) {
                ADD_FAILURE() << "second-wave listener " << i << " could not ask";
                if (fd >= 0)
                    close(fd);
                break;
            }
            second.push_back(fd);
        }
        std::string refusal;
        for (int fd : second) {
            const auto head = readHeadLines(fd);
            if (!head.empty() && head[0] == "ICY 200 OK")
                ++admitted;
            else if (refusal.empty())
                refusal = head.empty() ? "no head" : head[0];
        }
        EXPECT_EQ(admitted, count) << "a listener record was left in the table: " << refusal;
        for (int fd : second)
            close(fd);
        EXPECT_TRUE(server.waitForLogCount(closedText, count + 1 + admitted));
        EXPECT_EQ(waitForDescriptorCount(server.pid(), onAirDescriptors), onAirDescriptors);
    }

    trickling = false;
    trickle.join();
    close(source);
    EXPECT_TRUE(server.waitForLog("Quorvane 1 source disconnected.")) << server.log();
    EXPECT_EQ(waitForDescriptorCount(server.pid(), startupDescriptors), startupDescriptors);
    EXPECT_EQ(server.stop(), 0) << server.err();

    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ fan-out  ] " << count << " listeners (" << (count + 1) / 2 << " with metadata), at least "
              << smallest << " audio bytes each, second wave " << admitted << ", " << seconds << " s\n";
}
