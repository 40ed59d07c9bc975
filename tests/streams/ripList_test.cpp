// The reserved lists: text matching, host-name entries, removal with its lookup retry, loads that replace
// only their own list, saves that never lose the old file, and the reload of every list.
#include "streams/ripList.h"

#include "config/config.h"
#include "listTestKit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

using uniString::utf8;
using namespace listTestKit;

namespace {

std::string entriesOf(ripList &list, unsigned long sid) {
    std::vector<ripList::rip_t> out;
    list.getList(out, sid);
    std::string s;
    for (const ripList::rip_t &r : out)
        s += r.address.toStdString() + "|" + r.resolvedAddress.toStdString() + "\n";
    return s;
}

using lines = std::vector<std::string>;

} // namespace

// One entry is an address in list 0, the other a name in list 2 added with a ready answer. The
// name entry can be found by either of its texts, and finding it by the address does not change
// what getList shows.
TEST(ripListFind, ComparesTextsOnlyAndKeepsWhatANameResolvedTo) {
    ripList list;
    ASSERT_TRUE(list.add("203.0.113.9", 0, false));
    ASSERT_TRUE(list.add("localhost", 2, false, localhostAnswer()));
    EXPECT_TRUE(list.find("203.0.113.9", 0));
    EXPECT_FALSE(list.find("203.0.113.10", 0));
    EXPECT_FALSE(list.find("203.0.113.9", 2));
    EXPECT_TRUE(list.find("127.0.0.1", 2));
    EXPECT_TRUE(list.find("localhost", 2));
    EXPECT_FALSE(list.find("127.0.0.1", 0));
    EXPECT_EQ(entriesOf(list, 2), "localhost|127.0.0.1\n");
}

// The last argument of add picks how a bad address is reported: true returns false, false throws
// with the offending text in the message. Both ways are tried on the same list for each input,
// including the empty string.
TEST(ripListAdd, InvalidAddressesAreRefusedQuietlyOrWithTheirText) {
    for (const char *bad : {"0.0.0.0", "255.255.255.255", "no-such-host.invalid", ""}) {
        ripList list;
        EXPECT_FALSE(list.add(bad, 0, true)) << bad;
        try {
            list.add(bad, 0, false);
            // Reached only when add returned normally. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << bad << " was added";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), std::string("[RIP] Invalid IP specified - `") + bad + "'");
        }
        // Neither of the two refused calls may leave an entry behind.
        EXPECT_EQ(entriesOf(list, 0), "");
    }
}

TEST(ripListRemove, MatchesTextsFirstThenRetriesWithTheLookedUpName) {
    ripList list;
    list.add("localhost", 0, false, localhostAnswer());
    list.add("127.0.0.1", 0, false);
    list.add("198.51.100.7", 0, false);
    list.add("198.51.100.7", 3, false);

    EXPECT_TRUE(list.remove("127.0.0.1", 0, false)); // the name entry's resolved text comes first
    EXPECT_EQ(entriesOf(list, 0), "127.0.0.1|\n198.51.100.7|\n");
    EXPECT_TRUE(list.remove("localhost", 0, false, localhostAnswer())); // found after the lookup
    EXPECT_EQ(entriesOf(list, 0), "198.51.100.7|\n");
    EXPECT_FALSE(list.remove("no-such-host.invalid", 0, false));
    // An empty address together with true empties the whole list of that sid. The result says
    // whether there was anything to remove, so the same call on the emptied list returns false
    // further down.
    EXPECT_TRUE(list.remove("", 0, true));
    EXPECT_EQ(entriesOf(list, 0), "");
    EXPECT_EQ(entriesOf(list, 3), "198.51.100.7|\n");
    EXPECT_FALSE(list.remove("", 0, true));
}

TEST(ripListLoad, BadLinesWarnDuplicatesGoAndTheRestLoads) {
    tempDir dir;
    // The byte order mark is a literal of its own because a hex escape takes in all hex digits
    // that follow it: "\xBF203" would be read as one escape. The text covers CRLF, a blank line, a
    // comment, padding, a refused address, a duplicate and a last line without a newline.
    writeFile(dir.file("r.rip"),
              "\xEF\xBB\xBF"
              "203.0.113.9\r\n\n# a comment\nlocalhost\n  127.0.0.1  \n0.0.0.0\n203.0.113.9\n"
              "198.51.100.7");
    capturedLog log;
    ripList list;
    ASSERT_TRUE(list.load(dir.file("r.rip"), 0));
    // The name is looked up once the list holds it, so the address after it is no duplicate yet.
    EXPECT_TRUE(eventually([&] {
        return entriesOf(list, 0) == "203.0.113.9|\nlocalhost|127.0.0.1\n127.0.0.1|\n198.51.100.7|\n";
    })) << entriesOf(list, 0);
    EXPECT_EQ(log.take(), (lines{
                              "WARN [RIP] Line 2 of global rip list has been ignored (bad IP)",
                              "WARN [RIP] Line 3 of global rip list has been ignored (bad IP)",
                              "WARN [RIP] Line 6 of global rip list has been ignored (bad IP)",
                              "INFO [RIP] Reserved 4 IP's from global rip file",
                          }));
}

// A reserved-list path that is there but cannot be read keeps the list in memory and is never written over.
TEST(ripListLoad, AFileThatCannotBeReadIsNamedAndNeverWrittenOver) {
    tempDir dir;
    const std::string fifo = dir.file("fifo.rip");
    // A FIFO exists and has permissions like a file, but is not a regular one. An ordinary
    // blocking open for reading would wait here for a writer, so this test would hang if load
    // opened the path that way.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    capturedLog log;
    ripList list;
    list.add("192.0.2.1", 0, true);
    EXPECT_FALSE(list.load(fifo, 0));
    EXPECT_EQ(entriesOf(list, 0), "192.0.2.1|\n");
    // The list holds an entry, so there is something to write. The save is refused because the
    // earlier load of this path failed, as the second error line says.
    EXPECT_FALSE(list.save(fifo, 0));
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    // Writing a new file and renaming it over the path would have turned it into a regular file,
    // so the type shows that the path was left alone.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(log.take(), (lines{
                              "ERROR [RIP] Could not read global rip file `" + fifo +
                                  "' (not a regular file); it will not be written over",
                              "ERROR [RIP] Not saving global rip file `" + fifo +
                                  "': it could not be read when it was loaded",
                          }));
}

TEST(ripListLoad, AReloadReplacesOnlyItsOwnList) {
    tempDir dir;
    writeFile(dir.file("a.rip"), "192.0.2.1\n192.0.2.2\n");
    writeFile(dir.file("b.rip"), "192.0.2.3\n");
    capturedLog log;
    ripList list;
    list.add("203.0.113.9", 0, false);
    ASSERT_TRUE(list.load(dir.file("a.rip"), 2));
    // The second load into sid 2 drops both addresses of the first file instead of adding to them,
    // and it is logged as "Reloaded" where the first was "Reserved". List 0 keeps its entry.
    ASSERT_TRUE(list.load(dir.file("b.rip"), 2));
    EXPECT_EQ(entriesOf(list, 2), "192.0.2.3|\n");
    EXPECT_EQ(entriesOf(list, 0), "203.0.113.9|\n");
    // A missing file leaves the list as it was, silently.
    EXPECT_FALSE(list.load(dir.file("missing.rip"), 2));
    EXPECT_EQ(entriesOf(list, 2), "192.0.2.3|\n");
    // An empty file name also returns false, but unlike a missing file it is logged as an error.
    EXPECT_FALSE(list.load("", 4));
    EXPECT_EQ(log.take(), (lines{
                              "INFO [RIP] Reserved 2 IP's from sid=2 rip file",
                              "INFO [RIP] Reloaded 1 Reserved IP from sid=2 rip file",
                              "ERROR [RIP] No sid=4 rip file",
                          }));
}

namespace {

// Adds nothing to listSaveTest; it gives these tests a suite name of their own.
class ripListSave : public listSaveTest {};

} // namespace

TEST_F(ripListSave, WritesAddressesAsEnteredWithMode0640AndAnEmptyListDeletesTheFile) {
    ripList list;
    list.add("localhost", 1, false, localhostAnswer());
    list.add("192.0.2.1", 1, false);
    list.add("203.0.113.9", 0, false);
    const std::string f = dir.file("s.rip");
    ASSERT_TRUE(list.save(f, 1));
    EXPECT_EQ(readFile(f), "localhost\n192.0.2.1\n");
    EXPECT_EQ(mode(f), 0640u);
    list.remove("", 1, true);
    ASSERT_TRUE(list.save(f, 1));
    // Saving an empty list succeeds by removing the file. The empty folder also shows that no
    // temporary file stayed behind.
    EXPECT_FALSE(exists(f));
    EXPECT_TRUE(dir.files().empty());
}

TEST_F(ripListSave, FailuresLogTheirErrorsAndLeaveTheOldFileAsItWas) {
    const std::string f = dir.file("s.rip");
    writeFile(f, "192.0.2.200\n");
    ripList list;
    // Twenty addresses make 211 bytes with their newlines (9 of 10 bytes, 11 of 11 bytes), far
    // more than the 32 allowed below, so the write must fail partway.
    for (int i = 1; i <= 20; ++i)
        list.add("192.0.2." + std::to_string(i), 0, false);
    capturedLog log;

    const bool saved1 = saveWithFileSizeLimit(32, [&] { return list.save(f, 0); });
    EXPECT_FALSE(saved1);
    EXPECT_EQ(readFile(f), "192.0.2.200\n");
    // The old file has to be the sole one in the folder: a failed save may not leave a partly
    // written file next to it.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"s.rip"});

    // The folder "none" was never created, so this save fails at opening the file, not at writing
    // it, and logs a different error.
    const std::string nowhere = dir.file("none/s.rip");
    EXPECT_FALSE(list.save(nowhere, 0));
    EXPECT_EQ(log.take(), (lines{
                              "ERROR [RIP] I/O error writing global rip file",
                              "ERROR [RIP] Could not open global rip file `" + nowhere + "' for writing",
                          }));
}

// ---- reloading every list --------------------------------------------------------------------------------

namespace {

// One reload scenario: which list files exist, which streams name one, and the exact log lines in
// order.
struct reloadCase {
    const char *name;
    bool globalFile;                                           // the `ripfile` exists
    // An empty file name stands for a stream whose option is set but has no value, which differs
    // from a stream that is absent here.
    std::vector<std::pair<unsigned long, const char *>> slots; // streamripfile_N: file name in the folder
    std::vector<std::string> lines;
};

// The closing line depends on what counts as an attempt. A missing global file is silent and does
// not make the reload partial, while a missing stream file adds no line of its own but does turn
// the result into "Partially". An empty stream file name is logged and counts as a failure too.
const reloadCase reloadCases[] = {
    {"NoLists", false, {}, {"INFO [RIP] No reserved lists reloaded."}},
    {"All",
     true,
     {{2, "two.rip"}},
     {"INFO [RIP] Reserved 1 IP from global rip file", "INFO [RIP] Reserved 1 IP from sid=2 rip file",
      "INFO [RIP] Reloaded all reserved list(s)."}},
    {"GlobalMissingButTwoStreamsLoad",
     false,
     {{2, "two.rip"}, {3, "three.rip"}},
     {"INFO [RIP] Reserved 1 IP from sid=2 rip file", "INFO [RIP] Reserved 1 IP from sid=3 rip file",
      "INFO [RIP] Reloaded all reserved list(s)."}},
    {"EmptyNamedSlot",
     true,
     {{2, "two.rip"}, {3, ""}},
     {"INFO [RIP] Reserved 1 IP from global rip file", "INFO [RIP] Reserved 1 IP from sid=2 rip file",
      "ERROR [RIP] No sid=3 rip file",
      "INFO [RIP] Partially reloaded reserved list(s) - check error messages above."}},
    {"StreamFileMissing",
     true,
     {{2, "absent.rip"}},
     {"INFO [RIP] Reserved 1 IP from global rip file",
      "INFO [RIP] Partially reloaded reserved list(s) - check error messages above."}},
};

// The configuration and ripListInstance outlive a single test, so both are emptied before and
// after each case. Sids 0 to 3 cover the global list and the three streams the test reloads.
class reloadReservedListsTest : public ::testing::TestWithParam<reloadCase> {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    static void clean() {
        globalConfig().clearAll();
        for (unsigned long sid : {0ul, 1ul, 2ul, 3ul})
            ripListInstance.remove("", sid, true);
    }
};

} // namespace

TEST_P(reloadReservedListsTest, CountsOnlyTheListsThatAreAttempts) {
    const reloadCase &c = GetParam();
    tempDir dir;
    writeFile(dir.file("two.rip"), "192.0.2.2\n");
    writeFile(dir.file("three.rip"), "192.0.2.3\n");
    if (c.globalFile)
        writeFile(dir.file("global.rip"), "192.0.2.100\n");
    // Set even when the file was not written, so that such a case meets a missing file and does
    // not fall back to the default name.
    globalConfig().setOption<utf8>(utf8("ripfile"), utf8(dir.file("global.rip")));
    // The first character decides: an empty name is passed on as an empty value, since
    // dir.file("") would name something inside or at the folder instead.
    for (const auto &[sid, file] : c.slots)
        globalConfig().assign_stream_ripFile(sid, *file ? utf8(dir.file(file)) : utf8());

    capturedLog log;
    // Stream 1 names no file in any case. It must not count as a failed attempt, or "All" could
    // not end in "Reloaded all".
    reloadReservedLists({1, 2, 3});
    EXPECT_EQ(log.take(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(ripList, reloadReservedListsTest, ::testing::ValuesIn(reloadCases),
                         [](const ::testing::TestParamInfo<reloadCase> &i) {
                             return std::string(i.param.name);
                         });

// The default name is relative, so the test moves into a folder that holds a file of that name.
TEST(reloadReservedListsDefault, AnEmptyRipfileValueMeansTheDefaultName) {
    tempDir dir;
    writeFile(dir.file("qv_serv.rip"), "192.0.2.50\n");
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    // The working directory belongs to the whole process. The checks between here and the change
    // back are EXPECTs, which let the test run on, so a failed one still reaches the restoring
    // lines.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    globalConfig().clearAll();
    globalConfig().setOption<utf8>(utf8("ripfile"), utf8(""));
    capturedLog log;
    // With no streams given, the global list is the sole one reloaded.
    reloadReservedLists({});
    EXPECT_EQ(log.take(), (lines{"INFO [RIP] Reserved 1 IP from global rip file",
                                 "INFO [RIP] Reloaded all reserved list(s)."}));
    EXPECT_TRUE(ripListInstance.find("192.0.2.50", 0));
    ripListInstance.remove("", 0, true);
    globalConfig().clearAll();
    ASSERT_EQ(::chdir(previous), 0);
}

// Without an argument the reload takes its streams from the configuration. The streamid_2 option
// is what makes stream 2 one of them; a file assigned to stream 5 is not enough.
TEST(reloadReservedListsConfigured, WalksTheConfiguredStreams) {
    tempDir dir;
    writeFile(dir.file("two.rip"), "192.0.2.2\n");
    globalConfig().clearAll();
    // The global file is missing on purpose: it is passed over silently, and the stream's list
    // alone still gives "Reloaded all".
    globalConfig().setOption<utf8>(utf8("ripfile"), utf8(dir.file("missing.rip")));
    globalConfig().setOption<utf8>(utf8("streamid_2"), utf8("2"));
    globalConfig().assign_stream_ripFile(2, utf8(dir.file("two.rip")));
    globalConfig().assign_stream_ripFile(5, utf8(dir.file("two.rip"))); // no such stream: not reloaded
    capturedLog log;
    reloadReservedLists();
    EXPECT_EQ(log.take(), (lines{"INFO [RIP] Reserved 1 IP from sid=2 rip file",
                                 "INFO [RIP] Reloaded all reserved list(s)."}));
    EXPECT_TRUE(ripListInstance.find("192.0.2.2", 2));
    EXPECT_FALSE(ripListInstance.find("192.0.2.2", 5));
    ripListInstance.remove("", 2, true);
    globalConfig().clearAll();
}
