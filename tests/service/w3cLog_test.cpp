// The W3C access logs in a temporary folder: open and rotation with generations and gzip archives, entry
// fields, the trusted-tool exemption, the fall-back to the global log, file modes and the rotation hook.
#include "service/w3cLog.h"

#include "config/config.h"
#include "foundation/logElements.h"
#include "foundation/systemLogger.h"
#include "service/serviceLogElements.h"
#include "testKit/consoleCapture.h"
#include "testKit/fileSizeLimit.h"
#include "testKit/tempDir.h"

#include "service/userAgents.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

// The version is asked for at run time, so the expected text follows the build. Tests also use its
// size() to skip the header or to set a file-size limit just above it.
std::string header() {
    return "#Software: Quorvane\n#Version: " + getVersionInfo().toStdString() +
           "\n#Fields: c-ip c-dns date time cs-uri-stem c-status cs(User-Agent) sc-bytes x-duration "
           "avgbandwidth\n";
}

// Gives "" for a missing file as well as for an empty one, so comparing with "" does not prove
// that the file exists.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is in the file before the caller goes on.
void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every gzip member in turn, joined; members counts them.
std::string gunzipAll(const std::string &data, int &members) {
    std::string out;
    members = 0;
    z_stream z{};
    // 15 is zlib's largest window and the added 16 makes it accept the gzip wrapper alone, so
    // plain zlib data ends in "<error>".
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return "<init>";
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buf[4096];
    while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof(buf);
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
        if (rc == Z_STREAM_END) {
            ++members;
            // The reset leaves next_in and avail_in as they are, so decoding goes on with the
            // first byte after the finished member. A member that is cut short never reaches
            // Z_STREAM_END and is not counted.
            inflateReset(&z);
        } else if (rc != Z_OK) {
            out += "<error>";
            break;
        }
    }
    inflateEnd(&z);
    return out;
}

// Gives each test a cleared configuration, a known umask and its own folder. The open logs are
// kept per stream id outside the fixture, so they have to be closed here or the next test would go
// on writing to them.
class W3CLog : public ::testing::Test {
protected:
    void SetUp() override {
        globalConfig().clearAll();
        globalConfig().setOption("ypaddr", "192.0.2.5"); // numeric: no look-up leaves the machine
        refreshTrustedServicePeer();
        // The umask belongs to the process. A fixed value makes the checks of file modes
        // independent of the shell that started the tests.
        oldMask = ::umask(022);
    }
    void TearDown() override {
        // Covers the ids that the tests here open or write to. A new test that opens another id
        // has to add it to this list.
        for (unsigned long id : {0ul, 1ul, 2ul, 3ul, 7ul})
            closeW3CLog(id);
        ::umask(oldMask);
        globalConfig().clearAll();
    }
    std::string path(const std::string &name) const { return folder.at(name); }
    // Sorted, because a folder listing has no dependable order. The length check keeps size() - 3
    // from wrapping round for names shorter than the suffix.
    std::vector<std::string> archives() const {
        std::vector<std::string> found;
        for (const std::string &n : folder.files())
            if (n.size() > 3 && n.substr(n.size() - 3) == ".gz")
                found.push_back(n);
        std::sort(found.begin(), found.end());
        return found;
    }

    testKit::tempDir folder{"qv_w3c_test"};
    // Initialised from folder, so it must stay declared after it.
    const std::string dir = folder.path();
    mode_t oldMask = 022;
};

// Opening does a rotation first: the old file becomes generation 1 and the live file starts anew.
// Mode 0640 shows that the log asks for tighter rights itself, since the usual 0666 under umask
// 022 would give 0644.
TEST_F(W3CLog, OpenMovesTheExistingFileAsideAndStartsWithTheHeader) {
    const std::string live = path("qv_w3c.log");
    writeFile(live, "old entries\n");
    openW3CLog(utf8(live), 0);
    EXPECT_EQ(readFile(path("qv_w3c_1.log")), "old entries\n");
    EXPECT_EQ(readFile(live), header());
    EXPECT_TRUE(archives().empty()) << "no fifth generation to archive";
    struct stat st {};
    ASSERT_EQ(::stat(live.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// With the default of five generations each file moves up one place: the live file becomes 1,
// "generation 1" ends in qv_w3c_2.log, and "generation 5" leaves the row for the gzip archive. The
// entry written beforehand makes the old live file differ from the fresh one, which holds the
// header alone.
TEST_F(W3CLog, RotationShiftsGenerationsAndArchivesTheOldest) {
    const std::string live = path("qv_w3c.log");
    openW3CLog(utf8(live), 0);
    writeW3CLogEntry(0, "192.0.2.1", "a.example", "t", "ua", 1, 1, 8);
    const std::string liveBefore = readFile(live);
    for (int n = 1; n <= 5; ++n)
        writeFile(path("qv_w3c_" + std::to_string(n) + ".log"), "generation " + std::to_string(n) + "\n");

    // The archive is named after the second in which it is made. The clock may tick during the
    // rotation, so the stamp from before and the one from after are both accepted.
    const std::string stampBefore = w3cArchiveTimestamp().toStdString();
    rotateW3CLog(utf8(live), 0);
    const std::string stampAfter = w3cArchiveTimestamp().toStdString();

    EXPECT_EQ(readFile(path("qv_w3c_1.log")), liveBefore);
    for (int n = 2; n <= 5; ++n)
        EXPECT_EQ(readFile(path("qv_w3c_" + std::to_string(n) + ".log")),
                  "generation " + std::to_string(n - 1) + "\n");
    EXPECT_FALSE(exists(path("qv_w3c_6.log")));
    EXPECT_EQ(readFile(live), header());

    const auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0] == "qv_w3c_" + stampBefore + ".gz" || found[0] == "qv_w3c_" + stampAfter + ".gz")
        << found[0];
    int members = 0;
    EXPECT_EQ(gunzipAll(readFile(path(found[0])), members), "generation 5\n");
    EXPECT_EQ(members, 1);
    struct stat st {};
    ASSERT_EQ(::stat(path(found[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Archive names are exact to the second, so a second rotation within that second meets a file that
// is already there. It must add a gzip member behind the first, which keeps "two" ahead of "one"
// in the unpacked text.
TEST_F(W3CLog, TwoRotationsInOneSecondAppendASecondMember) {
    globalConfig().setOption("logrotates", "2");
    const std::string live = path("qv_w3c.log");
    // Retried only if the clock's second changed between the two rotations (then the names differ).
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Clears what a failed attempt left behind, the live file included, so that each attempt
        // starts from the same two generations.
        std::system(("rm -f '" + dir + "'/*").c_str());
        writeFile(path("qv_w3c_1.log"), "one\n");
        writeFile(path("qv_w3c_2.log"), "two\n");
        const std::string stamp = w3cArchiveTimestamp().toStdString();
        rotateW3CLog(utf8(live), 0); // archives "two", then 1 -> 2
        rotateW3CLog(utf8(live), 0); // archives "one", then the first fresh file -> 2
        if (w3cArchiveTimestamp().toStdString() != stamp)
            continue;
        const auto found = archives();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], "qv_w3c_" + stamp + ".gz");
        int members = 0;
        EXPECT_EQ(gunzipAll(readFile(path(found[0])), members), "two\none\n");
        EXPECT_EQ(members, 2);
        // The first rotation found no live file to move, so there was no generation 1 for the
        // second one to shift up, and readFile gives "" for the missing file. The header in
        // generation 1 comes from the live file that the first rotation made.
        EXPECT_EQ(readFile(path("qv_w3c_2.log")), "");
        EXPECT_EQ(readFile(path("qv_w3c_1.log")), header());
        return;
    }
    FAIL() << "the clock moved on during every attempt";
}

TEST_F(W3CLog, MissingOldestGenerationLeavesAnEarlierArchiveAlone) {
    const std::string live = path("qv_w3c.log");
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string stamp = w3cArchiveTimestamp().toStdString();
        // This is the name a rotation in the same second would choose. Even an empty gzip member
        // added to it would change the text compared below.
        const std::string archive = path("qv_w3c_" + stamp + ".gz");
        writeFile(archive, "earlier member");
        rotateW3CLog(utf8(live), 0); // no qv_w3c_5.log to archive
        if (w3cArchiveTimestamp().toStdString() != stamp)
            continue;
        EXPECT_EQ(readFile(archive), "earlier member");
        return;
    }
    FAIL() << "the clock moved on during every attempt";
}

TEST_F(W3CLog, GenerationAndArchiveNames) {
    // The number goes before the last dot of the file name, so "a.b.log" gives "a.b_1.log". A dot
    // in a folder name does not count: "a.d/w3c" has no extension and gets its number and a
    // closing dot at the end.
    struct Case {
        const char *file;
        int n;
        const char *expected;
    } cases[] = {
        {"qv_w3c.log", 1, "qv_w3c_1.log"},    {"qv_w3c.log", 5, "qv_w3c_5.log"},
        {"logs/access", 2, "logs/access_2."}, {"a.d/w3c", 3, "a.d/w3c_3."},
        {"a.b.log", 1, "a.b_1.log"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(w3cGenerationName(utf8(c.file), c.n).toStdString(), c.expected);
    EXPECT_TRUE(std::regex_match(w3cArchiveTimestamp().toStdString(),
                                 std::regex("[0-9]{4}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}")));
}

TEST_F(W3CLog, NoGenerationsOrNoneKept) {
    const std::string live = path("w3c.log");
    writeFile(live, "x\n");
    rotateW3CLog(utf8(live), 0);
    EXPECT_EQ(readFile(path("w3c_1.log")), "x\n");
    EXPECT_TRUE(archives().empty()) << "a missing oldest generation leaves no archive";

    // With no generations kept, a rotation empties the live file in place and its entries are
    // gone. An entry is written first so that a file left untouched would be noticed.
    globalConfig().setOption("logrotates", "0");
    writeW3CLogEntry(0, "192.0.2.1", "h", "t", "ua", 1, 1, 8);
    rotateW3CLog(utf8(live), 0);
    EXPECT_EQ(readFile(live), header());
    EXPECT_EQ(readFile(path("w3c_1.log")), "x\n") << "nothing shifted";
    EXPECT_TRUE(archives().empty());
}

// An empty title is written as "Unknown". Slashes, spaces and brackets are percent-encoded while
// "~", "-" and "." stay, so a field cannot bring in a space that would shift the columns after it.
TEST_F(W3CLog, EntryFieldsAreEscapedAndComplete) {
    const std::string live = path("qv_w3c.log");
    openW3CLog(utf8(live), 0);
    // The byte count is larger than 32 bits can hold (4294967295), so narrowing it anywhere on the
    // way would show in the text.
    writeW3CLogEntry(0, "192.0.2.9", "host.example", "", "ExamplePlayer/5.0 (X11; Linux)", 123456789012ull,
                     61, 16190);
    writeW3CLogEntry(0, "192.0.2.9", "host.example", "Artist - Song/Remix~1", "ExamplePlayer/3.0 LibExample",
                     0, 0, 0);
    const std::string text = readFile(live).substr(header().size());
    const std::string dt = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            "192\\.0\\.2\\.9 host\\.example " + dt +
            " /stream\\?title=Unknown 200 ExamplePlayer%2F5\\.0%20%28X11%3B%20Linux%29 123456789012 61 "
            "16190\n"
            "192\\.0\\.2\\.9 host\\.example " +
            dt +
            " /stream\\?title=Artist%20-%20Song%2FRemix~1 200 ExamplePlayer%2F3\\.0%20LibExample 0 0 0\n")))
        << text;
}

// An entry is left out when name and address both qualify; either alone is not enough. The
// mixed-case "Quorvane Metadata Puller" shows that the name is matched without regard to case.
TEST_F(W3CLog, OfficialToolsAreSkippedOnlyFromTrustedPeers) {
    const std::string live = path("qv_w3c.log");
    openW3CLog(utf8(live), 0);
    struct Case {
        const char *address;
        const char *agent;
        bool written;
    } cases[] = {
        {"127.0.0.1", "Quorvane Metadata Puller", false},
        {"192.0.2.5", "quorvane directory tester", false}, // the directory host's address
        {"127.0.0.1", "quorvane-to-veld message sender [message:hi]", false},
        {"192.0.2.9", "Quorvane Metadata Puller", true}, // anyone can claim the name
        {"127.0.0.1", "quorvane metadata puller/1.0", true},
        {"127.0.0.1", "ExamplePlayer", true},
    };
    std::size_t expectedLines = 0;
    for (const auto &c : cases) {
        writeW3CLogEntry(0, c.address, "h", "t", c.agent, 1, 1, 8);
        if (c.written)
            ++expectedLines;
        // The file is read again after each entry, so the count also shows that entries reach the
        // file at once. Over the six cases it runs 0, 0, 0, 1, 2, 3.
        const std::string text = readFile(live).substr(header().size());
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), expectedLines)
            << c.address << " " << c.agent;
    }
}

// The target is chosen anew for each entry. Stream 2 writes to its own log while that is open and
// to the global one (id 0) after it is closed; stream 7 never has its own. Once the global log is
// closed too, entries are dropped without touching either file.
TEST_F(W3CLog, StreamsWithoutTheirOwnLogUseTheGlobalOneOrNone) {
    const std::string global = path("global.log");
    const std::string own = path("s2.log");
    openW3CLog(utf8(global), 0);
    openW3CLog(utf8(own), 2);
    writeW3CLogEntry(2, "192.0.2.2", "h", "two", "ua", 1, 1, 8);
    writeW3CLogEntry(7, "192.0.2.7", "h", "seven", "ua", 1, 1, 8);
    EXPECT_NE(readFile(own).find("title=two"), std::string::npos);
    EXPECT_EQ(readFile(own).find("title=seven"), std::string::npos);
    EXPECT_NE(readFile(global).find("title=seven"), std::string::npos);

    closeW3CLog(2);
    writeW3CLogEntry(2, "192.0.2.2", "h", "closed", "ua", 1, 1, 8);
    EXPECT_NE(readFile(global).find("title=closed"), std::string::npos);

    closeW3CLog(0);
    const std::string before = readFile(global);
    writeW3CLogEntry(7, "192.0.2.7", "h", "dropped", "ua", 1, 1, 8);
    writeW3CLogEntry(0, "192.0.2.7", "h", "dropped", "ua", 1, 1, 8);
    EXPECT_EQ(readFile(global), before);
    EXPECT_EQ(readFile(own).find("dropped"), std::string::npos);
}

TEST_F(W3CLog, RotateAllActsOnlyForTheW3CSelector) {
    const std::string global = path("qv_w3c.log");
    const std::string own = path("s3.log");
    globalConfig().setOption("w3clog", utf8(global));
    openW3CLog(utf8(global), 0);
    openW3CLog(utf8(own), 3);

    // None of these may rotate anything. "W3C" is among them because the selector is compared with
    // regard to case.
    for (const char *which : {"log", "files", "W3C"})
        rotateW3CLogs(utf8(which));
    EXPECT_FALSE(exists(path("qv_w3c_1.log")));
    EXPECT_FALSE(exists(path("s3_1.log")));

    rotateW3CLogs(utf8("w3c"));
    EXPECT_TRUE(exists(path("qv_w3c_1.log")));
    EXPECT_TRUE(exists(path("s3_1.log")));

    // An empty selector also means the W3C logs. With w3cenable off the global log stays at
    // generation 1, while stream 3's log goes on to generation 2.
    globalConfig().setOption("w3cenable", "0");
    rotateW3CLogs(utf8(""));
    EXPECT_FALSE(exists(path("qv_w3c_2.log"))) << "the global log rests while W3C logging is off";
    EXPECT_TRUE(exists(path("s3_2.log"))) << "a stream's own log does not";

    closeW3CLog(3);
    rotateW3CLogs(utf8("w3c"));
    EXPECT_FALSE(exists(path("s3_3.log"))) << "a closed log stays closed";
}

// Collects the text of every message the logger hands out.
struct captureElement : KTQ_logger::logger_element {
    // The vector is borrowed, so it has to outlive the logger that holds this element.
    explicit captureElement(std::vector<std::string> *out) : out(out) {}
    void install() override {}
    void uninstall() override {}
    void log(const KTQ_logger::message &m) override { out->push_back(m.text().toStdString()); }
    std::vector<std::string> *out;
};

// The system logger with one element that collects every text; stop() ends it and hands them over.
struct loggedTexts {
    std::vector<std::string> lines;
    bool running = true;
    loggedTexts() {
        KTQ_logger::createSystemLogger();
        KTQ_logger::addSystemLoggerElement(new captureElement(&lines));
        KTQ_logger::startSystemLogger();
    }
    ~loggedTexts() { stop(); }
    const std::vector<std::string> &stop() {
        // The flag lets stop() run twice: tests call it to get the texts and the destructor calls
        // it again. A test that leaves early through a failed ASSERT therefore still ends the
        // logger before lines is destroyed.
        if (running) {
            KTQ_logger::stopSystemLogger();
            KTQ_logger::destroySystemLogger();
            running = false;
        }
        return lines;
    }
};

// The two reports of a file that cannot be written, and of one written again.
std::string stopReport(const std::string &file, const std::string &reason) {
    // Tests compare whole messages, so this text has to follow the logger's wording to the letter.
    // The reason is the system's own error text, such as "File too large".
    return "[W3C] Log file " + file + " cannot be written (" + reason +
           ") - its entries are lost until it can";
}
std::string backReport(const std::string &file, int lost) {
    return "[W3C] Log file " + file + " is written again - " + std::to_string(lost) + " entries were lost";
}

// The file holds its header lines, then only the entry titled "back"; the console shows both reports.
void expectHeaderThenBackAndBothReports(const std::string &file, const std::string &console,
                                        const std::string &stop, const std::string &back) {
    // rfind with position 0 can match at the very start alone, which makes it a "starts with"
    // test. It must hold before the substr below, which would throw on a text shorter than the
    // header.
    const std::string now = readFile(file);
    ASSERT_EQ(now.rfind(header(), 0), 0u) << now;
    // regex_match has to cover all of the remaining text, so a second header, a piece of a cut
    // entry or one of the lost entries makes it fail.
    EXPECT_TRUE(std::regex_match(now.substr(header().size()),
                                 std::regex(R"(192\.0\.2\.1 h \S+ \S+ /stream\?title=back 200 ua 1 1 8\n)")))
        << now;
    for (const std::string &report : {stop, back})
        EXPECT_NE(console.find(report), std::string::npos) << console;
}

TEST_F(W3CLog, UnopenableFileIsReportedTwiceAndEntriesFallBack) {
    loggedTexts logged;

    const std::string global = path("qv_w3c.log");
    const std::string missing = path("no/such/dir.log");
    openW3CLog(utf8(global), 0);
    openW3CLog(utf8(missing), 1);
    writeW3CLogEntry(1, "192.0.2.1", "h", "fallback", "ua", 1, 1, 8);
    // The texts are read once the logger has ended, so nothing is still on its way and nothing
    // more can be added.
    const std::vector<std::string> lines = logged.stop();

    // The failed open is told plainly and again with the system's reason. There is no report of
    // lost entries, because stream 1 has no open log and its entry goes to the global one.
    EXPECT_EQ(lines, (std::vector<std::string>{"[W3C] Could not open file " + missing,
                                               "[W3C] Could not open file " + missing +
                                                   " (No such file or directory)"}));
    EXPECT_NE(readFile(global).find("title=fallback"), std::string::npos);
}

// A disk that fills up (the file-size limit here) and frees again: an entry that only partly fits is cut off
// again, a file opened by a rotation while nothing fits gets its header before its first entry, and the
// trouble is reported once when it starts and once when it ends, in the log and on the console.
TEST_F(W3CLog, FullFileKeepsWholeEntriesAndTheHeaderFirst) {
    loggedTexts logged;
    testKit::consoleCapture console;

    const std::string live = path("qv_w3c.log");
    globalConfig().setOption("w3clog", live);
    // Room for the header and 20 bytes more. Address, host name and date with their spaces already
    // take 22 bytes, so the entry begins to fit but cannot be finished.
    testKit::saveWithFileSizeLimit(static_cast<rlim_t>(header().size() + 20), [&] {
        openW3CLog(utf8(live), 0);
        writeW3CLogEntry(0, "192.0.2.1", "h", "cut", "ua", 1, 1, 8);
        return true;
    });
    EXPECT_EQ(readFile(live), header()) << "a cut entry stayed in the file";
    // Ten bytes are fewer than the header's first line needs, so the file made by the rotation
    // stays empty and the entry after it is lost as well.
    testKit::saveWithFileSizeLimit(10, [&] {
        rotateW3CLogs("w3c");
        writeW3CLogEntry(0, "192.0.2.1", "h", "lost", "ua", 1, 1, 8);
        return true;
    });
    EXPECT_EQ(readFile(live), "");
    // The limit is gone here. The header still owed to the empty file has to be written before
    // this entry.
    writeW3CLogEntry(0, "192.0.2.1", "h", "back", "ua", 1, 1, 8);
    const std::vector<std::string> lines = logged.stop();

    EXPECT_EQ(readFile(path("qv_w3c_1.log")), header());
    const std::string stop = stopReport(live, "File too large");
    // The two lost entries are "cut" and "lost". The count runs on across the rotation, and the
    // trouble is not reported a second time for the new file.
    const std::string back = backReport(live, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{stop, back}));
    const std::string text = console.text();
    expectHeaderThenBackAndBothReports(live, text, stop, back);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// A rotation that cannot make the file again (a folder in its place here; on a full disk, no room for one
// more file): the lost entries are reported once with the reason, and the file is made again, header first,
// at the first entry after it can be.
TEST_F(W3CLog, FileTheRotationCouldNotMakeIsMadeAtTheNextEntryThatCan) {
    loggedTexts logged;
    testKit::consoleCapture console;

    const std::string live = path("qv_w3c.log");
    globalConfig().setOption("w3clog", live);
    // With generations kept, the rotation could move the folder aside like a log file and so free
    // the name. With 0 it stays in the way.
    globalConfig().setOption("logrotates", "0");
    openW3CLog(utf8(live), 0);
    // The log is still open on the removed file, so the rotation has to open the name again and
    // meets the folder there.
    ASSERT_EQ(::unlink(live.c_str()), 0);
    ASSERT_EQ(::mkdir(live.c_str(), 0700), 0);
    rotateW3CLogs("w3c");
    writeW3CLogEntry(0, "192.0.2.1", "h", "lost", "ua", 1, 1, 8);
    writeW3CLogEntry(0, "192.0.2.1", "h", "lost", "ua", 1, 1, 8);
    // rmdir succeeds on an empty folder alone, so this also shows that nothing was put into it.
    ASSERT_EQ(::rmdir(live.c_str()), 0);
    writeW3CLogEntry(0, "192.0.2.1", "h", "back", "ua", 1, 1, 8);
    const std::vector<std::string> lines = logged.stop();

    const std::string stop = stopReport(live, "Is a directory");
    const std::string back = backReport(live, 2);
    // The first line comes from the rotation, the second from the first entry that is lost, with
    // the reason. The second lost entry adds to the count without a line of its own, which makes
    // the 2 in the last report.
    EXPECT_EQ(lines, (std::vector<std::string>{"[W3C] Could not open file " + live, stop, back}));
    expectHeaderThenBackAndBothReports(live, console.text(), stop, back);
}

// A rotation that cannot move a file (a folder where a generation should go) ends the shift there: no
// generation is overwritten by the one below it, the live file keeps its entries and takes the next one
// (without a second header), and the failure is reported once with its reason.
TEST_F(W3CLog, ARotationThatCannotMoveAFileKeepsItsEntries) {
    loggedTexts logged;
    const std::string live = path("qv_w3c.log");
    globalConfig().setOption("logrotates", "2");
    openW3CLog(utf8(live), 0);
    writeW3CLogEntry(0, "192.0.2.1", "h", "kept", "ua", 1, 1, 8);
    writeFile(path("qv_w3c_1.log"), "gen1\n");
    ASSERT_EQ(::mkdir(path("qv_w3c_2.log").c_str(), 0700), 0);
    // A file inside keeps the folder from being removed or replaced as an empty one could be.
    writeFile(path("qv_w3c_2.log") + "/keep", "x");
    const std::string before = readFile(live);

    // Generation 2 is blocked, so 1 cannot move up. If the shift went on regardless, the live file
    // would land on generation 1 and "gen1" would be lost.
    rotateW3CLog(utf8(live), 0);
    writeW3CLogEntry(0, "192.0.2.1", "h", "next", "ua", 1, 1, 8);
    const std::vector<std::string> lines = logged.stop();

    EXPECT_EQ(readFile(path("qv_w3c_1.log")), "gen1\n");
    const std::string now = readFile(live);
    ASSERT_EQ(now.rfind(before, 0), 0u) << now;
    // The search starts where the old content ends, so the new entry is shown to be added behind
    // it.
    EXPECT_NE(now.find("title=next", before.size()), std::string::npos) << now;
    // Starting at position 1 passes over the header that opens the file; any further "#Software"
    // would be a second one.
    EXPECT_EQ(now.find("#Software", 1), std::string::npos) << "a second header\n" << now;
    EXPECT_EQ(lines, (std::vector<std::string>{"[W3C] Could not rotate file " + live +
                                               " (Is a directory) - it keeps its entries and new ones are "
                                               "added to it"}));
}

// Both steps could do harm through the link: opening the file afresh would empty the target, and
// the entry would be added to it. The unchanged text rules out both.
TEST_F(W3CLog, LiveFileIsNeverWrittenThroughALink) {
    const std::string target = path("target");
    writeFile(target, "keep\n");
    const std::string live = path("link.log");
    ASSERT_EQ(::symlink(target.c_str(), live.c_str()), 0);
    globalConfig().setOption("logrotates", "0"); // no shifting: the link stays in the live file's place
    rotateW3CLog(utf8(live), 0);
    writeW3CLogEntry(0, "192.0.2.1", "h", "t", "ua", 1, 1, 8);
    EXPECT_EQ(readFile(target), "keep\n");
}

TEST_F(W3CLog, TheLogFilesTimedRotationRotatesTheW3CLogs) {
    const std::string global = path("qv_w3c.log");
    globalConfig().setOption("w3clog", utf8(global));
    openW3CLog(utf8(global), 0);

    // The service frame's file element factory is what installs the hook.
    bool usedFallback = false;
    // Called for its side effect. The element is destroyed at the end of the statement, but the
    // hook is static and stays installed for the element made below.
    std::unique_ptr<KTQ_logger::logger_element>(newFileLogElement(
        "f", utf8(path("frame.log")), utf8(path("fallback.log")), usedFallback, 1, false, 1000));

    // The clock is a callback that reads this variable, so the test moves time on without waiting.
    // A step of 60001 ms just passes the interval of 60000, and the next message sets off the
    // rotation.
    int64_t nowMs = 1000000;
    KTQ_logger::fileLogger_element element("file", utf8(path("main.log")), utf8(path("fallback.log")),
                                           usedFallback, 2, false, 60000, [&] { return nowMs; });
    element.log(KTQ_logger::message::makeInfo("before"));
    EXPECT_FALSE(exists(path("qv_w3c_1.log")));
    nowMs += 60001;
    element.log(KTQ_logger::message::makeInfo("after"));
    EXPECT_TRUE(exists(path("qv_w3c_1.log")));
    EXPECT_EQ(readFile(global), header());
    // The hook would outlive this test and rotate W3C logs from any later one that uses a file
    // element, so it is taken out again.
    KTQ_logger::fileLogger_element::setTimedRotationHook(nullptr);
}

} // namespace
