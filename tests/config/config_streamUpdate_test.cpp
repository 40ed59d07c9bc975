// A reload's per-stream changes on the running configuration: the change code and what it stores, the
// refused passwords, list and W3C-log calls (in order, made with no configuration lock held), removal and
// addition of one stream configuration.
#include "config/config.h"
#include "configRoundTrip.h"
#include "configTestAccess.h"
#include "configTestFiles.h"
#include "fakeReloadHooks.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using uniString::utf8;
std::string s(const utf8 &text) { return text.toStdString(); }

// The running configuration is the process-wide globalConfig() and `fresh` plays the file a reload
// has just read. Both are loaded from files in `dir`, which is declared first and so is destroyed
// last. The fake hooks record list and W3C-log calls instead of carrying them out.
class StreamUpdate : public ::testing::Test {
protected:
    void TearDown() override {
        // Checked after each test, so a hook called while a configuration lock is held fails the
        // test even if its calls and their order are right.
        EXPECT_EQ(fakeReload::w().callsUnderConfigLock, 0);
        // The global object outlives the fixture; options left in it would become the next test's
        // running configuration.
        globalConfig().clearAll();
    }
    // Loads the running configuration and a fresh one from these texts.
    void loadBoth(const std::string &runningText, const std::string &newText) {
        ASSERT_TRUE(globalConfig().load(utf8(dir.write("running.conf", runningText)), true));
        ASSERT_TRUE(fresh.load(utf8(dir.write("new.conf", newText)), true));
    }
    // Passing false gives the stream's own values, without what it would inherit, which is the
    // form the update and addition calls receive here. A missing stream is reported as a failure
    // and yields a default record, so end() is not dereferenced.
    config::streamConfig freshRecord(unsigned long sid) {
        const auto records = fresh.getStreamConfigs(false);
        const auto found = records.find(sid);
        EXPECT_NE(found, records.end()) << "no record " << sid;
        return found == records.end() ? config::streamConfig{} : found->second;
    }

    tempDir dir;
    config fresh;
    fakeReload::installed hooks;
    testKit::capturedLog log;
};

// One reload of stream 1. `code` is a sum of bits, one per changed option: the row that changes
// both path and song history expects 0x2002, that is 0x2000 + 0x2. `calls` must match exactly and
// in order, and an empty `check` skips the look at the stored value.
struct updateCase {
    const char *name;
    std::string running, next;
    int code;
    std::vector<std::string> calls;
    std::string check; // "option_N=value" on the running configuration afterwards, when set
};

// The rows separate a line with an empty value from a missing line. An empty streampassword is
// refused, so the code is 0 and "old" stays; a dropped streampassword line is a real change, so
// the code is 0x10 and the slot becomes empty. Ban, rip and W3C lines also lead to hook calls,
// because a list or open log has to follow its option.
TEST_F(StreamUpdate, ChangeCodeStoredValuesAndCallsPerRow) {
    const std::string base = "streamid_1=1\npassword=global\n";
    // clang-format off
    const updateCase cases[] = {
        {"maxuser", base + "streammaxuser_1=10\n", base + "streammaxuser_1=20\n", 0x8, {}, "streammaxuser_1=20"},
        {"unchanged", base + "streammaxuser_1=10\n", base + "streammaxuser_1=10\n", 0, {}, ""},
        {"path and song history", base + "streampath_1=/a\nstreamsonghistory_1=5\n",
         base + "streampath_1=/b\nstreamsonghistory_1=7\n", 0x2002, {}, "streamsonghistory_1=7"},
        // No line in the new file: the running global (false) is stored again, and the bit still counts.
        {"allowrelay fallback", "allowrelay=0\n" + base + "streamallowrelay_1=0\n", "allowrelay=0\n" + base,
         0x80, {}, "streamallowrelay_1=0"},
        {"empty streampassword is refused even with a new global", base + "streampassword_1=old\n",
         "password=newglobal\nstreamid_1=1\nstreampassword_1=\n", 0, {}, "streampassword_1=old"},
        {"empty streampassword and no global", base + "streampassword_1=old\n",
         "streamid_1=1\nstreampassword_1=\n", 0, {}, "streampassword_1=old"},
        {"streampassword line dropped", base + "streampassword_1=old\n", base, 0x10, {}, "streampassword_1="},
        {"empty admin line", base + "streamadminpassword_1=adm\n", base + "streamadminpassword_1=\n", 0, {},
         "streamadminpassword_1=adm"},
        {"moved url, intro and backup files", base,
         base + "streammovedurl_1=http://example.org/\nstreamintrofile_1=i.mp3\nstreambackupfile_1=b.mp3\n",
         0x818000, {}, "streamintrofile_1=i.mp3"},
        {"new ban file", base, base + "streambanfile_1=one.ban\n", 0x20000, {"loadBan one.ban 1"},
         "streambanfile_1=one.ban"},
        {"ban line dropped", base + "streambanfile_1=one.ban\n", base, 0x20000, {"removeBan '' 0 1 any"},
         "streambanfile_1="},
        {"rip line dropped", base + "streamripfile_1=one.rip\n", base, 0x40000, {"removeRip '' 1 any"},
         "streamripfile_1="},
        {"w3c log renamed", base + "streamw3clog_1=old.log\n", base + "streamw3clog_1=new.log\n", 0x80000,
         {"closeW3C 1", "openW3C new.log 1"}, "streamw3clog_1=new.log"},
        {"w3c log renamed with w3cenable off", "w3cenable=0\n" + base + "streamw3clog_1=old.log\n",
         "w3cenable=0\n" + base + "streamw3clog_1=new.log\n", 0x80000, {"closeW3C 1"}, ""},
        {"w3c line dropped", base + "streamw3clog_1=old.log\n", base, 0x80000, {"closeW3C 1"}, "streamw3clog_1="},
    };
    // clang-format on
    for (const updateCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so recorded calls, both configurations and the captured log
        // are all emptied before loading. Anything left over would count as a change or a call of
        // the next row.
        fakeReload::w() = {};
        fresh.clearAll();
        globalConfig().clearAll();
        log.take();
        loadBoth(c.running, c.next);

        // The return value holds the bits of what was applied; refused values add none.
        EXPECT_EQ(globalConfig().updateStreamConfig(fresh, freshRecord(1)), c.code);
        EXPECT_EQ(fakeReload::w().calls, c.calls);
        if (!c.check.empty()) {
            // Splits at the first '=' and the first '_'. For "streammaxuser_1=20" these are at 15
            // and 13, giving the key "streammaxuser", the stream 1 and the value "20". A check
            // ending in '=' gives an empty expected value.
            const auto eq = c.check.find('='), us = c.check.find('_');
            // The option table is keyed by the name without its suffix, and each row holds
            // member-function pointers, so one line of code can read whichever option the row
            // names.
            const auto row = globalConfig().optionTable.at(utf8(c.check.substr(0, us)));
            const unsigned long sid = std::stoul(c.check.substr(us + 1, eq - us - 1));
            EXPECT_EQ(s((globalConfig().*row.fetch)(sid)), c.check.substr(eq + 1));
        }
        const std::vector<std::string> lines = log.take();
        std::ostringstream hex;
        // std::hex writes no prefix, so the 0x is part of the expected text: 0x818000 is logged as
        // [code: 0x818000].
        hex << std::hex << c.code;
        const std::string summary =
            c.code ? "INFO [CONFIG] Updates applied to stream config# 1 [code: 0x" + hex.str() + "]"
                   : "INFO [CONFIG] No updates required for stream config# 1";
        // back() on an empty vector is undefined, so this must stop the test first.
        ASSERT_FALSE(lines.empty());
        // Only the last line is compared, since the rows with a refused password log their errors
        // ahead of the summary.
        EXPECT_EQ(lines.back(), summary);
    }
}

// A refusal skips that one option and not the rest of the update: both passwords are refused, yet
// the user limit still goes from 1 to 2.
TEST_F(StreamUpdate, RefusedEmptyPasswordsAreLoggedAndTheRestGoesOn) {
    loadBoth("streamid_1=1\nstreampassword_1=old\nstreamadminpassword_1=adm\nstreammaxuser_1=1\n",
             "streamid_1=1\nstreampassword_1=\nstreamadminpassword_1=\nstreammaxuser_1=2\n");
    // 0x8 is the user limit's bit alone, the same code as in the "maxuser" row of the table.
    EXPECT_EQ(globalConfig().updateStreamConfig(fresh, freshRecord(1)), 0x8);
    // The order of the errors is part of the check, stream password first and admin password
    // second. texts() gives the lines without the level that take() puts in front.
    EXPECT_EQ(log.texts("ERROR"),
              (std::vector<std::string>{
                  "[CONFIG] 'password' cannot be set to empty. Not applying this change to stream config# 1",
                  "[CONFIG] 'adminpassword' cannot be set to empty. Not applying this change to stream "
                  "config# 1"}));
    EXPECT_EQ(s(globalConfig().stream_password(1)), "old");
    EXPECT_EQ(s(globalConfig().stream_adminPassword(1)), "adm");
}

// Update, removal and addition each have to return early for stream number 0, without a log line
// or a hook call.
TEST_F(StreamUpdate, StreamZeroIsLeftAloneSilently) {
    loadBoth("streamid_1=1\n", "streamid_1=1\nstreammaxuser_1=5\n");
    config::streamConfig zero = freshRecord(1);
    // The record is otherwise a genuine one whose user limit of 5 differs from the running stream,
    // so only the zero ID can be the reason nothing is applied.
    zero.streamID = 0;
    EXPECT_EQ(globalConfig().updateStreamConfig(fresh, zero), 0);
    globalConfig().removeStreamConfig(zero);
    globalConfig().addStreamConfig(fresh, zero);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_TRUE(fakeReload::w().calls.empty());
}

// Slots are addressed by stream number, so a removal must reset slot 2 in place. Erasing the
// element would move stream 3's values down to 2, which the checks at the end would show.
TEST_F(StreamUpdate, RemovalSavesListsResetsSlotsAndKeepsFourOptionsAndLaterSlots) {
    loadBoth(
        "streamid_2=2\nstreampassword_2=p\nstreamadminpassword_2=a\nstreampath_2=/two\nstreammaxuser_2=5\n"
        "streamsonghistory_2=3\nstreamintrofile_2=i.mp3\nstreambackupfile_2=b.mp3\n"
        "streambanfile_2=two.ban\nstreamripfile_2=two.rip\nstreamw3clog_2=two.log\n"
        "streammovedurl_2=http://example.org/moved\nstreamhidestats_2=all\n"
        "streamredirecturl_2=http://example.org/r\nstreamportlegacy_2=9100\n"
        "streamid_3=3\nstreampath_3=/three\n",
        "streamid_3=3\n");
    // The record has to be taken while the stream still exists, as it is the argument of the
    // removal.
    const auto before = globalConfig().getStreamConfigs(false);
    ASSERT_EQ(before.size(), 2u);

    globalConfig().removeStreamConfig(before.at(2));
    // Both saves still get their file names although the two slots read empty afterwards, so the
    // names have to be picked up before the slots are reset. The W3C log is closed ahead of the
    // saves.
    EXPECT_EQ(fakeReload::w().calls,
              (std::vector<std::string>{"closeW3C 2", "saveBan two.ban 2", "saveRip two.rip 2"}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[CONFIG] Removed stream config# 2"}));

    config &c = globalConfig();
    for (const char *key : {"streampassword", "streamadminpassword", "streampath", "streamintrofile",
                            "streambackupfile", "streambanfile", "streamripfile", "streamw3clog"})
        EXPECT_EQ(s((c.*c.optionTable.at(utf8(key)).fetch)(2)), "") << key;
    EXPECT_EQ(c.stream_maxUser(2), 0u);
    // Song history goes from 3 back to its default "10", not to empty. The slot keeps a mark with
    // the value false; at() would throw if the mark had been erased.
    EXPECT_EQ(s(c.fetch_stream_songHistory(2)), "10");
    EXPECT_EQ(configTestAccess::songHistorySets(c).at(2), false);
    // Moved URL, hidden stats, redirect URL and legacy port are the four options that keep their
    // values after the removal.
    EXPECT_EQ(s(c.stream_movedUrl(2)), "http://example.org/moved");
    EXPECT_EQ(s(c.fetch_stream_hideStats(2)), "all");
    EXPECT_EQ(s(c.stream_redirectUrl(2)), "http://example.org/r");
    EXPECT_EQ(c.stream_portLegacy(2), 9100);

    // The values left in slot 2 do not make a record: only stream 3 is listed, still under its own
    // number.
    const auto after = c.getStreamConfigs(false);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(s(after.at(3).path), "/three");
    EXPECT_EQ(s(c.fetch_stream_ID(3)), "3");
}

// The stream names a ban file and a rip file, so it is the two save switches, and not missing
// names, that keep the lists from being written.
TEST_F(StreamUpdate, RemovalWithoutSavingOrW3CMakesNoCalls) {
    loadBoth("w3cenable=0\nsavebanlistonexit=0\nsaveriplistonexit=0\nstreamid_2=2\n"
             "streambanfile_2=two.ban\nstreamripfile_2=two.rip\n",
             "streamid_3=3\n");
    globalConfig().removeStreamConfig(globalConfig().getStreamConfigs(false).at(2));
    EXPECT_TRUE(fakeReload::w().calls.empty());
}

// An addition has to copy everything that an update would compare. If one option were missed, the
// update with the same record at the end would return its bit instead of 0.
TEST_F(StreamUpdate, AdditionTakesTheStreamsWholeConfigurationSoTheSameFileLaterChangesNothing) {
    loadBoth("streamid_1=1\n",
             "streamid_2=2\nstreampath_2=/two\nstreammaxuser_2=7\nstreampassword_2=p2\nstreamallowrelay_2=0\n"
             "streamrelayurl_2=http://example.org:8000/feed\nstreamsonghistory_2=3\nstreamintrofile_2=i.mp3\n"
             "streamw3clog_2=two.log\nstreambanfile_2=two.ban\nstreamripfile_2=two.rip\nstreamportlegacy_2="
             "9999\n");
    globalConfig().addStreamConfig(fresh, freshRecord(2));
    // The lists are read from the named files, never written over them.
    EXPECT_EQ(fakeReload::w().calls,
              (std::vector<std::string>{"openW3C two.log 2", "loadBan two.ban 2", "loadRip two.rip 2"}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[CONFIG] Added stream config# 2"}));

    config &c = globalConfig();
    // Own values again, so what is seen below comes from stream 2's slots and not from the
    // server-wide options.
    const auto records = c.getStreamConfigs(false);
    ASSERT_EQ(records.count(2), 1u);
    const config::streamConfig &r = records.at(2);
    EXPECT_EQ(s(r.path), "/two");
    EXPECT_EQ(r.maxUser, 7u);
    EXPECT_EQ(s(r.password), "p2");
    EXPECT_FALSE(r.allowRelay);
    EXPECT_EQ(s(r.relayURL.url), "http://example.org:8000/feed");
    EXPECT_EQ(c.stream_songHistory(2), 3);
    EXPECT_EQ(s(c.effective_stream_introFile(2)), "i.mp3");
    EXPECT_EQ(s(c.stream_banFile(2)), "two.ban");
    EXPECT_EQ(s(c.stream_w3cLog(2)), "two.log");
    // No socket listens on a port a reload names.
    EXPECT_EQ(r.portLegacy, -1);

    // Drops the log line and the calls of the addition so that the checks below see only the
    // update. The count of calls made under a lock is left as it is for TearDown.
    log.take();
    fakeReload::w().calls.clear();
    // The file's legacy port 9999 was not taken over, and the update does not count that
    // difference as a change either.
    EXPECT_EQ(c.updateStreamConfig(fresh, freshRecord(2)), 0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[CONFIG] No updates required for stream config# 2"}));
    EXPECT_TRUE(fakeReload::w().calls.empty());
}

// An added stream that sets few options of its own takes the server-wide ones for the rest, as a start-up on
// the same file gives it: the relay rights, bit rate and passwords the file sets for the server.
TEST_F(StreamUpdate, AdditionLeavesWhatTheFileDoesNotSetToTheServerWideValues) {
    // Both files carry the same server-wide lines, so stream 2 is all that differs. The values are
    // picked to be told apart from a new record's: relaying off instead of on, and a bit rate of
    // 128000 instead of 0.
    const std::string globals = "allowrelay=0\nallowpublicrelay=0\nmaxbitrate=128000\npassword=g\n"
                                "adminpassword=a\nstreamid_1=1\n";
    loadBoth(globals, globals + "streamid_2=2\nstreampath_2=/two\n");
    config &c = globalConfig();
    c.addStreamConfig(fresh, freshRecord(2));

    const config::streamConfig added = c.getStreamConfigs(true).at(2);
    // Records of a temporary object inherit from the global object and not from the object itself.
    // The comparison therefore relies on the two texts having equal server-wide lines, and the
    // literal values beside it pin the result independently.
    const config::streamConfig atStart = fresh.getStreamConfigs(true).at(2);
    EXPECT_EQ(s(added.path), "/two");
    EXPECT_FALSE(added.allowRelay);
    EXPECT_EQ(added.allowRelay, atStart.allowRelay);
    EXPECT_FALSE(added.allowPublicRelay);
    EXPECT_EQ(added.maxBitrate, 128000);
    EXPECT_EQ(added.maxBitrate, atStart.maxBitrate);
    EXPECT_EQ(s(added.password), "g");
    EXPECT_EQ(s(added.adminPassword), "a");
    // The effective_ getters work out the same fallback without going through a record, so they
    // are checked separately.
    EXPECT_FALSE(c.effective_stream_allowRelay(2));
    EXPECT_EQ(s(c.effective_stream_password(2)), "g");
    EXPECT_EQ(s(c.effective_stream_adminPassword(2)), "a");
}

// A shutdown's rewrite after a reload that added a stream writes what one after a start-up on the new file
// writes: the stream's own lines, nothing the file left to the server-wide values.
TEST_F(StreamUpdate, AddedStreamIsRewrittenAsTheFileHasIt) {
    // Both ways of writing are tried, since a value wrongly stored as the stream's own could show
    // in one and be left out in the other.
    for (const bool skipDefaults : {true, false}) {
        SCOPED_TRACE(skipDefaults ? "skipping defaults" : "in full");
        const std::string globals = "allowrelay=0\nmaxbitrate=128000\npassword=g\nstreamid_1=1\n";
        loadBoth(globals, globals + "streamid_2=2\nstreampath_2=/two\nstreammaxuser_2=4\n");
        config &c = globalConfig();
        c.addStreamConfig(fresh, freshRecord(2));
        ASSERT_TRUE(c.rewriteConfigurationFile(skipDefaults, false));
        ASSERT_TRUE(fresh.rewriteConfigurationFile(skipDefaults, false));
        // running.conf began without stream 2, so the files can match only if the rewrite put in
        // the added stream's lines and nothing beyond what new.conf gets.
        EXPECT_EQ(dir.read("running.conf"), dir.read("new.conf"));
        // The second pass loads into the same two objects, so they go back to defaults first.
        c.clearAll();
        fresh.clearAll();
    }
}

// A stream removed by one reload and added back by the next runs as a start-up on that file runs it: nothing
// its removal left in its slots counts as its own setting.
TEST_F(StreamUpdate, StreamAddedBackAfterItsRemovalRunsAsAtStartUp) {
    // The server-wide song history of 20 differs from the 10 that a removal leaves in the slot. If
    // that leftover counted as the stream's own setting, stream 2 would run with 10 where a
    // start-up gives 20.
    const std::string globals = "allowrelay=0\nsonghistory=20\nautodumptime=45\nstreamid_1=1\n";
    const std::string withTwo = globals + "streamid_2=2\nstreampath_2=/two\n";
    // The moved URL is one of the options a removal keeps, and the file that brings the stream
    // back has no line for it.
    loadBoth(globals + "streamid_2=2\nstreampath_2=/two\nstreammovedurl_2=http://example.org/moved\n",
             globals);
    config &c = globalConfig();
    c.removeStreamConfig(c.getStreamConfigs(false).at(2));
    // `fresh` is loaded a second time without being cleared. That works because it held only the
    // server-wide lines and stream 1, all of which the new text repeats.
    ASSERT_TRUE(fresh.load(utf8(dir.write("new.conf", withTwo)), true));
    c.addStreamConfig(fresh, freshRecord(2));
    EXPECT_EQ(configRoundTrip::describeStreams(c), configRoundTrip::describeStreams(fresh));
    // The addition has to empty this slot itself, as the removal left the old URL there.
    EXPECT_EQ(s(c.stream_movedUrl(2)), "");
}

// Every reader of the records takes the global object's kept snapshot; each change of a reload must reach it.
TEST_F(StreamUpdate, RecordsHandedOutAfterEachChangeShowIt) {
    loadBoth("streamid_1=1\nstreampath_1=/one\nstreamid_2=2\nstreampath_2=/two\n",
             "streamid_1=1\nstreampath_1=/uno\nstreamid_3=3\nstreampath_3=/three\n");
    config &c = globalConfig();
    // Joins stream numbers and paths in ascending order, each followed by a blank, so a single
    // string shows which records exist and whether they are current.
    const auto paths = [&c] {
        std::string out;
        for (const auto &[sid, record] : c.getStreamConfigs(true))
            out += std::to_string(sid) + s(record.path) + " ";
        return out;
    };
    // This first read also makes the global object build its snapshot; without it the later checks
    // could not detect one that was kept too long.
    ASSERT_EQ(paths(), "1/one 2/two ");

    c.updateStreamConfig(fresh, freshRecord(1));
    EXPECT_EQ(paths(), "1/uno 2/two ");
    c.addStreamConfig(fresh, freshRecord(3));
    EXPECT_EQ(paths(), "1/uno 2/two 3/three ");
    c.removeStreamConfig(c.getStreamConfigs(false).at(2));
    EXPECT_EQ(paths(), "1/uno 3/three ");
    // Stream 1 disappears though its options are still stored. The flag is not an option, so its
    // setter has to drop the snapshot as well.
    c.setStream1Explicit(false);
    EXPECT_EQ(paths(), "3/three ");
}

} // namespace
