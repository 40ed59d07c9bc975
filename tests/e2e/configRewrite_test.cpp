// `configrewrite` on a real qv_serv: at shutdown the loaded file is rewritten from the running options, the
// original kept as its ".backup", and a server started on the rewritten file takes an ICY source. A file
// reached through a link is rewritten where it lies, keeping the link and its mode.
#include "e2e/harness.h"
#include "testKit/rewriteChecks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

std::string legacyListening(int port) {
    return "[MICROSERVER] Listening for legacy source connections on port " + std::to_string(port);
}

// A file rewritten by one server, for another in its own folder and on its own ports.
std::string movedTo(const std::string &rewritten, const e2e::serverProcess &from,
                    const e2e::serverProcess &to) {
    std::string moved = rewritten;
    replaceAll(moved, from.dir().path(), to.dir().path());
    replaceAll(moved, "portbase=" + std::to_string(from.basePort()) + "\n",
               "portbase=" + std::to_string(to.basePort()) + "\n");
    replaceAll(moved, "portlegacy=" + std::to_string(from.legacyPort()) + "\n",
               "portlegacy=" + std::to_string(to.legacyPort()) + "\n");
    return moved;
}

std::vector<std::string> streamLines(const std::string &file) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < file.size()) {
        const std::size_t lf = std::min(file.find('\n', from), file.size());
        const std::string line = file.substr(from, lf - from);
        if (line.starts_with("stream") && !line.starts_with("streamdatadebug="))
            out.push_back(line);
        from = lf + 1;
    }
    return out;
}

// Names in the folder that look like a rewrite's temporary files.
std::vector<std::string> temporaryFiles(const std::string &folder) {
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            out.push_back(entry.path().string());
    return out;
}

} // namespace

TEST(ConfigRewriteThroughLink, SavesWriteTheLinkedFileKeepingTheLinkAndTheMode) {
    e2e::serverProcess server;
    const std::string dir = server.dir().path();
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0700), 0);
    const std::string original = server.standardConfig("streamid_1=1\nconfigrewrite=1\n");
    const std::string live = server.dir().writeFile("real/live.conf", original);
    ASSERT_EQ(::chmod(live.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real/live.conf", (dir + "/test.conf").c_str()), 0);
    // What rewrites killed on their way left, holding the passwords.
    const std::string pid = std::to_string(testKit::endedProcess());
    const std::string leftovers[] = {live + ".tmp" + pid + "_1", live + ".backup.tmp" + pid + "_2"};
    for (const std::string &file : leftovers)
        server.dir().writeFile(file.substr(dir.size() + 1), "password=source-test-secret\n");

    server.startWithArgs({"test.conf"});
    ASSERT_TRUE(server.waitForLog(legacyListening(server.legacyPort()))) << server.log() << server.err();
    for (const std::string &file : leftovers)
        EXPECT_FALSE(std::filesystem::exists(file)) << file << " left after the start";

    // The authhash of a stream on the air.
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    // On the air once the statistics say so (its first log line comes before the login is through).
    ASSERT_TRUE(e2e::waitUntil([&] {
        return e2e::askWhole(server.basePort(), "/statistics").find("<STREAMSTATUS>1</STREAMSTATUS>") !=
               std::string::npos;
    })) << server.log();
    const std::string reply = e2e::askWhole(
        server.basePort(),
        "/admin.cgi?sid=1&mode=manualauthhash&authhash=LinkKept0123456789ab&pass=admin-test-secret");
    ::close(source);
    EXPECT_EQ(e2e::bodyOf(reply).rfind("200", 0), 0u) << reply;

    // Checked after the authhash save, then again after the whole rewrite at shutdown.
    const auto expectRewrittenInPlace = [&](const std::string &when) {
        SCOPED_TRACE(when);
        char target[256] = {};
        ASSERT_GT(::readlink((dir + "/test.conf").c_str(), target, sizeof target - 1), 0) << "link replaced";
        EXPECT_EQ(std::string(target), "real/live.conf");
        struct stat st {};
        ASSERT_EQ(::stat(live.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        const std::string text = e2e::readTextFile(live);
        EXPECT_NE(text.find("streamauthhash_1=LinkKept0123456789ab\n"), std::string::npos) << text;
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "no line end at the end";
        EXPECT_TRUE(std::filesystem::exists(live + ".backup"));
        EXPECT_TRUE(temporaryFiles(dir).empty() && temporaryFiles(dir + "/real").empty());
    };
    expectRewrittenInPlace("authhash save");
    EXPECT_EQ(e2e::readTextFile(live + ".backup"), original);
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    expectRewrittenInPlace("rewrite at shutdown");
}

TEST(ConfigRewriteAtShutdown, FileRewrittenWithBackupAndStillServes) {
    e2e::serverProcess first;
    const std::string original = first.standardConfig("# kept only in the backup\nconfigrewrite=1\n");
    first.start(original);
    ASSERT_TRUE(first.waitForLog(legacyListening(first.legacyPort()))) << first.log() << first.err();
    EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();

    const std::string log = first.log();
    EXPECT_EQ(e2e::logLinesWithText(log, "[CONFIG] Rewriting config file").size(), 1u) << log;
    EXPECT_EQ(log.find("not available"), std::string::npos) << log;
    EXPECT_EQ(log.find("\tERROR\t"), std::string::npos) << log;

    const std::string conf = first.dir().path() + "/test.conf";
    const std::string rewritten = e2e::readTextFile(conf);
    EXPECT_EQ(e2e::readTextFile(conf + ".backup"), original);
    EXPECT_EQ(rewritten.find('#'), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("dstip="), std::string::npos) << rewritten;
    for (const std::string &entry :
         {std::string("configrewrite=1\n"), std::string("cpucount=1\n"), std::string("destip=127.0.0.1\n"),
          "portlegacy=" + std::to_string(first.legacyPort()) + "\n"})
        EXPECT_NE(rewritten.find(entry), std::string::npos) << entry << rewritten;

    // The same file for a second server, moved to its own folder and ports.
    e2e::serverProcess second;
    second.start(movedTo(rewritten, first, second));
    ASSERT_TRUE(second.waitForLog(legacyListening(second.legacyPort()))) << second.log() << second.err();
    const int source = e2e::connectLoopback(second.legacyPort());
    ASSERT_GE(source, 0);
    ASSERT_TRUE(e2e::sendAll(source, "source-test-secret\r\n"));
    EXPECT_EQ(e2e::readUpTo(source, 20), "OK2\r\nicy-caps:11\r\n\r\n") << second.log();
    ::close(source);
    EXPECT_EQ(second.stop(SIGTERM), 0) << second.log();
}

TEST(ConfigRewriteAtShutdown, ShutdownAfterShutdownWritesTheSameStreams) {
    // Stream 3 alone, written in full, with sources held to the configured streams: no shutdown may add one.
    e2e::serverProcess first;
    first.start(first.standardConfig("configrewrite=2\nrequirestreamconfigs=1\nstreampassword_3=three\n"));
    ASSERT_TRUE(first.waitForLog(legacyListening(first.legacyPort()))) << first.log() << first.err();
    EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
    const std::string rewritten = e2e::readTextFile(first.dir().path() + "/test.conf");
    EXPECT_EQ(streamLines(rewritten), (std::vector<std::string>{"streamid_3=3", "streampassword_3=three"}))
        << rewritten;

    e2e::serverProcess second;
    const std::string moved = movedTo(rewritten, first, second);
    second.start(moved);
    ASSERT_TRUE(second.waitForLog(legacyListening(second.legacyPort()))) << second.log() << second.err();
    EXPECT_EQ(second.stop(SIGTERM), 0) << second.log();
    EXPECT_EQ(e2e::readTextFile(second.dir().path() + "/test.conf"), moved);
}
