// Writing configuration files back: the whole rewrite's exact bytes and its round trip, the authhash edit
// byte for byte across includes, refusals, failed writes, file modes and the serial order of both.
#include "config/config.h"

#include "configRoundTrip.h"
#include "configTestFiles.h"
#include "testKit/capturedLog.h"
#include "testKit/fileSizeLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using uniString::utf8;

// Checks the two ways a configuration file is written back: rewriteConfigurationFile writes the
// option table anew, and rewriteStreamAuthHash changes one stream's authhash lines in a file and
// its includes. Both leave the old bytes in a ".backup" file with mode 0600. The tests load or
// write files in a temporary folder, call one of the two, then compare bytes, modes, log lines and
// the number of files left. Tables of cases drive the ordinary paths; single tests cover refusals,
// failed writes and the two running at once.
unsigned int modeOf(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The piece after the last line feed counts as a line too: "a\n" gives "a" and "", and an empty
// text gives one empty line.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t lf = text.find('\n', from);
        // Without a further line feed, lf is npos and the length is huge; substr cuts it to the
        // end of the text.
        out.push_back(text.substr(from, lf - from));
        if (lf == std::string::npos)
            return out;
        from = lf + 1;
    }
}

std::vector<std::string> withPrefix(const std::vector<std::string> &lines, const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.starts_with(prefix))
            out.push_back(l);
    return out;
}

// A fresh folder, a known umask (so modes are the writer's own) and the log captured.
class ConfigRewrite : public ::testing::Test {
protected:
    void SetUp() override { m_oldMask = ::umask(022); }
    void TearDown() override { ::umask(m_oldMask); }

    // Loads `text` as "srv.conf" into cfg and returns the file's path.
    std::string load(config &cfg, const std::string &text) {
        const std::string file = dir.write("srv.conf", text);
        EXPECT_TRUE(cfg.load(utf8(file), true));
        return file;
    }
    bool edit(const std::string &file, unsigned long sid, const std::string &hash, bool add) {
        // Both flags are passed by reference and live in the fixture, so a second edit in one test
        // must not start with the first one's results.
        authHashDone = streamIdFound = false;
        return config::rewriteStreamAuthHash(sid, utf8(file), utf8(hash), add, authHashDone, streamIdFound,
                                             true);
    }

    mode_t m_oldMask = 022;
    testKit::capturedLog log;
    tempDir dir;
    bool authHashDone = false, streamIdFound = false;
};

// ---- whole rewrite -----------------------------------------------------------------------------------

struct wholeCase {
    const char *name;
    const char *file;
    // When true, an option still at its default is left out of the file.
    bool skipDefaults;
    const char *setKey; // set after the load (a deferred key stays pending), or null
    const char *setValue;
    const char *expected;
};

// Each row loads the file text, may set one more option, and gives the exact bytes of the rewrite.
// In the first row the comment, the section line and maxuser=32 (its default) vanish and only
// portbase=8010 remains. In the last row stream 1 has no streamid line in the input, yet
// streamid_1=1 is written, so the stream is configured again at the next load.
const wholeCase wholeCases[] = {
    {"OnlyValuesOffTheirDefaults", "# ports\n[main]\nportbase=8010\nmaxuser=32\n", true, nullptr, nullptr,
     "portbase=8010\n"},
    {"NoStreamWritesNoStream", "; nothing here\n", true, nullptr, nullptr, ""},
    // Without its logfile line the log would be on again at the next load.
    {"PendingLogWrittenInsteadOfTheCurrentValue", "", true, "log", "0", "log=0\nlogfile=/tmp/qv_serv.log\n"},
    {"PendingLogAtItsDefaultLeavesNoEntry", "log=0\nlogfile=/var/x.log\n", true, "log", "1",
     "logfile=/var/x.log\n"},
    {"ConfiguredPortsWritten", "publicport=8100\nportlegacy=8111\nflashpolicyserverport=843\n", true, nullptr,
     nullptr, "flashpolicyserverport=843\nportlegacy=8111\npublicport=8100\n"},
    {"StreamsInAscendingOrder", "streamid_2=2\nstreammaxuser_2=5\nstreammaxuser_1=7\n", true, nullptr,
     nullptr, "streamid_1=1\nstreamid_2=2\nstreammaxuser_1=7\nstreammaxuser_2=5\n"},
};

// GoogleTest prints the parameter through this function, so a failing case shows its name.
void PrintTo(const wholeCase &c, std::ostream *os) { *os << c.name; }

class ConfigRewriteWhole : public ConfigRewrite, public ::testing::WithParamInterface<wholeCase> {};

TEST_P(ConfigRewriteWhole, WritesTheOptionTableAndKeepsTheOldFileAsBackup) {
    const wholeCase &c = GetParam();
    config cfg;
    const std::string file = load(cfg, c.file);
    // Read before the rewrite, as the new file must end up with the same mode.
    const unsigned int mode = modeOf(file);
    if (c.setKey)
        cfg.setOption(utf8(c.setKey), utf8(c.setValue));
    // With true as second argument the rewrite logs the one line expected below; the tests that
    // pass false expect no such line.
    ASSERT_TRUE(cfg.rewriteConfigurationFile(c.skipDefaults, true));
    EXPECT_EQ(dir.read("srv.conf"), c.expected);
    // The backup holds the loaded bytes, including the comments and section lines that the rewrite
    // drops.
    EXPECT_EQ(dir.read("srv.conf.backup"), c.file);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO [CONFIG] Rewriting config file"});
    EXPECT_EQ(modeOf(file), mode); // the operator's file keeps its mode
    EXPECT_EQ(modeOf(file + ".backup"), 0600u);
    EXPECT_EQ(dir.files().size(), 2u); // no temporary file left
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigRewriteWhole, ::testing::ValuesIn(wholeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigRewrite, EveryOptionWrittenWithoutSkipDefaultsButUnsetPortsAndAliases) {
    config cfg;
    // The pattern matches no file, and the load still succeeds.
    load(cfg, "streampassword_3=third\ninclude=none/*.conf\n");
    ASSERT_TRUE(cfg.rewriteConfigurationFile(false, false));
    const std::string text = dir.read("srv.conf");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n'); // a line appended later starts a line of its own
    auto lines = linesOf(text);
    // The text ends with a line feed, so linesOf gives an empty last element. It would break the
    // sorting check, as "" sorts before every other line.
    lines.pop_back();
    // Stream 3 alone, and only what it set: no filler streams before it.
    EXPECT_EQ(withPrefix(lines, "streampassword_"), std::vector<std::string>{"streampassword_3=third"});
    EXPECT_EQ(withPrefix(lines, "streamid_"), std::vector<std::string>{"streamid_3=3"});
    EXPECT_TRUE(withPrefix(lines, "streammaxuser_").empty());
    EXPECT_EQ(withPrefix(lines, "portbase="), std::vector<std::string>{"portbase=8000"});
    // An include line is not written back. Values read from an include go into the rewritten file
    // itself, as the IncludeConfiguresStreamTwo case shows.
    for (const char *absent : {"publicport=", "portlegacy=", "flashpolicyserverport=", "include=", "dstip=",
                               "yport=", "showlastsongs=", "relayserver=", "relayport="})
        EXPECT_TRUE(withPrefix(lines, absent).empty()) << absent;
    // Holds here because stream 3 has ID 3. A stream whose ID differs from its number gets its
    // streamid line after its other lines, out of sorted order; see StreamIdOtherThanItsNumber.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigRewrite, RewrittenFileLoadsBackToTheSameValues) {
    config before;
    load(before,
         "portbase=8010\npublicport=80\nstreampassword_3=third\nstreampath_1=/live\n"
         "streammaxuser_2=9\nadaptivebuffersize=2.5\nw3clog=/var/log/w3c.log\ntitleformat=%s on air\n");
    ASSERT_TRUE(before.rewriteConfigurationFile(false, false));
    config after;
    ASSERT_TRUE(after.load(utf8(dir.at("srv.conf")), true));
    // No message was stored by the load, so the loader had nothing to say about any written line.
    EXPECT_TRUE(after.deferredMessageList().empty());
    for (const auto &[key, row] : before.optionTable) {
        // The larger of the two counts is used, so an entry that only one side has is compared as
        // well. With counts 3 and 2, n runs over 0, 1 and 2, and an entry lost in the rewrite
        // shows as a difference.
        const std::size_t count = std::max((before.*row.count)(), (after.*row.count)());
        // A row with count 0 on both sides is still compared once, at n = 0.
        for (std::size_t n = 0; n < std::max<std::size_t>(count, 1); ++n)
            EXPECT_EQ((before.*row.fetch)(n), (after.*row.fetch)(n)) << key.toStdString() << "_" << n;
    }
}

// ---- round trip: what was read is what is written back ----------------------------------------------

struct roundTripCase {
    const char *name;
    // Include patterns in the first file are relative to the test folder, so the further names
    // must match them.
    std::vector<std::pair<std::string, std::string>> files; // the first is the one loaded
    std::vector<std::string> streamLines;                   // the rewrite's stream lines, in order
    std::vector<unsigned long> streams;                     // the streams both loads configure
    // True unless a row says otherwise; only the last row turns the log off.
    bool logOn = true;
};

// The streams listed are those the loader configures, by ID and not by number: "streamid_3=7"
// gives stream 7. A line without a suffix belongs to stream 1, so "streampath=/one" comes back as
// "streampath_1=/one" next to a new "streamid_1=1". Rows without stream lines expect no stream at
// all, which shows that the rewrite does not invent one.
const roundTripCase roundTripCases[] = {
    {"LoneStreamPassword",
     {{"srv.conf", "streampassword_3=x\n"}},
     {"streamid_3=3", "streampassword_3=x"},
     {3}},
    {"StreamIdAndPath",
     {{"srv.conf", "streamid_3=3\nstreampath_3=/three\n"}},
     {"streamid_3=3", "streampath_3=/three"},
     {3}},
    {"IncludeConfiguresStreamTwo",
     {{"srv.conf", "streampassword_3=x\ninclude=inc/*.conf\n"}, {"inc/two.conf", "streampath_2=/two\n"}},
     {"streamid_2=2", "streamid_3=3", "streampassword_3=x", "streampath_2=/two"},
     {2, 3}},
    // A stream's own value at the default still overrides the server's: it stays written.
    {"StreamValueAtItsDefault",
     {{"srv.conf", "maxbitrate=128\nstreammaxbitrate_2=0\nstreamallowrelay_2=1\n"}},
     {"streamallowrelay_2=1", "streamid_2=2", "streammaxbitrate_2=0"},
     {2}},
    // Every later line of stream 3 registers ID 3 again: ID 7 must come after them.
    {"StreamIdOtherThanItsNumber",
     {{"srv.conf", "streampath_3=/x\nstreamid_3=7\n"}},
     {"streampath_3=/x", "streamid_3=7"},
     {7}},
    {"StreamOneWithoutSuffix",
     {{"srv.conf", "streampath=/one\nstreammaxuser_2=4\n"}},
     {"streamid_1=1", "streamid_2=2", "streammaxuser_2=4", "streampath_1=/one"},
     {1, 2}},
    // The loader ignored the reserved path: an empty one written back would load as "/".
    {"ReservedStreamPath", {{"srv.conf", "streampath_3=/index.html\n"}}, {"streamid_3=3"}, {3}},
    // The name was read before the unique text: written after it, its "$" would be replaced.
    {"UniqueTextAfterAFileName", {{"srv.conf", "w3clog=w3c$.log\nunique=abc\nbanfile=b$.ban\n"}}, {}, {}},
    {"NoStream", {{"srv.conf", "portbase=8010\n"}}, {}, {}},
    {"LogOffWithTheDefaultLogFile", {{"srv.conf", "log=0\nlogfile=/tmp/qv_serv.log\n"}}, {}, {}, false},
};

void PrintTo(const roundTripCase &c, std::ostream *os) { *os << c.name; }

class ConfigRoundTrip : public ConfigRewrite, public ::testing::WithParamInterface<roundTripCase> {};

TEST_P(ConfigRoundTrip, SecondRoundGivesTheSameFileAndTheSameStreams) {
    const roundTripCase &c = GetParam();
    for (const bool skipDefaults : {false, true}) {
        SCOPED_TRACE(skipDefaults ? "skipping defaults" : "in full");
        // Written again for each mode, because the pass before has already rewritten the first
        // file.
        for (const auto &[name, text] : c.files)
            dir.write(name, text);
        const configRoundTrip::result r = configRoundTrip::run(dir.at(c.files.front().first), skipDefaults);
        ASSERT_TRUE(r.rewritten);
        // The first rewrite may drop or reorder lines, but rewriting its result must change
        // nothing more.
        EXPECT_EQ(r.secondFile, r.firstFile);
        EXPECT_EQ(r.secondStreams, r.firstStreams);
        std::vector<std::string> streamLines;
        // streamdatadebug is a server option that merely shares the prefix.
        for (const std::string &l : linesOf(r.firstFile))
            if (l.starts_with("stream") && !l.starts_with("streamdatadebug="))
                streamLines.push_back(l);
        // The same lines are expected in both modes: a value that a stream set itself is written
        // even when it equals the default.
        EXPECT_EQ(streamLines, c.streamLines);
        // The round trip only compares its two rounds with each other. This separate load checks
        // the final file against the streams and log state the row names.
        config loaded;
        ASSERT_TRUE(loaded.load(utf8(dir.at(c.files.front().first)), true));
        std::vector<unsigned long> streams;
        for (const auto &[sid, record] : loaded.getStreamConfigs(false))
            streams.push_back(sid);
        EXPECT_EQ(streams, c.streams);
        EXPECT_EQ(loaded.log(), c.logOn);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigRoundTrip, ::testing::ValuesIn(roundTripCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- authhash edit -----------------------------------------------------------------------------------

using fileSet = std::vector<std::pair<std::string, std::string>>;

struct editCase {
    const char *name;
    fileSet files; // the first is the top-level file
    unsigned long sid;
    // True sets the hash "new", replacing or appending; false removes the stream's authhash lines.
    bool add;
    fileSet expected;
    // authHashDone is true once a line was replaced, dropped or appended. In the removing rows
    // streamIdFound stays false even where a streamid line exists; in the adding rows it is true,
    // also when the edit itself appended that line.
    bool authHashDone, streamIdFound;
};

// 12 + 5000 + 1 = 5013 bytes, longer than what the loader takes as one line. The edit must still
// copy it whole.
const std::string longLine = "titleformat=" + std::string(5000, 'x') + "\n";

// Keys match without regard to case, and the stream number must match exactly: an edit of stream 2
// leaves streamauthhash_12 alone. Whatever is still missing after all files were read is appended
// to the top-level file, streamid before authhash. So when the hash is replaced inside
// inc/s2.conf, a.conf gets only "streamid_2=2". Replaced lines keep their CR LF, and a last line
// without a line feed gets one before anything follows. Comment lines stay as they are, but a
// leading byte order mark is dropped.
const editCase editCases[] = {
    {"ReplacedLineKeepsItsCrLf",
     {{"a.conf", "[stream]\r\nStreamAuthHash_2 = old\r\nstreamid_2=2\r\n# streamauthhash_2=x\r\n"}},
     2,
     true,
     {{"a.conf", "[stream]\r\nstreamauthhash_2=new\r\nstreamid_2=2\r\n# streamauthhash_2=x\r\n"}},
     true,
     true},
    {"AddedAfterAFinalLineFeed",
     {{"a.conf", "streamid_1=1\n"}},
     3,
     true,
     {{"a.conf", "streamid_1=1\nstreamid_3=3\nstreamauthhash_3=new\n"}},
     true,
     true},
    {"AddedAfterALastLineWithoutLineFeed",
     {{"a.conf", "streamid_1=1"}},
     3,
     true,
     {{"a.conf", "streamid_1=1\nstreamid_3=3\nstreamauthhash_3=new\n"}},
     true,
     true},
    {"AddedToAnEmptyFile",
     {{"a.conf", ""}},
     3,
     true,
     {{"a.conf", "streamid_3=3\nstreamauthhash_3=new\n"}},
     true,
     true},
    {"BothLinesOfTheStreamReplaced",
     {{"a.conf", "streamauthhash_2=a\nx=1\nstreamauthhash_2=b\nstreamid_2=2\nstreamauthhash_12=c\n"}},
     2,
     true,
     {{"a.conf", "streamauthhash_2=new\nx=1\nstreamauthhash_2=new\nstreamid_2=2\nstreamauthhash_12=c\n"}},
     true,
     true},
    {"BothLinesOfTheStreamDropped",
     {{"a.conf", "streamauthhash_2=a\nx=1\nstreamauthhash_2=b\nstreamid_2=2\nstreamauthhash_12=c\n"}},
     2,
     false,
     {{"a.conf", "x=1\nstreamid_2=2\nstreamauthhash_12=c\n"}},
     true,
     false},
    {"UnsuffixedLineIsStreamOnesAndGetsItsSuffix",
     {{"a.conf", "streamAuthHash=a"}},
     1,
     true,
     {{"a.conf", "streamauthhash_1=new\nstreamid_1=1\n"}},
     true,
     true},
    {"StreamOneDropsBothForms",
     {{"a.conf", "streamauthhash=a\r\nstreamauthhash_1=b\n"}},
     1,
     false,
     {{"a.conf", ""}},
     true,
     false},
    {"RemovingWhatIsNotThereAppendsNothing",
     {{"a.conf", "streamid_1=1\n"}},
     1,
     false,
     {{"a.conf", "streamid_1=1\n"}},
     false,
     false},
    {"MarkAndEmptySuffixAsTheParserReadsThem",
     {{"a.conf", "\xEF\xBB\xBFstreamauthhash_2=old\nstreamauthhash_=x\nstreamauthhash_two=y\nnoseparator\n"}},
     2,
     true,
     {{"a.conf",
       "streamauthhash_2=new\nstreamauthhash_=x\nstreamauthhash_two=y\nnoseparator\nstreamid_2=2\n"}},
     true,
     true},
    {"LongLineKeptWhole",
     {{"a.conf", longLine + "streamauthhash_2=old\nstreamid_2=2\n"}},
     2,
     true,
     {{"a.conf", longLine + "streamauthhash_2=new\nstreamid_2=2\n"}},
     true,
     true},
    {"LineInAnIncludeReplacedThere",
     {{"a.conf", "streamid_1=1\ninclude = inc/*.conf\nend=1\n"}, {"inc/s2.conf", "streamauthhash_2=old\n"}},
     2,
     true,
     {{"a.conf", "streamid_1=1\ninclude = inc/*.conf\nend=1\nstreamid_2=2\n"},
      {"inc/s2.conf", "streamauthhash_2=new\n"}},
     true,
     true},
    {"SelfIncludeEditedOnce",
     {{"a.conf", "include=a.conf\nstreamid_4=4\n"}},
     4,
     true,
     {{"a.conf", "include=a.conf\nstreamid_4=4\nstreamauthhash_4=new\n"}},
     true,
     true},
};

void PrintTo(const editCase &c, std::ostream *os) { *os << c.name; }

class ConfigRewriteEdit : public ConfigRewrite, public ::testing::WithParamInterface<editCase> {};

TEST_P(ConfigRewriteEdit, ChangesOnlyTheStreamsAuthHashLines) {
    const editCase &c = GetParam();
    for (const auto &[name, text] : c.files)
        dir.write(name, text);
    const std::string top = dir.at(c.files.front().first);
    const unsigned int mode = modeOf(top);
    // One call edits the top-level file and each file it includes.
    ASSERT_TRUE(edit(top, c.sid, "new", c.add));
    for (const auto &[name, text] : c.expected) {
        EXPECT_EQ(dir.read(name), text) << name;
        // All files were created by the same helper under the same umask, so the top-level file's
        // mode serves for the includes too.
        EXPECT_EQ(modeOf(dir.at(name)), mode) << name;
        // The backup is expected even in the row where removing finds nothing and the file keeps
        // its bytes.
        EXPECT_EQ(modeOf(dir.at(name + ".backup")), 0600u) << name;
    }
    // A file edited twice in one call would have its own edited bytes in the backup, so this also
    // shows that the self include was edited once.
    for (const auto &[name, text] : c.files)
        EXPECT_EQ(dir.read(name + ".backup"), text) << name;
    EXPECT_EQ(authHashDone, c.authHashDone);
    EXPECT_EQ(streamIdFound, c.streamIdFound);
    EXPECT_TRUE(log.entries("ERROR").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigRewriteEdit, ::testing::ValuesIn(editCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigRewrite, SelfIncludeIsSkippedWithAWarning) {
    const std::string top = dir.write("a.conf", "include=a.conf\n");
    // The skipped include is no failure: the edit goes on and returns true.
    ASSERT_TRUE(edit(top, 1, "new", true));
    // The name is logged with its folder although the file says just "a.conf". Nothing else may be
    // logged.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN [CONFIG] Skipped include `" + dir.path() +
                                       "a.conf' (already being edited or nested deeper than 16)"});
}

TEST_F(ConfigRewrite, MissingFileIsAnErrorAndCreatesNothing) {
    const std::string missing = dir.at("none.conf");
    // The backup comes first, and when there is nothing to copy the edit stops before it writes.
    EXPECT_FALSE(edit(missing, 1, "new", true));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ERROR [CONFIG] Could not backup original file `" + missing + "'"});
    EXPECT_TRUE(dir.files().empty());
}

TEST_F(ConfigRewrite, NoLoadedFileWritesNothing) {
    // Moves into the empty folder, so a file written under a relative name would show in the last
    // check.
    const workingDir cwd(dir.path());
    config cfg;
    EXPECT_FALSE(cfg.rewriteConfigurationFile(true, false));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "ERROR [CONFIG] Could not rewrite the config file: no config file was loaded"});
    EXPECT_TRUE(dir.files().empty());
}

// ---- refusals and failures ---------------------------------------------------------------------------

TEST_F(ConfigRewrite, ValuesTheFileCannotHoldChangeNoByte) {
    struct refusal {
        const char *key;
        std::string value;
    };
    // Line breaks and zero bytes cannot stand in a line of the file. The string with the zero
    // needs its length of 3, as a plain literal would end at "a". The two long values each make a
    // line of 4096 characters: 12 + 4084 and 13 + 1 + 4082.
    const refusal refusals[] = {
        {"titleformat", "a\nb"},
        {"streampassword", std::string("a\0b", 3)},
        {"streampath", "/a\rb"},
        {"streamauthhash", "a b"},
        // Longer than the loader reads as one line ("titleformat=" and "streampath_1=" included).
        {"titleformat", std::string(4084, 't')},
        {"streampath", "/" + std::string(4082, 'p')},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.key);
        config cfg;
        const std::string original = "portbase=8010\n";
        const std::string file = load(cfg, original);
        // The value is put in place through the table's own assign function rather than read from
        // a file, so it is the writer that has to refuse it.
        const auto row = cfg.optionTable.find(utf8(r.key));
        const std::string &value = r.value;
        (cfg.*row->second.assign)(1, utf8(value));
        EXPECT_FALSE(cfg.rewriteConfigurationFile(false, false));
        EXPECT_EQ(dir.read("srv.conf"), original);
        // All values are checked before the backup is made, so a refusal leaves the folder as it
        // was.
        EXPECT_FALSE(dir.exists("srv.conf.backup"));
        const auto errors = log.texts("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("[CONFIG] Could not write `" + file + "' (value of ")) << errors[0];
        EXPECT_EQ(errors[0].find(value), std::string::npos); // the value itself is never logged
        // Empties the captured log, so the next round again counts exactly one error.
        log.take();
    }

    const std::string file = dir.write("srv.conf", "streamauthhash_2=old\n");
    // A hash is refused for a line feed, for a space and for a "/../" inside it. The message names
    // the stream but not the hash.
    for (const char *hash : {"a\nb", "a b", "x/../y"}) {
        EXPECT_FALSE(edit(file, 2, hash, true)) << hash;
        EXPECT_EQ(dir.read("srv.conf"), "streamauthhash_2=old\n");
        EXPECT_FALSE(dir.exists("srv.conf.backup"));
        EXPECT_EQ(log.take(), std::vector<std::string>{"ERROR [CONFIG] Refused authhash for stream 2"});
    }
}

TEST_F(ConfigRewrite, FailedWriteLogsTheSystemTextAndKeepsTheFile) {
    // EFBIG is the error a write gives once it passes the file size limit set below.
    const std::string expectedError = "ERROR [CONFIG] Could not write `" + dir.at("srv.conf") + "' (" +
                                      std::system_category().message(EFBIG) + ")";
    config cfg;
    const std::string original = "portbase=8010\n";
    load(cfg, original);
    // The rewrite with all defaults is longer than 512 bytes, so it fails partway through.
    EXPECT_FALSE(
        testKit::saveWithFileSizeLimit(512, [&] { return cfg.rewriteConfigurationFile(false, false); }));
    EXPECT_EQ(dir.read("srv.conf"), original);
    EXPECT_EQ(log.take(), std::vector<std::string>{expectedError});

    // 21 + 401 = 422 bytes, and the limit is exactly that. The edit needs 82 bytes for the line
    // with the 64 character hash, 401 for the padding and 13 for "streamid_2=2", 496 in all.
    const std::string big = "streamauthhash_2=old\n" + std::string(400, '#') + "\n";
    dir.write("srv.conf", big);
    // The backup (the old bytes) fits; the edited file, longer by the appended lines, does not.
    EXPECT_FALSE(testKit::saveWithFileSizeLimit(
        big.size(), [&] { return edit(dir.at("srv.conf"), 2, std::string(64, 'h'), true); }));
    EXPECT_EQ(dir.read("srv.conf"), big);
    EXPECT_EQ(log.take(), std::vector<std::string>{expectedError});
    // The configuration file and its backup.
    EXPECT_EQ(dir.files().size(), 2u); // no temporary file left
}

// ---- one at a time -----------------------------------------------------------------------------------

TEST_F(ConfigRewrite, RewriteRacingAnEditEndsInOneSerialOrder) {
    const std::string original = "portbase=8010\n";
    // With defaults skipped, the rewrite of the original gives the same text again.
    const std::string rewritten = "portbase=8010\n";
    const std::string added = "streamid_2=2\nstreamauthhash_2=h\n";
    // (file, backup) after each order: rewrite then edit, or edit then rewrite.
    const std::pair<std::string, std::string> orders[] = {{rewritten + added, rewritten},
                                                          {rewritten, original + added}};
    // Which side wins is left to the scheduler, so the race is run several times.
    for (int round = 0; round < 20; ++round) {
        config cfg;
        // Writes the original text again, undoing the round before.
        const std::string file = load(cfg, original);
        // The editor thread writes these two through references, so they must live until the join.
        bool done = false, found = false;
        std::thread editor(
            [&] { config::rewriteStreamAuthHash(2, utf8(file), "h", true, done, found, true); });
        EXPECT_TRUE(cfg.rewriteConfigurationFile(true, false));
        // The files are read only after both writers are done.
        editor.join();
        const std::pair<std::string, std::string> result{dir.read("srv.conf"), dir.read("srv.conf.backup")};
        EXPECT_TRUE(result == orders[0] || result == orders[1]) << result.first << "\n--\n" << result.second;
    }
    EXPECT_TRUE(log.entries("ERROR").empty());
}

} // namespace
