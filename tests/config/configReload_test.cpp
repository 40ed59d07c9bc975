// The configuration reload on fake stream hooks: which global options change and how that is logged, which
// sources are disconnected, which stream configurations are added, updated or removed by the sizes of the
// two maps, which relays start, the abort on an unreadable file, and references given back.
#include "config/config.h"
#include "config/configReload.h"
#include "configTestFiles.h"
#include "fakeReloadHooks.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using uniString::utf8;
std::string s(const utf8 &text) { return text.toStdString(); }

// One reload: the running configuration, the file that replaces it, and what must come of it.
struct reloadCase {
    const char *name;
    std::string running, next;
    // Stream numbers that have a source at the moment of the reload. A number may lack a
    // configuration, such as 5 in the requirestreamconfigs rows.
    std::set<unsigned long> live;
    bool force;
    // The expected result of reloadConfig. False does not mean that nothing was applied: a server
    // maxuser going from 32 to 64 is applied and logged, yet gives false.
    bool changed;
    std::vector<std::string> calls;    // exactly these calls up, in order (apart from "apply" and "trim")
    std::vector<std::string> logLines; // INFO or WARN texts that must be there
    std::vector<std::string> absent;   // texts that must not be there
};

// The configuration and the fake's record are shared by the whole process, so start resets both
// before each scenario and TearDown clears the configuration for the next test.
class ConfigReload : public ::testing::Test {
protected:
    // Holds every test of this fixture to two rules: no hook is called while the configuration
    // lock is held, and each stream reference taken is given back.
    void TearDown() override {
        EXPECT_EQ(fakeReload::w().callsUnderConfigLock, 0);
        EXPECT_EQ(fakeReload::w().referencesOut, 0);
        globalConfig().clearAll();
    }
    // Must name the file that start and reloadWith write, because the expected log lines quote
    // this path.
    std::string file() const { return dir.path() + "qv.conf"; }
    // Sets up a scenario in a fixed order: load the file, reset the fake's record, set the live
    // streams and relays, then empty the log. It returns void because ASSERT_TRUE can only be used
    // in such a function.
    void start(const std::string &text, const std::set<unsigned long> &live) {
        globalConfig().clearAll();
        ASSERT_TRUE(globalConfig().load(utf8(dir.write("qv.conf", text)), true));
        // Comes before the live set is filled, since it replaces the whole record.
        fakeReload::w() = {};
        fakeReload::w().live = live;
        // Derives the fake's relay streams from the running configuration: those with a relay
        // address count as relays before the reload starts.
        for (const auto &[sid, record] : globalConfig().getStreamConfigs(false))
            if (!record.relayURL.url.empty())
                fakeReload::w().relayStreams.insert(sid);
        // Drops the lines logged by the load, so that a test sees only what its reload logs.
        log.take();
    }
    // Overwrites the file that start loaded, then reloads it; the result is that of reloadConfig.
    bool reloadWith(const std::string &text, bool force) {
        dir.write("qv.conf", text);
        return reloadConfig(force);
    }
    // The calls other than the per-stream apply and trim.
    static std::vector<std::string> mainCalls() {
        std::vector<std::string> out;
        for (const std::string &call : fakeReload::w().calls)
            if (call.rfind("apply ", 0) != 0 && call.rfind("trim ", 0) != 0)
                out.push_back(call);
        return out;
    }

    // Members are destroyed after TearDown has run, in reverse order, so TearDown can still use
    // the fakes.
    tempDir dir;
    fakeReload::installed hooks;
    testKit::capturedLog log;
};

const std::string one = "password=src\nadminpassword=adm\nstreamid_1=1\n";
const std::string two = one + "streamid_2=2\n";
const std::string three = two + "streamid_3=3\n";

// The sizes of the maps decide how streams are compared. Going from streams 1, 2 to 1, 4 keeps the
// size, and 4 is added with no removal logged. Going from 1, 2, 3 to 3, 4 shrinks it, and 1 and 2
// are removed with no addition logged. A new password disconnects all sources when stream 1 is
// live, and none when only stream 2 is. Turning requirestreamconfigs on disconnects the
// unconfigured stream 5; leaving it on does not.
TEST_F(ConfigReload, WhatChangesAndWhatIsDisconnected) {
    const std::string relay2 = "streamrelayurl_2=http://example.org:8000/a\n";
    // clang-format off
    const reloadCase cases[] = {
        {"unchanged", two, two, {1, 2}, false, false, {}, {"[CONFIG] No updates required for stream config# 2"},
         {"[CONFIG] Changing server maxuser from "}},
        {"server maxuser", one + "maxuser=32\n", one + "maxuser=64\n", {1}, false, false, {},
         {"[CONFIG] Changing server maxuser from 32 to 64"}, {}},
        {"server maxbitrate", one, one + "maxbitrate=128\n", {1}, false, false, {},
         {"[CONFIG] Changing server maxbitrate from unlimited to 128bps"}, {}},
        {"password with stream 1 live", two, "password=new\nadminpassword=adm\nstreamid_1=1\nstreamid_2=2\n",
         {1, 2}, false, true, {"killAllSources"},
         {"[CONFIG] Killing all stream sources due to change of relay options."}, {}},
        {"password with stream 1 down", two, "password=new\nadminpassword=adm\nstreamid_1=1\nstreamid_2=2\n",
         {2}, false, false, {}, {}, {"[CONFIG] Killing all stream sources due to change of relay options."}},
        {"streampassword", two, two + "streampassword_2=other\n", {1, 2}, false, true, {"killSource 2"}, {}, {}},
        {"stream maxuser only", two + "streammaxuser_2=10\n", two + "streammaxuser_2=20\n", {1, 2}, false, false,
         {}, {"[CONFIG] Updates applied to stream config# 2 [code: 0x8]"}, {}},
        {"publicserver changed", two, two + "publicserver=never\n", {1, 2}, false, true,
         {"killSource 1", "killSource 2"},
         {"[CONFIG] Changing state of publicserver - killing sources as applicable"},
         {}},
        {"allowrelay on a relay stream", two + relay2, two + relay2 + "streamallowrelay_2=0\n", {2}, false, true,
         {"killSource 2", "startRelay 2"}, {}, {}},
        {"one stream to two with stream 1 live", one, two, {1}, false, true, {"killAllSources"},
         {"[CONFIG] Forcing stream source disconnect due to addition of stream config(s).",
          "[CONFIG] Added stream config# 2"},
         {}},
        {"three minus three", three, two, {1, 2, 3}, false, true, {"killSource 3", "closeW3C 3"},
         {"[CONFIG] Removed stream config# 3"}, {}},
        {"two replaced by four, equal sizes", two, one + "streamid_4=4\n", {1, 2}, false, true, {},
         {"[CONFIG] Added stream config# 4"}, {"[CONFIG] Removed stream config# 2"}},
        {"two replaced by four, smaller", three, "password=src\nadminpassword=adm\nstreamid_3=3\nstreamid_4=4\n",
         {}, false, false, {"closeW3C 1", "closeW3C 2"},
         {"[CONFIG] Removed stream config# 1", "[CONFIG] Removed stream config# 2"},
         {"[CONFIG] Added stream config# 4"}},
        {"new file empty", two, "password=src\nadminpassword=adm\n", {2}, false, true,
         {"closeW3C 1", "killSource 2", "closeW3C 2"},
         {"[CONFIG] Removed stream config# 1", "[CONFIG] Removed stream config# 2"}, {}},
        {"relay url of a stream not live", two + relay2, two + "streamrelayurl_2=http://example.org:8000/b\n", {1},
         false, true, {"startRelay 2"}, {}, {}},
        {"relay url changed, smaller map", three + relay2, two + "streamrelayurl_2=http://example.org:8000/b\n",
         {1}, false, false, {"closeW3C 3"}, {}, {}},
        {"added relay stream", one, two + relay2, {}, false, true, {"startRelay 2"}, {}, {}},
        {"requirestreamconfigs on", one, one + "requirestreamconfigs=1\n", {1, 5}, false, true, {"killSource 5"},
         {"[CONFIG] Killing source for stream#5 as it is not in the known stream config(s)."}, {}},
        {"requirestreamconfigs stays on", one + "requirestreamconfigs=1\n", one + "requirestreamconfigs=1\n",
         {1, 5}, false, false, {}, {},
         {"[CONFIG] Killing source for stream#5 as it is not in the known stream config(s)."}},
        {"force", two + relay2, two + relay2, {1}, true, true, {"killSource 1", "startRelay 2"}, {}, {}},
        {"directory address and destip", one, one + "ypaddr=yp.example.org\ndestip=192.0.2.7\n", {}, false, false,
         {"setPublicAddress 192.0.2.7"},
         {"[CONFIG] Changing YP details from http://yp.quorvane.invalid:80/yp2 to http://yp.example.org:80/yp2"},
         {}},
        {"warnings of the new file", one, one + "bogus=1\n", {}, false, false, {},
         {"[CONFIG] Invalid item on line 4 of " + file() + " -> `bogus'"}, {}},
        {"log file named anew", one, one + "logfile=/var/log/other.log\n", {}, false, false, {},
         {"[CONFIG] `logfile=/var/log/other.log' is not applied by a reload - the log goes on in "
          "`/tmp/qv_serv.log'"}, {}},
    };
    // clang-format on
    for (const reloadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts afresh, so no row sees the streams, calls or log lines of the one
        // before.
        start(c.running, c.live);
        EXPECT_EQ(reloadWith(c.next, c.force), c.changed);
        EXPECT_EQ(mainCalls(), c.calls);
        // Checked for each row because the next start resets the count; TearDown would see only
        // the last one.
        EXPECT_EQ(fakeReload::w().referencesOut, 0);
        const std::vector<std::string> texts = log.texts();
        for (const std::string &line : c.logLines)
            EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
        for (const std::string &line : c.absent)
            EXPECT_EQ(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
        // A reload puts an empty line before and after its log lines, so the completion message is
        // the last but one.
        EXPECT_EQ(texts.front(), "");
        EXPECT_EQ(texts.back(), "");
        EXPECT_EQ(texts.at(texts.size() - 2),
                  "[CONFIG] Completed stream config reload from `" + file() + "'.");
    }
}

// A live stream takes new limits without losing its source, so the reload gives false. Stream 1 is
// applied as well although nothing in it changed, while only stream 2, whose history goes from 10
// to 4, is trimmed.
TEST_F(ConfigReload, LiveStreamGetsItsNewLimitsAndItsHistoryTrimmed) {
    start(two + "streammaxuser_2=10\nstreamsonghistory_2=10\n", {1, 2});
    EXPECT_FALSE(reloadWith(two + "streammaxuser_2=20\nstreamsonghistory_2=4\nstreampath_2=/two\n", false));
    EXPECT_EQ(
        fakeReload::w().calls,
        (std::vector<std::string>{"apply 1 sid=1 authhash= path= maxuser=0 maxbitrate=0",
                                  "apply 2 sid=2 authhash= path=/two maxuser=20 maxbitrate=0", "trim 2"}));
    // The new limit must reach the configuration as well as the live stream.
    EXPECT_EQ(globalConfig().stream_maxUser(2), 20u);
}

// The new file is the full truth for the options that a reload changes: hidestats and relaydebug
// are not in it, so they go back to empty and off rather than keep their running values.
TEST_F(ConfigReload, GlobalsChangeAndDebugSwitchesFollowTheFile) {
    start(one + "maxuser=32\nhidestats=all\nautodumptime=30\nrelaydebug=1\n", {});
    EXPECT_FALSE(reloadWith(one + "maxuser=64\nautodumptime=5\nyp2debug=1\nlogrotates=9\n", false));
    const config &c = globalConfig();
    EXPECT_EQ(c.maxUser(), 64u);
    EXPECT_EQ(s(c.hideStats()), "");
    EXPECT_EQ(c.autoDumpTime(), 5);
    EXPECT_TRUE(c.yp2Debug());
    EXPECT_FALSE(c.relayDebug());
    // Not one that a reload changes.
    EXPECT_EQ(c.logRotates(), 5);
}

// A stream added by a reload must be stored just as the same file would be read again, or each
// later reload would find differences. The explicit empty streamintrofile_3 is part of that check.
TEST_F(ConfigReload, TheSameFileAfterAnAddedStreamChangesNothing) {
    const std::string added = three + "streampath_3=/three\nstreamsonghistory_3=3\nstreamintrofile_3=\n";
    start(two, {1, 2});
    EXPECT_TRUE(reloadWith(added, false));
    EXPECT_TRUE(log.contains("INFO [CONFIG] Added stream config# 3"));
    EXPECT_EQ(s(globalConfig().getStreamConfigs(true).at(3).path), "/three");
    // The second round shows that a reload without changes leaves the stored configuration as it
    // was.
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        // Emptied in each round, so that the lines found and the count of 0 belong to this reload
        // alone.
        log.take();
        EXPECT_FALSE(reloadWith(added, false));
        for (const char *sid : {"1", "2", "3"})
            EXPECT_TRUE(
                log.contains(std::string("INFO [CONFIG] No updates required for stream config# ") + sid));
        EXPECT_EQ(log.count("[CONFIG] Added stream config# 3"), 0);
    }
}

TEST_F(ConfigReload, AnUnreadableFileChangesNothing) {
    start(two + "maxuser=10\n", {1, 2});
    std::filesystem::remove(file());
    // Called directly because reloadWith would write the file again.
    EXPECT_FALSE(reloadConfig(false));
    EXPECT_EQ(
        log.texts("ERROR"),
        (std::vector<std::string>{"[CONFIG] Stream config reload aborted: could not read `" + file() + "'"}));
    // The reload gives up before it touches anything: no hook is called, and the limit and both
    // streams stay.
    EXPECT_TRUE(fakeReload::w().calls.empty());
    EXPECT_EQ(globalConfig().maxUser(), 10u);
    EXPECT_EQ(globalConfig().getStreamConfigs(false).size(), 2u);
}

// A file start-up would refuse, or one cut short while it was written, changes nothing: one ERROR says why.
TEST_F(ConfigReload, AFileStartUpWouldRefuseOrOneCutShortChangesNothing) {
    const std::string kept = " - the running configuration is kept";
    // Begins with the quote that closes the file name in the message; each reason below does the
    // same.
    const std::string refused = "' would be refused at start-up (";
    struct refusedCase {
        const char *name;
        std::string next;
        std::string why; // after "aborted: `FILE"
    };
    // clang-format off
    const refusedCase cases[] = {
        {"no password", "streamid_1=1\nstreamid_2=2\nmaxuser=3\n",
         refused + "You must specify a password for `adminpassword' and `password'.)"},
        {"matching passwords", "password=same\nadminpassword=same\n" + std::string("streamid_1=1\nstreamid_2=2\n"),
         refused + "You need to specify different passwords for `adminpassword' and `password'.)"},
        {"a stream's matching passwords", two + "streampassword_2=adm\nstreamadminpassword_1=src\n",
         refused + "Stream 1 cannot have matching passwords for `adminpassword' and `password'. "
                   "Stream 2 cannot have matching passwords for `adminpassword' and `password'.)"},
        {"empty", "", "' holds no settings"},
        {"comments only", "# nothing yet\n", "' holds no settings"},
        {"cut before its =", two + "maxus", "' ends in the middle of line 5 (cut short?)"},
        {"cut in a password line", "password=src\nadminpass", "' ends in the middle of line 2 (cut short?)"},
    };
    // clang-format on
    for (const refusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 10 marks the running configuration: the row without passwords asks for 3,
        // so a partly applied file would show.
        start(two + "maxuser=10\n", {1, 2});
        EXPECT_FALSE(reloadWith(c.next, false));
        // Comparing the whole list also proves that there is just one ERROR line.
        EXPECT_EQ(log.texts("ERROR"), (std::vector<std::string>{"[CONFIG] Stream config reload aborted: `" +
                                                                file() + c.why + kept}));
        EXPECT_TRUE(log.texts("WARN").empty());
        EXPECT_TRUE(fakeReload::w().calls.empty());
        EXPECT_EQ(globalConfig().maxUser(), 10u);
        EXPECT_EQ(s(globalConfig().password()), "src");
        EXPECT_EQ(globalConfig().getStreamConfigs(false).size(), 2u);
    }

    // A whole last setting without its line end is taken as it stands; an unknown name there is warned about
    // and skipped, as start-up does, and the rest of the file is taken.
    start(two + "maxuser=10\n", {1, 2});
    // The equals sign makes the last line count as whole even without its line end, so 20 is
    // applied.
    reloadWith(two + "maxuser=20", false);
    EXPECT_TRUE(log.texts("ERROR").empty());
    EXPECT_EQ(globalConfig().maxUser(), 20u);
    // Starts again, so that the one WARN and the value 30 come from the next reload. The unknown
    // maxusers has its equals sign, so it is warned about and does not get the file refused.
    start(two + "maxuser=10\n", {1, 2});
    reloadWith(two + "maxuser=30\nmaxusers=40", false);
    EXPECT_TRUE(log.texts("ERROR").empty());
    EXPECT_EQ(log.texts("WARN").size(), 1u);
    EXPECT_EQ(globalConfig().maxUser(), 30u);
}

// Text from the file reaches the WARN lines with its control bytes and tabs masked.
TEST_F(ConfigReload, FileTextInWarningsIsMasked) {
    start(two, {});
    // In the first key the tab and the escape byte each become a question mark and the capital J
    // becomes small, which gives max?user?[2j.
    reloadWith(two + "max\tuser\x1b[2J=5\nbad\rline\nbackupfile=no\x07such.mp3\n", false);
    const std::vector<std::string> warnings = log.texts("WARN");
    // Looks for a part of a line, because the warnings also hold the file name and line number.
    const auto named = [&](const std::string &part) {
        return std::any_of(warnings.begin(), warnings.end(),
                           [&](const std::string &w) { return w.find(part) != std::string::npos; });
    };
    for (const std::string &text : warnings) {
        SCOPED_TRACE(text);
        // Covers every warning, including the one for the line with a carriage return in it.
        EXPECT_EQ(text.find_first_of("\t\r\n\x1b\x07"), std::string::npos);
    }
    // These two checks prove that the warnings exist; the loop above would also pass with no
    // warnings at all.
    EXPECT_TRUE(named("`max?user?[2j'")) << "the bad key is named, masked";
    EXPECT_TRUE(named("`backupfile=no?such.mp3'"));
}

// Stream 1 goes, the configuration is written out, and the result is read back. Streams 2 and 3
// must keep their own numbers and settings and must not move down to fill the gap.
TEST_F(ConfigReload, RemovingStreamOneThenRewritingAndReloadingKeepsTheOthers) {
    const std::string streams23 =
        "streamid_2=2\nstreampath_2=/two\nstreampassword_2=p2\nstreammaxuser_2=4\n"
        "streamid_3=3\nstreampath_3=/three\nstreamrelayurl_3=http://example.org:8000/c\n";
    start("password=src\nadminpassword=adm\nstreamid_1=1\nstreampath_1=/one\n" + streams23, {});
    reloadWith("password=src\nadminpassword=adm\n" + streams23, false);
    // Taken after the removal and before the rewrite, as the values that the file must preserve.
    const auto before = globalConfig().getStreamConfigs(false);
    // Stops the test here if the removal failed, since the later comparison would mean nothing.
    ASSERT_EQ(before.count(1), 0u);
    ASSERT_EQ(before.size(), 2u);

    ASSERT_TRUE(globalConfig().rewriteConfigurationFile(false, false));
    // Drops the lines of the first reload, so that those found below come from the second.
    log.take();
    // Reads the file as the rewrite left it; reloadWith would put its own text over it.
    reloadConfig(false);
    const auto after = globalConfig().getStreamConfigs(false);
    for (const unsigned long sid : {2ul, 3ul}) {
        SCOPED_TRACE(sid);
        // Must hold before the lookup below, because at throws for a missing stream.
        ASSERT_EQ(after.count(sid), 1u);
        const config::streamConfig &a = after.at(sid), &b = before.at(sid);
        // The number inside the record must agree with its key in the map, not just the settings.
        EXPECT_EQ(a.streamID, sid);
        EXPECT_EQ(s(a.path), s(b.path));
        EXPECT_EQ(s(a.password), s(b.password));
        EXPECT_EQ(a.maxUser, b.maxUser);
        EXPECT_EQ(s(a.relayURL.url), s(b.relayURL.url));
        // The reload itself must find no difference, which also covers settings not compared
        // above.
        EXPECT_TRUE(
            log.contains("INFO [CONFIG] No updates required for stream config# " + std::to_string(sid)));
    }
}

} // namespace
