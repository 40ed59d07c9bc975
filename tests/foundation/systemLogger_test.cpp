// The process-wide logger: life cycle, concurrent producers, and swapping the logger while threads log.
#include "foundation/systemLogger.h"

#include "foundation/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using KTQ_logger::message;

namespace {

// The vector belongs to the test and has no lock around it, so the tests stop the logger before
// they read it. install and uninstall have nothing to do, as the element holds no resource of its
// own.
struct capture : KTQ_logger::logger_element {
    explicit capture(std::vector<std::string> *out, event *logged = nullptr) : out(out), logged(logged) {}
    std::vector<std::string> *out;
    event *logged;
    void install() override {}
    void log(const message &m) override {
        out->push_back(m.text().toStdString());
        // Set after the push, so whoever wakes from the event knows the text is already stored.
        if (logged)
            logged->set();
    }
    void uninstall() override {}
};

// Counts lines without keeping them. The counter lives in the test and is shared by the elements
// of thirty successive loggers, so it has to outlive each of them.
struct counting : KTQ_logger::logger_element {
    explicit counting(std::atomic<long> *n) : n(n) {}
    std::atomic<long> *n;
    void install() override {}
    void log(const message &) override { ++*n; }
    void uninstall() override {}
};

// TearDown also runs after a failed ASSERT, so a logger left behind by one test can't reach the
// next. Some tests end with no logger at all, so destroying must accept that too.
struct systemLoggerFixture : ::testing::Test {
    void TearDown() override { KTQ_logger::destroySystemLogger(); }
};

} // namespace

TEST_F(systemLoggerFixture, PushWithoutLoggerIsDropped) {
    ASSERT_EQ(systemLogger.load(), nullptr);
    logInfo("nobody listens");
    logMessage(message::makeError("nor here"));
    KTQ_logger::rotateSystemLogger();
    // Rotating and stopping without a logger are quiet no-ops, while starting one or adding an
    // element to it is an error.
    KTQ_logger::stopSystemLogger();
    EXPECT_THROW(KTQ_logger::startSystemLogger(), std::runtime_error);
    EXPECT_THROW(KTQ_logger::addSystemLoggerElement(new capture(nullptr)), std::runtime_error);
}

TEST_F(systemLoggerFixture, EightThreadsOfAThousandArriveCompleteInPerThreadOrder) {
    std::vector<std::string> got;
    KTQ_logger::createSystemLogger();
    KTQ_logger::addSystemLoggerElement(new capture(&got));
    KTQ_logger::startSystemLogger();
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t)
        producers.emplace_back([t] {
            for (int k = 0; k < 1000; ++k)
                logInfo(std::to_string(t) + " " + std::to_string(k));
        });
    // Joining first means all 8000 pushes are over before the stop, which makes the exact count
    // below valid.
    for (auto &p : producers)
        p.join();
    KTQ_logger::stopSystemLogger();
    ASSERT_EQ(got.size(), 8000u);
    // next[t] is the number expected from thread t. Threads may interleave freely: "3 0", "5 0",
    // "3 1" passes, but "3 1" ahead of "3 0" fails.
    std::vector<int> next(8, 0);
    for (const auto &line : got) {
        int t = std::stoi(line.substr(0, line.find(' ')));
        int k = std::stoi(line.substr(line.find(' ') + 1));
        ASSERT_EQ(k, next[static_cast<size_t>(t)]) << line;
        ++next[static_cast<size_t>(t)];
    }
}

TEST_F(systemLoggerFixture, MessagesAfterAStopArriveAfterARestart) {
    std::vector<std::string> got;
    KTQ_logger::createSystemLogger();
    KTQ_logger::addSystemLoggerElement(new capture(&got));
    KTQ_logger::startSystemLogger();
    logInfo("first");
    KTQ_logger::stopSystemLogger();
    // A stopped logger still exists and queues the line; the next start delivers it ahead of
    // "third".
    logWarning("queued while stopped");
    EXPECT_EQ(got, std::vector<std::string>{"first"});
    KTQ_logger::startSystemLogger();
    logDebug("third");
    KTQ_logger::restartSystemLogger();
    logError("fourth");
    KTQ_logger::stopSystemLogger();
    EXPECT_EQ(got, (std::vector<std::string>{"first", "queued while stopped", "third", "fourth"}));
}

TEST_F(systemLoggerFixture, ElementAddedWhileRunningGetsLaterMessages) {
    std::vector<std::string> a, b;
    event aLogged(false);
    KTQ_logger::createSystemLogger();
    KTQ_logger::addSystemLoggerElement(new capture(&a, &aLogged));
    KTQ_logger::startSystemLogger();
    logInfo("one");
    ASSERT_TRUE(aLogged.syncObjectTimedWait(60000)); // "one" handed out before b exists
    KTQ_logger::addSystemLoggerElement(new capture(&b));
    logInfo("two");
    KTQ_logger::stopSystemLogger();
    EXPECT_EQ(a, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(b, std::vector<std::string>{"two"});
}

TEST_F(systemLoggerFixture, SwappingTheLoggerWhileFourThreadsLogEndsCleanly) {
    std::atomic<long> written{0};
    std::atomic<bool> stop{false};
    std::atomic<long> pushed{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            // The producers never pause for a swap, so some calls may meet no logger, a stopped
            // one or one being destroyed.
            while (!stop.load()) {
                logInfo("stress");
                ++pushed;
            }
        });
    for (int round = 0; round < 30; ++round) {
        KTQ_logger::createSystemLogger();
        KTQ_logger::addSystemLoggerElement(new counting(&written));
        KTQ_logger::startSystemLogger();
        if (round % 3 == 0)
            KTQ_logger::rotateSystemLogger();
        logInfo("round");
        KTQ_logger::destroySystemLogger();
    }
    stop = true;
    for (auto &p : producers)
        p.join();
    EXPECT_EQ(systemLogger.load(), nullptr);
    EXPECT_GE(written.load(), 30); // each round's own line was written before its stop
    // pushed also counts calls made while no logger existed, so it can't be compared with written.
    EXPECT_GT(pushed.load(), 0);
}
