// fileUtil's whole rewrites in a temporary folder: the file a link names is replaced and the link kept, the
// mode kept, a new file made with the asked mode, and the temporary files of killed rewrites cleaned up.
#include "foundation/fileUtil.h"

#include "testDir.h"
#include "testKit/rewriteChecks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class fileRewrite : public ::testing::Test {
protected:
    std::string write(const std::string &name, const std::string &bytes, mode_t mode) {
        const std::string path = dir + name;
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), mode);
        return path;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static mode_t modeOf(const std::string &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(tmp.path))
            ++n;
        return n;
    }
    testDir tmp;
    const std::string dir = tmp.path + "/";
};

} // namespace

TEST_F(fileRewrite, ALinkStaysALinkAndTheFileItNamesKeepsItsMode) {
    std::filesystem::create_directory(dir + "real");
    const std::string real = write("real/live.conf", "old\n", 0640);
    std::filesystem::create_symlink("real/live.conf", dir + "link.conf");
    std::filesystem::create_symlink("link.conf", dir + "second.conf"); // a chain of links

    for (const char *name : {"link.conf", "second.conf"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(fileUtil::rewriteFile(dir + name, std::string("new by ") + name, 0600),
                  fileUtil::writeResult::ok);
        EXPECT_TRUE(std::filesystem::is_symlink(dir + "link.conf"));
        EXPECT_TRUE(std::filesystem::is_symlink(dir + "second.conf"));
        EXPECT_EQ(read(real), std::string("new by ") + name);
        EXPECT_EQ(modeOf(real), 0640u);
    }
    EXPECT_EQ(fileUtil::followedPath(dir + "second.conf"), dir + "real/live.conf");
    EXPECT_EQ(fileUtil::followedPath(dir + "real/live.conf"), dir + "real/live.conf");
    EXPECT_EQ(entries(), 3u) << "a temporary file was left";
}

TEST_F(fileRewrite, ModesOfExistingAndNewFiles) {
    const std::string open = write("open.lst", "a\n", 0644);
    const std::string narrow = write("narrow.conf", "a\n", 0400);
    ASSERT_EQ(fileUtil::rewriteFile(open, "b\n", 0600), fileUtil::writeResult::ok);
    ASSERT_EQ(fileUtil::rewriteFile(narrow, "b\n", 0600), fileUtil::writeResult::ok);
    ASSERT_EQ(fileUtil::rewriteFile(dir + "new.conf", "b\n", 0600), fileUtil::writeResult::ok);
    EXPECT_EQ(modeOf(open), 0644u);
    EXPECT_EQ(modeOf(narrow), 0400u);
    EXPECT_EQ(modeOf(dir + "new.conf"), 0600u);
    EXPECT_EQ(read(narrow), "b\n");

    // A link to a file not made yet makes that file, and keeps the link.
    std::filesystem::create_symlink("later.conf", dir + "dangling.conf");
    ASSERT_EQ(fileUtil::rewriteFile(dir + "dangling.conf", "c\n", 0600), fileUtil::writeResult::ok);
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "dangling.conf"));
    EXPECT_EQ(read(dir + "later.conf"), "c\n");
}

TEST_F(fileRewrite, TemporaryFilesOfKilledRewritesAreRemoved) {
    const std::string file = write("srv.conf", "password=x\n", 0600);
    const std::string ended = std::to_string(testKit::endedProcess());
    const std::string self = std::to_string(::getpid());
    const std::string left[] = {"srv.conf.tmp" + ended + "_1", "srv.conf.tmp" + ended + "_27"};
    const std::string kept[] = {"srv.conf.tmp" + self + "_1", "srv.conf.tmpx_1", "srv.conf.tmp" + ended,
                                "other.conf.tmp" + ended + "_1", "srv.conf.backup.tmp" + ended + "_1"};
    for (const std::string &name : left)
        write(name, "password=x\n", 0600);
    for (const std::string &name : kept)
        write(name, "", 0600);

    // A rewrite clears what dead processes left, never what a running one (this one) is writing.
    ASSERT_EQ(fileUtil::rewriteFile(file, "password=y\n", 0600), fileUtil::writeResult::ok);
    for (const std::string &name : left)
        EXPECT_FALSE(std::filesystem::exists(dir + name)) << name;
    for (const std::string &name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir + name)) << name;

    // At start-up this process's own go too, and through a link to the file.
    std::filesystem::create_symlink("srv.conf", dir + "link.conf");
    EXPECT_EQ(fileUtil::removeStaleTemporaries(dir + "link.conf", true), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir + kept[0]));
    EXPECT_EQ(fileUtil::removeStaleTemporaries(dir + "srv.conf.backup", true), 1u);
}
