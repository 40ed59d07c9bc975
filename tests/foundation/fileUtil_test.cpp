// fileUtil: the path text helpers by table, and the file-system wrappers in a
// temporary folder (existence, size, creation modes, globbing, working dir).
#include "foundation/fileUtil.h"

#include "testDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using uniString::utf8;

namespace {

// One row gives an input path and what each of four helpers must return for it. The texts are C
// strings, so a row cannot hold a NUL byte.
struct pathCase {
    const char *path;
    const char *onlyPath;    // separators "/"
    const char *stripPath;   // separators "/"
    const char *suffix;      // separator "."
    const char *stripSuffix; // separator "."
};

// In each row onlyPath plus stripPath gives the input back, because the cut falls just after the
// last separator. The suffix search ignores slashes: in "dir.d/file" the last dot lies in the
// directory, so the suffix is "d/file" and the rest is "dir". Without a dot the suffix is empty
// and the path stays whole, while "name." also has an empty suffix but still loses its dot.
const pathCase pathCases[] = {
    {"/var/log/a.log", "/var/log/", "a.log", "log", "/var/log/a"},
    {"a.log", "", "a.log", "log", "a"},
    {"/", "/", "", "", "/"},
    {"/var/log/", "/var/log/", "", "", "/var/log/"},
    {"dir.d/file", "dir.d/", "file", "d/file", "dir"},
    {"a.tar.gz", "", "a.tar.gz", "gz", "a.tar"},
    {"name.", "", "name.", "", "name"},
    {".hidden", "", ".hidden", "hidden", ""},
    {"plain", "", "plain", "", "plain"},
    {"c:\\dir\\file", "", "c:\\dir\\file", "", "c:\\dir\\file"},
    {"", "", "", "", ""},
};

// The working directory belongs to the whole process, so a test that moves it would disturb later
// ones. It is saved before each test and restored in TearDown, which runs before the tmp member is
// destroyed.
class fileUtilFolder : public ::testing::Test {
protected:
    void SetUp() override { oldCwd = std::filesystem::current_path(); }
    void TearDown() override { std::filesystem::current_path(oldCwd); }
    // Parent folders are made first, so a name such as "inc/a.conf" works in an empty folder. The
    // stream is a temporary that closes at the end of its statement, so the bytes are in the file
    // before the path is returned.
    std::string touch(const std::string &name, const std::string &bytes = "") {
        std::filesystem::create_directories(std::filesystem::path(dir + name).parent_path());
        std::ofstream(dir + name, std::ios::binary) << bytes;
        return dir + name;
    }
    testDir tmp;
    // Must stay declared after tmp, since members are initialised in declaration order and this
    // one reads tmp.path. The closing slash lets tests append a bare name.
    const std::string dir = tmp.path + "/";
    std::filesystem::path oldCwd;
};

// Takes its own copy to sort, so the comparisons do not depend on the order in which matches are
// returned.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST(FileUtilText, SplitsByPlainTextSearch) {
    for (const pathCase &c : pathCases) {
        SCOPED_TRACE(c.path);
        const utf8 u(c.path);
        const std::string s(c.path);
        EXPECT_EQ(fileUtil::onlyPath(u).toStdString(), c.onlyPath);
        EXPECT_EQ(fileUtil::onlyPath(s), c.onlyPath);
        EXPECT_EQ(fileUtil::stripPath(u).toStdString(), c.stripPath);
        EXPECT_EQ(fileUtil::getSuffix(u).toStdString(), c.suffix);
        EXPECT_EQ(fileUtil::getSuffix(s), c.suffix);
        EXPECT_EQ(fileUtil::stripSuffix(u).toStdString(), c.stripSuffix);
    }
    // Several separator characters at once.
    EXPECT_EQ(fileUtil::onlyPath<utf8>(utf8("c:\\dir\\file"), "/\\").toStdString(), "c:\\dir\\");
    // The last character out of the set decides, whichever it is: here that is the second
    // backslash, after "x", so the forward slash before it plays no part.
    EXPECT_EQ(fileUtil::stripPath(utf8("c:\\dir/x\\file"), utf8("/\\")).toStdString(), "file");
}

TEST(FileUtilText, ConvertBackslashesReportsAChange) {
    utf8 windows("C:\\srv\\logs\\a.log");
    // The text is changed in place and the result only tells whether anything was replaced, so a
    // path without backslashes and an empty one both give false.
    EXPECT_TRUE(fileUtil::convertBackslashes(windows));
    EXPECT_EQ(windows.toStdString(), "C:/srv/logs/a.log");
    utf8 unix("/srv/a.log");
    EXPECT_FALSE(fileUtil::convertBackslashes(unix));
    EXPECT_EQ(unix.toStdString(), "/srv/a.log");
    utf8 empty;
    EXPECT_FALSE(fileUtil::convertBackslashes(empty));
}

TEST_F(fileUtilFolder, ExistenceAndSize) {
    const std::string file = touch("a.txt", "12345");
    EXPECT_TRUE(fileUtil::fileExists(utf8(file)));
    EXPECT_EQ(fileUtil::fileSize(utf8(file)), 5u);
    // A folder is no file for fileExists, though pathExists accepts it on the next line.
    EXPECT_FALSE(fileUtil::fileExists(utf8(dir)));
    EXPECT_TRUE(fileUtil::pathExists(dir));
    EXPECT_TRUE(fileUtil::directoryExists(dir));
    EXPECT_FALSE(fileUtil::directoryExists(dir + "nothere*"));
    EXPECT_FALSE(fileUtil::pathExists(dir + "missing"));
    EXPECT_FALSE(fileUtil::fileExists(utf8(dir + "missing")));
    // A missing file has size 0, just as an empty one does, so the size alone cannot tell them
    // apart.
    EXPECT_EQ(fileUtil::fileSize(utf8(dir + "missing")), 0u);
    EXPECT_EQ(fileUtil::unlink(utf8(file)), 0);
    EXPECT_EQ(fileUtil::unlink(utf8(file)), -1);
}

TEST_F(fileUtilFolder, FopenCreatesWithTheAskedModeNotTheUmasksLeftovers) {
    // The umask is process-wide, so it is put back straight after the two opens, before an ASSERT
    // could leave the test early.
    const mode_t old = ::umask(022);
    FILE *plain = fileUtil::fopen(utf8(dir + "log.txt"), "wb");
    FILE *secret = fileUtil::fopen(utf8(dir + "pass.conf"), "w", 0600);
    ::umask(old);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(secret, nullptr);
    std::fputs("x", plain);
    std::fclose(plain);
    std::fclose(secret);
    struct stat st;
    ASSERT_EQ(::stat((dir + "log.txt").c_str(), &st), 0);
    // The usual creation mode 0666 would give 0644 under umask 022. The 0640 seen here shows that
    // fopen without a mode argument asks for less than that.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat((dir + "pass.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    FILE *appended = fileUtil::fopen(utf8(dir + "log.txt"), "ab");
    ASSERT_NE(appended, nullptr);
    std::fputs("y", appended);
    std::fclose(appended);
    EXPECT_EQ(fileUtil::readWholeFile(dir + "log.txt"), "xy");

    // Cleared first, so that the ENOENT checked below must come from this call and not from an
    // earlier one.
    errno = 0;
    EXPECT_EQ(fileUtil::fopen(utf8(dir + "missing"), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Only a regular file opens, and nothing else makes the call wait: a FIFO without a writer is refused at
// once.
TEST_F(fileUtilFolder, OpenRegularFileRefusesAnythingElseWithoutWaiting) {
    const std::string file = touch("plain.txt", "bytes");
    // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes
    // here, so a blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(file.c_str(), (dir + "link").c_str()), 0);

    FILE *f = fileUtil::fopenRegularFile(utf8(file));
    ASSERT_NE(f, nullptr);
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, f), 5u);
    // The stream handed back must be in ordinary blocking mode, so that callers read it like any
    // other file.
    EXPECT_EQ((::fcntl(::fileno(f), F_GETFL) & O_NONBLOCK), 0);
    std::fclose(f);

    struct Case {
        std::string path;
        bool noFollow;
        int error; // 0: opens
    };
    // The same link appears twice: followed, it opens the regular file behind it, and with
    // noFollow it fails with ELOOP. A folder and a device both give notRegularFile, while an empty
    // path counts as missing.
    const Case cases[] = {
        {dir + "fifo", false, fileUtil::notRegularFile},
        {dir, false, fileUtil::notRegularFile},
        {"/dev/null", false, fileUtil::notRegularFile},
        {dir + "missing", false, ENOENT},
        {"", false, ENOENT},
        {dir + "link", false, 0},
        {dir + "link", true, ELOOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        const int fd = fileUtil::openRegularFile(utf8(c.path), c.noFollow);
        // errno means something only after a failure, so it is read just when fd is negative, and
        // an opened file counts as 0.
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.error);
        if (fd >= 0)
            ::close(fd);
    }
}

TEST_F(fileUtilFolder, ExpandFilePatternByBaseAndPrefix) {
    touch("inc/a.conf");
    touch("inc/b.conf");
    touch("inc/c.ini");
    const std::vector<std::string> both = {dir + "inc/a.conf", dir + "inc/b.conf"};
    // A relative pattern is appended to the base, while the absolute one on the next line ignores
    // the base it is given.
    EXPECT_EQ(sorted(fileUtil::expandFilePattern("inc/*.conf", dir)), both);
    EXPECT_EQ(sorted(fileUtil::expandFilePattern(dir + "inc/*.conf", "/elsewhere/")), both);
    EXPECT_TRUE(fileUtil::expandFilePattern("", dir).empty());
    EXPECT_TRUE(fileUtil::expandFilePattern("inc/*.none", dir).empty());

    // From here on the working directory matters: with an empty base the matches of a bare pattern
    // come back with "./" in front.
    std::filesystem::current_path(dir + "inc");
    EXPECT_EQ(sorted(fileUtil::expandFilePattern("*.conf", "")),
              (std::vector<std::string>{"./a.conf", "./b.conf"}));
    // A pattern that starts with "./" or "../" is taken from the working directory and not from
    // the base, which is why "/nowhere/" does no harm below.
    EXPECT_EQ(fileUtil::expandFilePattern("./c.ini", dir), std::vector<std::string>{"./c.ini"});
    EXPECT_EQ(fileUtil::expandFilePattern("../inc/c.ini", "/nowhere/"),
              std::vector<std::string>{"../inc/c.ini"});
    // No separator is inserted after the base.
    EXPECT_TRUE(fileUtil::expandFilePattern("c.ini", dir + "inc").empty());
}

TEST_F(fileUtilFolder, CurrentDirectoryEndsInSlashAtAnyDepth) {
    std::filesystem::current_path("/");
    // The root already ends in a slash and must not get a second one.
    EXPECT_EQ(fileUtil::getCurrentDirectory(), "/");
    std::filesystem::current_path(dir);
    // The system reports the working directory with links resolved, so the expected path is made
    // canonical too, in case the temporary folder is reached through a link.
    EXPECT_EQ(fileUtil::getCurrentDirectory(), std::filesystem::canonical(dir).string() + "/");

    // Deeper than a 2048-byte buffer would hold.
    const std::string component(200, 'd');
    // Each level adds 200 letters and a slash, so 12 levels add 2412 characters. Going down one
    // relative step at a time keeps each single path short.
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(::mkdir(component.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(component.c_str()), 0);
    }
    const std::string deep = fileUtil::getCurrentDirectory();
    EXPECT_GT(deep.size(), 2400u);
    EXPECT_EQ(deep.back(), '/');
    // The last 202 characters are one slash, the 200 letters and the closing slash.
    EXPECT_EQ(deep.substr(deep.size() - 202), "/" + component + "/");
}

TEST_F(fileUtilFolder, ReadWholeFileKeepsEveryByteAndNamesFailures) {
    // The length is given because the literal holds a NUL, at which a plain C string would end.
    // The line break pair and the byte 0xff would expose any text conversion.
    const std::string bytes("a\0b\r\n\xff", 6);
    EXPECT_EQ(fileUtil::readWholeFile(touch("bin", bytes)), bytes);
    EXPECT_EQ(fileUtil::readWholeFile(touch("empty")), "");
    try {
        fileUtil::readWholeFile("");
        // Reached only if the call did not throw, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "File name is empty");
    }
    try {
        fileUtil::readWholeFile(dir + "missing");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        // The message carries the full path, so a caller can show it without adding which file was
        // meant.
        EXPECT_EQ(std::string(e.what()), "Failed to open " + dir + "missing");
    }
}
