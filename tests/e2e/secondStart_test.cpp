// A second start of the configuration a server already runs on fails on its ports and changes none of the
// files that server writes: its log, W3C log, lists and configuration keep their bytes and their inodes, and
// the running server goes on writing its log. The failure is on the console even with screenlog off.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

using namespace e2e;

namespace {

struct fileState {
    ino_t inode = 0;
    std::string bytes;
    bool operator==(const fileState &o) const { return inode == o.inode && bytes == o.bytes; }
};

fileState stateOf(const std::string &path) {
    struct stat st {};
    fileState s;
    if (::stat(path.c_str(), &st) == 0)
        s.inode = st.st_ino;
    s.bytes = readTextFile(path);
    return s;
}

} // namespace

TEST(SecondStart, FailsOnItsPortsAndLeavesTheRunningServersFilesAlone) {
    serverProcess server;
    const std::string dir = server.dir().path();
    server.dir().writeFile("qv_serv.ban", "192.0.2.7;255;Test\n");
    server.start(server.standardConfig("screenlog=0\nconfigrewrite=1\nsavebanlistonexit=1\n"
                                       "saveriplistonexit=1\nlogrotates=3\n"));
    // The last line of its start-up (the ban list is loaded after the ports and held files): a slow start,
    // under a sanitizer say, writes nothing after the snapshot.
    ASSERT_TRUE(server.waitForLog("[BAN] Banned 1 IP from global ban file")) << server.log();

    const std::string files[] = {server.logPath(), dir + "/qv_w3c.log", dir + "/test.conf",
                                 dir + "/qv_serv.ban"};
    std::map<std::string, fileState> before;
    for (const std::string &f : files)
        before[f] = stateOf(f);
    ASSERT_NE(before[dir + "/qv_w3c.log"].inode, 0u) << "no W3C log to compare";

    const processResult second = runServer({dir + "/test.conf"}, runOptions{dir, false});
    EXPECT_EQ(second.exitCode, -2) << second.out << second.err;
    const std::size_t error = second.err.find("ERROR\t[MICROSERVER] Error opening port " +
                                              std::to_string(server.basePort()) + " because ");
    ASSERT_NE(error, std::string::npos) << "stdout:\n" << second.out << "\nstderr:\n" << second.err;
    EXPECT_NE(second.err.find("address already in use", error), std::string::npos) << second.err;

    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(stateOf(f) == before[f]) << "changed by the failed start";
    }
    for (const char *generation : {"/qv_serv_1.log", "/qv_w3c_1.log"}) {
        struct stat st {};
        EXPECT_NE(::stat((dir + generation).c_str(), &st), 0) << generation << " made by the failed start";
    }

    // The running server still writes the file it had.
    const int source = connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    EXPECT_TRUE(server.waitForLog("[SRC 127.0.0.1 sid=1] ")) << server.log();
    ::close(source);
    const fileState after = stateOf(server.logPath());
    EXPECT_EQ(after.inode, before[server.logPath()].inode);
    EXPECT_EQ(after.bytes.rfind(before[server.logPath()].bytes, 0), 0u);
    EXPECT_GT(after.bytes.size(), before[server.logPath()].bytes.size());
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A copy of the configuration on other ports takes its ports, but the log and W3C log files belong to the
// server that writes them: the start stops with one ERROR before it rotates or writes any of them.
TEST(SecondStart, OnOtherPortsRefusesTheLogFilesARunningServerWrites) {
    serverProcess server;
    const std::string dir = server.dir().path();
    server.start(server.standardConfig("screenlog=0\nlogrotates=3\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    const std::string w3c = dir + "/qv_w3c.log";
    const fileState logBefore = stateOf(server.logPath());
    const fileState w3cBefore = stateOf(w3c);
    ASSERT_NE(w3cBefore.inode, 0u) << "no W3C log to compare";

    const int base = freePort(), legacy = freePort();
    const std::string copy = server.dir().writeFile(
        "copy.conf", server.standardConfig("screenlog=0\nlogrotates=3\nportbase=" + std::to_string(base) +
                                           "\nportlegacy=" + std::to_string(legacy) + "\n"));
    // Run as a server of its own (its output in its own folder), so a start that wrongly goes on is stopped.
    serverProcess second;
    second.startWithArgs({copy});
    EXPECT_EQ(second.waitForExit(), -2) << second.out() << second.err();
    EXPECT_EQ(countOf(second.out() + second.err(), "\tERROR\t"), 1u) << second.out() << second.err();
    EXPECT_NE(second.err().find("ERROR\t[MAIN] Log files `" + server.logPath() + "', `" + w3c +
                                "' are written by another running server - not starting"),
              std::string::npos)
        << second.err();

    const fileState logAfter = stateOf(server.logPath());
    EXPECT_EQ(logAfter.inode, logBefore.inode);
    // The running server may have added lines of its own meanwhile; none of the second start's.
    EXPECT_EQ(logAfter.bytes.rfind(logBefore.bytes, 0), 0u);
    EXPECT_EQ(countOf(logAfter.bytes, "[MAIN] PID: "), 1u) << logAfter.bytes;
    EXPECT_TRUE(stateOf(w3c) == w3cBefore);
    for (const char *generation : {"/qv_serv_1.log", "/qv_w3c_1.log"}) {
        struct stat st {};
        EXPECT_NE(::stat((dir + generation).c_str(), &st), 0) << generation << " made by the second start";
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}
