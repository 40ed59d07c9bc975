// An ICY source that stops sending with its connection open (a hung encoder): its caught-up v1 and v2
// listeners are not closed for the source's silence; once the server drops the source (autodumptime) they
// hear the backup file, and the next source that connects. Every wait is for a condition with a generous
// deadline; the source's pace only makes it look like an encoder.
#include "e2e/harness.h"
#include "e2e/listenerReaders.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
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
