// config::load and its post-processing, the command-line entry, the log
// queries, and the start-up chooser over a temporary working directory with
// the logged menu captured from the process logger.
#include "config/config.h"
#include "config/serviceFlags.h"
#include "foundation/systemLogger.h"

#include "configTestFiles.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using uniString::utf8;

// Looks the key up in optionTable and calls the member function held by its row on cfg, so an
// option is read by the same name a file uses. The iterator is used unchecked, so the key has to
// be one the table holds.
std::string get(config &cfg, const char *key, unsigned long subIndex) {
    const auto row = cfg.optionTable.find(utf8(key));
    return (cfg.*row->second.fetch)(subIndex).toStdString();
}

struct loadCase {
    const char *name;
    const char *content;
    bool log; // the "log" switch after the load
    // Expected logFile(), which is empty whenever the switch is off, even if the file named a log.
    const char *logFile;
};

// Without a logfile line the log is on under the default name, whatever "log" said. An empty name,
// "none" or /dev/null turns it off, the words in any letter case. A name of its own leaves the
// file's "log" line in force: log=0 with /var/log/srv.log gives false, and logFile() is then
// empty.
const loadCase loadCases[] = {
    {"NoLogfileForcesLogOn", "log=0\n", true, "/tmp/qv_serv.log"},
    {"LogUnsetStaysOn", "maxuser=3\n", true, "/tmp/qv_serv.log"},
    {"NoneInAnyCaseTurnsItOff", "logfile=NONE\n", false, ""},
    {"DevNullTurnsItOff", "logfile=/Dev/Null\n", false, ""},
    {"EmptyLogfileTurnsItOff", "logfile=\n", false, ""},
    {"OwnLogfileKeepsTheFilesSwitch", "log=0\nlogfile=/var/log/srv.log\n", false, ""},
    {"OwnLogfileWithLogOn", "logfile=/var/log/srv.log\n", true, "/var/log/srv.log"},
};

class ConfigLoadLog : public ::testing::TestWithParam<loadCase> {};

class ConfigChooser : public ::testing::Test {
protected:
    // daemonMode lives outside the fixture and would stay set for later tests. gtest runs TearDown
    // even after a failed ASSERT, so the reset is not skipped.
    void TearDown() override { daemonMode = false; }
    // Hands the text over as the user's whole input, so the chooser meets the end of input once
    // the words are used up. captured is not emptied between calls, so after a second call in the
    // same test logged holds the lines of both.
    int choose(config &cfg, const std::string &input) {
        std::istringstream in(input);
        const int result = cfg.chooseConfigFile(in);
        logged = captured.lines();
        return result;
    }
    // Compares whole lines, level prefix included, so the expected text has to match to the last
    // blank.
    long count(const std::string &line) const { return std::count(logged.begin(), logged.end(), line); }

    testKit::capturedLog captured;
    std::vector<std::string> logged; // what the last call logged, and everything before it
    // Outlives the workingDir a test body makes from its path, because the body's locals are
    // destroyed before the fixture's members.
    tempDir dir;
};

const char *invalidChoice = "ERROR [CONFIG] You have entered an invalid option. Please enter a number "
                            "matching the config file required.";

} // namespace

TEST_P(ConfigLoadLog, LogSwitchFollowsTheLogFileName) {
    const loadCase &c = GetParam();
    tempDir dir;
    const std::string file = dir.write("a.conf", c.content);
    config cfg;
    ASSERT_TRUE(cfg.load(utf8(file), true));
    EXPECT_EQ(cfg.log(), c.log);
    EXPECT_EQ(cfg.logFile().toStdString(), c.logFile);
}

// The case name ends up in the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Load, ConfigLoadLog, ::testing::ValuesIn(loadCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConfigLoad, BrowserModeWordsAndUnparsedNamesReadNothing) {
    for (const char *word : {"setup", "builder"}) {
        config cfg;
        // Set by hand, so that the false expected below shows load clearing the mark even when the
        // word makes it read no file.
        cfg.stream1Explicit = true;
        EXPECT_FALSE(cfg.load(utf8(word), true));
        EXPECT_EQ(cfg.loadedFiles, std::vector<utf8>{utf8(word)});
        EXPECT_FALSE(cfg.stream1Explicit);
        EXPECT_TRUE(cfg.deferredMessages.empty());
    }
    config cfg;
    // With false as the second argument the name is only recorded: the load counts as a success
    // and queues no message.
    EXPECT_TRUE(cfg.load(utf8("qv_serv.conf"), false));
    EXPECT_EQ(cfg.loadedFiles, std::vector<utf8>{utf8("qv_serv.conf")});
    EXPECT_TRUE(cfg.deferredMessages.empty());
    // Letter case counts: "Setup" is a file name.
    EXPECT_FALSE(cfg.load(utf8("Setup"), true));
    // The load before it queued nothing, so this one message belongs to "Setup", tried as a file
    // and not found.
    EXPECT_EQ(cfg.deferredMessages.size(), 1u);
}

TEST(ConfigLoad, MissingFileFailsAfterTheEarlyPostProcessing) {
    tempDir dir;
    config cfg;
    const std::string missing = dir.path() + "none.conf";
    EXPECT_FALSE(cfg.load(utf8(missing), true));
    EXPECT_EQ(cfg.deferredMessages, std::vector<utf8>{utf8("[CONFIG] Could not find `" + missing +
                                                           "' - looking for config file to load...")});
    // The name is recorded although the load failed, so loadedFiles tells what was tried, not what
    // was read.
    EXPECT_EQ(cfg.loadedFiles, std::vector<utf8>{utf8(missing)});
    EXPECT_TRUE(cfg.log());
}

TEST(ConfigLoad, HidestatsOneBecomesStats) {
    tempDir dir;
    config cfg;
    ASSERT_TRUE(cfg.load(utf8(dir.write("h.conf", "hidestats=1\n")), true));
    EXPECT_EQ(cfg.hideStats().toStdString(), "stats");
    // A fresh config, so nothing from the first load can stand behind the second result.
    config other;
    ASSERT_TRUE(other.load(utf8(dir.write("h2.conf", "hidestats=all\n")), true));
    EXPECT_EQ(other.hideStats().toStdString(), "all");
}

TEST(ConfigLoad, DeprecatedRelayKeysBecomeStreamOnesRelay) {
    tempDir dir;
    struct {
        const char *content;
        const char *url; // empty: no relay
    } cases[] = {
        {"relayserver=10.0.0.5\nrelayport=8000\n", "http://10.0.0.5:8000"},
        {"relayserver=10.0.0.5\n", "http://10.0.0.5:80"},
        {"relayserver=\nrelayport=8000\n", ""},
        {"relayport=8000\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        config cfg;
        ASSERT_TRUE(cfg.load(utf8(dir.write("r.conf", c.content)), true));
        EXPECT_EQ(get(cfg, "streamrelayurl", 1), c.url);
        // Looks at the first character of the expected address, so the mark is expected exactly
        // when a relay results; a relayport on its own does not set it.
        EXPECT_EQ(cfg.stream1Explicit, *c.url != '\0');
        EXPECT_EQ(get(cfg, "streamid", 1), "1");
    }
    // A later load resets what the deprecated lines left.
    config cfg;
    ASSERT_TRUE(cfg.load(utf8(dir.write("r1.conf", "relayserver=a\nrelayport=1\n")), true));
    ASSERT_TRUE(cfg.load(utf8(dir.write("r2.conf", "relayserver=b\n")), true));
    EXPECT_EQ(get(cfg, "streamrelayurl", 1), "http://b:80");
}

TEST(ConfigLoad, StreamOneMarkDescribesTheLastLoad) {
    tempDir dir;
    config cfg;
    ASSERT_TRUE(cfg.load(utf8(dir.write("a.conf", "streammaxuser=3\n")), true));
    EXPECT_TRUE(cfg.stream1Explicit);
    // maxuser is a global key and does not set the mark, so load itself has to clear the one
    // a.conf left.
    ASSERT_TRUE(cfg.load(utf8(dir.write("b.conf", "maxuser=3\n")), true));
    EXPECT_FALSE(cfg.stream1Explicit);
    EXPECT_EQ(cfg.stream_maxUser(1), 3u); // values are kept across loads
}

TEST(ConfigLoad, CommandLineLoadsTheFirstWordAndReturnsTheRest) {
    tempDir dir;
    const std::string file = dir.write("a.conf", "maxuser=9\n");
    config cfg;
    EXPECT_EQ(cfg.loadFromCommandLine({utf8(file), utf8("extra")}), std::vector<utf8>{utf8("extra")});
    EXPECT_EQ(cfg.maxUser(), 9u);
    EXPECT_EQ(cfg.loadedFiles, std::vector<utf8>{utf8(file)});
    // An empty word list is no error: nothing is loaded and nothing comes back.
    config none;
    EXPECT_TRUE(none.loadFromCommandLine({}).empty());
    EXPECT_TRUE(none.loadedFiles.empty());
}

TEST(ConfigLoad, LogQueriesAndServiceName) {
    config cfg;
    EXPECT_EQ(cfg.logSectionName(), "[CONFIG] ");
    EXPECT_EQ(config::serviceName().toStdString(), "qv_diri2");
    // Compares addresses: both calls must give the same object, not two equal copies.
    EXPECT_EQ(&config::serviceName(), &config::serviceName());
    EXPECT_EQ(cfg.logFile().toStdString(), "/tmp/qv_serv.log");
    EXPECT_TRUE(cfg.screenLog());
    cfg.assign_screenLog(0, "0");
    EXPECT_FALSE(cfg.screenLog());
    // The screen switch goes back on first, so only the main log switch can explain the false that
    // follows.
    cfg.assign_screenLog(0, "1");
    cfg.assign_log(0, "0");
    EXPECT_FALSE(cfg.screenLog());
    EXPECT_EQ(cfg.logFile().toStdString(), "");
    cfg.assign_log(0, "1");
    // Both switches are on here, so daemon mode alone silences the screen log. This test has no
    // fixture to reset the flag, so the body does it.
    daemonMode = true;
    EXPECT_FALSE(cfg.screenLog());
    daemonMode = false;
    EXPECT_TRUE(cfg.screenLog());
    EXPECT_EQ(legacySourcePort.load(), -1);
}

TEST_F(ConfigChooser, InvalidChoicesAreAskedAgainUntilX) {
    dir.write("a.conf", "");
    dir.write("b.conf", "");
    dir.write("c.ini", "");
    workingDir here(dir.path());
    config cfg;
    // "q" is no known letter and 7 lies beyond the three listed files, so each is refused once;
    // "x" then ends the loop with -2.
    EXPECT_EQ(choose(cfg, "q 7 x"), -2);
    EXPECT_EQ(count(invalidChoice), 2);
    const std::vector<std::string> head = {
        "INFO ",
        "INFO [CONFIG] Choose one of the listed config file(s) to load or",
        "INFO [CONFIG] enter `s' to enable the setup mode for the VELD or",
        "INFO [CONFIG] enter `b' to enable the builder mode for the VELD or",
        "INFO [CONFIG] enter `x' to close this instance of the VELD:",
        "INFO [CONFIG] Note: Press `Enter' after choosing the config file.",
        "INFO ",
        "INFO [CONFIG]  [0]  :  c.ini [v1 config file]", // the .ini files come first
    };
    // Two .conf rows follow head, then a blank line at head.size() + 2, so three more entries must
    // exist before that index is used.
    ASSERT_GE(logged.size(), head.size() + 3);
    EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + head.size()), head);
    EXPECT_EQ(logged[head.size() + 2], "INFO ");
    // The order of the two .conf files is left open: a.conf may be row 1 or row 2, and the sum
    // asks for exactly one of them.
    EXPECT_EQ(count("INFO [CONFIG]  [1]  :  a.conf") + count("INFO [CONFIG]  [2]  :  a.conf"), 1);
    EXPECT_EQ(count("INFO [CONFIG]       Only the first 10 config files detected will be shown."), 0);
    EXPECT_TRUE(cfg.loadedFiles.empty());
}

TEST_F(ConfigChooser, EndOfInputAndTheModeLetters) {
    dir.write("a.conf", "");
    workingDir here(dir.path());
    config cfg;
    EXPECT_EQ(choose(cfg, ""), 0);
    EXPECT_EQ(choose(cfg, "X S"), 0); // letters are exact: two refusals, then the input ends
    EXPECT_EQ(count(invalidChoice), 2);
    // The full word works like the letter. 2 stands for either browser mode, and loadedFiles stays
    // empty because the chooser itself loads nothing for them.
    EXPECT_EQ(choose(cfg, "setup"), 2);
    EXPECT_EQ(count("INFO [CONFIG] Entering setup mode. Open 127.0.0.1:8000/setup in a"), 1);
    EXPECT_EQ(count("INFO [CONFIG] browser on the same machine the VELD is started on."), 1);
    EXPECT_EQ(choose(cfg, "b"), 2);
    EXPECT_EQ(count("INFO [CONFIG] Entering setup mode. Open 127.0.0.1:8000/builder in"), 1);
    EXPECT_EQ(count("INFO [CONFIG] a browser on the same machine the VELD is started on."), 1);
    EXPECT_TRUE(cfg.loadedFiles.empty());
}

TEST_F(ConfigChooser, NothingToListGivesMinusOne) {
    dir.write("readme.txt", "");
    workingDir here(dir.path());
    config cfg;
    // A .txt file is not listed, and -1 comes back before any prompt is logged, so the waiting "0"
    // picks nothing.
    EXPECT_EQ(choose(cfg, "0"), -1);
    EXPECT_TRUE(logged.empty());
}

TEST_F(ConfigChooser, TwelveFilesShowTenAndNineLoadsTheTenthShown) {
    // Each file carries its own port, so the port read later tells which file was loaded.
    for (int i = 0; i < 12; ++i)
        dir.write("f" + std::to_string(i) + ".conf", "portbase=" + std::to_string(9000 + i) + "\n");
    workingDir here(dir.path());
    config cfg;
    EXPECT_EQ(choose(cfg, "9"), 1);
    EXPECT_EQ(count("INFO [CONFIG]       Only the first 10 config files detected will be shown."), 1);
    const std::string prefix = "INFO [CONFIG]  [9]  :  ";
    // Which file lands in row 9 is not fixed, so its name is taken from the logged row.
    const auto tenth = std::find_if(logged.begin(), logged.end(),
                                    [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(tenth, logged.end());
    const std::string name = tenth->substr(prefix.size());
    EXPECT_EQ(cfg.loadedFiles, std::vector<utf8>{utf8("./" + name)});
    // substr(1) drops the "f" and stoi stops at the dot: f7.conf gives 7 and port 9007, f11.conf
    // gives 11 and port 9011.
    EXPECT_EQ(cfg.portBase(), 9000 + std::stoi(name.substr(1)));
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string &l) { return l.rfind("INFO [CONFIG]  [", 0) == 0; }),
              10);
    EXPECT_EQ(count("INFO [CONFIG]  [10]  :  " + name), 0);
}

TEST_F(ConfigChooser, AChoiceThatFailsToLoadGivesZero) {
    // Listed by name, but nothing behind it to open.
    std::filesystem::create_symlink(dir.path() + "gone", dir.path() + "a.conf");
    workingDir here(dir.path());
    config cfg;
    EXPECT_EQ(choose(cfg, "12"), 0); // "12" is choice 1, which does not exist; then the input ends
    EXPECT_EQ(count(invalidChoice), 1);
    EXPECT_TRUE(cfg.loadedFiles.empty());
    // The result is 0 again, but this time the name is recorded: the choice was valid and the load
    // behind it failed.
    EXPECT_EQ(choose(cfg, "0"), 0);
    EXPECT_EQ(cfg.loadedFiles, std::vector<utf8>{utf8("./a.conf")});
}

TEST_F(ConfigChooser, DaemonModeLoadsAStandardNameSilently) {
    daemonMode = true;
    workingDir here(dir.path());
    config nothing;
    EXPECT_EQ(choose(nothing, "0"), 0);
    EXPECT_TRUE(nothing.loadedFiles.empty());

    dir.write("qv_serv.conf", "portbase=8200\n");
    // Not a standard name, so it must be passed over although it is an .ini file.
    dir.write("other.ini", "portbase=8300\n");
    config cfg;
    // The result is 0 even though a file was loaded, where a typed choice gives 1; only the
    // config's contents show the difference.
    EXPECT_EQ(choose(cfg, ""), 0);
    EXPECT_EQ(cfg.portBase(), 8200);

    // With both standard names present the .ini file wins over the .conf file.
    dir.write("qv_serv.ini", "portbase=8100\n");
    config ini;
    EXPECT_EQ(choose(ini, ""), 0);
    EXPECT_EQ(ini.loadedFiles, std::vector<utf8>{utf8("./qv_serv.ini")});
    EXPECT_EQ(ini.portBase(), 8100);
    // Covers all three calls, since the capture runs through the whole test.
    EXPECT_TRUE(logged.empty());
}

// The intro and backup files a load names are looked for at once; a name with "%d" depends on the source's
// bitrate and is left to the loader when a source connects.
TEST(ConfigLoad, IntroAndBackupFilesAreCheckedUnlessTheyNameABitrate) {
    struct fileCase {
        const char *name;
        std::string lines;
        std::vector<std::string> expected;
    };
    tempDir dir;
    const std::string intro = dir.write("intro.mp3", "x");
    dir.write("intro128.mp3", "x");
    const std::string missing = dir.path() + "gone.mp3";
    const std::string folder = dir.path() + "sub";
    std::filesystem::create_directory(folder);
    // The bitrate case names one pattern with a matching file and one with none, and neither may
    // be reported. The last two show the reason in brackets changing with the cause, and the
    // ending changing with what the key is for.
    const fileCase cases[] = {
        {"readable files", "introfile=" + intro + "\nstreamid_2=2\nstreambackupfile_2=" + intro + "\n", {}},
        {"a bitrate name",
         "introfile=" + dir.path() + "intro%d.mp3\nstreamid_2=2\nstreamintrofile_2=" + dir.path() +
             "none%d.mp3\n",
         {}},
        {"a missing file",
         "backupfile=" + missing + "\n",
         {"[CONFIG] `backupfile=" + missing +
          "': cannot read it (No such file or directory) - no backup file "
          "plays when a source is lost"}},
        {"a folder",
         "streamid_3=3\nstreamintrofile_3=" + folder + "\n",
         {"[CONFIG] `streamintrofile_3=" + folder +
          "': cannot read it (not a regular file) - listeners join without an intro"}},
    };
    for (const fileCase &c : cases) {
        SCOPED_TRACE(c.name);
        config cfg;
        // An unreadable intro or backup file is only reported; the load still succeeds.
        ASSERT_TRUE(cfg.load(utf8(dir.write("srv.conf", c.lines)), true));
        std::vector<std::string> got;
        for (const utf8 &m : cfg.deferredMessages)
            got.push_back(m.toStdString());
        EXPECT_EQ(got, c.expected);
    }
}
