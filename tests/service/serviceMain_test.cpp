/*
 * Checks how the program starts: which command words run the service, how a relative config path
 * becomes absolute, where the binary's folder is and what the version text says. For the dispatch
 * test a recording function takes the service's place. It stores its arguments and the signal
 * state it sees in the shared calls vector, sets stopEvent and returns, and the test reads the
 * record once commandDispatch is back.
 */
#include "service/serviceMain.h"

#include "foundation/serverIdentity.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct serviceCall {
    serviceArgList args;
    bool signalsBlocked;
    bool signalThreadRunning;
};
std::vector<serviceCall> calls;

int recordingService(const serviceArgList &args) {
    sigset_t current;
    // With a null new set the first argument has no effect; the call only reads the calling
    // thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    bool blocked = true;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGTSTP, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        blocked = blocked && sigismember(&current, sig) == 1;
    calls.push_back({args, blocked, signalThread.isStarted()});
    stopEvent.set(); // as the frame's cleanup does
    // Differs from the 0 and -1 of the other commands, so a 7 from commandDispatch shows that the
    // service's own result was passed on.
    return 7;
}

} // namespace

TEST(CommandDispatch, CommandWordIsLowerCasedAndComparedWhole) {
    struct Case {
        serviceArgList args;
        int result;
        bool serviceRuns;
        serviceArgList serviceArgs;
    };
    const Case cases[] = {
        {{}, 7, true, {}},
        {{"RUN", "a.conf"}, 7, true, {"a.conf"}},
        {{"run"}, 7, true, {}},
        {{"runx", "b"}, 7, true, {"runx", "b"}},
        {{"my.conf"}, 7, true, {"my.conf"}},
        {{"", "x"}, 7, true, {"", "x"}},
        {{"Install"}, -1, false, {}},
        {{"UNINSTALL", "x"}, -1, false, {}},
        {{"--Version", "ignored"}, 0, false, {}},
    };
    for (const Case &c : cases) {
        calls.clear();
        // The previous row's service left the event set; without the reset the next signal thread
        // would start with the stop already signalled.
        stopEvent.reset();
        EXPECT_EQ(commandDispatch(c.args, {"/x/qv_serv"}, &recordingService), c.result);
        // Must be fatal: calls[0] below would read an empty vector.
        ASSERT_EQ(calls.size(), c.serviceRuns ? 1u : 0u);
        if (!c.serviceRuns)
            continue;
        EXPECT_EQ(calls[0].args, c.serviceArgs);
        EXPECT_TRUE(calls[0].signalsBlocked);
        EXPECT_TRUE(calls[0].signalThreadRunning);
        EXPECT_FALSE(signalThread.isStarted()); // stopped and joined after the service
    }
}

TEST(DaemonArguments, RelativeConfigFileBecomesAbsolute) {
    struct Case {
        serviceArgList args;
        const char *cwd;
        serviceArgList expected;
    };
    // Only the first argument is rewritten, so "x" stays as it is in the second row. The row with
    // "/" guards against a doubled slash: the result is "/a.conf", not "//a.conf".
    const Case cases[] = {
        {{"a.conf"}, "/srv/radio", {"/srv/radio/a.conf"}},
        {{"conf.d/b.conf", "x"}, "/srv/radio", {"/srv/radio/conf.d/b.conf", "x"}},
        {{"a.conf"}, "/", {"/a.conf"}},
        {{"/etc/qv.conf"}, "/srv", {"/etc/qv.conf"}},
        {{"setup"}, "/srv", {"setup"}},
        {{"builder", "x"}, "/srv", {"builder", "x"}},
        {{"Setup"}, "/srv", {"/srv/Setup"}}, // only the exact words select the browser modes
        {{""}, "/srv", {""}},
        {{}, "/srv", {}},
        {{"a.conf"}, "", {"a.conf"}}, // no working directory known: left alone
    };
    for (const Case &c : cases)
        EXPECT_EQ(absoluteConfigArguments(c.args, c.cwd), c.expected) << c.cwd;
}

TEST(ExecutableDirectory, IsTheFolderHoldingTheRunningBinary) {
    const std::string folder = executableDirectory({});
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    // Looks for the test program by its file name, so renaming that binary breaks this check.
    EXPECT_EQ(access((folder + "/service_tests").c_str(), X_OK), 0) << folder;
}

TEST(VersionText, BuiltFromTheIdentityConstants) {
    EXPECT_EQ(versionNumberText(), "2.2.1.109");
    EXPECT_EQ(versionLine(), std::string("Quorvane VELD/") + serverIdentity::platformWord + " v2.2.1.109 (" +
                                 serverIdentity::buildDate + ")");
}
