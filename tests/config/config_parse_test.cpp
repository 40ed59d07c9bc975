// The configuration file reader: line handling, suffixes and stream
// registration, deprecated and refused keys, value preparation, includes with
// the unique text, and the exact texts queued in deferredMessages.
#include "config/config.h"

#include "configTestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using uniString::utf8;

// An unknown key gives a marker text instead of a value, so a mistyped key in a case shows up as a
// plain mismatch.
std::string get(config &cfg, const char *key, unsigned long subIndex) {
    const auto row = cfg.optionTable.find(utf8(key));
    if (row == cfg.optionTable.end())
        return "<no such key>";
    return (cfg.*row->second.fetch)(subIndex).toStdString();
}

// Keeps the order of the queue, so comparing the result checks the sequence of the messages as
// well as their wording.
std::vector<std::string> messages(const config &cfg) {
    std::vector<std::string> out;
    for (const auto &m : cfg.deferredMessages)
        out.push_back(m.toStdString());
    return out;
}

// Reads one file without the post-processing that load adds. The final true selects the wording
// for a missing main file, which goes on to say that a config file is being looked for; with false
// the message ends after the name.
bool parse(config &cfg, const std::string &file) { return cfg.parseConfigFile(utf8(file), utf8(), true); }

} // namespace

TEST(ConfigParse, FixtureWithIncludesUniqueTextAndFaultyLinesLoadsExactly) {
    tempDir dir;
    // Runs past the 4095 bytes read at one go, so it comes back as a line of its own with no "="
    // in it.
    const std::string rest(905, 'b');
    // "titleformat=" takes 12 bytes, so 4083 letters fill the 4095-byte piece exactly and the
    // whole value is kept.
    const std::string longValue(4095 - 12, 'a');
    const std::string main = dir.write("main.conf", "\xEF\xBB\xBFportbase=8100\r\n"
                                                    "; a comment\r\n"
                                                    "  MaxUser = 50  \r\n"
                                                    "titleformat=" +
                                                        longValue + rest +
                                                        "\n"
                                                        "include=conf.d/*.conf\n"
                                                        "ripfile=$.rip\n"
                                                        "unique=radio1\n"
                                                        "logfile=logs\\$.log\n"
                                                        "useicy=1\n"
                                                        "streampath_2=homepage\n"
                                                        "include=main.conf\n"
                                                        "key_0=5\n"
                                                        "password secret\n");
    const std::string included = dir.write("conf.d/a.conf", "unique=inner\n"
                                                            "banfile=x\\$.ban\n"
                                                            "streampassword_3=abc\n"
                                                            "bogus=1\n");
    config cfg;
    EXPECT_TRUE(parse(cfg, main));

    EXPECT_EQ(cfg.portBase(), 8100);
    EXPECT_EQ(cfg.maxUser(), 50u);
    EXPECT_EQ(cfg.titleFormat().toStdString(), longValue);
    EXPECT_EQ(cfg.banFile().toStdString(), "x/inner.ban"); // the include's own unique text
    EXPECT_EQ(cfg.ripFile().toStdString(), "$.rip");       // ... which ends with that file
    EXPECT_EQ(cfg.unique().toStdString(), "radio1");
    EXPECT_EQ(cfg.logFile().toStdString(), "logs/radio1.log");
    EXPECT_EQ(cfg.stream_password(3).toStdString(), "abc");
    // No streamid line exists; the suffix of streampassword_3 registered the stream, even from
    // inside an include.
    EXPECT_EQ(get(cfg, "streamid", 3), "3");
    EXPECT_EQ(get(cfg, "streamid", 2), "2");
    // The reserved path is dropped, yet stream 2 is registered all the same, as the check above
    // shows.
    EXPECT_EQ(cfg.stream_path(2).toStdString(), "");
    EXPECT_EQ(get(cfg, "streamid", 0), "1"); // key_0 registered nothing
    // The refused useicy line is not turned into its opposite; disableicy is left alone.
    EXPECT_FALSE(cfg.disableICY());
    // The stream keys here carry suffix 2 or 3, and neither counts as stream 1.
    EXPECT_FALSE(cfg.stream1Explicit);

    const std::vector<std::string> expected = {
        "[CONFIG] Invalid statement on line 5 of " + main + " -> `" + rest + "'",
        "[CONFIG] Invalid item on line 4 of " + included + " -> `bogus'",
        "[CONFIG] Invalid item on line 10 of " + main + " -> `useicy'",
        "[CONFIG] Remove this item or use the newer 'disableicy' option as required.",
        "[CONFIG] Ignoring streampath_2=/homepage as this contains a reserved path.",
        "[CONFIG] Skipped include `" + main + "' (already being read or nested deeper than 16)",
        "[CONFIG] Invalid item on line 13 of " + main + " -> `key'",
        "[CONFIG] Invalid statement on line 14 of " + main + " -> `password*****'",
    };
    EXPECT_EQ(messages(cfg), expected);
}

namespace {

// One option to read back after the parse. Global keys use subIndex 0, even when the line had a
// suffix: password_3=abc is read back as password at 0.
struct value {
    const char *key;
    unsigned long subIndex;
    const char *text;
};

struct lineCase {
    const char *name;
    const char *content;
    std::vector<value> values;
    std::vector<std::string> messages; // "@" stands for "line 1 of <file> -> ", "%D" for the file's folder
    // Expected mark: true for a stream key without a suffix or with _1, false for other suffixes
    // and for global keys.
    bool stream1Explicit;
};

// Some results need a closer look. maxuser=-1 wraps round to 4294967295 in 32 unsigned bits. With
// unique=$u, introfile=a$b$ becomes a$ub$u: each "$" is replaced once and the inserted text is not
// scanned again. foo_4 registers stream 4 although foo is unknown, while _2=1 has no key and
// leaves streamid at 1, not 2. Suffix 65535 is the last one accepted. A value that is no number is
// still stored as far as it could be read, so 80x gives 80.
const lineCase lineCases[] = {
    {"UpperCaseKey", "MAXUSER=50\n", {{"maxuser", 0, "50"}}, {}, false},
    {"CrInsideTheLineSeparates", "maxuser\r60\n", {{"maxuser", 0, "60"}}, {}, false},
    {"CrCrLfEnding", "maxuser=61\r\r\n", {{"maxuser", 0, "61"}}, {}, false},
    {"NoFinalNewline", "maxuser=62", {{"maxuser", 0, "62"}}, {}, false},
    {"HashInValueIsKept", "titleformat = a # b ; c \n", {{"titleformat", 0, "a # b ; c"}}, {}, false},
    {"CommentsSectionsAndBlanks", "  # c\n\t; c\n[stream]\n\n   \n", {}, {}, false},
    {"PlainStreamKeyIsStreamOne",
     "streampassword=abc\n",
     {{"streampassword", 1, "abc"}, {"streamid", 1, "1"}},
     {},
     true},
    {"SuffixOneIsStreamOne", "streammaxuser_1=4\n", {{"streammaxuser", 1, "4"}}, {}, true},
    {"SuffixRegistersItsStream",
     "streampassword_3=abc\n",
     {{"streampassword", 3, "abc"}, {"streamid", 3, "3"}},
     {},
     false},
    {"StreamIdLineOverridesItsRegistration", "streamid_3=7\n", {{"streamid", 3, "7"}}, {}, false},
    {"GlobalKeyWithSuffixRegisters",
     "password_3=abc\n",
     {{"password", 0, "abc"}, {"streamid", 3, "3"}},
     {},
     false},
    {"StreamDataDebugCountsByName",
     "streamdatadebug=1\n",
     {{"streamdatadebug", 0, "1"}, {"streamid", 1, "1"}},
     {},
     true},
    {"UnknownKeyStillRegisters",
     "foo_4=1\n",
     {{"streamid", 4, "4"}},
     {"[CONFIG] Invalid item on @`foo'"},
     false},
    {"EmptySuffix", "Key_ = 1\n", {{"streamid", 0, "1"}}, {"[CONFIG] Invalid item on @`key'"}, false},
    {"NoKeyBeforeSuffix", "_2=1\n", {{"streamid", 2, "1"}}, {"[CONFIG] Invalid item on @`'"}, false},
    {"TextSuffix", "streammaxuser_x=1\n", {}, {"[CONFIG] Invalid item on @`streammaxuser'"}, false},
    {"SuffixAboveRange",
     "streammaxuser_65536=1\n",
     {{"streammaxuser", 65536, "0"}},
     {"[CONFIG] Invalid item on @`streammaxuser'"},
     false},
    {"SuffixAtTopOfRange", "streammaxuser_65535=9\n", {{"streammaxuser", 65535, "9"}}, {}, false},
    {"UseIcy",
     "useicy=1\n",
     {},
     {"[CONFIG] Invalid item on @`useicy'",
      "[CONFIG] Remove this item or use the newer 'disableicy' option as required."},
     false},
    {"DeprecatedAutodump",
     "autodumpsourcetime=60\n",
     {{"autodumptime", 0, "60"}},
     {"[CONFIG] Deprecated statement found on @change autodumpsourcetime_1=60 to autodumptime_1=60"},
     false},
    {"DeprecatedStreamAutodump",
     "streamautodumpsourcetime_2=9\n",
     {{"streamautodumptime", 2, "9"}},
     {"[CONFIG] Deprecated statement found on @change streamautodumpsourcetime_2=9 to "
      "streamautodumptime_2=9"},
     false},
    {"ReservedStreamPath",
     "streampath_2=listen.pls\n",
     {{"streampath", 2, ""}, {"streamid", 2, "2"}},
     {"[CONFIG] Ignoring streampath_2=/listen.pls as this contains a reserved path."},
     false},
    {"ReservedPathCaseCounts", "streampath_2=/Listen.pls\n", {{"streampath", 2, "/Listen.pls"}}, {}, false},
    {"EmptyStreamPathIsSlash", "streampath_2=\n", {{"streampath", 2, "/"}}, {}, false},
    {"OrdinaryStreamPath", "streampath_2=radio\n", {{"streampath", 2, "/radio"}}, {}, false},
    {"RedirectGetsScheme", "redirecturl=10.0.0.5/x\n", {{"redirecturl", 0, "http://10.0.0.5/x"}}, {}, false},
    {"EmptyRedirectStaysEmpty", "redirecturl=\n", {{"redirecturl", 0, ""}}, {}, false},
    {"SecureRedirectKeepsItsScheme",
     "streamredirecturl_2=https://a/b\n",
     {{"streamredirecturl", 2, "https://a/b"}},
     {},
     false},
    {"YesNoForTheFourKeys",
     "allowrelay=YES\nriponly=No\nw3cenable=no\nallowpublicrelay=yes\n",
     {{"allowrelay", 0, "1"}, {"riponly", 0, "0"}, {"w3cenable", 0, "0"}, {"allowpublicrelay", 0, "1"}},
     {},
     false},
    {"YesIsOffForOtherBoolsAndSaysSo",
     "streamallowrelay=yes\n",
     {{"streamallowrelay", 1, "0"}},
     {"[CONFIG] Invalid value on @`streamallowrelay=yes' is not a number - read as 0 (off)"},
     true},
    {"WordForANumberIsReadAsZeroAndSaysSo",
     "maxuser_2=lots\n",
     {{"maxuser", 0, "0"}},
     {"[CONFIG] Invalid value on @`maxuser_2=lots' is not a number - read as 0"},
     false},
    {"TrailingTextIsReportedWithWhatWasRead",
     "autodumptime=80x\n",
     {{"autodumptime", 0, "80"}},
     {"[CONFIG] Invalid value on @`autodumptime=80x' is not a number - read as 80"},
     false},
    {"SignedAndDecimalNumbersAreFine",
     "maxuser=-1\nautodumptime=+5\nadaptivebuffersize=2.5\n",
     {{"maxuser", 0, "4294967295"}, {"autodumptime", 0, "5"}, {"adaptivebuffersize", 0, "2.5"}},
     {},
     false},
    {"DollarWithoutUniqueStays", "logfile=logs\\$.log\n", {{"logfile", 0, "logs/$.log"}}, {}, false},
    {"UniqueHoldingDollarGoesInOnce", "unique=$u\nintrofile=a$b$\n", {{"introfile", 0, "a$ub$u"}}, {}, false},
    {"OnlyFileKeysGetUniqueText", "unique=r\ntitleformat=$\\x\n", {{"titleformat", 0, "$\\x"}}, {}, false},
    {"SecretsHiddenInInvalidStatements",
     "password secret\n",
     {},
     {"[CONFIG] Invalid statement on @`password*****'"},
     false},
    {"SecretsHiddenWithLeadingBlanks",
     "  StreamAdminPassword hunter2\n",
     {},
     {"[CONFIG] Invalid statement on @`  StreamAdminPassword*****'"},
     false},
    {"OtherInvalidStatementsShownWhole",
     "\thello world\n",
     {},
     {"[CONFIG] Invalid statement on @`\thello world'"},
     false},
    {"UnmatchedIncludeIsReported",
     "include=nothing/*.conf\n",
     {},
     {"[CONFIG] Include on @`nothing/*.conf' matches no file (looked for `%Dnothing/*.conf') - nothing "
      "included"},
     false},
    {"MissingIncludeIsReported",
     "include=./missing.conf\n",
     {},
     {"[CONFIG] Include on @`./missing.conf' matches no file (looked for `./missing.conf') - nothing "
      "included"},
     false},
    {"MistypedKeySuggestsTheNearest",
     "portbse=29730\n",
     {{"portbase", 0, "8000"}},
     {"[CONFIG] Invalid item on @`portbse' (line ignored; did you mean `portbase'?)"},
     false},
    {"SwappedLettersSuggestTheKey",
     "maxusre_2=5\n",
     {{"maxuser", 0, "32"}},
     {"[CONFIG] Invalid item on @`maxusre' (line ignored; did you mean `maxuser'?)"},
     false},
};

class ConfigParseLine : public ::testing::TestWithParam<lineCase> {};

} // namespace

// Writes the case as a file of its own, parses it into a fresh config and compares the values, the
// complete message list and the stream 1 mark. An unexpected message therefore fails a case just
// as a missing one does.
TEST_P(ConfigParseLine, StoresAndReports) {
    const lineCase &c = GetParam();
    tempDir dir;
    const std::string file = dir.write("one.conf", c.content);
    config cfg;
    ASSERT_TRUE(parse(cfg, file));
    for (const value &v : c.values)
        EXPECT_EQ(get(cfg, v.key, v.subIndex), v.text) << v.key << "_" << v.subIndex;
    std::vector<std::string> expected;
    // Taken by value, because the markers are replaced in the text while the case itself is const.
    for (std::string m : c.messages) {
        const auto at = m.find('@');
        if (at != std::string::npos)
            m.replace(at, 1, "line 1 of " + file + " -> ");
        // The folder keeps its final slash: for /t/one.conf the last slash is at 2, and substr(0,
        // 3) gives "/t/". That is how the include message shows the pattern it looked for.
        const auto folder = m.find("%D");
        if (folder != std::string::npos)
            m.replace(folder, 2, file.substr(0, file.rfind('/') + 1));
        expected.push_back(m);
    }
    EXPECT_EQ(messages(cfg), expected);
    EXPECT_EQ(cfg.stream1Explicit, c.stream1Explicit);
}

// The names become part of the test names, so a new case needs a unique one without blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Lines, ConfigParseLine, ::testing::ValuesIn(lineCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConfigParse, LongLineIsReadInPiecesWithConsecutiveNumbers) {
    tempDir dir;
    // 4095 bytes, then the rest of the line as a line of its own, then the next line.
    const std::string first = "titleformat=" + std::string(4095 - 12, 'x');
    const std::string file = dir.write("long.conf", first + "maxuser=7\nzzz\n");
    config cfg;
    ASSERT_TRUE(parse(cfg, file));
    EXPECT_EQ(cfg.titleFormat().toStdString(), std::string(4095 - 12, 'x'));
    EXPECT_EQ(cfg.maxUser(), 7u);
    EXPECT_EQ(messages(cfg),
              std::vector<std::string>{"[CONFIG] Invalid statement on line 3 of " + file + " -> `zzz'"});
}

TEST(ConfigParse, DeprecatedRelayLinesFillTheMembersOnly) {
    tempDir dir;
    const std::string file = dir.write("relay.conf", "relayserver=10.0.0.5\nrelayport=8000\n");
    config cfg;
    ASSERT_TRUE(parse(cfg, file));
    EXPECT_EQ(cfg.deprecatedRelayServer.toStdString(), "http://10.0.0.5");
    EXPECT_EQ(cfg.deprecatedRelayPort.toStdString(), ":8000");
    EXPECT_EQ(get(cfg, "streamrelayurl", 1), "");
    EXPECT_TRUE(cfg.deferredMessages.empty());

    const std::string prefixed = dir.write("relay2.conf", "relayserver=http://h\nrelayport=:81\n");
    ASSERT_TRUE(parse(cfg, prefixed));
    EXPECT_EQ(cfg.deprecatedRelayServer.toStdString(), "http://h");
    EXPECT_EQ(cfg.deprecatedRelayPort.toStdString(), ":81");
}

TEST(ConfigParse, MissingFilesAreReportedByKind) {
    tempDir dir;
    config cfg;
    EXPECT_FALSE(parse(cfg, dir.path() + "absent.conf"));
    // Parsed with false, as an include would be: the message stops after the name.
    EXPECT_FALSE(cfg.parseConfigFile(utf8(dir.path() + "inc.conf"), utf8(), false));
    EXPECT_FALSE(parse(cfg, dir.path())); // a folder is no config file
    const std::string fifo = dir.path() + "fifo.conf";
    // The pipe has to exist, or the next check would pass merely because the file is missing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(parse(cfg, fifo)); // refused at once: opening it would wait for a writer
    // The vector stands in its own parentheses because the macro would otherwise split its
    // arguments at the commas inside the braces.
    EXPECT_EQ(
        messages(cfg),
        (std::vector<std::string>{
            "[CONFIG] Could not find `" + dir.path() + "absent.conf' - looking for config file to load...",
            "[CONFIG] Could not find `" + dir.path() + "inc.conf'",
            "[CONFIG] Could not find `" + dir.path() + "' - looking for config file to load...",
            "[CONFIG] Could not find `" + fifo + "' - looking for config file to load...",
        }));
}

TEST(ConfigParse, IncludesNestAtMostSixteenDeepAndKeepTheirPlace) {
    tempDir dir;
    // Eighteen files, each including the next by bare name, which is looked up in the including
    // file's folder. f17 would ask for f18, which is never written, but the depth limit stops the
    // chain before f17 is read.
    for (int i = 0; i < 18; ++i)
        dir.write("sub/f" + std::to_string(i) + ".conf", "item" + std::to_string(i) + "=1\ninclude=f" +
                                                             std::to_string(i + 1) +
                                                             ".conf\nmaxuser=" + std::to_string(i) + "\n");
    config cfg;
    ASSERT_TRUE(parse(cfg, dir.path() + "sub/f0.conf"));
    std::vector<std::string> expected;
    // f0 is the main file and f1 to f16 are the sixteen nested ones, so seventeen files report
    // their bad first line. The include of f17 is then refused with a message, and reading goes on
    // in f16.
    for (int i = 0; i <= 16; ++i)
        expected.push_back("[CONFIG] Invalid item on line 1 of " + dir.path() + "sub/f" + std::to_string(i) +
                           ".conf -> `item" + std::to_string(i) + "'");
    expected.push_back("[CONFIG] Skipped include `" + dir.path() +
                       "sub/f17.conf' (already being read or nested deeper than 16)");
    EXPECT_EQ(messages(cfg), expected);
    // Each include acts at its line: the outermost file's own later line wins.
    EXPECT_EQ(cfg.maxUser(), 0u);
}

TEST(ConfigParse, IncludeCycleThroughAnotherFileIsSkippedOnce) {
    tempDir dir;
    const std::string a = dir.write("a.conf", "include=b.conf\nmaxuser=1\n");
    // A name that begins with "./" is taken from the working directory, not from the folder of the
    // including file, so the test has to move there first. The main file was opened by its full
    // path, so the cycle is recognised although the two spellings differ.
    const std::string b = dir.write("b.conf", "include=./a.conf\nportbase=9000\n");
    workingDir here(dir.path());
    config cfg;
    ASSERT_TRUE(parse(cfg, a));
    EXPECT_EQ(messages(cfg),
              std::vector<std::string>{
                  "[CONFIG] Skipped include `./a.conf' (already being read or nested deeper than 16)"});
    // Comes after the skipped include in b.conf, so only that one line was passed over and the
    // rest of the file still counted.
    EXPECT_EQ(cfg.portBase(), 9000);
    EXPECT_EQ(cfg.maxUser(), 1u);
    // The same file may be included again once it is no longer being read.
    config twice;
    const std::string c = dir.write("c.conf", "include=b2.conf\ninclude=b2.conf\n");
    dir.write("b2.conf", "bogus=1\n");
    ASSERT_TRUE(parse(twice, c));
    // bogus is reported once for each of the two includes, which shows that b2.conf was really
    // read twice.
    EXPECT_EQ(twice.deferredMessages.size(), 2u);
}

TEST(ConfigParse, ReservedPathsAreTheServersOwn) {
    // The entries begin with a slash, the form a streampath value has once the parser has put one
    // in front: listen.pls is refused as /listen.pls. The comparison respects letter case, so
    // /Listen.pls is let through.
    const auto &paths = config::reservedStreamPaths();
    // Stops the test on a wrong size, so front() and back() are not called on an empty list.
    ASSERT_EQ(paths.size(), 25u);
    EXPECT_EQ(paths.front().toStdString(), "/listen.pls");
    EXPECT_EQ(paths.back().toStdString(), "/robots.txt");
}
