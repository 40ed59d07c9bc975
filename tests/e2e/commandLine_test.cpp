/*
 * Runs the server with different command lines and checks its exit status and what it prints. The
 * first two tests run it to its end through runServer, once per case, and compare the result with
 * a table. The last one follows a daemon start that succeeds: the parent's exit, the PID it
 * printed, a connection to the port, then SIGTERM to that PID.
 */
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

namespace {

// The console shows each ERROR line as "<timestamp>\tERROR\t<text>\n" on standard error.
bool hasErrorLine(const std::string &err, const std::string &text) {
    // The tab before and the newline after make the text match up to the end of its line, not just
    // a prefix.
    return err.find("\tERROR\t" + text + "\n") != std::string::npos;
}

} // namespace

TEST(CommandLine, RefusalsAndSurplusWordsEndWithStatus255) {
    e2e::tempDir dir;
    const std::string conf = dir.writeFile("a.conf", "portbase=8000\n");
    struct Case {
        std::vector<std::string> args;
        std::string errLine; // exact standard error, or the ERROR text it must hold
        bool exact;
    };
    // Each surplus word is echoed with a space after it, so "b" and "c" give `b c '. UNINSTALL
    // shows that case does not matter.
    const Case cases[] = {
        {{"install"}, "install is not supported on this platform\n", true},
        {{"UNINSTALL", "x"}, "uninstall is not supported on this platform\n", true},
        {{"run", conf, "b", "c"}, "<***> <***> Bad cmd line parameters: `b c '", false},
        {{conf, "b"}, "<***> <***> Bad cmd line parameters: `b '", false},
    };
    for (const Case &c : cases) {
        auto r = e2e::runServer(c.args);
        // An exit status keeps only eight bits, so -1 here is the 255 a shell shows.
        EXPECT_EQ(r.exitCode, -1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        if (c.exact)
            EXPECT_EQ(r.err, c.errLine);
        else
            EXPECT_TRUE(hasErrorLine(r.err, c.errLine)) << r.err;
    }
}

// The parent waits for its child: a child that fails to start is reported with its exit status and no line
// claiming it runs, its ERROR on the standard error they share.
TEST(CommandLine, DaemonWhoseServerFailsExitsWithItsStatusAndClaimsNothing) {
    e2e::tempDir dir;
    // Holds its port until the test ends, so the server started with busy.conf cannot open it.
    e2e::heldPort taken;
    const std::string conf = dir.writeFile("a.conf", "portbase=8000\n");
    const std::string busy =
        dir.writeFile("busy.conf", "portbase=" + std::to_string(taken.port()) +
                                       "\nsrcip=127.0.0.1\ndstip=127.0.0.1\npassword=source-test-secret\n"
                                       "adminpassword=admin-test-secret\nlogfile=" +
                                       dir.path() + "/qv_serv.log\nw3cenable=0\n");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string errText;
    };
    const Case cases[] = {
        {{"Daemon", "a.conf", "x"}, -1, "ERROR\t<***> <***> Bad cmd line parameters: `x '"},
        {{"daemon", "busy.conf"},
         -2,
         "ERROR\t[MICROSERVER] Error opening port " + std::to_string(taken.port())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        e2e::runOptions options;
        options.reapOrphans = true;
        // The cases name their files without a folder, so the run must start in the one that holds
        // them.
        options.workingDirectory = dir.path();
        auto r = e2e::runServer(c.args, options);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
        EXPECT_TRUE(r.orphans.empty()) << "the parent did not wait for its child";
    }
}

TEST(CommandLine, DaemonParentPrintsItsChildOnceItListens) {
    e2e::serverProcess server;
    server.dir().writeFile("test.conf", server.standardConfig());
    server.startWithArgs({"daemon", "test.conf"});
    EXPECT_EQ(server.waitForExit(), 0) << server.out() << server.err();
    std::smatch m;
    // The match results point into this string, so it must outlive them.
    const std::string out = server.out();
    ASSERT_TRUE(std::regex_match(out, m, std::regex("qv_diri2 going daemon with PID \\[([0-9]+)\\]\n")))
        << out;
    const pid_t child = std::stoi(m[1]);
    // Listening by the time its parent said so.
    const int fd = e2e::connectLoopback(server.basePort());
    // Not an ASSERT: a failed connection must still reach the kill below, or the daemon would stay
    // running.
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    // An exited but unreaped child still answers signal 0, so each round tries to reap it first.
    // If another process adopted it, waitpid just fails and the kill check decides.
    EXPECT_TRUE(e2e::waitUntil([&] {
        int status = 0;
        ::waitpid(child, &status, WNOHANG); // reaped here when this process adopted it
        return ::kill(child, 0) != 0;
    }));
}
