#include "service/serviceSignals.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct namedEvent {
    const char *name;
    event *e;
};

const namedEvent allEvents[] = {
    {"stop", &stopEvent}, {"winch", &winchEvent}, {"hup", &hupEvent},
    {"usr1", &usr1Event}, {"usr2", &usr2Event},
};

// Waits (without a time limit of its own; the child's alarm is the watchdog) until the signal thread has
// taken the signal off the pending set.
void waitUntilConsumed(int sig) {
    while (true) {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, sig))
            return;
        usleep(1000);
    }
}

// Runs in the forked child: only the main thread exists there, as in the real process.
std::string exerciseSignalThread() {
    std::string failures;
    if (blockServiceSignals() != 0)
        return "blockServiceSignals failed\n";
    startSignalThread();

    struct Case {
        int sig;
        event *expected; // null: nothing may be set
    };
    const Case cases[] = {
        {SIGHUP, &hupEvent},   {SIGWINCH, &winchEvent}, {SIGUSR1, &usr1Event}, {SIGUSR2, &usr2Event},
        {SIGPIPE, nullptr},    {SIGCHLD, nullptr},      {SIGUSR1, &usr1Event}, // PIPE/CHLD handled by now
        {SIGTERM, &stopEvent},
    };
    for (const Case &c : cases) {
        kill(getpid(), c.sig);
        waitUntilConsumed(c.sig);
        if (c.expected && !c.expected->syncObjectTimedWait(-1))
            failures += "event of signal " + std::to_string(c.sig) + " not set\n";
        for (const namedEvent &n : allEvents)
            if (n.e != c.expected && n.e != &stopEvent && n.e->syncObjectTimedWait(0))
                failures += std::string(n.name) + " set by signal " + std::to_string(c.sig) + "\n";
        if (c.sig != SIGTERM && stopEvent.syncObjectTimedWait(0))
            failures += "stop set by signal " + std::to_string(c.sig) + "\n";
    }
    // After TERM the thread sees stopEvent at its next poll and ends by itself.
    signalThread.join();
    if (signalThread.isStarted())
        failures += "still marked started after join\n";
    return failures;
}

std::string runInChild(std::string (*body)()) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(60); // watchdog: SIGALRM is not a service signal, so it ends a hung child
        std::string failures = body();
        if (write(fds[1], failures.data(), failures.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "child did not exit cleanly, status " + std::to_string(status);
    return out;
}

std::string stopAfterServiceEnded() {
    if (blockServiceSignals() != 0)
        return "blockServiceSignals failed\n";
    startSignalThread();
    stopEvent.set(); // what the frame's cleanup does
    stopSignalThread();
    std::string failures;
    if (signalThread.isStarted())
        failures += "still marked started\n";
    // The thread is gone: a later stop signal stays pending instead of being consumed.
    kill(getpid(), SIGINT);
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGINT))
        failures += "SIGINT consumed after the thread ended\n";
    return failures;
}

} // namespace

TEST(SignalThread, EachSignalSetsOnlyItsEventAndTermStops) {
    EXPECT_EQ(runInChild(&exerciseSignalThread), "");
}

TEST(SignalThread, EndsOnTheFinalTermOnceTheServiceHasSetStop) {
    EXPECT_EQ(runInChild(&stopAfterServiceEnded), "");
}

TEST(SignalThread, SignalToEventTable) {
    EXPECT_EQ(eventForSignal(SIGHUP), &hupEvent);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGTSTP})
        EXPECT_EQ(eventForSignal(sig), &stopEvent) << sig;
    EXPECT_EQ(eventForSignal(SIGWINCH), &winchEvent);
    EXPECT_EQ(eventForSignal(SIGUSR1), &usr1Event);
    EXPECT_EQ(eventForSignal(SIGUSR2), &usr2Event);
    for (int sig : {SIGPIPE, SIGCHLD, SIGALRM, 0, 999})
        EXPECT_EQ(eventForSignal(sig), nullptr) << sig;
    int members = 0;
    for (int sig = 1; sig < NSIG; ++sig)
        members += sigismember(&serviceSignalSet(), sig) == 1;
    EXPECT_EQ(members, 10);
}
