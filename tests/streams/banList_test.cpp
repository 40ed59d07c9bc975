// The ban lists: coverage by mask, independent lists per stream ID, host-name entries, removal with its
// lookup retry, the ban file reader's line rules, and saves that never lose the old file.
#include "streams/banList.h"

#include "foundation/nameResolver.h"
#include "listTestKit.h"

#include <netdb.h>

#include <atomic>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using uniString::utf8;
using namespace listTestKit;

namespace {

std::string entriesOf(banList &list, unsigned long sid) {
    std::vector<banList::ban_t> out;
    list.getList(out, sid);
    std::string s;
    for (const banList::ban_t &b : out)
        s += b.address.toStdString() + "|" + std::to_string(b.mask) + "|" + b.comment.toStdString() + "|" +
             b.resolvedAddress.toStdString() + "\n";
    return s;
}

// One entry and one probe address. The first three octets must be equal, and the last octets must
// be equal once each is ANDed with the mask.
struct coverageCase {
    const char *entry;
    unsigned int mask;
    const char *address;
    bool banned;
};

// With mask 240 the entry's last octet 17 becomes 16, and so do 16 to 31, so these are covered. 15
// becomes 0 and 32 stays 32, so both fall outside. Mask 0 turns every last octet into 0 and covers
// the whole /24, while mask 255 leaves one address.
const coverageCase coverageCases[] = {
    {"192.0.2.0", 0, "192.0.2.0", true},      {"192.0.2.0", 0, "192.0.2.255", true},
    {"192.0.2.0", 0, "192.0.2.128", true},    {"192.0.2.0", 0, "192.0.3.0", false},
    {"192.0.2.0", 0, "193.0.2.0", false},     {"192.0.2.0", 255, "192.0.2.0", true},
    {"192.0.2.0", 255, "192.0.2.1", false},   {"192.0.2.17", 240, "192.0.2.16", true},
    {"192.0.2.17", 240, "192.0.2.31", true},  {"192.0.2.17", 240, "192.0.2.17", true},
    {"192.0.2.17", 240, "192.0.2.15", false}, {"192.0.2.17", 240, "192.0.2.32", false},
    {"192.0.2.17", 255, "192.0.2.17", true},  {"192.0.2.17", 255, "192.0.2.16", false},
};

} // namespace

TEST(banListCoverage, MaskAppliesToTheLastOctetWithinOneSlash24) {
    for (const coverageCase &c : coverageCases) {
        // A fresh list for each row keeps an earlier row's entry, such as a whole /24, from
        // covering this row's address.
        banList list;
        ASSERT_TRUE(list.add(c.entry, c.mask, "", 0));
        EXPECT_EQ(list.isBanned(c.address, 0), c.banned) << c.entry << "/" << c.mask << " vs " << c.address;
        // find asks for exactly this mask
        EXPECT_EQ(list.find(c.address, c.mask, 0), c.banned)
            << c.entry << "/" << c.mask << " vs " << c.address;
        EXPECT_FALSE(list.find(c.address, c.mask == 0 ? 1 : 0, 0));
    }
}

// Stream ID 0 selects the global list. A lookup reads just the list it names, so a global ban does
// not show up when stream 2 is asked about; a caller that wants both lists to count has to ask for
// both.
TEST(banListCoverage, GlobalAndStreamListsStayIndependent) {
    banList list;
    list.add("198.51.100.7", 255, "global", 0);
    list.add("203.0.113.5", 255, "stream two", 2);
    EXPECT_TRUE(list.isBanned("198.51.100.7", 0));
    EXPECT_FALSE(list.isBanned("198.51.100.7", 2));
    EXPECT_FALSE(list.isBanned("198.51.100.7", 1));
    EXPECT_TRUE(list.isBanned("203.0.113.5", 2));
    EXPECT_FALSE(list.isBanned("203.0.113.5", 0));
    EXPECT_EQ(entriesOf(list, 0), "198.51.100.7|255|global|\n");
    EXPECT_EQ(entriesOf(list, 2), "203.0.113.5|255|stream two|\n");
}

TEST(banListCoverage, HostNameEntryCoversItsAddressAndSavesAsTheName) {
    tempDir dir;
    banList list;
    // Because the answer for the name is passed in, the entry has its resolved address as soon as
    // add returns and the checks below need no waiting.
    ASSERT_TRUE(list.add("localhost", 255, "loop", 0, localhostAnswer()));
    EXPECT_TRUE(list.isBanned("127.0.0.1", 0));
    EXPECT_TRUE(list.isBanned("localhost", 0, localhostAnswer()));
    EXPECT_FALSE(list.isBanned("127.0.0.2", 0));
    EXPECT_EQ(entriesOf(list, 0), "localhost|255|loop|127.0.0.1\n");

    ASSERT_TRUE(list.save(dir.file("b.ban"), 0));
    // The file gets the name and not the address behind it, so a later load has to look the name
    // up again.
    EXPECT_EQ(readFile(dir.file("b.ban")), "localhost;255;loop\n");
    banList again;
    ASSERT_TRUE(again.load(dir.file("b.ban"), 0));
    // The lookup may finish at any moment here, so neither half can be tested alone. isBanned runs
    // first: if it already says yes, the listing taken after it must show the resolved address. A
    // lookup that lands between the two calls makes the first half false and the check still
    // holds.
    EXPECT_FALSE(again.isBanned("127.0.0.1", 0) && entriesOf(again, 0) == "localhost|255|loop|\n")
        << "an entry waiting for its lookup covers nothing";
    EXPECT_TRUE(eventually([&] { return entriesOf(again, 0) == "localhost|255|loop|127.0.0.1\n"; }))
        << entriesOf(again, 0);
    EXPECT_TRUE(again.isBanned("127.0.0.1", 0));
}

// Atomic because the test thread clears it while a lookup on another thread is spinning on it.
std::atomic<bool> resolverHeld{false};
// Replaces the system lookup and blocks for as long as the flag is set. It follows the getaddrinfo
// convention of 0 for success and an EAI code for failure, and only slow.example.org gets an
// address.
int heldResolver(std::string &out, const std::string &host, int) {
    while (resolverHeld)
        ::usleep(1000);
    out = host == "slow.example.org" ? "192.0.2.44" : "";
    return out.empty() ? EAI_NONAME : 0;
}

TEST(banListCoverage, AHostNameInAFileNeverHoldsTheLoadAndCoversOnceItAnswers) {
    tempDir dir;
    writeFile(dir.file("s.ban"), "slow.example.org;255;slow\n192.0.2.9;255;plain\n");
    // A remembered answer could satisfy the load without calling the held resolver, so the memory
    // is emptied first.
    nameResolver::forgetAnswers();
    nameResolver::setCalls(&heldResolver, nullptr);
    resolverHeld = true;
    banList list;
    ASSERT_TRUE(list.load(dir.file("s.ban"), 0)); // returns while the resolver hangs
    // The line after the waiting host name is already in force, so one slow name delays no other
    // entry.
    EXPECT_TRUE(list.isBanned("192.0.2.9", 0));
    EXPECT_FALSE(list.isBanned("192.0.2.44", 0));
    resolverHeld = false;
    EXPECT_TRUE(eventually([&] { return list.isBanned("192.0.2.44", 0); }));
    // The host name answered last but still stands first: entries keep the order of the file, not
    // the order in which lookups finish.
    EXPECT_EQ(entriesOf(list, 0), "slow.example.org|255|slow|192.0.2.44\n192.0.2.9|255|plain|\n");
    // The resolver and its answers are shared by the whole process, so both are reset to keep
    // later tests from meeting the fake one.
    nameResolver::setCalls(nullptr, nullptr);
    nameResolver::forgetAnswers();
}

TEST(banListCoverage, AnUnresolvableTextIsNeverBannedByOrdinaryEntries) {
    banList list;
    list.add("192.0.2.0", 0, "", 0);
    // Even an entry with mask 0, the widest there is, needs a numeric address to compare with. A
    // text that yields none gets a plain false and no exception.
    EXPECT_FALSE(list.isBanned("no-such-host.invalid", 0));
    EXPECT_FALSE(list.isBanned("", 0));
}

TEST(banListAdd, InvalidAddressesAndMasksThrowTheirTexts) {
    struct Case {
        const char *address;
        unsigned int mask;
        // The last row has both a bad address and a bad mask and reports the address, which fixes
        // the order of the two checks. The largest valid mask is 255.
        const char *error;
    } cases[] = {
        {"0.0.0.0", 255, "[BAN] Invalid IP specified - `0.0.0.0'"},
        {"255.255.255.255", 255, "[BAN] Invalid IP specified - `255.255.255.255'"},
        {"no-such-host.invalid", 255, "[BAN] Invalid IP specified - `no-such-host.invalid'"},
        {"", 255, "[BAN] Invalid IP specified - `'"},
        {"192.0.2.1", 256, "[BAN] Invalid MASK specified - `256'"},
        {"0.0.0.0", 300, "[BAN] Invalid IP specified - `0.0.0.0'"},
    };
    for (const Case &c : cases) {
        banList list;
        try {
            list.add(c.address, c.mask, "", 0);
            ADD_FAILURE() << c.address << " was added";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // A refused add must leave nothing behind, not even an entry that covers no address.
        EXPECT_EQ(entriesOf(list, 0), "");
    }
}

TEST(banListRemove, MatchesTextsFirstThenRetriesWithTheLookedUpName) {
    banList list;
    list.add("localhost", 255, "by name", 0, localhostAnswer());
    list.add("127.0.0.1", 0, "by number", 0);
    list.add("198.51.100.7", 255, "other", 0);

    EXPECT_FALSE(list.remove("198.51.100.7", 0, 0, false)); // the mask must match too
    // The resolved text of the name entry matches that entry.
    EXPECT_TRUE(list.remove("127.0.0.1", 255, 0, false));
    EXPECT_EQ(entriesOf(list, 0), "127.0.0.1|0|by number|\n198.51.100.7|255|other|\n");
    // A name that resolves to a dotted entry removes it after the lookup.
    EXPECT_TRUE(list.remove("localhost", 0, 0, false, localhostAnswer()));
    EXPECT_EQ(entriesOf(list, 0), "198.51.100.7|255|other|\n");
    EXPECT_FALSE(list.remove("no-such-host.invalid", 255, 0, false));
    EXPECT_FALSE(list.remove("localhost", 0, 0, false, localhostAnswer()));
}

TEST(banListRemove, AnyEntryErasesEveryEntryOfThatListAndNoOther) {
    banList list;
    list.add("192.0.2.1", 255, "", 1);
    list.add("192.0.2.2", 0, "", 1);
    list.add("192.0.2.1", 255, "", 0);
    list.add("192.0.2.3", 255, "", 2);
    // With the last argument true the address and mask are ignored: entries with masks 255 and 0
    // both go, although the call passes an empty address and mask 0.
    EXPECT_TRUE(list.remove("", 0, 1, true));
    EXPECT_EQ(entriesOf(list, 1), "");
    EXPECT_EQ(entriesOf(list, 0), "192.0.2.1|255||\n");
    EXPECT_EQ(entriesOf(list, 2), "192.0.2.3|255||\n");
    // The result says whether something was erased, so clearing an already empty list gives false.
    EXPECT_FALSE(list.remove("", 0, 1, true));
}

// ---- loading ---------------------------------------------------------------------------------------------

namespace {

// One file and what loading it must leave behind. A false result does not mean an empty list:
// entries read before the line that stopped the load stay in it.
struct loadCase {
    const char *name;
    std::string content;
    unsigned long sid;
    bool result;
    std::string entries;            // address|mask|comment|resolved per line
    std::vector<std::string> lines; // the log lines of the load, in order
};

const std::string longComment(4095 - 17, 'x');

const loadCase loadCases[] = {
    {"NoFinalLineEnd",
     "198.51.100.7;255;last",
     0,
     true,
     "198.51.100.7|255|last|\n",
     {"INFO [BAN] Banned 1 IP from global ban file"}},
    {"OneSemicolon",
     "198.51.100.7;255\n",
     0,
     false,
     "",
     {"ERROR [BAN] Parse error in global ban file on line 1"}},
    {"NoSemicolon", "198.51.100.7\n", 0, false, "", {"ERROR [BAN] Parse error in global ban file on line 1"}},
    {"EmptyComment",
     "198.51.100.7;255;\n",
     0,
     true,
     "198.51.100.7|255||\n",
     {"INFO [BAN] Banned 1 IP from global ban file"}},
    {"CommentHoldsSemicolons",
     "198.51.100.7;255;a;b\n",
     0,
     true,
     "198.51.100.7|255|a;b|\n",
     {"INFO [BAN] Banned 1 IP from global ban file"}},
    {"BadMasks",
     "192.0.2.1;256;x\n192.0.2.2;-1;y\n192.0.2.3;abc;z\n192.0.2.4; 7;w\n",
     5,
     true,
     "192.0.2.3|0|z|\n192.0.2.4|7|w|\n",
     {"WARN [BAN] Line 1 of sid=5 ban list has been ignored (bad MASK)",
      "WARN [BAN] Line 2 of sid=5 ban list has been ignored (bad MASK)",
      "INFO [BAN] Banned 2 IP's from sid=5 ban file"}},
    {"BadAddresses",
     "0.0.0.0;255;a\n255.255.255.255;255;b\nno-such-host.invalid;255;c\n192.0.2.9;255;d\n",
     0,
     true,
     "192.0.2.9|255|d|\n",
     // The host name is looked up once the load is done: its line's warning comes last.
     {"WARN [BAN] Line 1 of global ban list has been ignored (bad IP)",
      "WARN [BAN] Line 2 of global ban list has been ignored (bad IP)",
      "INFO [BAN] Banned 2 IP's from global ban file",
      "WARN [BAN] Line 3 of global ban list has been ignored (bad IP)"}},
    {"DuplicateAddedOnce",
     "192.0.2.9;255;a\n192.0.2.9;255;again\n192.0.2.0;0;range\n192.0.2.77;0;inside\n",
     0,
     true,
     "192.0.2.9|255|a|\n192.0.2.0|0|range|\n",
     {"INFO [BAN] Banned 2 IP's from global ban file"}},
    {"BlankMiddleLineStopsTheLoad",
     "192.0.2.1;255;a\n\n192.0.2.2;255;b\n",
     0,
     false,
     "192.0.2.1|255|a|\n",
     {"ERROR [BAN] Parse error in global ban file on line 2"}},
    {"EmptyLastLineStopsTheLoad",
     "192.0.2.1;255;a\n\n",
     0,
     false,
     "192.0.2.1|255|a|\n",
     {"ERROR [BAN] Parse error in global ban file on line 2"}},
    {"ByteOrderMarkCrLfAndBlanks",
     "\xEF\xBB\xBF 192.0.2.1;255;a \r\n\xEF\xBB\xBF"
     "192.0.2.2;255;b\r\n",
     0,
     true,
     "192.0.2.1|255|a|\n192.0.2.2|255|b|\n",
     {"INFO [BAN] Banned 2 IP's from global ban file"}},
    {"LongLineIsReadInPieces",
     "198.51.100.7;255;" + longComment + "tail\n",
     0,
     false,
     "198.51.100.7|255|" + longComment + "|\n",
     {"ERROR [BAN] Parse error in global ban file on line 2"}},
    {"EmptyFile", "", 0, true, "", {"INFO [BAN] Banned 0 IP's from global ban file"}},
};

class banListLoad : public ::testing::TestWithParam<loadCase> {};

} // namespace

TEST_P(banListLoad, ReadsTheLinesAsTheFileRulesSay) {
    const loadCase &c = GetParam();
    tempDir dir;
    writeFile(dir.file("f.ban"), c.content);
    capturedLog log;
    banList list;
    EXPECT_EQ(list.load(dir.file("f.ban"), c.sid), c.result);
    // Polled because an entry whose name cannot be resolved is in the list when load returns and
    // disappears only after its lookup fails.
    EXPECT_TRUE(eventually([&] { return entriesOf(list, c.sid) == c.entries; })) << entriesOf(list, c.sid);
    // The warning for a failed lookup also arrives late. Waiting for the expected number of lines
    // first keeps take from emptying the log too early; the exact comparison then catches surplus
    // lines.
    EXPECT_TRUE(eventually([&] { return log.lines().size() >= c.lines.size(); }));
    EXPECT_EQ(log.take(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(banList, banListLoad, ::testing::ValuesIn(loadCases),
                         [](const ::testing::TestParamInfo<loadCase> &i) {
                             // The row name becomes part of the test name, so each one has to be
                             // unique and made of letters, digits or underscores.
                             return std::string(i.param.name);
                         });

TEST(banListLoadMore, LoadAddsToTheListAndARepeatAddsNothing) {
    tempDir dir;
    writeFile(dir.file("f.ban"), "192.0.2.1;255;a\n192.0.2.2;255;b\n");
    capturedLog log;
    banList list;
    list.add("198.51.100.7", 255, "kept", 0);
    ASSERT_TRUE(list.load(dir.file("f.ban"), 0));
    ASSERT_TRUE(list.load(dir.file("f.ban"), 0));
    EXPECT_EQ(entriesOf(list, 0), "198.51.100.7|255|kept|\n192.0.2.1|255|a|\n192.0.2.2|255|b|\n");
    // The count in the log is of entries newly added, not of lines read: the second load reads the
    // same two lines and reports 0.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"INFO [BAN] Banned 2 IP's from global ban file",
                                                    "INFO [BAN] Banned 0 IP's from global ban file"}));
}

TEST(banListLoadMore, MissingFileIsSilentAndAnEmptyNameIsAnError) {
    tempDir dir;
    capturedLog log;
    banList list;
    // A file that does not exist gives false without a log line, so callers that want it reported
    // must do so themselves. An empty file name, below, is logged as an error.
    EXPECT_FALSE(list.load(dir.file("missing.ban"), 0));
    EXPECT_TRUE(log.take().empty());
    EXPECT_FALSE(list.load("", 3));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"ERROR [BAN] No sid=3 ban file"}));
}

// ---- saving ----------------------------------------------------------------------------------------------

namespace {

// Gives the shared save fixture a suite name of its own, as TEST_F takes the suite name from the
// class.
class banListSave : public listSaveTest {};

} // namespace

TEST_F(banListSave, WritesOnlyThatListKeepingTheFilesModeAndAnEmptyListDeletesTheFile) {
    banList list;
    list.add("192.0.2.1", 255, "one", 0);
    list.add("192.0.2.0", 0, "range;net", 0);
    list.add("203.0.113.5", 255, "other list", 4);
    const std::string f = dir.file("g.ban");
    // The file must exist before the save, since its mode is what the save has to carry over. The
    // chmod sets the mode exactly, whatever the umask took away at creation.
    writeFile(f, "old content\n");
    ::chmod(f.c_str(), 0666);
    ASSERT_TRUE(list.save(f, 0));
    // The semicolon in "range;net" is written without escaping. That reads back whole because the
    // loader takes everything after the second semicolon as the comment. The entry of stream 4 is
    // absent.
    EXPECT_EQ(readFile(f), "192.0.2.1;255;one\n192.0.2.0;0;range;net\n");
    EXPECT_EQ(mode(f), 0666u);                                 // the operator's choice
    EXPECT_EQ(dir.files(), std::vector<std::string>{"g.ban"}); // no temporary file left
    const std::string fresh = dir.file("new.ban");
    ASSERT_TRUE(list.save(fresh, 0));
    // With no earlier file to copy a mode from, a new one gets 0640.
    EXPECT_EQ(mode(fresh), 0640u);
    ::unlink(fresh.c_str());

    ASSERT_TRUE(list.remove("", 0, 0, true));
    ASSERT_TRUE(list.save(f, 0));
    EXPECT_FALSE(exists(f));
    ASSERT_TRUE(list.save(f, 0)); // nothing to delete is no failure
}

TEST_F(banListSave, FailedWritesLogTheIoErrorAndLeaveTheOldFileAsItWas) {
    const std::string f = dir.file("g.ban");
    const std::string old = "192.0.2.1;255;the old file\n";
    writeFile(f, old);
    banList list;
    // Each line takes at least 54 bytes, so under the limit of 64 the first fits and the second
    // crosses it. The write thus fails partway, after some data has gone out.
    for (int i = 1; i <= 20; ++i)
        list.add("192.0.2." + std::to_string(i), 255, "a comment long enough to pass the limit", 0);

    capturedLog log;
    const bool saved1 = saveWithFileSizeLimit(64, [&] { return list.save(f, 0); });

    EXPECT_FALSE(saved1);
    EXPECT_EQ(readFile(f), old);
    // The partly written temporary file has to be gone too, not just kept away from the real name.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"g.ban"});
    EXPECT_EQ(log.take(), (std::vector<std::string>{"ERROR [BAN] I/O error writing global ban file"}));
}

TEST_F(banListSave, UnopenableFileLogsCouldNotOpen) {
    banList list;
    list.add("192.0.2.1", 255, "", 7);
    capturedLog log;
    // The parent folders do not exist and save does not create them, so the failure comes at the
    // open and logs a different text from a failed write.
    const std::string f = dir.file("no/such/folder.ban");
    EXPECT_FALSE(list.save(f, 7));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"ERROR [BAN] Could not open sid=7 ban file `" + f +
                                                    "' for writing"}));
}

TEST_F(banListSave, FirstSaveAfterAStoppedLoadKeepsTheOldFileAside) {
    const std::string f = dir.file("g.ban");
    const std::string old = "192.0.2.1;255;a\n\n192.0.2.2;255;never read\n";
    writeFile(f, old);
    capturedLog log;
    banList list;
    EXPECT_FALSE(list.load(f, 0));
    list.add("192.0.2.3", 255, "added", 0);
    ASSERT_TRUE(list.save(f, 0));
    EXPECT_EQ(readFile(f), "192.0.2.1;255;a\n192.0.2.3;255;added\n");
    EXPECT_EQ(readFile(f + ".bad"), old);
    EXPECT_EQ(mode(f + ".bad"), 0640u);
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "ERROR [BAN] Parse error in global ban file on line 2",
                  "WARN [BAN] Previous global ban file kept as `" + f + ".bad' (its load stopped at line 2)",
              }));

    // Only the first save keeps it: later saves write the list alone.
    list.add("192.0.2.4", 255, "more", 0);
    ASSERT_TRUE(list.save(f, 0));
    // Had this save set the file aside again, the copy would now hold the two entries written by
    // the first save, and the unread line would be lost.
    EXPECT_EQ(readFile(f + ".bad"), old);
    EXPECT_TRUE(log.take().empty());
}

TEST_F(banListSave, AFullLoadOfTheMendedFileForgetsTheStop) {
    const std::string f = dir.file("g.ban");
    writeFile(f, "192.0.2.1;255;a\nbroken\n");
    capturedLog log;
    banList list;
    EXPECT_FALSE(list.load(f, 0));
    writeFile(f, "192.0.2.1;255;a\n192.0.2.2;255;b\n");
    EXPECT_TRUE(list.load(f, 0));
    ASSERT_TRUE(list.save(f, 0));
    EXPECT_FALSE(exists(f + ".bad"));
    EXPECT_EQ(readFile(f), "192.0.2.1;255;a\n192.0.2.2;255;b\n");
}

// A path that is there but cannot be read (a FIFO, which would also hang a blocking open, or a folder) is
// refused at once with an ERROR naming it, and no save writes over it until a load succeeds.
TEST(banListLoad, AFileThatCannotBeReadIsNamedAndNeverWrittenOver) {
    tempDir dir;
    const std::string fifo = dir.file("fifo.ban");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.ban");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const std::string &path : {fifo, folder}) {
        SCOPED_TRACE(path);
        capturedLog log;
        banList list;
        // Gives the save something to write. An empty list would take the other path, where saving
        // deletes the file.
        list.add("192.0.2.1", 255, "", 0);
        EXPECT_FALSE(list.load(path, 0));
        EXPECT_EQ(entriesOf(list, 0), "192.0.2.1|255||\n");
        EXPECT_FALSE(list.save(path, 0));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Looks at the path after the refused save: a save that renamed a temporary file over the
        // FIFO would have left a regular file here.
        EXPECT_FALSE(S_ISREG(st.st_mode));
        EXPECT_EQ(log.take(),
                  (std::vector<std::string>{"ERROR [BAN] Could not read global ban file `" + path +
                                                "' (not a regular file); it will not be written over",
                                            "ERROR [BAN] Not saving global ban file `" + path +
                                                "': it could not be read when it was loaded"}));
    }
    // Once a load of the path succeeds, saves go to it again.
    capturedLog log;
    banList list;
    // Puts this new list into the refusing state first, so the later save shows that a good load
    // lifts it.
    EXPECT_FALSE(list.load(fifo, 0));
    ::unlink(fifo.c_str());
    // The FIFO has to be unlinked before this, or opening it for writing would block with no
    // reader. The path then names a regular file.
    writeFile(fifo, "192.0.2.9;255;back\n");
    ASSERT_TRUE(list.load(fifo, 0));
    list.add("192.0.2.10", 255, "", 0);
    EXPECT_TRUE(list.save(fifo, 0));
    EXPECT_EQ(readFile(fifo), "192.0.2.9;255;back\n192.0.2.10;255;\n");
}
