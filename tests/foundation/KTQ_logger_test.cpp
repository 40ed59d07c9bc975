// Log records, the element list and the logger thread's loop, driven through a messageHandler thread.
#include "foundation/KTQ_logger.h"
#include "foundation/Tthread.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using KTQ_logger::message;

namespace {

// Turns logger text into std::string, so gtest compares and prints plain text.
std::string s(const uniString::utf8 &u) { return u.toStdString(); }

// Records what it is given; shared journal so tests see calls across elements in order.
struct journal {
    // Needed because install is journalled on the test thread and rotate on the logger thread.
    // Tests read lines without it, which holds only while no logger thread is running.
    KTQ_namespace::mutex lock;
    std::vector<std::string> lines;
    void add(const std::string &l) {
        KTQ_namespace::mutexLocker g(lock);
        lines.push_back(l);
    }
};

// Keeps the messages it is handed and journals its other calls. Each method records first and
// throws afterwards, so a failing call still shows up as having been made.
struct capturing : KTQ_logger::logger_element {
    capturing(std::string n, journal *j, bool throwsOnLog = false, bool throwsOnInstall = false)
        : name(std::move(n)), j(j), throwsOnLog(throwsOnLog), throwsOnInstall(throwsOnInstall) {}
    std::string name;
    journal *j;
    bool throwsOnLog, throwsOnInstall;
    bool throwsOnRotate = false;
    // Filled by the logger thread without a lock, so read it only after join.
    std::vector<message> seen;
    void install() override {
        j->add(name + " install");
        if (throwsOnInstall)
            throw std::runtime_error("no install");
    }
    void log(const message &m) override {
        seen.push_back(m);
        if (throwsOnLog)
            throw std::runtime_error(name + ": disk full");
    }
    void uninstall() override { j->add(name + " uninstall"); }
    void rotate() override {
        j->add(name + " rotate");
        if (throwsOnRotate)
            throw std::runtime_error(name + ": cannot rename");
    }
    ~capturing() override { j->add(name + " deleted"); }
};

struct loggerFixture : ::testing::Test {
    // Declared before lo so that it is destroyed after it: the elements' destructors still write
    // to the journal while lo goes.
    journal j;
    // Held by pointer so a test can destroy the logger with reset and then look at what the
    // journal recorded.
    std::unique_ptr<Tthread<KTQ_logger::messageHandler>> lo =
        std::make_unique<Tthread<KTQ_logger::messageHandler>>();
    // The logger owns the element from here on and deletes it, so the returned pointer is good
    // only until lo is destroyed.
    capturing *add(const std::string &name, bool throwsOnLog = false) {
        auto *c = new capturing(name, &j, throwsOnLog);
        lo->getLogger().addElement(c);
        return c;
    }
    void push(const message &m) { lo->getQueue().push(m); }
    // The quit message queues behind everything pushed so far, so join returns only after those
    // messages have been handled. Every test that starts the thread has to end it with a quit
    // message.
    void stop() {
        push(message(message::quitThread, {}));
        lo->join();
    }
};

} // namespace

// The named types are character codes, such as 'E' for error. Values that match none of them, here
// 0, 1, 'X' and -3, give an empty text.
TEST(message, TypeTextsByValue) {
    struct Case {
        int type;
        const char *text;
    } cases[] = {{0, ""},       {1, ""},       {'D', "DEBUG"}, {'E', "ERROR"},
                 {'I', "INFO"}, {'W', "WARN"}, {'X', ""},      {-3, ""}};
    for (const auto &c : cases)
        EXPECT_EQ(s(message(static_cast<message::message_t>(c.type), {}).typeText), c.text) << c.type;
}

TEST(message, FactoriesCarryOnlyMsg) {
    struct Case {
        message m;
        message::message_t type;
    } cases[] = {{message::makeDebug("d"), message::debug},
                 {message::makeInfo("d"), message::info},
                 {message::makeWarning("d"), message::warning},
                 {message::makeError("d"), message::error}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.m.type, c.type);
        ASSERT_EQ(c.m.fields.size(), 1u);
        EXPECT_EQ(s(c.m.fields.begin()->first), "msg");
        EXPECT_EQ(s(c.m.text()), "d");
    }
    EXPECT_EQ(message::makeWarning("w").typeText, message(message::warning, {{"msg", "w"}}).typeText);
}

// The expected time is taken on both sides of the call, so a second that ticks over in between
// does no harm: before 10:00:59, got 10:01:00 and after 10:01:00 still pass.
TEST(message, TimestampIsLocalTimeWhenBuilt) {
    auto stamp = [] {
        char buf[64];
        time_t now = time(nullptr);
        struct tm t {};
        localtime_r(&now, &t);
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
        return std::string(buf);
    };
    std::string before = stamp();
    std::string got = s(message::makeInfo("x").timestamp);
    std::string after = stamp();
    EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << got;
    EXPECT_LE(before, got); // fixed-width fields order as text
    EXPECT_LE(got, after);
}

// The two-byte key starts with 0xC3, which is above 'z' (0x7A) only when bytes compare as
// unsigned; compared as signed it would come first. An empty key is kept and sorts before the
// others.
TEST(message, FieldsAreOrderedByBytes) {
    message m(message::info, {{"zz", "1"}, {"\xC3\xA9", "2"}, {"a", "3"}, {"", "4"}});
    std::vector<std::string> keys;
    for (const auto &kv : m.fields)
        keys.push_back(s(kv.first));
    EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "zz", "\xC3\xA9"}));
}

TEST_F(loggerFixture, EveryElementGetsEveryMessageInOrderAndRotateReachesAll) {
    capturing *a = add("a");
    capturing *b = add("b");
    // Everything is queued before the thread starts, so the order of handling is fixed by the
    // queue alone.
    push(message::makeInfo("one"));
    push(message(message::rotateLogs, {}));
    push(message::makeError("two"));
    lo->start();
    stop();
    for (capturing *c : {a, b}) {
        // Two messages, not three: the rotate request becomes a rotate() call and is not passed to
        // log().
        ASSERT_EQ(c->seen.size(), 2u);
        EXPECT_EQ(s(c->seen[0].text()), "one");
        EXPECT_EQ(s(c->seen[1].text()), "two");
    }
    EXPECT_EQ(j.lines, (std::vector<std::string>{"a install", "b install", "a rotate", "b rotate"}));
}

// For m1, a logs it, then bad records it and throws. The error report goes to a, bad and b at
// once, and only then does b get m1. bad throws on the report as well, but that makes no further
// report, so each element sees two entries per message and the loop does not feed itself.
TEST_F(loggerFixture, ThrowingElementIsReportedToEveryElementPerMessage) {
    capturing *a = add("a");
    // Placed between a and b, so that the order is checked for an element before the failing one
    // and for one after it.
    capturing *bad = add("bad", true);
    capturing *b = add("b");
    for (const char *t : {"m1", "m2", "m3"})
        push(message::makeInfo(t));
    lo->start();
    stop();
    // a: message, then the report; b: the report (made while handing out to bad), then the message.
    std::vector<std::string> expectA, expectB, expectBad;
    for (const char *t : {"m1", "m2", "m3"}) {
        expectA.insert(expectA.end(), {std::string("I ") + t, "E bad: disk full"});
        expectBad.insert(expectBad.end(), {std::string("I ") + t, "E bad: disk full"});
        expectB.insert(expectB.end(), {"E bad: disk full", std::string("I ") + t});
    }
    auto render = [](const capturing *c) {
        std::vector<std::string> out;
        for (const auto &m : c->seen)
            out.push_back(std::string(1, static_cast<char>(m.type)) + " " + s(m.text()));
        return out;
    };
    EXPECT_EQ(render(a), expectA);
    EXPECT_EQ(render(bad), expectBad);
    EXPECT_EQ(render(b), expectB);
    EXPECT_EQ(s(b->seen[0].typeText), "ERROR");
}

TEST_F(loggerFixture, QuitLeavesLaterMessagesQueuedForTheNextStart) {
    capturing *a = add("a");
    push(message::makeInfo("before"));
    push(message(message::quitThread, {}));
    push(message::makeInfo("after"));
    lo->start();
    lo->join(); // the thread ends on the quit message by itself
    ASSERT_EQ(a->seen.size(), 1u);
    EXPECT_EQ(s(a->seen[0].text()), "before");
    // The message behind the quit is still in the queue, and the second start below delivers it to
    // the same element.
    EXPECT_EQ(lo->getQueue().size(), 1u);
    lo->start();
    stop();
    ASSERT_EQ(a->seen.size(), 2u);
    EXPECT_EQ(s(a->seen[1].text()), "after");
}

TEST_F(loggerFixture, StartingARunningLoggerThrows) {
    // With an empty queue the thread waits for work, so it is still running at the second start.
    lo->start();
    try {
        lo->start();
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "thread::start() - Already exists");
    }
    // The refused start leaves the first thread usable: it still takes the quit message and can be
    // joined.
    stop();
}

TEST_F(loggerFixture, FailedInstallDeletesTheElementAndRethrows) {
    add("a");
    // addElement takes ownership even when install throws, so the test must not delete it. The
    // journal shows "bad deleted" without "bad uninstall", and the later message runs through a
    // logger that holds only a.
    auto *bad = new capturing("bad", &j, false, true);
    EXPECT_THROW(lo->getLogger().addElement(bad), std::runtime_error);
    push(message::makeInfo("x"));
    lo->start();
    stop();
    lo.reset();
    EXPECT_EQ(j.lines, (std::vector<std::string>{"a install", "bad install", "bad deleted", "a uninstall",
                                                 "a deleted"}));
}

// The thread is never started, so these calls come from the destruction itself. It makes two
// passes, uninstalling all elements before deleting the first.
TEST_F(loggerFixture, DestructionUninstallsAllThenDeletesAllInOrder) {
    add("a");
    add("b");
    push(message::makeInfo("never handed out"));
    lo.reset();
    EXPECT_EQ(j.lines, (std::vector<std::string>{"a install", "b install", "a uninstall", "b uninstall",
                                                 "a deleted", "b deleted"}));
}

TEST_F(loggerFixture, FailedRotationIsReportedAndTheLoopGoesOn) {
    capturing *a = add("a");
    capturing *bad = add("bad");
    // Set before the thread starts, as the flag has no lock.
    bad->throwsOnRotate = true;
    push(message(message::rotateLogs, {}));
    push(message::makeInfo("after"));
    lo->start();
    stop();
    // The failed rotation arrives as an error carrying the exception's text, ahead of the message
    // queued behind the rotate request.
    ASSERT_EQ(a->seen.size(), 2u);
    EXPECT_EQ(a->seen[0].type, message::error);
    EXPECT_EQ(s(a->seen[0].text()), "bad: cannot rename");
    EXPECT_EQ(s(a->seen[1].text()), "after");
    EXPECT_EQ(j.lines, (std::vector<std::string>{"a install", "bad install", "a rotate", "bad rotate"}));
}
