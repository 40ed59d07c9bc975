// The stream services at start-up and shutdown: which W3C logs and lists are opened, loaded, saved and closed
// for which settings, which relays and directory parts are started, and what the shutdown drain waits for.
#include "config/config.h"
#include "foundation/uniString.h"
#include "service/w3cLog.h"
#include "streamTestFixture.h"
#include "streams/banList.h"
#include "streams/ripList.h"
#include "streams/streamData.h"
#include "streams/streamServiceStarters.h"
#include "streams/streamServices.h"
#include "testKit/capturedLog.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using uniString::utf8;

std::vector<std::string> startedParts;
int queuedRequests = 0;

streamServiceStarters recordingStarters() {
    streamServiceStarters s;
    s.scheduleRelay = [](const config::streamConfig &record) {
        startedParts.push_back("relay " + std::to_string(record.streamID));
    };
    s.scheduleDirectoryClient = [] { startedParts.push_back("directory client"); };
    s.scheduleUpdater = [] { startedParts.push_back("updater"); };
    // Each look drains one request, so the wait ends after as many pauses as were queued.
    s.directoryRequestQueueSize = [] { return queuedRequests > 0 ? queuedRequests-- : 0; };
    return s;
}

// Matches whole lines only, type prefix included; a line that merely contains the text does not
// count.
bool has(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Adds to the base fixture what its clean() does not reset: the starters, the recorded calls, and
// the ban and rip lists.
class StreamServices : public streamTestFixture {
protected:
    // The starters that were installed are kept, so that TearDown can put them back for other
    // tests in the same process.
    void SetUp() override {
        streamTestFixture::SetUp();
        previous = setStreamServiceStarters(recordingStarters());
        startedParts.clear();
        queuedRequests = 0;
        clearLists();
    }
    void TearDown() override {
        setStreamServiceStarters(previous);
        clearLists();
        streamTestFixture::TearDown();
    }
    // Covers the global lists (sid 0) and streams 1 to 3, the highest id used here. A case with a
    // higher stream id needs a higher bound, or its entries leak into the next case.
    static void clearLists() {
        for (unsigned long sid = 0; sid <= 3; ++sid) {
            banListInstance.remove("", 255, sid, true);
            ripListInstance.remove("", sid, true);
        }
    }
    // Loads the configuration text with "@" standing for the folder.
    void configure(std::string text) {
        // The search restarts at the front after each replacement, so the folder's path must not
        // itself contain "@", or the loop would never end.
        for (std::string::size_type at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, dir.path());
        // A failed ASSERT leaves only this helper; the calling test carries on with whatever
        // configuration there is.
        ASSERT_TRUE(globalConfig().load(utf8(dir.write("test.conf", text)), true));
    }

    testKit::tempDir dir{"qv_streamservices"};
    streamServiceStarters previous;
};

// The lists and logs of one run: files given before it, entries added while it ran, then shutdown.
struct filesCase {
    const char *name;
    const char *config;
    // closeStreamFiles() runs in either case, so false checks a shutdown without a matching open.
    bool open;                           // false: the start failed before the stream files
    std::vector<std::string> logsOpened; // W3C files made with their header
    std::vector<std::string> logsNotMade;
    std::vector<std::string> listsSaved;     // rewritten with the entry added while running
    std::vector<std::string> listsUntouched; // byte-identical afterwards
    std::vector<std::string> linesLogged;
    std::vector<std::string> linesNotLogged;
};

// Put in front of each case's own settings, so every case has global files and differs only in
// what it adds.
const char *const globalFiles = "w3clog=@/global.w3c\nbanfile=@/global.ban\nripfile=@/global.rip\n";

TEST_F(StreamServices, ListsAndLogsFollowTheSettingsAndTheirSetMarks) {
    // Nothing stands between the quotes because the case sets streambanfile_2 to an empty value; a
    // save attempted for it would log this line.
    const std::string noSave = "ERROR [BAN] Could not open sid=2 ban file `' for writing";
    const filesCase cases[] = {
        {"a stream's own log opens without w3cenable",
         "w3cenable=0\nstreamid_1=1\nstreamw3clog_1=@/one.w3c\nstreamid_2=2\n",
         true,
         {"one.w3c"},
         {"global.w3c", "two.w3c"},
         {"global.ban", "global.rip"},
         {},
         {"INFO [BAN] Banned 1 IP from global ban file", "INFO [RIP] Reserved 1 IP from global rip file"},
         {}},
        {"w3cenable opens the global log beside the stream's own",
         "streamid_2=2\nstreamw3clog_2=@/two.w3c\n",
         true,
         {"global.w3c", "two.w3c"},
         {},
         {},
         {},
         {},
         {}},
        {"a stream file set empty is tried at start and never saved",
         "streamid_2=2\nstreambanfile_2=\nstreamid_3=3\nstreamripfile_3=@/three.rip\n",
         true,
         {},
         {},
         {"global.ban", "three.rip"},
         {},
         {"ERROR [BAN] No sid=2 ban file", "INFO [RIP] Reserved 1 IP from sid=3 rip file"},
         {noSave}},
        {"savebanlistonexit=0 saves no ban list at all",
         "savebanlistonexit=0\nstreamid_1=1\nstreambanfile_1=@/one.ban\n",
         true,
         {},
         {},
         {"global.rip"},
         {"global.ban", "one.ban"},
         {"INFO [BAN] Banned 1 IP from sid=1 ban file"},
         {}},
        {"a start that failed before the stream files rewrites no list",
         "streamid_1=1\nstreambanfile_1=@/one.ban\nstreamripfile_1=@/one.rip\n",
         false,
         {},
         {"global.w3c"},
         {},
         {"global.ban", "global.rip", "one.ban", "one.rip"},
         {},
         {}},
    };
    for (const filesCase &c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        clearLists();
        // All cases share one folder, so a log made by an earlier case would make logsNotMade fail
        // in a later one.
        for (const char *name : {"global.w3c", "one.w3c", "two.w3c"})
            std::remove(dir.at(name).c_str());
        // Written afresh for each case, since an earlier case may have saved its added entry into
        // them.
        for (const char *name : {"global.ban", "one.ban"})
            dir.write(name, "192.0.2.1;255;given\n");
        for (const char *name : {"global.rip", "one.rip", "three.rip"})
            dir.write(name, "192.0.2.2\n");
        configure(std::string(globalFiles) + c.config);

        // Created after the configuration is loaded, so only lines from opening, adding and
        // closing are captured.
        testKit::capturedLog log;
        if (c.open)
            streamServices::openStreamFiles(globalConfig().getStreamConfigs(true));
        // Read before the close, so the header must be in the file as soon as the log is opened.
        for (const std::string &name : c.logsOpened)
            EXPECT_EQ(dir.read(name).rfind("#Software: ", 0), 0u) << name;
        for (const std::string &name : c.logsNotMade)
            EXPECT_FALSE(dir.exists(name)) << name;

        // Every id gets an entry, even one with no stream or file in this case, so a list saved
        // against the settings shows up as a changed file or a logged error.
        for (unsigned long sid = 0; sid <= 3; ++sid) {
            banListInstance.add("192.0.2.9", 255, "added", sid);
            ripListInstance.add("192.0.2.10", sid, false);
        }
        streamServices::closeStreamFiles();

        for (const std::string &name : c.listsSaved) {
            const std::string text = dir.read(name);
            EXPECT_NE(
                text.find(name.find(".ban") != std::string::npos ? "192.0.2.9;255;added\n" : "192.0.2.10\n"),
                std::string::npos)
                << name << ": " << text;
        }
        // Compares the whole content, so a rewrite that only added the new entry would fail as
        // well.
        for (const std::string &name : c.listsUntouched)
            EXPECT_EQ(dir.read(name),
                      name.find(".ban") != std::string::npos ? "192.0.2.1;255;given\n" : "192.0.2.2\n")
                << name;
        // Closed: a line for a stream whose log is closed goes nowhere.
        for (const std::string &name : c.logsOpened) {
            const std::string before = dir.read(name);
            // Any name other than the two stream logs means the global log, which is written under
            // sid 0.
            const unsigned long sid = name == "one.w3c" ? 1 : name == "two.w3c" ? 2 : 0;
            writeW3CLogEntry(sid, "192.0.2.3", "192.0.2.3", "/", "ExamplePlayer/1.0", 100, 1, 8000);
            EXPECT_EQ(dir.read(name), before) << name << " still open";
        }
        const auto lines = log.lines();
        for (const std::string &line : c.linesLogged)
            EXPECT_TRUE(has(lines, line)) << line;
        for (const std::string &line : c.linesNotLogged)
            EXPECT_FALSE(has(lines, line)) << line;
    }
}

TEST_F(StreamServices, RelaysStartForStreamsThatHaveNotMovedThenTheDirectoryParts) {
    // Stream 2 has both a relay address and a moved address, so it must be missing from the
    // started relays and, later, from the warnings.
    configure("streamid_1=1\nstreamrelayurl_1=http://relay.example.org/one\n"
              "streamid_2=2\nstreamrelayurl_2=http://relay.example.org/two\n"
              "streammovedurl_2=http://moved.example.org/\n"
              "streamid_3=3\nstreamrelayurl_3=http://relay.example.org/three\n");
    testKit::capturedLog log;
    streamServices::startStreamServices();
    // Compared as a whole vector: relays in stream order, then the directory client, then the
    // updater, with nothing extra.
    const std::vector<std::string> want = {"relay 1", "relay 3", "directory client", "updater"};
    EXPECT_EQ(startedParts, want);

    // Without starters nothing is made, and the relay that cannot start says so.
    setStreamServiceStarters(streamServiceStarters{});
    startedParts.clear();
    streamServices::startStreamServices();
    EXPECT_TRUE(startedParts.empty());
    // The capture spans both starts, so finding exactly these two warnings also proves that the
    // first start, with its starters in place, gave none.
    const std::vector<std::string> warnings = log.texts("WARN");
    const std::vector<std::string> wantWarnings = {
        "[MAIN] Relaying is not available in this build - stream #1 is not relayed",
        "[MAIN] Relaying is not available in this build - stream #3 is not relayed"};
    EXPECT_EQ(warnings, wantWarnings);
}

TEST_F(StreamServices, DrainEndsSourcesOnlyWhenThereAreAnyAndWaitsForQueuedDirectoryRequests) {
    const std::string terminating = "INFO [MAIN] Terminating sources (may take up to 10 seconds if required)";
    const std::string waiting =
        "INFO [MAIN] Waiting for final YP actions (may take up to 10 seconds if required)";
    struct Case {
        const char *name;
        bool sourceConnected;
        int queued;
    } cases[] = {{"no source, nothing queued", false, 0},
                 {"a source on air", true, 0},
                 {"directory requests queued", false, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what an earlier case left registered, so stream 1 can be registered anew.
        clean();
        streamData *stream = streamDataTestAccess::registerStream(1);
        streamDataTestAccess::setSourceConnected(stream, c.sourceConnected);
        queuedRequests = c.queued;

        testKit::capturedLog log;
        streamServices::drainStreamServices();
        const auto lines = log.lines();
        // Checked both ways: the line must appear with a source connected and must be absent
        // without one.
        EXPECT_EQ(has(lines, terminating), c.sourceConnected);
        EXPECT_EQ(has(lines, waiting), c.queued != 0);
        EXPECT_EQ(queuedRequests, 0);
        // Every stream leaves the registry, with or without a source (one kept for its backup source would
        // otherwise never be freed).
        streamData *live = streamData::accessStream(1);
        EXPECT_EQ(live, nullptr);
        // EXPECT does not stop the test, so a stream that was still found is released here before
        // the next case.
        if (live)
            streamData::releaseStream("[test] ", live);
    }
}

} // namespace
