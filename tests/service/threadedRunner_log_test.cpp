// What the worker pool writes to the log: slice failures as thrown, the end of a worker
// on a foreign exception, and the debug lines of `threadrunnerdebug`.
#include "service/threadedRunner.h"

#include "config/config.h"
#include "foundation/systemLogger.h"
#include "runnerTestKit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace runnerTestKit;

namespace {

struct line {
    std::string type, text;
    bool operator==(const line &o) const { return type == o.type && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const line &l) { return os << l.type << " " << l.text; }

std::string plain(const uniString::utf8 &t) { return std::string(t.begin(), t.end()); }

class captureElement : public KTQ_logger::logger_element {
public:
    explicit captureElement(std::vector<line> &out, std::mutex &m) : m_out(out), m_mutex(m) {}
    void install() override {}
    void uninstall() override {}
    void log(const KTQ_logger::message &m) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_out.push_back({plain(m.typeText), plain(m.text())});
    }

private:
    std::vector<line> &m_out;
    std::mutex &m_mutex;
};

// Runs a logger with one capturing element for the test's life; lines() flushes it.
class threadedRunnerLog : public ::testing::Test {
protected:
    void SetUp() override {
        KTQ_logger::createSystemLogger();
        KTQ_logger::addSystemLoggerElement(new captureElement(m_lines, m_mutex));
        KTQ_logger::startSystemLogger();
    }
    void TearDown() override {
        KTQ_logger::destroySystemLogger();
        globalConfig().setOption(uniString::utf8("threadrunnerdebug"), uniString::utf8("0"));
    }
    std::vector<line> lines(const std::string &type) {
        KTQ_logger::stopSystemLogger(); // everything queued so far is handed out
        KTQ_logger::startSystemLogger();
        std::lock_guard<std::mutex> g(m_mutex);
        std::vector<line> out;
        for (const line &l : m_lines)
            if (l.type == type)
                out.push_back(l);
        return out;
    }

    std::vector<line> m_lines;
    std::mutex m_mutex;
};

} // namespace

TEST_F(threadedRunnerLog, SliceFailuresAreLoggedOnceAsThrownAndEmptyTextsSilently) {
    threadedRunner t;
    std::atomic<int> deleted{0};
    t.add(new scripted(
        deleted, [](int) -> runnable::timeSliceResult { throw std::runtime_error("[TEST] slice failed"); }));
    t.add(new scripted(deleted, [](int) -> runnable::timeSliceResult { throw std::runtime_error(""); }));
    t.start();
    ASSERT_TRUE(eventually([&] { return deleted == 2; }));
    t.stop(true);
    t.join();
    EXPECT_EQ(lines("ERROR"), (std::vector<line>{{"ERROR", "[TEST] slice failed"}}));
    EXPECT_TRUE(lines("DEBUG").empty()); // debugging is off by default
}

TEST_F(threadedRunnerLog, ForeignExceptionEndsTheWorkerWithUnknownException) {
    threadedRunner t;
    std::atomic<int> deleted{0};
    t.add(new scripted(deleted, [](int) -> runnable::timeSliceResult { throw 7; }));
    t.start();
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    t.join();
    std::atomic<int> late{0};
    auto *refused = new scripted(late, [](int) { return finished(); });
    EXPECT_FALSE(t.add(refused));
    delete refused;
    EXPECT_EQ(lines("ERROR"), (std::vector<line>{{"ERROR", "[THREADRUNNER] Unknown exception"}}));
}

TEST_F(threadedRunnerLog, DebugLinesFollowTheOption) {
    globalConfig().setOption(uniString::utf8("threadrunnerdebug"), uniString::utf8("1"));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto *t = new threadedRunner;
    const std::string id = std::to_string(t->id());
    std::atomic<int> deleted{0};
    auto *r = new scripted(deleted, [fd = sv[0]](int) { return idleOn(fd); });
    ASSERT_TRUE(threadedRunner::schedule(r));
    t->start();
    ASSERT_TRUE(eventually([&] { return r->calls >= 1; }));
    ASSERT_TRUE(t->remove(r));
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    t->stop(true);
    auto *refused = new scripted(deleted, [](int) { return finished(); });
    EXPECT_FALSE(threadedRunner::schedule(refused));
    delete refused;
    shutDown(t);
    ::close(sv[0]);
    ::close(sv[1]);

    const std::vector<line> expected{
        {"DEBUG", "[THREADRUNNER] Thread " + id + " amt=0"},
        {"DEBUG", "[THREADRUNNER] Adding scripted to thread " + id},
        {"DEBUG", "[THREADRUNNER] Removing scripted from thread " + id},
        {"DEBUG", "[THREADRUNNER] Thread " + id + " amt=0"},
        {"DEBUG", "[THREADRUNNER] Schedule failure, trying any thread"},
    };
    EXPECT_EQ(lines("DEBUG"), expected);
}
