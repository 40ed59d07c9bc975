// A framed listener streaming over a loopback socket: the order of what a new listener gets (title, stream
// artwork, playing artwork, intro, ring data), whole messages only (also when overrun, across the ring's end
// and when switching between the backup file and the ring), the backup loop, W3C lines per title, kicks,
// time limits and the inactivity time-out. The listener is driven slice by slice.
#include "listeners/protocol_quorvane2Client.h"

#include "config/config.h"
#include "listeners/listenerClock.h"
#include "service/loopbackPair.h"
#include "service/w3cLog.h"
#include "service/workerSignal.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamDataTestAccess.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using uniString::utf8;
using bytes = std::vector<unsigned char>;

class protocol_quorvane2ClientTestAccess {
public:
    static void idleFor(protocol_quorvane2Client *p, long seconds) { p->m_lastActivity -= seconds; }
    static bool inBackup(const protocol_quorvane2Client *p) {
        return p->m_state == &protocol_quorvane2Client::state_SendBackupFile;
    }
    static void setBackupPosition(protocol_quorvane2Client *p, unsigned position) {
        p->m_backupPosition = position;
    }
    // The span the next live send starts from, taken at position.
    static std::vector<unsigned char> liveSpanAt(protocol_quorvane2Client *p, uint32_t position) {
        p->m_readPosition = position;
        p->takeLiveSpan();
        return p->m_liveSpan;
    }
};

namespace {

constexpr int payloadSize = 100; // the stream's framed data messages carry 100 audio bytes each
constexpr int dataType = 0x7000;

unsigned char patternAt(uint32_t p) { return static_cast<unsigned char>((p * 2654435761u) >> 24); }

bytes patternBytes(uint32_t from, uint32_t to) {
    bytes b;
    for (uint32_t p = from; p != to; ++p)
        b.push_back(patternAt(p));
    return b;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes titleXML(const std::string &title) {
    return text("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>" + title + "</TIT2></metadata>");
}

struct message {
    int type;
    bytes payload;
};

// The head, then the wire taken apart into framed messages; whole is false when a byte does not fit.
struct wire {
    std::string head;
    std::vector<message> messages;
    bool whole = true;
};

wire parseWire(const bytes &all) {
    wire w;
    const std::string s(all.begin(), all.end());
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string::npos) {
        w.whole = false;
        return w;
    }
    w.head = s.substr(0, end + 4);
    size_t at = end + 4;
    while (at < all.size()) {
        if (all.size() - at < 7 || all[at] != 0x5A || all[at + 1] != 0) {
            w.whole = false;
            return w;
        }
        const size_t length = (static_cast<size_t>(all[at + 4]) << 8) | all[at + 5];
        if (all.size() - at < length + 7 || all[at + 6 + length] != 0) {
            w.whole = false;
            return w;
        }
        w.messages.push_back({(all[at + 2] << 8) | all[at + 3],
                              bytes(all.begin() + static_cast<std::ptrdiff_t>(at + 6),
                                    all.begin() + static_cast<std::ptrdiff_t>(at + 6 + length))});
        at += length + 7;
    }
    return w;
}

bool pollFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

class V2Streaming : public ::testing::Test {
protected:
    enum class stop { idle, blocked, done };

    struct listener {
        loopbackPair pair;
        protocol_quorvane2Client *client = nullptr;
        bytes received;
        explicit listener(int sendBuffer) : pair(sendBuffer) {}
    };

    void SetUp() override {
        globalConfig().clearAll();
        baseOptions();
        char pattern[] = "/tmp/qv_v2stream_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        listenerClock::setOffset(0);
    }

    void TearDown() override {
        dropListeners();
        closeW3CLog(0);
        listenerClock::setOffset(0);
        globalConfig().clearAll();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    static void baseOptions() {
        globalConfig().setOption("ypaddr", "192.0.2.5"); // numeric: no look-up leaves the machine
        globalConfig().setOption("buffertype", "0");
        globalConfig().setOption("fixedbuffersize", "131072"); // the smallest ring
    }

    void dropListeners() {
        for (auto &l : listeners)
            delete l->client;
        listeners.clear();
        streamDataTestAccess::reset();
        statsTestAccess::reset();
        written = 0;
    }

    // Stream 1 with a source, framed in 100-byte data messages, its rings set up from the options in force.
    void makeStream() {
        stream = streamDataTestAccess::registerStream(1, [](streamData::streamInfo &i) {
            i.streamName = "Test";
            i.contentType = "audio/mpeg";
            i.bitrate = 128;
            i.maxPayloadSize = payloadSize;
            i.dataType = dataType;
        });
        streamDataTestAccess::setupBuffers(stream);
    }

    listener &connect(int sendBuffer = 0) {
        listeners.push_back(std::make_unique<listener>(sendBuffer));
        listener &l = *listeners.back();
        protocol_HTTPStyle::HTTPRequestInfo request;
        request.method = "GET";
        request.url = "/";
        request.headers[utf8("user-agent")] = utf8("Meridax/2.1");
        l.client = new protocol_quorvane2Client(l.pair.near, 1, "localhost", "127.0.0.1", 40000, request);
        l.pair.near = -1; // the listener owns it now
        return l;
    }

    // Audio as an ICY source writes it: the stream wraps it into data messages.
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
    // (blocked) or ends (done; deleted as a worker would). until, when given, also stops it.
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
            lastTimeout = r.timeoutSeconds;
            lastReadSockets = r.readSockets;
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

    std::vector<std::string> w3cEntries() const {
        std::ifstream in(dir + "/w3c.log");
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
    int lastTimeout = -1;
    socketSet lastReadSockets; // of the last wait
    runnable::timeSliceResult lastResult;
};

// The audio carried by the data messages, in order, and whether it is a tail of what was written.
bytes audioOf(const std::vector<message> &messages, size_t from = 0) {
    bytes a;
    for (size_t i = from; i < messages.size(); ++i)
        if (messages[i].type == dataType)
            a.insert(a.end(), messages[i].payload.begin(), messages[i].payload.end());
    return a;
}

bool isTailOf(const bytes &part, const bytes &all) {
    return part.size() <= all.size() && std::equal(part.begin(), part.end(), all.end() - part.size());
}

// ---- what a new listener gets first ------------------------------------------------------------------

TEST_F(V2Streaming, NewListenerGetsTitleArtworkAndIntroOnceThenRingDataFromAMessageStart) {
    struct Case {
        const char *what;
        bool title, streamArt, playingArt, intro;
        std::vector<std::string> first; // kinds before the ring data
    };
    const Case cases[] = {
        {"everything", true, true, true, true, {"title", "stream art", "playing art", "intro"}},
        {"title and stream art", true, true, false, false, {"title", "stream art"}},
        {"title and playing art", true, false, true, true, {"title", "playing art", "intro"}},
        {"artwork without a title", false, true, true, false, {}},
        {"intro only", false, false, false, true, {"intro"}},
        {"nothing", false, false, false, false, {}},
    };
    const bytes intro(250, 0xAA); // three messages of the stream's data type: 100, 100, 50
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        makeStream();
        if (c.title)
            stream->addV2Metadata(0x3902, titleXML("Now"));
        if (c.streamArt)
            stream->addV2Metadata(0x4001, bytes(300, 0x51));
        if (c.playingArt)
            stream->addV2Metadata(0x4101, bytes(40, 0x52));
        if (c.intro)
            stream->getIntroFile().setData(intro, payloadSize, dataType);
        write(3000);

        listener &l = connect();
        ASSERT_EQ(pump(l), stop::idle);
        // The intro is not played again when the source comes back.
        streamDataTestAccess::setSourceConnected(stream, false);
        ASSERT_EQ(pump(l), stop::idle);
        streamDataTestAccess::setSourceConnected(stream, true);
        write(500);
        ASSERT_EQ(pump(l), stop::idle);

        const wire w = parseWire(l.received);
        ASSERT_TRUE(w.whole);
        std::vector<std::string> kinds;
        size_t i = 0;
        for (; i < w.messages.size(); ++i) {
            const message &m = w.messages[i];
            std::string kind;
            if (m.type == 0x3902)
                kind = "title";
            else if (m.type == 0x4001)
                kind = "stream art";
            else if (m.type == 0x4101)
                kind = "playing art";
            else if (m.type == dataType && m.payload == bytes(m.payload.size(), 0xAA))
                kind = "intro";
            else
                break;
            // One kind may take several messages.
            if (kinds.empty() || kinds.back() != kind)
                kinds.push_back(kind);
        }
        EXPECT_EQ(kinds, c.first);
        if (c.title) {
            EXPECT_EQ(w.messages[0].payload.size(),
                      6 + titleXML("Now").size()); // the fragment header, the XML
        }
        // Ring data only from here: whole data messages that carry the end of what was written.
        const bytes audio = audioOf(w.messages, i);
        EXPECT_TRUE(std::all_of(w.messages.begin() + static_cast<std::ptrdiff_t>(i), w.messages.end(),
                                [](const message &m) { return m.type == dataType; }));
        EXPECT_GE(audio.size(), 3500u);
        EXPECT_EQ(audio.size() % payloadSize, 0u);
        EXPECT_TRUE(isTailOf(audio, patternBytes(0, written)));
        dropListeners();
    }
}

// ---- whole messages ------------------------------------------------------------------------------------

TEST_F(V2Streaming, OverrunReaderResumesNearAQuarterRingBehindOnWholeMessages) {
    // 107-byte messages in the smallest ring (131072 bytes): they keep straddling the ring's end.
    testKit::capturedLog log;
    makeStream();
    listener &l = connect(4096);
    ASSERT_EQ(pump(l), stop::idle);
    write(1000);
    ASSERT_EQ(pump(l), stop::idle);

    // The peer stops reading: once the sockets are full, the ring laps the listener several times.
    stop s = stop::idle;
    for (int i = 0; i < 20000 && s != stop::blocked; ++i) {
        write(300);
        s = pump(l, false);
    }
    ASSERT_EQ(s, stop::blocked);
    for (int i = 0; i < 2048; ++i)
        write(300);
    const uint32_t lappedAt = written;
    ASSERT_EQ(pump(l), stop::idle);
    write(700);
    ASSERT_EQ(pump(l), stop::idle);

    const wire w = parseWire(l.received);
    ASSERT_TRUE(w.whole);
    const bytes audio = audioOf(w.messages);
    const bytes all = patternBytes(0, written);
    size_t a = 0;
    while (a < audio.size() && audio[a] == all[a])
        ++a;
    ASSERT_LT(a, audio.size()) << "no skip happened";
    const uint32_t resumedAt = written - static_cast<uint32_t>(audio.size() - a);
    EXPECT_TRUE(
        std::equal(audio.begin() + static_cast<std::ptrdiff_t>(a), audio.end(), all.begin() + resumedAt));
    // About a quarter of the ring in ring bytes: 32768 / 107 messages of 100 audio bytes each.
    const uint32_t behind = lappedAt - resumedAt;
    EXPECT_GE(behind, 25600u);
    EXPECT_LE(behind, 38400u);

    // The skip is counted on its close line.
    delete l.client;
    l.client = nullptr;
    const std::string closeLine = "] [Skips: 1] Agent: `Meridax/2.1'";
    const std::vector<std::string> info = log.texts("INFO");
    EXPECT_TRUE(std::any_of(info.begin(), info.end(),
                            [&](const std::string &t) { return t.find(closeLine) != std::string::npos; }))
        << ::testing::PrintToString(info);
}

TEST_F(V2Streaming, ASpanReachingTheRingEndCarriesItsMessageAcrossWhole) {
    makeStream();
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    // 1226 messages of 107 bytes; the 1225th (130968 to 131075) crosses the ring's end at 131072
    write(122600);
    const bytes span = protocol_quorvane2ClientTestAccess::liveSpanAt(l.client, 130968);
    ASSERT_EQ(span.size(), 2u * 107);
    bytes withHead = text("X\r\n\r\n");
    withHead.insert(withHead.end(), span.begin(), span.end());
    const wire w = parseWire(withHead);
    EXPECT_TRUE(w.whole);
    EXPECT_EQ(audioOf(w.messages), patternBytes(122400, 122600));
}

TEST_F(V2Streaming, BackupFileLoopsWhileTheSourceIsAwayAndLiveResumesOnAMessageStart) {
    makeStream();
    const bytes backup = patternBytes(500000, 502050); // 21 messages, unlike the live bytes
    stream->getBackupFile().setData(backup, payloadSize, dataType);
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    write(500);
    ASSERT_EQ(pump(l), stop::idle);

    // The source goes: the ring is empty, so the file plays from its start, more than once.
    streamDataTestAccess::setSourceConnected(stream, false);
    EXPECT_EQ(pump(l, true, [&] { return audioOf(parseWire(l.received).messages).size() > 500 + 2 * 2050; }),
              stop::idle);
    // The source comes back: live again where the listener left the ring, although the start position lies
    // before it (all the live data still fits): nothing the listener heard comes again.
    streamDataTestAccess::setSourceConnected(stream, true);
    ASSERT_EQ(stream->getV2StartPosition(), 0u);
    ASSERT_EQ(pump(l), stop::idle);
    write(500);
    ASSERT_EQ(pump(l), stop::idle);

    const wire w = parseWire(l.received);
    ASSERT_TRUE(w.whole);
    const bytes audio = audioOf(w.messages);
    const bytes live = patternBytes(0, 500);
    ASSERT_GT(audio.size(), 1000u + 2 * backup.size());
    EXPECT_TRUE(std::equal(live.begin(), live.end(), audio.begin()));
    const bytes tail = patternBytes(500, written);
    EXPECT_TRUE(isTailOf(tail, audio));
    const size_t fileBytes = audio.size() - live.size() - tail.size();
    for (size_t i = 0; i < fileBytes; ++i)
        ASSERT_EQ(audio[live.size() + i], backup[i % backup.size()]) << i;
}

TEST_F(V2Streaming, BackupStartsWithAJoinsBurstThenGoesAtTheFramedRateOnItsTimer) {
    makeStream(); // 128 kbit/s, a 131072-byte ring: a live join starts 32768 framed bytes behind
    const bytes backup = patternBytes(500000, 502050);
    stream->getBackupFile().setData(backup, payloadSize, dataType);
    const size_t framedSize = stream->getBackupFile().getFramedFileData()->size(); // 21 messages
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    write(500);
    ASSERT_EQ(pump(l), stop::idle);
    const size_t before = l.received.size();

    streamDataTestAccess::setSourceConnected(stream, false);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(pump(l), stop::idle);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Framed bytes, at the audio's rate scaled by the framing, so the audio inside plays at 128 kbit/s.
    const double framedRate = 16000.0 * framedSize / backup.size();
    const size_t sent = l.received.size() - before;
    EXPECT_GE(sent, 32768u);
    EXPECT_LE(static_cast<double>(sent), 32768 + framedRate * (seconds + 0.4)) << seconds << " s";
    EXPECT_TRUE(lastResult.writeSockets.empty());
    EXPECT_TRUE(lastResult.readSockets.empty());
    EXPECT_EQ(lastResult.timeoutSeconds, 0);
    EXPECT_GT(lastResult.timeoutMicroseconds, 0);

    // What came is the file from its start, in a loop, whole messages up to where the pace cut it.
    const wire w = parseWire(l.received);
    const bytes audio = audioOf(w.messages);
    ASSERT_GT(audio.size(), 500u + 2 * backup.size());
    for (size_t i = 500; i < audio.size(); ++i)
        ASSERT_EQ(audio[i], backup[(i - 500) % backup.size()]) << i;
}

TEST_F(V2Streaming, SourceReturningInsideABackupMessageGetsThatMessageFinishedFirst) {
    makeStream();
    stream->getBackupFile().setData(patternBytes(500000, 502050), payloadSize, dataType);
    const bytes framed = *stream->getBackupFile().getFramedFileData();
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    write(500);
    streamDataTestAccess::setSourceConnected(stream, false);
    ASSERT_EQ(pump(l, true, [&] { return protocol_quorvane2ClientTestAccess::inBackup(l.client); }),
              stop::idle);

    // As if the socket had taken the file up to byte 150, inside its second message (107 to 214).
    protocol_quorvane2ClientTestAccess::setBackupPosition(l.client, 150);
    drainPeer(l);
    const size_t mark = l.received.size();
    streamDataTestAccess::setSourceConnected(stream, true);
    write(300);
    ASSERT_EQ(pump(l), stop::idle);

    // The message finished, then the returning source's audio only: nothing heard before the file again.
    const bytes after(l.received.begin() + static_cast<std::ptrdiff_t>(mark), l.received.end());
    ASSERT_GT(after.size(), 64u);
    EXPECT_TRUE(std::equal(framed.begin() + 150, framed.begin() + 214, after.begin()));
    bytes ring = text("X\r\n\r\n");
    ring.insert(ring.end(), after.begin() + 64, after.end());
    const wire w = parseWire(ring);
    EXPECT_TRUE(w.whole);
    EXPECT_EQ(audioOf(w.messages), patternBytes(500, 800));
}

// ---- W3C lines -----------------------------------------------------------------------------------------

TEST_F(V2Streaming, EachTitlePeriodGivesOneW3CLine) {
    struct Case {
        const char *w3cenable;
        std::vector<std::string> titles; // in the order of the lines
    };
    const Case cases[] = {{"1", {"Unknown", "A", "B"}}, {"0", {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w3cenable);
        globalConfig().setOption("w3cenable", c.w3cenable);
        openW3CLog(utf8(dir + "/w3c.log"), 0);
        makeStream();
        listener &l = connect();
        ASSERT_EQ(pump(l), stop::idle);
        stream->addV2Metadata(0x3902, titleXML("A"));
        write(300);
        ASSERT_EQ(pump(l), stop::idle);
        stream->addV2Metadata(0x3902, titleXML("B"));
        write(200);
        ASSERT_EQ(pump(l), stop::idle);
        delete l.client;
        l.client = nullptr;
        const auto lines = w3cEntries();
        ASSERT_EQ(lines.size(), c.titles.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find("/stream?title=" + c.titles[i] + " 200 Meridax%2F2.1 "),
                      std::string::npos)
                << lines[i];
        // A's period holds its title message and its data: 300 audio bytes in three messages.
        if (!lines.empty()) {
            EXPECT_NE(lines[1].find(" 200 Meridax%2F2.1 " +
                                    std::to_string(6 + 7 + titleXML("A").size() + 300 + 21) + " "),
                      std::string::npos)
                << lines[1];
        }
        closeW3CLog(0);
        std::remove((dir + "/w3c.log").c_str());
        dropListeners();
    }
}

// ---- kicks, limits, time-outs --------------------------------------------------------------------------

// Without the wake-up a kicked listener of a silent stream, or one whose player stopped reading, would stay
// until its inactivity time: the kick raises the worker that runs it.
TEST_F(V2Streaming, KickRaisesTheWorkerOfAListenerWaitingForDataOrForItsSocket) {
    for (const bool peerReads : {true, false}) {
        SCOPED_TRACE(peerReads ? "waiting for the stream" : "waiting on a full socket");
        workerSignal worker;
        workerSignal::setCurrent(&worker); // these slices run as the worker's
        makeStream();
        listener &l = connect(4096);
        ASSERT_EQ(pump(l), stop::idle);
        stop s = stop::idle;
        for (int i = 0; i < 1000 && !peerReads && s != stop::blocked; ++i) {
            write(4000);
            s = pump(l, false);
        }
        ASSERT_EQ(s, peerReads ? stop::idle : stop::blocked);
        // It waits without a descriptor of its own: at most its socket.
        EXPECT_TRUE(lastReadSockets.empty());

        worker.clear();
        stats::kickAllClients(1);
        EXPECT_TRUE(worker.isSet());
        EXPECT_EQ(pump(l, peerReads), stop::done);
        workerSignal::setCurrent(nullptr);
        dropListeners();
    }
}

// A listener waiting at the newest byte is raised by the next write to the v2 ring, once per worker.
TEST_F(V2Streaming, RingWriteRaisesTheWorkerOfAWaitingListener) {
    workerSignal worker;
    workerSignal::setCurrent(&worker);
    makeStream();
    listener &a = connect();
    listener &b = connect();
    ASSERT_EQ(pump(a), stop::idle);
    ASSERT_EQ(pump(b), stop::idle);
    worker.clear();
    EXPECT_FALSE(worker.isSet());
    write(1000);
    EXPECT_TRUE(worker.isSet());
    const size_t before = a.received.size();
    ASSERT_EQ(pump(a), stop::idle);
    EXPECT_GT(a.received.size(), before);
    workerSignal::setCurrent(nullptr);
    dropListeners();
}

// A listener keeps its options between configuration changes; a change reaches it at its next slice.
TEST_F(V2Streaming, LimitSetWhileConnectedReachesTheListener) {
    makeStream();
    listener &l = connect();
    ASSERT_EQ(pump(l), stop::idle);
    testKit::capturedLog log;
    listenerClock::setOffset(61);
    write(1000);
    ASSERT_EQ(pump(l), stop::idle); // no limit yet
    globalConfig().setOption("listenertime", "1");
    write(1000);
    EXPECT_EQ(pump(l), stop::done);
    EXPECT_TRUE(log.contains("INFO [DST localhost sid=1] Listener time exceeded."));
    listenerClock::setOffset(0);
    dropListeners();
    globalConfig().clearAll();
    baseOptions();
}

TEST_F(V2Streaming, KickTimeLimitAndSilenceEndTheListener) {
    struct Case {
        const char *what;
        const char *listenerTime; // minutes, or null
        long clockAhead;          // seconds
        bool kick;
        long silentFor;   // seconds without a send
        const char *line; // INFO text, null: none
        bool ends;
        enum { sourceStalls, sourceLost, peerStalls } silence = sourceStalls;
    };
    const Case cases[] = {
        {"kicked", nullptr, 0, true, 0, "Kicked", true},
        {"kicked past the limit", "1", 61, true, 0, "Listener time exceeded.", true},
        {"limit passed", "1", 61, false, 0, "Listener time exceeded.", true},
        {"limit not passed", "1", 60, false, 0, nullptr, false},
        // A stalled source is not the listener's silence; a lost one, or a peer that does not read, is.
        {"source silent for the inactivity time", nullptr, 0, false, 30, nullptr, false},
        {"source lost, silent for the inactivity time", nullptr, 0, false, 30, nullptr, true,
         Case::sourceLost},
        {"peer not reading for the inactivity time", nullptr, 0, false, 30, nullptr, true, Case::peerStalls},
        {"peer not reading for less", nullptr, 0, false, 28, nullptr, false, Case::peerStalls},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.listenerTime)
            globalConfig().setOption("listenertime", c.listenerTime);
        globalConfig().setOption("quorvane2clientdebug", "1");
        makeStream();
        const bool peerReads = c.silence != Case::peerStalls;
        listener &l = connect(peerReads ? 0 : 4096);
        ASSERT_EQ(pump(l), stop::idle);
        if (c.silence == Case::sourceLost) {
            streamDataTestAccess::setSourceConnected(stream, false);
            stream->wakeAllListeners();
            ASSERT_EQ(pump(l), stop::idle); // no backup file: it waits for a source
        }
        stop filled = stop::idle;
        for (int i = 0; i < 1000 && !peerReads && filled != stop::blocked; ++i) {
            write(4000);
            filled = pump(l, false);
        }
        ASSERT_EQ(filled, peerReads ? stop::idle : stop::blocked);

        testKit::capturedLog log;
        lastError.clear();
        listenerClock::setOffset(c.clockAhead);
        if (c.kick)
            stats::kickAllClients(1);
        protocol_quorvane2ClientTestAccess::idleFor(l.client, c.silentFor);
        write(10); // wakes it
        const stop s = pump(l, peerReads);
        EXPECT_EQ(s == stop::done, c.ends);
        if (c.line) {
            EXPECT_TRUE(log.contains("INFO [DST localhost sid=1] " + std::string(c.line)));
        }
        if (c.silentFor >= 30 && c.ends) {
            EXPECT_EQ(lastError.rfind("[DST localhost sid=1] Timeout waiting to send data (", 0), 0u)
                << lastError;
        }
        listenerClock::setOffset(0);
        dropListeners();
        globalConfig().clearAll();
        baseOptions();
    }
}

} // namespace
