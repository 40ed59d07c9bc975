// What the worker pool writes to the log: slice failures as thrown, the end of a worker
// on a foreign exception, and the debug lines of `threadrunnerdebug`.
#include "service/threadedRunner.h"

#include "config/config.h"
#include "foundation/systemLogger.h"
#include "runnerTestKit.h"
#include "sniffTestKit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace runnerTestKit;

namespace {

// Runs a logger with one capturing element for the test's life.
class threadedRunnerLog : public ::testing::Test {
protected:
    // The option lives in the global configuration, so it is switched off again here, or later
    // tests would get debug lines too.
    void TearDown() override {
        globalConfig().setOption(uniString::utf8("threadrunnerdebug"), uniString::utf8("0"));
    }
    // The texts of one type logged so far, the queue flushed first.
    std::vector<std::string> lines(const std::string &type) { return m_log.texts(type); }

    sniffTestKit::capturedLog m_log;
};

} // namespace

TEST_F(threadedRunnerLog, SliceFailuresAreLoggedOnceAsThrownAndEmptyTextsSilently) {
    threadedRunner t;
    std::atomic<int> deleted{0};
    t.add(new scripted(
        deleted, [](int) -> runnable::timeSliceResult { throw std::runtime_error("[TEST] slice failed"); }));
    // An exception with an empty text is how a runnable ends without leaving a log line; it is
    // still deleted like the other one.
    t.add(new scripted(deleted, [](int) -> runnable::timeSliceResult { throw std::runtime_error(""); }));
    t.start();
    ASSERT_TRUE(eventually([&] { return deleted == 2; }));
    // A std::exception costs only the runnable its place, so the worker is still running and has
    // to be stopped.
    t.stop(true);
    t.join();
    EXPECT_EQ(lines("ERROR"), (std::vector<std::string>{"[TEST] slice failed"}));
    EXPECT_TRUE(lines("DEBUG").empty()); // debugging is off by default
}

TEST_F(threadedRunnerLog, ForeignExceptionEndsTheWorkerWithUnknownException) {
    threadedRunner t;
    std::atomic<int> deleted{0};
    // An int is not a std::exception, so it ends the worker as well as the runnable.
    t.add(new scripted(deleted, [](int) -> runnable::timeSliceResult { throw 7; }));
    t.start();
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    // No stop is needed because the thread ends by itself. Joining first also means that its last
    // line is written before the log is read.
    t.join();
    std::atomic<int> late{0};
    auto *refused = new scripted(late, [](int) { return finished(); });
    EXPECT_FALSE(t.add(refused));
    // A refused runnable still belongs to the caller.
    delete refused;
    EXPECT_EQ(lines("ERROR"), (std::vector<std::string>{"[THREADRUNNER] Unknown exception"}));
}

TEST_F(threadedRunnerLog, DebugLinesFollowTheOption) {
    globalConfig().setOption(uniString::utf8("threadrunnerdebug"), uniString::utf8("1"));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto *t = new threadedRunner;
    // The number is taken from the runner because ids keep counting up across the runners made in
    // this process.
    const std::string id = std::to_string(t->id());
    std::atomic<int> deleted{0};
    auto *r = new scripted(deleted, [fd = sv[0]](int) { return idleOn(fd); });
    ASSERT_TRUE(threadedRunner::schedule(r));
    t->start();
    // A runnable must be active before remove accepts it, and a first slice shows that it is.
    ASSERT_TRUE(eventually([&] { return r->calls >= 1; }));
    ASSERT_TRUE(t->remove(r));
    // Waiting for the deletion fixes the order of the lines: the removal is over before the next
    // schedule call reports a load of 0.
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    t->stop(true);
    auto *refused = new scripted(deleted, [](int) { return finished(); });
    // The lone runner is stopping, so the search for any other runner that accepts fails too and
    // the last debug line is written.
    EXPECT_FALSE(threadedRunner::schedule(refused));
    delete refused;
    shutDown(t);
    ::close(sv[0]);
    ::close(sv[1]);

    const std::vector<std::string> expected{
        "[THREADRUNNER] Thread " + id + " amt=0",
        "[THREADRUNNER] Adding scripted to thread " + id,
        "[THREADRUNNER] Removing scripted from thread " + id,
        "[THREADRUNNER] Thread " + id + " amt=0",
        "[THREADRUNNER] Schedule failure, trying any thread",
    };
    EXPECT_EQ(lines("DEBUG"), expected);
}
