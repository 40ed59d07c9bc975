// An ICY source that stops sending with its connection open (a hung encoder): its caught-up v1 and v2
// listeners are not closed for the source's silence; once the server drops the source (autodumptime) they
// hear the backup file, and the next source that connects. Every wait is for a condition with a generous
// deadline; the source's pace only makes it look like an encoder.
#include "e2e/harness.h"
#include "e2e/listenerReaders.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

using steady = std::chrono::steady_clock;
constexpr auto watchdog = std::chrono::seconds(60);

std::string backupPattern() {
    std::string out;
    for (int i = 0; out.size() < 6000; ++i)
        out += "backup-" + std::to_string(i) + ";";
    return out;
}

// One listener of either kind and what it has heard (the audio bytes; framing taken off a v2 listener's).
struct heardListener {
    int fd = -1;
    bool framed = false;
    framedReader frames;
    std::string raw;
    bool closed = false;

    const std::string &audio() const { return framed ? frames.audio : raw; }
    // Reads until the audio holds `text` after `from`; false when it never did (closed or the watchdog).
    bool hears(const std::string &text, std::size_t from = 0) {
        const auto take = [this](const char *p, std::size_t n) {
            if (framed)
                frames.feed(p, n);
            else
                raw.append(p, n);
        };
        const auto found = [&] { return audio().find(text, from) != std::string::npos; };
        if (!readFor(fd, steady::now() + watchdog, take, found))
            closed = true;
        return found();
    }
};

} // namespace

TEST(StalledSource, ListenersOutlastTheSilenceThenHearTheBackupAndTheNextSource) {
    serverProcess server;
    const std::string backup = backupPattern();
    const std::string backupPath = server.dir().writeFile("backup.mp3", backup);
    server.start(server.standardConfig("password=pass\ncpucount=2\nautodumptime=4\nautodumpusers=0\n"
                                       "streambackupfile_1=" +
                                       backupPath + "\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();

    // About 3 s of audio at 128 kbit/s, in quarter-second steps as an encoder sends it.
    const std::string live = audioPattern(12 * 4000);
    const int source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, live.substr(0, 4000)));
    heardListener v1, v2;
    std::vector<std::string> head;
    v1.fd = connectV1Listener(server.basePort(), "", head);
    v2.fd = connectV2Listener(server.basePort());
    v2.framed = true;
    ASSERT_GE(v1.fd, 0) << server.log();
    ASSERT_GE(v2.fd, 0) << server.log();
    for (std::size_t at = 4000; at < live.size(); at += 4000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(sendAll(source, live.substr(at, 4000)));
    }
    const std::string liveTail = live.substr(live.size() - 256);
    ASSERT_TRUE(v1.hears(liveTail)) << server.log();
    ASSERT_TRUE(v2.hears(liveTail)) << server.log();

    // The source stalls, its connection open. The server drops it after autodumptime; the listeners, whose
    // limit is the same, stay and get the backup file.
    ASSERT_TRUE(server.waitForLog("Quorvane 1 source disconnected.")) << server.log();
    for (heardListener *l : {&v1, &v2}) {
        SCOPED_TRACE(l->framed ? "v2 listener" : "v1 listener");
        EXPECT_TRUE(l->hears(backup.substr(0, 200))) << "closed: " << l->closed << "\n" << server.log();
    }

    // A new encoder: both hear its audio.
    const std::string next = audioPattern(40000).substr(20000);
    const int again = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(again, 0) << server.log();
    ASSERT_TRUE(sendAll(again, next));
    for (heardListener *l : {&v1, &v2}) {
        SCOPED_TRACE(l->framed ? "v2 listener" : "v1 listener");
        EXPECT_TRUE(l->hears(next.substr(next.size() - 256))) << "closed: " << l->closed << "\n"
                                                              << server.log();
    }

    close(v1.fd);
    close(v2.fd);
    close(source);
    close(again);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

namespace {

// Audio of one source only: every byte inside [base, base + 32). The backup file is plain text, below them.
std::string audioOfClass(std::size_t bytes, unsigned char base, std::size_t skip = 0) {
    std::string out = audioPattern(bytes + skip).substr(skip);
    for (char &c : out)
        c = static_cast<char>(base | (static_cast<unsigned char>(c) & 0x1F));
    return out;
}

constexpr unsigned char firstSourceBase = 0xA0;
constexpr unsigned char secondSourceBase = 0xC0;
constexpr unsigned returnMetaInterval = 8192;

bool inClass(char c, unsigned char base) { return (static_cast<unsigned char>(c) & 0xE0) == base; }

// A listener of one kind (v1 with or without metadata blocks, or v2) and the audio it has heard.
struct returningListener {
    explicit returningListener(const char *k) : kind(k) {}
    const char *kind;
    int fd = -1;
    icyReader icy{returnMetaInterval};
    framedReader frames;
    std::string raw;

    bool framed() const { return std::string(kind) == "v2"; }
    bool blocks() const { return std::string(kind) == "v1 with metadata"; }
    const std::string &audio() const { return framed() ? frames.audio : blocks() ? icy.audio : raw; }
    bool hears(const std::function<bool()> &done) {
        const auto take = [this](const char *p, std::size_t n) {
            if (framed())
                frames.feed(p, n);
            else if (blocks())
                icy.feed(p, n);
            else
                raw.append(p, n);
        };
        return readFor(fd, steady::now() + watchdog, take, done) && done();
    }
};

} // namespace

// A hung encoder (its connection open, nothing sent) is dropped, its listeners hear the backup file, and a
// new encoder of the same format takes the stream over: from the backup's first byte on, no listener of any
// kind hears a byte of the lost source again, only the new source's, unbroken.
TEST(StalledSource, ListenersBackFromTheBackupFileHearOnlyTheReturningSource) {
    serverProcess server;
    const std::string backup = backupPattern();
    const std::string backupPath = server.dir().writeFile("backup.mp3", backup);
    server.start(server.standardConfig("password=pass\ncpucount=2\nautodumptime=3\nautodumpusers=0\n"
                                       "metainterval=" +
                                       std::to_string(returnMetaInterval) +
                                       "\nstreambackupfile_1=" + backupPath + "\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();

    // About 6 s of audio at 128 kbit/s in quarter-second steps, as an encoder sends it: far more than the
    // start a listener gets, so a start a quarter ring back lies inside it.
    const std::size_t step = 4000;
    const std::string first = audioOfClass(24 * step, firstSourceBase);
    const int source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, first.substr(0, step)));
    returningListener listeners[] = {returningListener("v1 with metadata"),
                                     returningListener("v1 without metadata"), returningListener("v2")};
    for (returningListener &l : listeners) {
        std::vector<std::string> head;
        l.fd = l.framed()   ? connectV2Listener(server.basePort())
               : l.blocks() ? connectV1Listener(server.basePort(), "Icy-MetaData:1\r\n", head)
                            : connectV1Listener(server.basePort(), "", head);
        ASSERT_GE(l.fd, 0) << l.kind << "\n" << server.log();
    }
    for (std::size_t at = step; at < first.size(); at += step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(sendAll(source, first.substr(at, step)));
    }
    const std::string firstTail = first.substr(first.size() - 256);
    for (returningListener &l : listeners)
        ASSERT_TRUE(l.hears([&] { return l.audio().find(firstTail) != std::string::npos; })) << l.kind << "\n"
                                                                                             << server.log();

    // The encoder hangs; once the server has dropped it, every listener is on the backup file.
    ASSERT_TRUE(server.waitForLog("Quorvane 1 source disconnected.")) << server.log();
    for (returningListener &l : listeners)
        ASSERT_TRUE(l.hears([&] { return l.audio().find(backup.substr(0, 200)) != std::string::npos; }))
            << l.kind << "\n"
            << server.log();

    // The replacement, same format, paced like the first.
    const std::string second = audioOfClass(12 * step, secondSourceBase, 1 << 20);
    const int again = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(again, 0) << server.log();
    for (std::size_t at = 0; at < second.size(); at += step) {
        ASSERT_TRUE(sendAll(again, second.substr(at, step)));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::string secondTail = second.substr(second.size() - 256);
    for (returningListener &l : listeners) {
        SCOPED_TRACE(l.kind);
        ASSERT_TRUE(l.hears([&] { return l.audio().find(secondTail) != std::string::npos; })) << server.log();
        const std::string &audio = l.audio();
        const std::size_t backupAt = audio.find(backup.substr(0, 200));
        ASSERT_NE(backupAt, std::string::npos);
        std::size_t replayed = 0;
        for (std::size_t i = backupAt; i < audio.size(); ++i)
            replayed += inClass(audio[i], firstSourceBase);
        EXPECT_EQ(replayed, 0u) << "bytes of the lost source after the backup file began";
        std::size_t secondAt = backupAt;
        while (secondAt < audio.size() && !inClass(audio[secondAt], secondSourceBase))
            ++secondAt;
        ASSERT_LT(secondAt, audio.size());
        expectUnbrokenSlice(audio.substr(secondAt), second, "the returning source's audio");
    }

    for (returningListener &l : listeners)
        close(l.fd);
    close(source);
    close(again);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// The same on a relay edge: B relays A's stream and has the backup file. A's encoder hangs, A drops it and
// its listeners (B's relay among them), B's listeners hear the backup file; a new encoder on A, B relays it
// again, and B's listeners hear only its audio from then on, never the lost source's again.
TEST(StalledSource, RelayEdgeListenersBackFromTheBackupFileHearOnlyTheReturningSource) {
    serverProcess a, b;
    a.start(a.standardConfig("password=pass\ncpucount=2\nautodumptime=3\nautodumpusers=1\n"));
    ASSERT_TRUE(a.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                             std::to_string(a.legacyPort())))
        << a.log();
    const std::string backup = backupPattern();
    const std::string backupPath = b.dir().writeFile("backup.mp3", backup);
    b.start(b.standardConfig("cpucount=2\nautodumptime=30\nrelayreconnecttime=1\nmetainterval=" +
                             std::to_string(returnMetaInterval) +
                             "\nstreamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" +
                             std::to_string(a.basePort()) + "/\nstreambackupfile_1=" + backupPath + "\n"));
    ASSERT_TRUE(b.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                             std::to_string(b.legacyPort())))
        << b.log();

    const std::size_t step = 4000;
    const std::string first = audioOfClass(24 * step, firstSourceBase);
    const int source = connectIcySource(a.legacyPort(), "pass");
    ASSERT_GE(source, 0) << a.log();
    ASSERT_TRUE(sendAll(source, first.substr(0, step)));
    returningListener listeners[] = {returningListener("v1 with metadata"), returningListener("v2")};
    for (returningListener &l : listeners) {
        std::vector<std::string> head;
        l.fd = l.framed() ? connectV2Listener(b.basePort())
                          : connectV1Listener(b.basePort(), "Icy-MetaData:1\r\n", head);
        ASSERT_GE(l.fd, 0) << l.kind << "\n" << b.log();
    }
    for (std::size_t at = step; at < first.size(); at += step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(sendAll(source, first.substr(at, step)));
    }
    const std::string firstTail = first.substr(first.size() - 256);
    for (returningListener &l : listeners)
        ASSERT_TRUE(l.hears([&] { return l.audio().find(firstTail) != std::string::npos; })) << l.kind << "\n"
                                                                                             << b.log();

    // A's encoder hangs: A drops it, B loses its upstream and its listeners hear the backup file.
    for (returningListener &l : listeners)
        ASSERT_TRUE(l.hears([&] { return l.audio().find(backup.substr(0, 200)) != std::string::npos; }))
            << l.kind << "\n"
            << a.log() << b.log();

    const std::string second = audioOfClass(12 * step, secondSourceBase, 1 << 20);
    const int again = connectIcySource(a.legacyPort(), "pass");
    ASSERT_GE(again, 0) << a.log();
    const std::string secondTail = second.substr(second.size() - 256);
    // Sent until B's listeners have its last bytes: B's relay comes back at its own time.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (std::size_t at = 0; !stop; at = (at + step) % second.size()) {
            if (!sendAll(again, second.substr(at, step)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    for (returningListener &l : listeners) {
        SCOPED_TRACE(l.kind);
        EXPECT_TRUE(l.hears([&] { return l.audio().find(secondTail) != std::string::npos; })) << b.log();
    }
    stop = true;
    feeder.join();
    for (returningListener &l : listeners) {
        SCOPED_TRACE(l.kind);
        const std::string &audio = l.audio();
        const std::size_t backupAt = audio.find(backup.substr(0, 200));
        ASSERT_NE(backupAt, std::string::npos);
        std::size_t replayed = 0, fresh = 0;
        for (std::size_t i = backupAt; i < audio.size(); ++i) {
            replayed += inClass(audio[i], firstSourceBase);
            fresh += inClass(audio[i], secondSourceBase);
        }
        EXPECT_EQ(replayed, 0u) << "bytes of the lost source after the backup file began";
        EXPECT_GT(fresh, 0u);
    }

    for (returningListener &l : listeners)
        close(l.fd);
    close(source);
    close(again);
    EXPECT_EQ(b.stop(), 0) << b.log();
    EXPECT_EQ(a.stop(), 0) << a.log();
}
