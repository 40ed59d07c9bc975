// The file element in a private folder: generation names, start-up and requested rotations, the timed
// rotation with an injected clock and its hook, archives, fallback, refused paths and file modes.
#include "foundation/logElements.h"

#include "gunzipForTests.h"
#include "testDir.h"
#include "testKit/consoleCapture.h"
#include "testKit/fileSizeLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using KTQ_logger::fileLogger_element;
using KTQ_logger::message;

namespace {

constexpr int day = 86'400'000;

std::atomic<int> hookCalls{0};
std::string hookWhich;
void countingHook(const uniString::utf8 &which) {
    hookWhich = which.toStdString();
    ++hookCalls;
}

message line(const char *text) {
    message m = message::makeInfo(text);
    m.timestamp = "2020-03-07 14:05:09";
    return m;
}
std::string lineBytes(const char *text) { return std::string("2020-03-07 14:05:09\tINFO\t") + text + "\n"; }

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct FileLogger : ::testing::Test {
    testDir dir;
    bool usedFallback = true;
    int64_t now = 1'600'000'000'000;

    std::unique_ptr<fileLogger_element> make(int rotateCount, bool archive = false, std::string file = "",
                                             std::string fallback = "") {
        if (file.empty())
            file = dir.at("qv_serv.log");
        if (fallback.empty())
            fallback = dir.at("fallback.log");
        return std::make_unique<fileLogger_element>("qv_diri2", file, fallback, usedFallback, rotateCount,
                                                    archive, day, [this] { return now; });
    }

    std::vector<std::string> archives() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir.path)) {
            const std::string n = e.path().filename().string();
            if (n.size() > 3 && n.ends_with(".gz"))
                names.push_back(n);
        }
        std::sort(names.begin(), names.end()); // the stamp sorts by time
        return names;
    }

    void SetUp() override {
        hookCalls = 0;
        hookWhich.clear();
        fileLogger_element::setTimedRotationHook(countingHook);
    }
    void TearDown() override { fileLogger_element::setTimedRotationHook(nullptr); }
};

TEST(RotatedFileName, SuffixComesFromTheFileNamePartOnly) {
    struct Case {
        const char *file;
        int k;
        const char *expected;
    } cases[] = {
        {"qv_serv.log", 1, "qv_serv_1.log"},
        {"/var/log/qv_serv.log", 5, "/var/log/qv_serv_5.log"},
        {"logfile", 1, "logfile_1."},
        {"a.d/log", 1, "a.d/log_1."},
        {"/srv/a.d/x.tar.gz", 12, "/srv/a.d/x.tar_12.gz"},
        {".hidden", 2, "_2.hidden"},
        {"trailing.", 3, "trailing_3."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KTQ_logger::rotatedFileName(c.file, c.k).toStdString(), c.expected) << c.file;
}

TEST_F(FileLogger, StartOnAnExistingLogShiftsEveryGenerationAndDropsTheOldest) {
    dir.write("qv_serv.log", "live");
    for (int k = 1; k <= 5; ++k)
        dir.write("qv_serv_" + std::to_string(k) + ".log", "gen" + std::to_string(k));

    auto e = make(5);
    EXPECT_FALSE(usedFallback);
    EXPECT_EQ(dir.read("qv_serv_1.log"), "live");
    for (int k = 2; k <= 5; ++k)
        EXPECT_EQ(dir.read("qv_serv_" + std::to_string(k) + ".log"), "gen" + std::to_string(k - 1));
    EXPECT_FALSE(dir.exists("qv_serv_6.log"));
    EXPECT_TRUE(archives().empty());
    EXPECT_EQ(dir.read("qv_serv.log"), "");

    e->log(line("first"));
    e->log(line("second"));
    EXPECT_EQ(dir.read("qv_serv.log"), lineBytes("first") + lineBytes("second"));
    EXPECT_EQ(hookCalls, 0);
}

// A move that fails (a folder where a file should go) ends the shift there: no generation is overwritten by
// the one below it, the live file keeps its lines and takes the next, and the failure is written once.
TEST_F(FileLogger, ARotationThatCannotMoveAFileKeepsItAndOverwritesNoGeneration) {
    dir.write("qv_serv.log", "live\n");
    dir.write("qv_serv_1.log", "gen1\n");
    std::filesystem::create_directory(dir.at("qv_serv_2.log"));
    dir.write("qv_serv_2.log/keep", "x");

    auto e = make(2);
    EXPECT_EQ(dir.read("qv_serv_1.log"), "gen1\n");
    const std::string after = dir.read("qv_serv.log");
    ASSERT_EQ(after.rfind("live\n", 0), 0u) << after;
    EXPECT_EQ(count(after, "\tERROR\t[MAIN] Could not rotate log file " + dir.at("qv_serv.log") +
                               " (Is a directory) - it keeps its lines and new ones are added to it\n"),
              1u)
        << after;
    e->log(line("next"));
    EXPECT_EQ(dir.read("qv_serv.log").substr(after.size()), lineBytes("next"));
    EXPECT_TRUE(dir.exists("qv_serv_2.log/keep"));
}

TEST_F(FileLogger, NoRotationUntilALineWasWrittenThenEveryRequestRotates) {
    auto e = make(5);
    EXPECT_TRUE(dir.exists("qv_serv.log"));
    e->rotate();
    EXPECT_FALSE(dir.exists("qv_serv_1.log")); // nothing logged yet: not touched

    e->log(line("one"));
    e->rotate();
    EXPECT_EQ(dir.read("qv_serv_1.log"), lineBytes("one"));
    // A rotation does not clear touched: the empty live file still becomes generation 1.
    e->rotate();
    EXPECT_EQ(dir.read("qv_serv_1.log"), "");
    EXPECT_EQ(dir.read("qv_serv_2.log"), lineBytes("one"));
    EXPECT_EQ(hookCalls, 0);
}

TEST_F(FileLogger, CountZeroOnlyReopens) {
    dir.write("qv_serv.log", "kept\n");
    auto e = make(0, true);
    e->log(line("more"));
    e->rotate();
    e->log(line("after"));
    EXPECT_EQ(dir.read("qv_serv.log"), "kept\n" + lineBytes("more") + lineBytes("after"));
    EXPECT_FALSE(dir.exists("qv_serv_0.log"));
    EXPECT_FALSE(dir.exists("qv_serv_1.log"));
    EXPECT_TRUE(archives().empty());
}

TEST_F(FileLogger, OldestGenerationIsArchivedAsGzipWithTheArchiveHeader) {
    const std::string old = std::string(40000, 'x') + "old generation\n";
    dir.write("qv_serv.log", "live\n");
    dir.write("qv_serv_1.log", old);

    auto e = make(1, true);
    EXPECT_EQ(dir.read("qv_serv_1.log"), "live\n");
    const auto names = archives();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("qv_serv_log_")) << names[0];
    EXPECT_EQ(names[0].size(), std::string("qv_serv_log_2020_03_07_14_05_09.gz").size()) << names[0];
    const std::string gz = dir.read(names[0]);
    EXPECT_EQ(gunzipForTests::gunzip(gz), old);
    auto h = gunzipForTests::parseHeader(gz);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags, 0x19u);
    EXPECT_EQ(h->name, "qv_serv.log");
    EXPECT_EQ(h->comment, "qv_serv.log");

    // Further rotations add members (same second) or files (later seconds); together they hold every
    // dropped generation in order.
    e->log(line("second run"));
    e->rotate();
    e->log(line("third run"));
    e->rotate();
    std::string joined;
    for (const auto &n : archives()) {
        auto part = gunzipForTests::gunzip(dir.read(n));
        ASSERT_TRUE(part) << n;
        joined += *part;
    }
    EXPECT_EQ(joined, old + "live\n" + lineBytes("second run"));
}

TEST_F(FileLogger, NoArchiveWithoutAnOldestGenerationOrFromAnEmptyOne) {
    dir.write("qv_serv.log", "live\n");
    dir.write("qv_serv_1.log", "g1\n");
    auto e = make(3, true); // generation 3 missing
    EXPECT_TRUE(archives().empty());
    EXPECT_EQ(dir.read("qv_serv_2.log"), "g1\n");

    dir.write("qv_serv_3.log", "");
    e->log(line("x"));
    e->rotate(); // generation 3 exists but is empty
    EXPECT_TRUE(archives().empty());
    EXPECT_EQ(dir.read("qv_serv_3.log"), "g1\n");
}

TEST_F(FileLogger, TimedRotationFollowsTheClockAndCallsTheHookOnlyThere) {
    dir.write("qv_serv.log", "previous run\n");
    const int64_t start = now;
    auto e = make(5);
    EXPECT_EQ(hookCalls, 0); // the start-up rotation does not call it

    e->log(line("a"));
    now = start + day; // not more than the interval yet
    e->log(line("b"));
    EXPECT_EQ(dir.read("qv_serv_1.log"), "previous run\n");
    EXPECT_EQ(hookCalls, 0);

    now = start + day + 1;
    e->log(line("c"));
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(hookWhich, "w3c");
    EXPECT_EQ(dir.read("qv_serv_1.log"), lineBytes("a") + lineBytes("b"));
    EXPECT_EQ(dir.read("qv_serv.log"), lineBytes("c")); // rotated before the line was written

    e->rotate(); // a requested rotation never calls it
    EXPECT_EQ(hookCalls, 1);

    now = start; // clock set back
    e->log(line("d"));
    EXPECT_EQ(hookCalls, 2);
    EXPECT_EQ(dir.read("qv_serv.log"), lineBytes("d"));
    EXPECT_EQ(dir.read("qv_serv_2.log"), lineBytes("c"));
}

// A rotation that cannot make the file again (here a folder stands in its place; on a full disk, no room for
// one more file): one report with the reason, the timed check still calls the hook, and the file is made
// again, with the count lost, as soon as it can be.
TEST_F(FileLogger, WithoutAFileAfterAFailedReopenOneReportThenTheFileIsMadeAgainWhenItCanBe) {
    auto e = make(0);
    e->log(line("a"));
    ASSERT_EQ(unlink(dir.at("qv_serv.log").c_str()), 0);
    ASSERT_EQ(mkdir(dir.at("qv_serv.log").c_str(), 0700), 0); // the reopen cannot succeed
    e->rotate();

    testKit::consoleCapture console;
    EXPECT_NO_THROW(e->log(line("b")));
    now += day + 1;
    EXPECT_NO_THROW(e->log(line("c")));
    EXPECT_EQ(hookCalls, 1);
    std::string text = console.text();
    EXPECT_EQ(count(text, "ERROR\t[MAIN] Log file " + dir.at("qv_serv.log") +
                              " cannot be written (Is a directory) - its lines are lost until it can\n"),
              1u)
        << text;
    EXPECT_EQ(count(text, "\n"), 1u) << text; // one report, not one per line

    ASSERT_EQ(rmdir(dir.at("qv_serv.log").c_str()), 0);
    e->log(line("d"));
    const std::string resumed =
        "\tINFO\t[MAIN] Log file " + dir.at("qv_serv.log") + " is written again - 2 lines were lost\n";
    const std::string got = dir.read("qv_serv.log");
    EXPECT_EQ(got.find(resumed), 19u) << got; // after its time stamp
    EXPECT_TRUE(got.ends_with(lineBytes("d"))) << got;
    text = console.text();
    EXPECT_EQ(count(text, resumed), 1u) << text;
}

// A file that fills up (here: the file-size limit, as a full disk or quota refuses writes) and frees again:
// the line that only partly fits is cut off again, every line in the file is whole, and the console gets
// one line when it stops and one when it is written again, which the file gets too.
TEST_F(FileLogger, FullFileKeepsWholeLinesAndReportsStopAndResumeOnce) {
    auto e = make(0);
    const std::string filler(40, 'x');
    e->log(line(filler.c_str()));
    const std::size_t one = lineBytes(filler.c_str()).size();

    testKit::consoleCapture console;
    const std::string file = dir.at("qv_serv.log");
    testKit::saveWithFileSizeLimit(static_cast<rlim_t>(one * 3 + one / 2), [&] {
        for (int i = 0; i < 6; ++i)
            e->log(line(filler.c_str()));
        return true;
    });
    EXPECT_EQ(dir.read("qv_serv.log").size(), 3 * one) << "a cut line stayed in the file";
    e->log(line("back"));

    std::string expected;
    for (int i = 0; i < 3; ++i)
        expected += lineBytes(filler.c_str());
    const std::string got = dir.read("qv_serv.log");
    ASSERT_EQ(got.rfind(expected, 0), 0u) << got;
    const std::string resumed = "\tINFO\t[MAIN] Log file " + file + " is written again - 4 lines were lost\n";
    EXPECT_EQ(got.substr(expected.size()).find(resumed), 19u) << got; // after its time stamp
    EXPECT_TRUE(got.ends_with(lineBytes("back"))) << got;

    const std::string text = console.text();
    EXPECT_EQ(count(text, "[MAIN] Log file " + file + " cannot be written (File too large) - "), 1u) << text;
    EXPECT_EQ(count(text, resumed), 1u) << text;
}

// Held at start-up: the file is opened but neither rotated nor written until openHeld, so a start that
// fails leaves the log of the server that runs on it alone; a free one gets the lines after all.
TEST_F(FileLogger, HeldFileIsRotatedAndWrittenOnlyWhenOpened) {
    dir.write("qv_serv.log", "previous run\n");
    struct Case {
        const char *what;
        bool unlessInUse;
        bool otherServerRuns;
        bool written;
    };
    const Case cases[] = {
        {"ports taken", false, false, true},
        {"failed start, file free", true, false, true},
        {"failed start, another server writes it", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("qv_serv.log", "previous run\n");
        std::filesystem::remove(dir.at("qv_serv_1.log"));
        std::unique_ptr<fileLogger_element> running;
        if (c.otherServerRuns) {
            running = make(5); // rotates "previous run" away and holds the new file
            running->log(line("running"));
        }
        const std::string before = dir.read("qv_serv.log");
        const std::string generationBefore = dir.read("qv_serv_1.log");

        fileLogger_element::holdNewFiles(true);
        auto e = make(5);
        fileLogger_element::holdNewFiles(false);
        e->log(line("held"));
        EXPECT_EQ(dir.read("qv_serv.log"), before);
        EXPECT_EQ(dir.read("qv_serv_1.log"), generationBefore);

        e->openHeld(c.unlessInUse);
        e->log(line("after"));
        if (c.written) {
            EXPECT_EQ(dir.read("qv_serv.log"), lineBytes("held") + lineBytes("after"));
            EXPECT_EQ(dir.read("qv_serv_1.log"), before);
        } else {
            EXPECT_EQ(dir.read("qv_serv.log"), before);
            EXPECT_EQ(dir.read("qv_serv_1.log"), generationBefore);
        }
    }
}

// The running server's lock moves on to each new live file, so a start on the same file during its run, after
// any number of rotations, finds it held; once the running element is gone the file is free again.
TEST_F(FileLogger, TheLiveFileStaysLockedThroughRotations) {
    dir.write("qv_serv.log", "previous run\n");
    auto running = make(5);
    for (int rotation = 0; rotation < 3; ++rotation) {
        SCOPED_TRACE(rotation);
        running->log(line("running"));
        fileLogger_element::holdNewFiles(true);
        auto second = make(5);
        fileLogger_element::holdNewFiles(false);
        EXPECT_EQ(fileLogger_element::filesInUseElsewhere(),
                  std::vector<uniString::utf8>{dir.at("qv_serv.log")});
        second.reset();
        EXPECT_TRUE(fileLogger_element::filesInUseElsewhere().empty());
        running->rotate();
    }
    running.reset();
    fileLogger_element::holdNewFiles(true);
    auto later = make(5);
    fileLogger_element::holdNewFiles(false);
    EXPECT_TRUE(fileLogger_element::filesInUseElsewhere().empty());
}

TEST_F(FileLogger, FallbackIsUsedAndReported) {
    auto e = make(5, false, dir.at("missing/dir/qv_serv.log"));
    EXPECT_TRUE(usedFallback);
    e->log(line("to fallback"));
    EXPECT_EQ(dir.read("fallback.log"), lineBytes("to fallback"));
    e.reset();

    usedFallback = false;
    auto same = make(5, false, dir.at("fallback.log"), dir.at("fallback.log"));
    EXPECT_TRUE(usedFallback);
}

TEST_F(FileLogger, NeitherFileOpensThrowsWithTheConfiguredName) {
    const std::string configured = dir.at("missing/qv_serv.log");
    try {
        make(5, false, configured, dir.at("also/missing.log"));
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error &ex) {
        EXPECT_EQ(std::string(ex.what()),
                  "Logger could not open the log file \"" + configured +
                      "\" for writing. Check the directory exists and another instance "
                      "is not already running.");
    }
}

TEST_F(FileLogger, SymbolicLinksAndOtherNonRegularFilesAreRefused) {
    dir.write("victim", "secret\n");
    ASSERT_EQ(symlink(dir.at("victim").c_str(), dir.at("qv_serv.log").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.at("fifo.log").c_str(), 0600), 0);

    auto e = make(5); // the link is refused: the fallback takes the lines
    EXPECT_TRUE(usedFallback);
    e->log(line("x"));
    EXPECT_EQ(dir.read("victim"), "secret\n");
    e.reset();

    // A FIFO neither hangs the open nor is accepted.
    EXPECT_THROW(make(5, false, dir.at("fifo.log"), dir.at("qv_serv.log")), std::runtime_error);
    EXPECT_EQ(dir.read("victim"), "secret\n");
}

TEST_F(FileLogger, FilesAreCreated0640AndTheUmaskIsLeftAlone) {
    const mode_t saved = umask(022);
    dir.write("qv_serv.log", "live\n");
    dir.write("qv_serv_1.log", "old\n");
    {
        auto e = make(1, true);
        EXPECT_EQ(umask(022), 022);
    }
    umask(saved);

    struct stat st {};
    ASSERT_EQ(stat(dir.at("qv_serv.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const auto names = archives();
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(stat(dir.at(names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace
