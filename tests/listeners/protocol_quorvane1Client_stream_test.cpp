// A v1 listener streaming over a loopback socket: metadata blocks at every interval across intro, live and
// backup data, overrun recovery, the source's absence, kicks, time limits, W3C lines, and many listeners on
// real workers woken by one writer. The listener is driven slice by slice, or by real workers.
#include "listeners/protocol_quorvane1Client.h"

#include "config/config.h"
#include "listeners/listenerClock.h"
#include "service/loopbackPair.h"
#include "service/threadedRunner.h"
#include "service/w3cLog.h"
#include "service/workerSignal.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamDataTestAccess.h"
#include "testKit/capturedLog.h"

#include "service/userAgents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using uniString::utf8;
using bytes = std::vector<unsigned char>;

namespace {

// Stream byte at position p: no period a ring size could hide.
unsigned char patternAt(uint32_t p) { return static_cast<unsigned char>((p * 2654435761u) >> 24); }

bytes patternBytes(uint32_t from, uint32_t to) {
    bytes b;
    for (uint32_t p = from; p != to; ++p)
        b.push_back(patternAt(p));
    return b;
}

// The listener's wire bytes taken apart: the head, the stream bytes, and each metadata block whole.
struct wire {
    std::string head;
    bytes audio;
    std::vector<bytes> blocks;
    bool complete = true; // false when the bytes end inside a block
};

wire parseWire(const bytes &all, unsigned metaInterval, bool withMetadata = true) {
    wire w;
    const std::string text(all.begin(), all.end());
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        w.complete = false;
        return w;
    }
    w.head = text.substr(0, end + 4);
    size_t pos = end + 4;
    while (pos < all.size()) {
        const size_t run = withMetadata ? std::min<size_t>(metaInterval, all.size() - pos) : all.size() - pos;
        w.audio.insert(w.audio.end(), all.begin() + pos, all.begin() + pos + run);
        pos += run;
        if (!withMetadata || run < metaInterval || pos >= all.size())
            break;
        const size_t blockSize = 1 + 16 * static_cast<size_t>(all[pos]);
        if (pos + blockSize > all.size()) {
            w.complete = false;
            break;
        }
        w.blocks.emplace_back(all.begin() + pos, all.begin() + pos + blockSize);
        pos += blockSize;
    }
    return w;
}

// A block's text up to its first zero; "" for the single byte 0.
std::string blockText(const bytes &block) {
    std::string s;
    for (size_t i = 1; i < block.size() && block[i] != 0; ++i)
        s += static_cast<char>(block[i]);
    return s;
}

// The block a text of that many bytes must give: k units, the text, then zeros only.
bool wellFormed(const bytes &block) {
    if (block.size() == 1)
        return block[0] == 0;
    const std::string t = blockText(block);
    const size_t k = (t.size() + 1 + 15) / 16;
    if (block[0] != k || block.size() != 1 + 16 * k)
        return false;
    return std::all_of(block.begin() + 1 + static_cast<std::ptrdiff_t>(t.size()), block.end(),
                       [](unsigned char c) { return c == 0; });
}

bool validUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t j = 1; j < n; ++j)
            if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

bool pollFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

class V1Streaming : public ::testing::Test {
protected:
    enum class stop { idle, blocked, done };

    struct listener {
        loopbackPair pair;
        protocol_quorvane1Client *client = nullptr;
        bytes received;
        explicit listener(int sendBuffer) : pair(sendBuffer) {}
    };

    void SetUp() override {
        globalConfig().clearAll();
        globalConfig().setOption("ypaddr", "192.0.2.5"); // numeric: no look-up leaves the machine
        refreshTrustedServicePeer();
        globalConfig().setOption("buffertype", "0");
        globalConfig().setOption("fixedbuffersize", "131072"); // the smallest ring
        globalConfig().setOption("metainterval", "256");
        char pattern[] = "/tmp/qv_v1stream_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        listenerClock::setOffset(0);
    }

    void TearDown() override {
        for (auto &l : listeners)
            delete l->client;
        listeners.clear();
        closeW3CLog(0);
        streamDataTestAccess::reset();
        statsTestAccess::reset();
        listenerClock::setOffset(0);
        globalConfig().clearAll();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Stream 1 with a source, its rings set up from the options in force.
    void makeStream() {
        stream = streamDataTestAccess::registerStream(1, [](streamData::streamInfo &i) {
            i.streamName = "Test";
            i.contentType = "audio/mpeg";
            i.bitrate = 128;
        });
        streamDataTestAccess::setupBuffers(stream);
    }

    listener &connect(const char *agent = "TestPlayer/1.0", int sendBuffer = 0) {
        listeners.push_back(std::make_unique<listener>(sendBuffer));
        listener &l = *listeners.back();
        protocol_HTTPStyle::HTTPRequestInfo request;
        request.method = "GET";
        request.url = "/";
        request.headers[utf8("icy-metadata")] = utf8("1");
        request.headers[utf8("user-agent")] = utf8(agent);
        l.client = new protocol_quorvane1Client(l.pair.near, 1, "localhost", "127.0.0.1", 40000, request);
        l.pair.near = -1; // the listener owns it now
        return l;
    }

    // A listener handed to the least-loaded worker, which owns it from now on.
    listener &connectOnWorker() {
        listener &l = connect();
        protocol_quorvane1Client *c = l.client;
        l.client = nullptr;
        EXPECT_TRUE(threadedRunner::schedule(c));
        return l;
    }

    void write(uint32_t n) {
        const bytes b = patternBytes(written, written + n);
        stream->writeV1SourceData(b.data(), static_cast<int>(b.size()));
        written += n;
    }

    static void drainPeer(listener &l) {
        unsigned char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(l.pair.far, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return;
            l.received.insert(l.received.end(), buf, buf + n);
        }
    }

    // Runs the listener's slices until it waits for the stream (idle), for a peer that does not read
    // (blocked) or ends (done; the object is deleted as a worker would). until, when given, also stops it.
    stop pump(listener &l, bool readPeer = true, const std::function<bool()> &until = {}) {
        for (int i = 0; i < 200000; ++i) {
            if (readPeer)
                drainPeer(l);
            if (until && until())
                return stop::idle;
            runnable::timeSliceResult r;
            try {
                r = l.client->timeSlice();
            } catch (const std::runtime_error &e) {
                lastError = e.what();
                r.done = true;
            }
            if (r.done) {
                delete l.client;
                l.client = nullptr;
                if (readPeer)
                    drainPeer(l);
                return stop::done;
            }
            if (r.runAgainNow)
                continue;
            lastTimeoutMs = int64_t(r.timeoutSeconds) * 1000 + r.timeoutMicroseconds / 1000;
            lastResult = r;
            if (!r.writeSockets.empty()) {
                if (pollFor(*r.writeSockets.begin(), POLLOUT))
                    continue;
                if (!readPeer)
                    return stop::blocked;
                pollfd p{*r.writeSockets.begin(), POLLOUT, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            if (!r.readSockets.empty() && pollFor(*r.readSockets.begin(), POLLIN))
                continue;
            if (readPeer)
                drainPeer(l);
            return stop::idle;
        }
        ADD_FAILURE() << "the listener never settled";
        return stop::idle;
    }

    wire parsed(const listener &l, unsigned metaInterval = 256) const {
        return parseWire(l.received, metaInterval);
    }

    std::string w3cFile() const { return dir + "/w3c.log"; }
    std::vector<std::string> w3cEntries() const {
        std::ifstream in(w3cFile());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.find("/stream?title=") != std::string::npos)
                out.push_back(line);
        return out;
    }

    std::string dir;
    streamData *stream = nullptr;
    uint32_t written = 0;
    std::vector<std::unique_ptr<listener>> listeners;
    std::string lastError;
    int64_t lastTimeoutMs = -1;
    runnable::timeSliceResult lastResult;
};

// ---- metadata blocks ---------------------------------------------------------------------------------

TEST_F(V1Streaming, BlocksFollowEveryIntervalWithTheTextInForce) {
    // Before interval i: nothing, a title (added as a source would), or "clear" (no metadata in force).
    struct step {
        std::optional<std::string> title;
        bool clear = false;
    };
    struct Case {
        const char *what;
        std::vector<step> steps;
        std::vector<std::string> texts; // expected text of each block; "" = the single byte 0
    };
    const std::string longTitle = [] {
        std::string s;
        for (int i = 0; i < 2500; ++i)
            s += "\xC3\xA9"; // two bytes each: a cut must not split one
        return s;
    }();
    const Case cases[] = {
        {"15-byte text", {{std::string("")}}, {"StreamTitle='';"}},
        {"16-byte text", {{std::string("x")}}, {"StreamTitle='x';"}},
        {"repeated text", {{std::string("x")}, {std::string("x")}, {}}, {"StreamTitle='x';", "", ""}},
        {"no text", {{}, {}}, {"", ""}},
        {"empty after a text", {{std::string("x")}, {std::nullopt, true}}, {"StreamTitle='x';", ""}},
        {"changed text",
         {{std::string("a")}, {std::string("bb")}},
         {"StreamTitle='a';", "StreamTitle='bb';"}},
        {"5000-byte text", {{longTitle}}, {"<long>"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        makeStream();
        written = 0;
        listener &l = connect();
        ASSERT_EQ(pump(l), stop::idle);
        for (const step &s : c.steps) {
            if (s.title)
                stream->addV1Metadata(utf8(*s.title), utf8());
            if (s.clear)
                stream->clearCachedMetadata();
            write(256);
            ASSERT_EQ(pump(l), stop::idle);
        }
        const wire w = parsed(l);
        ASSERT_TRUE(w.complete);
        EXPECT_NE(w.head.find("icy-metaint:256\r\n"), std::string::npos);
        EXPECT_EQ(w.audio, patternBytes(0, written));
        ASSERT_EQ(w.blocks.size(), c.texts.size());
        for (size_t i = 0; i < c.texts.size(); ++i) {
            EXPECT_TRUE(wellFormed(w.blocks[i])) << i;
            const std::string got = blockText(w.blocks[i]);
            if (c.texts[i] == "<long>") {
                EXPECT_EQ(w.blocks[i][0], 255);
                EXPECT_LE(got.size(), 4079u);
                EXPECT_EQ(got.rfind("StreamTitle='", 0), 0u);
                EXPECT_EQ(got.substr(got.size() - 2), "';");
                EXPECT_TRUE(validUtf8(got));
            } else {
                EXPECT_EQ(got, c.texts[i]) << i;
                if (c.texts[i].empty()) {
                    EXPECT_EQ(w.blocks[i].size(), 1u) << i;
                }
            }
        }
        delete l.client;
        listeners.clear();
        streamDataTestAccess::reset();
        statsTestAccess::reset();
    }
}

TEST_F(V1Streaming, ByteExactBlockForms) {
    makeStream();
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    stream->addV1Metadata(utf8(""), utf8());
    write(256);
    ASSERT_EQ(pump(l), stop::idle);
    stream->addV1Metadata(utf8("x"), utf8());
    write(256);
    ASSERT_EQ(pump(l), stop::idle);
    const wire w = parsed(l);
    ASSERT_EQ(w.blocks.size(), 2u);
    bytes fifteen{1};
    for (char c : std::string("StreamTitle='';"))
        fifteen.push_back(static_cast<unsigned char>(c));
    fifteen.push_back(0);
    EXPECT_EQ(w.blocks[0], fifteen);
    bytes sixteen{2};
    for (char c : std::string("StreamTitle='x';"))
        sixteen.push_back(static_cast<unsigned char>(c));
    sixteen.resize(1 + 32, 0);
    EXPECT_EQ(w.blocks[1], sixteen);
}

TEST_F(V1Streaming, WithoutMetadataTheRingBytesGoOutUntouched) {
    makeStream();
    listeners.push_back(std::make_unique<listener>(0));
    listener &l = *listeners.back();
    protocol_HTTPStyle::HTTPRequestInfo request;
    request.method = "GET";
    request.url = "/";
    request.headers[utf8("user-agent")] = utf8("TestPlayer/1.0");
    l.client = new protocol_quorvane1Client(l.pair.near, 1, "localhost", "127.0.0.1", 40000, request);
    l.pair.near = -1;
    ASSERT_EQ(pump(l), stop::idle);
    stream->addV1Metadata(utf8("x"), utf8());
    write(1000);
    ASSERT_EQ(pump(l), stop::idle);
    const wire w = parseWire(l.received, 256, false);
    EXPECT_EQ(w.head.find("icy-metaint:"), std::string::npos);
    EXPECT_EQ(w.audio, patternBytes(0, 1000));
}

// ---- intro and backup files --------------------------------------------------------------------------

TEST_F(V1Streaming, IntroPlaysFirstAndTheIntervalRunsOnIntoTheLiveStream) {
    globalConfig().setOption("metainterval", "8192");
    makeStream();
    const bytes intro(5000, 0xAA);
    stream->getIntroFile().setData(intro, 1000, 0x7000);
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle); // the intro is out; live from the position taken now
    stream->addV1Metadata(utf8("live"), utf8());
    write(8192 + 100);
    ASSERT_EQ(pump(l), stop::idle);

    // The parser cuts at every 8192 stream bytes, so matching bytes put the first block after the intro's
    // 5000 bytes and 3192 live ones.
    const wire w = parsed(l, 8192);
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_EQ(blockText(w.blocks[0]), "StreamTitle='live';");
    bytes expected = intro;
    const bytes live = patternBytes(0, written);
    expected.insert(expected.end(), live.begin(), live.end());
    EXPECT_EQ(w.audio, expected);
}

TEST_F(V1Streaming, BackupFilePlaysInALoopWhileTheSourceIsAway) {
    makeStream();
    const bytes backup = patternBytes(100000, 100600); // 600 bytes, unlike the live ones
    stream->getBackupFile().setData(backup, 1000, 0x7000);
    stream->addV1Metadata(utf8("live"), utf8());
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    write(512);
    ASSERT_EQ(pump(l), stop::idle);

    // The source goes: the ring is empty, so the backup file starts from its first byte and loops.
    streamDataTestAccess::setSourceConnected(stream, false);
    const size_t before = l.received.size();
    EXPECT_EQ(pump(l, true, [&] { return l.received.size() > before + 1500; }), stop::idle);

    // It comes back: the rest of the file is dropped and live resumes where the listener left the ring,
    // although the start position lies before it: nothing the listener heard comes again.
    streamDataTestAccess::setSourceConnected(stream, true);
    ASSERT_EQ(stream->getV1StartPosition(), 0u);
    ASSERT_EQ(pump(l), stop::idle);
    write(512);
    ASSERT_EQ(pump(l), stop::idle);

    const wire w = parsed(l);
    ASSERT_TRUE(w.complete);
    const bytes head = patternBytes(0, 512);
    const bytes tail = patternBytes(512, written);
    ASSERT_GT(w.audio.size(), head.size() + tail.size() + 600);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), w.audio.begin()));
    EXPECT_TRUE(
        std::equal(tail.begin(), tail.end(), w.audio.end() - static_cast<std::ptrdiff_t>(tail.size())));
    const size_t backupBytes = w.audio.size() - head.size() - tail.size();
    for (size_t i = 0; i < backupBytes; ++i)
        ASSERT_EQ(w.audio[head.size() + i], backup[i % backup.size()]) << i;

    // Blocks: live twice, then the file's empty title (then unchanged), then live again.
    std::vector<std::string> texts;
    for (const bytes &b : w.blocks)
        texts.push_back(blockText(b));
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "StreamTitle='live';");
    EXPECT_EQ(texts[1], "");
    // A block due just as the source returns is already a live one.
    const size_t backupBlocks = (head.size() + backupBytes - 1) / 256 - 2;
    ASSERT_GE(backupBlocks, 1u);
    EXPECT_EQ(texts[2], "StreamTitle='';");
    for (size_t i = 3; i < 2 + backupBlocks; ++i)
        EXPECT_EQ(texts[i], "") << i;
    EXPECT_EQ(texts[2 + backupBlocks], "StreamTitle='live';");
}

TEST_F(V1Streaming, BackupStartsWithAJoinsBurstThenWaitsOnItsTimerAcrossItsLoops) {
    makeStream(); // 128 kbit/s, a 131072-byte ring: a live join starts 32768 bytes behind
    const bytes backup = patternBytes(100000, 100600);
    stream->getBackupFile().setData(backup, 1000, 0x7000);
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    write(512);
    ASSERT_EQ(pump(l), stop::idle);
    const size_t live = parsed(l).audio.size();

    // The file is far shorter than the start: it loops, and its fresh copies keep the pace it began.
    streamDataTestAccess::setSourceConnected(stream, false);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(pump(l), stop::idle);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const wire w = parsed(l);
    ASSERT_TRUE(w.complete);
    const size_t sent = w.audio.size() - live;
    EXPECT_GE(sent, 32768u);
    EXPECT_LE(static_cast<double>(sent), 32768 + 16000 * seconds + 6400) << seconds << " s";
    for (size_t i = 0; i < sent; ++i)
        ASSERT_EQ(w.audio[live + i], backup[i % backup.size()]) << i;
    // It waits on its timer alone, for less than a second, not on its socket.
    EXPECT_TRUE(lastResult.writeSockets.empty());
    EXPECT_TRUE(lastResult.readSockets.empty());
    EXPECT_EQ(lastResult.timeoutSeconds, 0);
    EXPECT_GT(lastResult.timeoutMicroseconds, 0);

    // The source returns: its first slice is on its new audio, nothing of what was heard before the file.
    streamDataTestAccess::setSourceConnected(stream, true);
    write(512);
    ASSERT_EQ(pump(l), stop::idle);
    const bytes tail = patternBytes(512, written);
    const wire after = parsed(l);
    ASSERT_GE(after.audio.size(), live + tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(),
                           after.audio.end() - static_cast<std::ptrdiff_t>(tail.size())));
    for (size_t i = live; i < after.audio.size() - tail.size(); ++i)
        ASSERT_EQ(after.audio[i], backup[(i - live) % backup.size()]) << i;
}

TEST_F(V1Streaming, EmptyIntroStartsLiveAndAFileReplacedMidPlayLeavesTheListenerOnItsBytes) {
    makeStream();
    listener &a = connect();
    ASSERT_EQ(pump(a), stop::idle);
    write(100);
    ASSERT_EQ(pump(a), stop::idle);
    EXPECT_EQ(parsed(a).audio, patternBytes(0, 100));

    // Larger than what the sockets hold, so the listener is in the middle of it.
    const bytes first(4 << 20, 0x11);
    stream->getIntroFile().setData(first, 16000, 0x7000);
    listener &b = connect("TestPlayer/1.0", 4096);
    ASSERT_EQ(pump(b, false), stop::blocked);
    stream->getIntroFile().setData(bytes(4 << 20, 0x22), 16000, 0x7000);
    ASSERT_EQ(pump(b), stop::idle);
    const wire w = parsed(b);
    ASSERT_GE(w.audio.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), w.audio.begin()));
}

// ---- falling behind ----------------------------------------------------------------------------------

TEST_F(V1Streaming, ListenerOverrunResumesAtTheStartPositionOnTheInterval) {
    testKit::capturedLog log; // on the smallest ring, 131072 bytes
    makeStream();
    stream->addV1Metadata(utf8("x"), utf8());
    listener &l = connect("TestPlayer/1.0", 4096);
    ASSERT_EQ(pump(l), stop::idle);
    write(1024);
    ASSERT_EQ(pump(l), stop::idle);

    // The peer stops reading: once the socket is full the ring laps the listener several times.
    stop s = stop::idle;
    for (int i = 0; i < 10000 && s != stop::blocked; ++i) {
        write(256);
        s = pump(l, false);
    }
    ASSERT_EQ(s, stop::blocked);
    for (int i = 0; i < 2048; ++i)
        write(256);
    ASSERT_EQ(pump(l), stop::idle);
    write(700);
    ASSERT_EQ(pump(l), stop::idle);

    const wire w = parsed(l);
    ASSERT_TRUE(w.complete);
    const bytes all = patternBytes(0, written);
    size_t a = 0;
    while (a < w.audio.size() && w.audio[a] == all[a])
        ++a;
    ASSERT_LT(a, w.audio.size()) << "no skip happened";
    const size_t rest = w.audio.size() - a;
    const uint32_t resumedAt = written - static_cast<uint32_t>(rest);
    EXPECT_GT(resumedAt, a);
    EXPECT_LE(written - resumedAt, 131072u); // inside the ring
    EXPECT_TRUE(
        std::equal(w.audio.begin() + static_cast<std::ptrdiff_t>(a), w.audio.end(), all.begin() + resumedAt));
    // Every block stayed exactly 256 stream bytes after the previous one: the parser cuts at 256, and
    // the stream bytes between them match the ring.
    EXPECT_EQ(w.blocks.size(), w.audio.size() / 256);

    // The skip is counted on its close line.
    delete l.client;
    l.client = nullptr;
    const std::string closeLine =
        "[Bytes: " + std::to_string(w.audio.size()) + "] [Skips: 1] Agent: `TestPlayer/1.0'";
    const std::vector<std::string> info = log.texts("INFO");
    EXPECT_TRUE(std::any_of(info.begin(), info.end(),
                            [&](const std::string &t) { return t.find(closeLine) != std::string::npos; }))
        << ::testing::PrintToString(info);
}

// ---- the source's absence, kicks, limits ---------------------------------------------------------------

TEST_F(V1Streaming, SourceGoneWithoutBackupWaitsOnItsSignalAndEndsWithTheStream) {
    makeStream();
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    write(300);
    streamDataTestAccess::setSourceConnected(stream, false);
    ASSERT_EQ(pump(l), stop::idle);
    EXPECT_EQ(parsed(l).audio, patternBytes(0, 300));
    // The stream's inactivity time, nothing sent since (counted to the millisecond).
    EXPECT_GT(lastTimeoutMs, 29000);
    EXPECT_LE(lastTimeoutMs, 30000);

    streamData::killSource(1);
    EXPECT_EQ(pump(l), stop::done);
    EXPECT_EQ(lastError, "");
}

TEST_F(V1Streaming, WaitsCarryNoTimerWithoutAnInactivityLimit) {
    globalConfig().setOption("autodumptime", "0");
    makeStream();
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    EXPECT_EQ(lastTimeoutMs, 0);
}

// A listener keeps its options between configuration changes; a change reaches it at its next slice.
TEST_F(V1Streaming, LimitSetWhileConnectedReachesTheListener) {
    makeStream();
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    testKit::capturedLog log;
    listenerClock::setOffset(61);
    write(10);
    ASSERT_EQ(pump(l), stop::idle); // no limit yet
    globalConfig().setOption("listenertime", "1");
    write(10);
    EXPECT_EQ(pump(l), stop::done);
    EXPECT_TRUE(log.contains("INFO [DST localhost sid=1] Listener time exceeded."));
    listenerClock::setOffset(0);
}

TEST_F(V1Streaming, KickAndTimeLimitEndAtTheNextSliceWithTheirTexts) {
    struct Case {
        const char *what;
        const char *streamLimit; // streamlistenertime_1, or null
        const char *globalLimit; // listenertime, or null
        long clockAhead;         // seconds
        bool kick;
        const char *text; // null: the listener keeps going
    };
    const Case cases[] = {
        {"kicked", nullptr, nullptr, 0, true, "Kicked"},
        {"kicked past the limit", nullptr, "1", 61, true, "Listener time exceeded."},
        {"global limit passed", nullptr, "1", 61, false, "Listener time exceeded."},
        {"global limit not passed", nullptr, "1", 30, false, nullptr},
        {"own limit wins", "2", "1", 61, false, nullptr},
        {"own zero means none", "0", "1", 3600, false, nullptr},
        {"own limit passed", "2", nullptr, 121, false, "Listener time exceeded."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Through the file parser, as the server reads per-stream values.
        std::string conf = "ypaddr=192.0.2.5\n";
        if (c.streamLimit)
            conf += std::string("streamlistenertime_1=") + c.streamLimit + "\n";
        if (c.globalLimit)
            conf += std::string("listenertime=") + c.globalLimit + "\n";
        std::ofstream(dir + "/limits.conf") << conf;
        globalConfig().clearAll();
        ASSERT_TRUE(globalConfig().load(utf8(dir + "/limits.conf"), true));
        refreshTrustedServicePeer();
        listenerClock::setOffset(0);
        makeStream();
        listener &l = connect();
        ASSERT_EQ(pump(l), stop::idle);

        testKit::capturedLog log;
        listenerClock::setOffset(c.clockAhead);
        if (c.kick)
            stats::kickAllClients(1);
        write(10);
        const stop s = pump(l);
        if (c.text) {
            EXPECT_EQ(s, stop::done);
            EXPECT_TRUE(log.contains("INFO [DST localhost sid=1] " + std::string(c.text)));
        } else {
            EXPECT_EQ(s, stop::idle);
            EXPECT_EQ(parsed(l).audio, patternBytes(written - 10, written));
        }
        delete l.client;
        listeners.clear();
        written = 0;
        streamDataTestAccess::reset();
        statsTestAccess::reset();
    }
}

// Without the wake-up a kicked listener of a silent stream, or one whose player stopped reading, would stay
// until its inactivity time: the kick raises the worker that runs it.
TEST_F(V1Streaming, KickRaisesTheWorkerOfAListenerWaitingForDataOrForItsSocket) {
    for (const bool peerReads : {true, false}) {
        SCOPED_TRACE(peerReads ? "waiting for the stream" : "waiting on a full socket");
        workerSignal worker;
        workerSignal::setCurrent(&worker); // these slices run as the worker's
        makeStream();
        listener &l = connect("TestPlayer/1.0", 4096);
        ASSERT_EQ(pump(l), stop::idle);
        stop s = stop::idle;
        for (int i = 0; i < 1000 && !peerReads && s != stop::blocked; ++i) {
            write(4096);
            s = pump(l, false);
        }
        ASSERT_EQ(s, peerReads ? stop::idle : stop::blocked);

        worker.clear();
        stats::kickAllClients(1);
        EXPECT_TRUE(worker.isSet());
        EXPECT_EQ(pump(l, peerReads), stop::done);
        workerSignal::setCurrent(nullptr);
        listeners.clear();
        written = 0;
        streamDataTestAccess::reset();
        statsTestAccess::reset();
    }
}

TEST_F(V1Streaming, MetadataPullerGetsTheHeadAndOneBlock) {
    makeStream();
    stream->addV1Metadata(utf8("now"), utf8());
    write(100);
    testKit::capturedLog log;
    listener &l = connect("Quorvane Metadata Puller");
    ASSERT_EQ(pump(l), stop::done);
    const std::string text(l.received.begin(), l.received.end());
    const size_t end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const bytes block(l.received.begin() + static_cast<std::ptrdiff_t>(end + 4), l.received.end());
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(blockText(block), "StreamTitle='now';");
    EXPECT_TRUE(wellFormed(block));
    EXPECT_TRUE(
        log.contains("INFO [DST localhost sid=1] Quorvane Metadata Puller request processed [Bytes: " +
                     std::to_string(block.size()) + "]"));
}

// ---- W3C lines -----------------------------------------------------------------------------------------

TEST_F(V1Streaming, EachTitlePeriodGivesOneW3CLine) {
    openW3CLog(utf8(w3cFile()), 0);
    makeStream();
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    for (const char *title : {"one", "one", "two", "three"}) {
        stream->addV1Metadata(utf8(title), utf8());
        write(256);
        ASSERT_EQ(pump(l), stop::idle);
    }
    // "one" (768 bytes: its repeat changes nothing) and "two" have ended; "three" ends with the connection.
    auto lines = w3cEntries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("/stream?title=one 200 TestPlayer%2F1.0 768 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("/stream?title=two 200 TestPlayer%2F1.0 256 "), std::string::npos) << lines[1];
    delete l.client;
    l.client = nullptr;
    lines = w3cEntries();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("/stream?title=three 200 "), std::string::npos) << lines[2];
}

TEST_F(V1Streaming, NoW3CLinesWhenDisabled) {
    openW3CLog(utf8(w3cFile()), 0);
    globalConfig().setOption("w3cenable", "0");
    makeStream();
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    for (const char *title : {"one", "two"}) {
        stream->addV1Metadata(utf8(title), utf8());
        write(256);
        ASSERT_EQ(pump(l), stop::idle);
    }
    delete l.client;
    l.client = nullptr;
    EXPECT_TRUE(w3cEntries().empty());
}

// ---- many listeners on real workers --------------------------------------------------------------------

TEST_F(V1Streaming, TinyWritesReachEveryWaitingListenerOnRealWorkers) {
    // No inactivity limit: a lost wake-up would stall a listener for good instead of timing it out.
    globalConfig().setOption("autodumptime", "0");
    makeStream();
    stream->addV1Metadata(utf8("fan"), utf8());
    std::vector<threadedRunner *> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(new threadedRunner);
        workers.back()->start();
    }
    constexpr int listenerCount = 6;
    std::vector<listener *> ls;
    for (int i = 0; i < listenerCount; ++i)
        ls.push_back(&connectOnWorker());

    std::thread writer([&] {
        for (int i = 0; i < 4000; ++i) {
            write(1 + i % 5);
            if (i % 64 == 0)
                std::this_thread::yield(); // let listeners fall idle between bursts
        }
    });
    writer.join();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < deadline) {
        all = true;
        for (listener *l : ls) {
            drainPeer(*l);
            if (parseWire(l->received, 256).audio.size() < written)
                all = false;
        }
        if (!all)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (threadedRunner *w : workers) {
        w->stop(true);
        w->join();
        delete w;
    }
    const bytes expected = patternBytes(0, written);
    for (listener *l : ls) {
        const wire w = parseWire(l->received, 256);
        EXPECT_EQ(w.audio, expected);
        for (const bytes &b : w.blocks)
            EXPECT_TRUE(wellFormed(b));
    }
    EXPECT_EQ(statsTestAccess::total(), 0u);
}

// ---- holding bytes on real workers ---------------------------------------------------------------------
// A listener that has caught up holds bytes back for a fuller send only when it waits through its worker's
// ring watch, so these run on real workers with a paced writer. The hold must cost no byte (a small ring is
// never overrun) and no listener (bytes that came before the inactivity limit go out, and a stalled source
// ends no listener: only one lost for good ends it at its limit). Bytes and close lines are checked; where
// the case is about time, with wide margins.

struct holdCase {
    const char *name;
    const char *ringSize; // fixedbuffersize
    uint32_t piece;       // bytes per write
    int everyMs;          // between writes
    int writes;
    enum ending { allDelivered, lateWrite, silence } end;
};
void PrintTo(const holdCase &c, std::ostream *os) { *os << c.name; }

class V1HoldOnWorkers : public V1Streaming, public ::testing::WithParamInterface<holdCase> {
protected:
    using clock = std::chrono::steady_clock;
    static constexpr int listenerCount = 4;
    static constexpr int limitSeconds = 5;

    void SetUp() override {
        V1Streaming::SetUp();
        globalConfig().setOption("fixedbuffersize", GetParam().ringSize);
        globalConfig().setOption("autodumptime", std::to_string(limitSeconds));
        makeStream();
        for (int i = 0; i < 2; ++i) {
            workers.push_back(new threadedRunner);
            workers.back()->start();
        }
    }
    void TearDown() override {
        stopWorkers();
        V1Streaming::TearDown();
    }

    // Listeners placed by load: two on each worker. Each has sent its head and waits at the newest byte.
    void connectAll() {
        for (int i = 0; i < listenerCount; ++i)
            ls.push_back(&connectOnWorker());
        for (listener *l : ls)
            ASSERT_TRUE(waitFor(*l, [&] { return parseWire(l->received, 256).complete; }, 30));
    }

    // Reads l until done says so, or the watchdog ends (false), or the server closed it (closed set).
    bool waitFor(listener &l, const std::function<bool()> &done, int watchdogSeconds) {
        const auto deadline = clock::now() + std::chrono::seconds(watchdogSeconds);
        while (!done()) {
            if (clock::now() >= deadline || closed(l))
                return done();
            pollfd p{l.pair.far, POLLIN, 0};
            ::poll(&p, 1, 2);
            drainPeer(l);
        }
        return true;
    }

    // True once the server closed the connection; what came before is taken first.
    static bool closed(listener &l) {
        drainPeer(l);
        unsigned char c;
        return ::recv(l.pair.far, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }

    size_t audioOf(const listener &l) const { return parseWire(l.received, 256).audio.size(); }

    // Reads every listener until each has that many audio bytes (false: one closed first, or the watchdog
    // ended); first gets when the first of them got there, so no listener sent its last byte later.
    bool allHave(size_t audio, int watchdogSeconds, clock::time_point *first = nullptr) {
        const auto deadline = clock::now() + std::chrono::seconds(watchdogSeconds);
        std::vector<bool> there(ls.size(), false);
        size_t left = ls.size();
        while (left > 0) {
            if (clock::now() >= deadline)
                return false;
            std::vector<pollfd> ps;
            for (listener *l : ls)
                ps.push_back({l->pair.far, POLLIN, 0});
            ::poll(ps.data(), ps.size(), 2);
            for (size_t i = 0; i < ls.size(); ++i) {
                if (there[i])
                    continue;
                if (closed(*ls[i]) && audioOf(*ls[i]) < audio)
                    return false;
                if (audioOf(*ls[i]) >= audio) {
                    if (first && left == ls.size())
                        *first = clock::now();
                    there[i] = true;
                    --left;
                }
            }
        }
        return true;
    }

    // Deletes the listeners (their close lines are logged now).
    void stopWorkers() {
        for (threadedRunner *w : workers) {
            w->stop(true);
            w->join();
            delete w;
        }
        workers.clear();
    }

    std::vector<threadedRunner *> workers;
    std::vector<listener *> ls;
};

TEST_P(V1HoldOnWorkers, AHoldCostsNoByteAndNoListener) {
    const holdCase &c = GetParam();
    testKit::capturedLog log;
    connectAll();
    const auto closeLines = [&] {
        std::vector<std::string> out;
        for (const std::string &t : log.texts("INFO"))
            if (t.find("Quorvane 1 client connection closed") != std::string::npos)
                out.push_back(t);
        return out;
    };

    if (c.end == holdCase::allDelivered) {
        // A listener that keeps up is never lapped, however small the ring: every byte, in order.
        const auto start = clock::now();
        for (int i = 0; i < c.writes; ++i) {
            write(c.piece);
            const auto next = start + std::chrono::milliseconds(c.everyMs * (i + 1));
            while (clock::now() < next)
                for (listener *l : ls) {
                    pollfd p{l->pair.far, POLLIN, 0};
                    ::poll(&p, 1, 1);
                    drainPeer(*l);
                }
        }
        EXPECT_TRUE(allHave(written, 30)) << "a listener skipped or stalled";
        stopWorkers();
        for (listener *l : ls) {
            const wire w = parseWire(l->received, 256);
            EXPECT_EQ(w.audio.size(), written);
            EXPECT_TRUE(w.audio == patternBytes(0, written)) << "a listener skipped";
        }
        const std::vector<std::string> lines = closeLines();
        EXPECT_EQ(lines.size(), size_t(listenerCount));
        for (const std::string &line : lines)
            EXPECT_EQ(line.find("[Skips:"), std::string::npos) << line;
        return;
    }

    // Limit cases: one full send's worth goes out at once, then the stream falls silent.
    write(c.piece);
    clock::time_point delivered; // no listener sent its last byte later than this
    ASSERT_TRUE(allHave(written, 30, &delivered));

    if (c.end == holdCase::silence) {
        // The source stalls: its silence is not the listeners', so they outlast their limit.
        std::this_thread::sleep_until(delivered + std::chrono::milliseconds(limitSeconds * 1000 + 1500));
        for (listener *l : ls)
            EXPECT_FALSE(closed(*l));
        // Once the source is lost they are handled as for any lost source: without a backup file they end
        // at their limit from then on, not before it, nor long after it.
        streamDataTestAccess::setSourceConnected(stream, false);
        stream->wakeAllListeners();
        const auto lost = clock::now();
        for (listener *l : ls) {
            waitFor(*l, [] { return false; }, 30);
            const double after = std::chrono::duration<double>(clock::now() - lost).count();
            EXPECT_TRUE(closed(*l));
            EXPECT_GE(after, limitSeconds - 0.5);
            EXPECT_LE(after, limitSeconds + 10.0);
        }
        EXPECT_EQ(audioOf(*ls[0]), written);
        return;
    }

    // A few bytes shortly before the limit: sent, and the listener stays for more.
    std::this_thread::sleep_until(delivered + std::chrono::milliseconds(limitSeconds * 1000 - 200));
    write(100);
    if (clock::now() - delivered > std::chrono::milliseconds(limitSeconds * 1000 - 150))
        GTEST_SKIP() << "the test thread woke too late for the case to say anything";
    ASSERT_TRUE(allHave(written, 30));
    for (listener *l : ls)
        EXPECT_FALSE(closed(*l));
    write(100);
    ASSERT_TRUE(allHave(written, 30));
    for (listener *l : ls) {
        EXPECT_EQ(parseWire(l->received, 256).audio, patternBytes(0, written));
        EXPECT_FALSE(closed(*l));
    }
    EXPECT_TRUE(closeLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, V1HoldOnWorkers,
    ::testing::Values(holdCase{"Ring4KiB_1600BytesEvery100ms", "4096", 1600, 100, 20, holdCase::allDelivered},
                      holdCase{"Ring8KiB_400BytesEvery25ms", "8192", 400, 25, 80, holdCase::allDelivered},
                      holdCase{"Ring4KiB_400BytesEvery25ms", "4096", 400, 25, 80, holdCase::allDelivered},
                      holdCase{"Limit5s_SmallWriteAt4800ms", "65536", 16384, 0, 1, holdCase::lateWrite},
                      holdCase{"Limit5s_SourceStallsThenIsLost", "65536", 16384, 0, 1, holdCase::silence}),
    [](const ::testing::TestParamInfo<holdCase> &info) { return std::string(info.param.name); });

} // namespace
