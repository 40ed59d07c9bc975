// Tthread: the three body kinds, the blocked service signal set, double start and restart after join.
#include "foundation/Tthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Atomic because the body runs on the started thread. It is shared by the whole process, so a test
// sets it to 0 before counting.
std::atomic<int> plainCalls{0};
int plainBody() { return ++plainCalls; }

struct maskReader : vthread_stub {
    sigset_t seen;
    int run() override {
        // With a null new set the call changes nothing and only copies the thread's current mask
        // into seen.
        pthread_sigmask(SIG_BLOCK, nullptr, &seen);
        return 7;
    }
};

struct callableBody {
    explicit callableBody(int v) : value(v) {}
    int value;
    std::atomic<int> ran{0};
    int operator()() {
        ran = value;
        return 0;
    }
};

} // namespace

TEST(Tthread, NewThreadBlocksExactlyTheServiceSignals) {
    // Start from a creator with nothing blocked, so the thread's mask is only what its start routine adds.
    sigset_t none, saved;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &saved);
    Tthread<maskReader> t;
    t.start();
    t.join();
    // Puts the creator's mask back, so the tests that follow do not run with the emptied one.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    const int expected[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGPIPE, SIGTERM,
                            SIGTSTP, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2};
    int blocked = 0;
    for (int sig = 1; sig < NSIG; ++sig) {
        // sigismember gives -1 for numbers that are not valid signals, so anything but 1 counts as
        // not blocked.
        if (sigismember(&t.seen, sig) != 1)
            continue;
        ++blocked;
        bool wanted = false;
        for (int e : expected)
            wanted = wanted || e == sig;
        EXPECT_TRUE(wanted) << "unexpected blocked signal " << sig;
    }
    EXPECT_EQ(blocked, 10);
    for (int e : expected)
        EXPECT_EQ(sigismember(&t.seen, e), 1) << e;
}

TEST(Tthread, SecondStartThrowsAndJoinAllowsAnother) {
    Tthread<pointer_to_thread_function> t(&plainBody);
    plainCalls = 0;
    t.start();
    // The body may already have returned by now. The thread counts as started until join, which is
    // why the second start throws however fast plainBody is.
    EXPECT_TRUE(t.isStarted());
    try {
        t.start();
        ADD_FAILURE() << "second start did not throw";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "thread::start() - Already exists");
    }
    t.join();
    EXPECT_FALSE(t.isStarted());
    t.start();
    t.join();
    // Two calls from three starts: the refused one ran no body.
    EXPECT_EQ(plainCalls.load(), 2);
}

TEST(Tthread, DestructorJoinsAStartedThread) {
    std::atomic<int> finished{0};
    struct slowBody {
        std::atomic<int> *finished;
        int operator()() {
            // Keeps the body busy while t goes out of scope, so a destructor that did not wait
            // would leave finished at 0.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++*finished;
            return 0;
        }
    };
    {
        Tthread<slowBody> t(slowBody{&finished});
        t.start();
    } // the destructor waits for the body
    EXPECT_EQ(finished.load(), 1);

    // The constructor argument reaches the body, and the body's fields can be read through the
    // thread object.
    Tthread<callableBody> c(5);
    c.start();
    c.join();
    EXPECT_EQ(c.ran.load(), 5);
}
