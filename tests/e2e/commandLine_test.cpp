#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <regex>

namespace {

// The console shows each ERROR line as "<timestamp>\tERROR\t<text>\n" on standard error.
bool hasErrorLine(const std::string &err, const std::string &text) {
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
    const Case cases[] = {
        {{"install"}, "install is not supported on this platform\n", true},
        {{"UNINSTALL", "x"}, "uninstall is not supported on this platform\n", true},
        {{"run", conf, "b", "c"}, "<***> <***> Bad cmd line parameters: `b c '", false},
        {{conf, "b"}, "<***> <***> Bad cmd line parameters: `b '", false},
    };
    for (const Case &c : cases) {
        auto r = e2e::runServer(c.args);
        EXPECT_EQ(r.exitCode, -1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        if (c.exact)
            EXPECT_EQ(r.err, c.errLine);
        else
            EXPECT_TRUE(hasErrorLine(r.err, c.errLine)) << r.err;
    }
}

TEST(CommandLine, DaemonParentPrintsItsChildAndTheChildPanicsOnInheritedStderr) {
    e2e::tempDir dir;
    const std::string conf = dir.writeFile("a.conf", "portbase=8000\n");
    e2e::runOptions options;
    options.reapOrphans = true;
    options.workingDirectory = dir.path();
    auto r = e2e::runServer({"Daemon", "a.conf", "x"}, options);

    EXPECT_EQ(r.exitCode, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("qv_diri2 going daemon with PID \\[([0-9]+)\\]\n")))
        << r.out;
    const int childPid = std::stoi(m[1]);
    EXPECT_TRUE(hasErrorLine(r.err, "<***> <***> Bad cmd line parameters: `x '")) << r.err;

    ASSERT_EQ(r.orphans.size(), 1u);
    EXPECT_EQ(r.orphans[0].pid, childPid);
    EXPECT_EQ(r.orphans[0].exitCode, -1);
    EXPECT_EQ(kill(childPid, 0), -1); // reaped: gone
    EXPECT_EQ(errno, ESRCH);
}
