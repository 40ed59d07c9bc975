// The lookup pool with its system calls replaced: answers are kept and shared, failures keep their codes and
// are asked again, lookups in flight never block their askers and never take more than the pool's threads.
#include "foundation/nameResolver.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the fake calls saw and how they answer: "fail.test" fails, anything else is 192.0.2.<length>; while
// held, every call waits for release.
struct fakeCalls {
    // Guards the fields below, which pool threads write from inside the fake calls while the test
    // thread reads or resets them. It isn't recursive, so a test must drop its own guard before it
    // calls hold, release or asked.
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> asked;
    int running = 0;
    // High-water mark of running. It lets a test judge the peak number of simultaneous calls after
    // they have all gone by.
    int mostRunning = 0;
    bool held = false;
};
fakeCalls &fake() {
    static fakeCalls f;
    return f;
}

// Records a call and then parks it for as long as held is set. Both fake calls start here, so one
// switch stalls the forward and the reverse direction alike.
void enterCall(const std::string &name) {
    fakeCalls &f = fake();
    std::unique_lock<std::mutex> guard(f.lock);
    ++f.asked[name];
    ++f.running;
    f.mostRunning = std::max(f.mostRunning, f.running);
    // Signalled before the wait, since a test may be sleeping on the same condition until running
    // reaches a given count.
    f.changed.notify_all();
    // Waiting gives up the mutex, so further calls can enter and be counted while this one is
    // parked.
    f.changed.wait(guard, [&f] { return !f.held; });
    --f.running;
}

int fakeForward(std::string &out, const std::string &host, int) {
    enterCall(host);
    if (host == "fail.test") {
        out.clear();
        return EAI_NONAME;
    }
    // The length makes each expected address computable: "radio.example.org" has 17 characters and
    // so gets 192.0.2.17.
    out = "192.0.2." + std::to_string(host.size());
    return 0;
}

int fakeReverse(const std::string &address, std::string &name, int &savedErrno) {
    enterCall(address);
    savedErrno = 0;
    name = address == "192.0.2.66" ? "" : "peer-" + address + ".example.org";
    return name.empty() ? EAI_NONAME : 0;
}

// Polls in up to 600 rounds of at most 100 ms, so a lost answer ends in a false result after about
// a minute. The outcome comes from ready(), not from what poll returned.
bool waitReady(const nameResolver::lookupPtr &l) {
    for (int i = 0; i < 600 && !l->ready(); ++i) {
        pollfd p{l->descriptor(), POLLIN, 0};
        if (p.fd != -1)
            ::poll(&p, 1, 100);
    }
    return l->ready();
}

class nameResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        nameResolver::setCalls(&fakeForward, &fakeReverse);
        // Answers outlive a single test, so they're dropped here; otherwise a name asked in an
        // earlier test would be served without reaching the fakes and the counts would be off.
        nameResolver::forgetAnswers();
        std::lock_guard<std::mutex> guard(fake().lock);
        fake().asked.clear();
        fake().mostRunning = 0;
    }
    void TearDown() override {
        // Comes first because a test that stops at a failed assertion may still be holding the
        // calls, which would leave pool threads parked in enterCall.
        release();
        nameResolver::setCalls(nullptr, nullptr);
        nameResolver::forgetAnswers();
    }
    static void hold() {
        std::lock_guard<std::mutex> guard(fake().lock);
        fake().held = true;
    }
    static void release() {
        std::lock_guard<std::mutex> guard(fake().lock);
        fake().held = false;
        fake().changed.notify_all();
    }
    static int asked(const std::string &name) {
        std::lock_guard<std::mutex> guard(fake().lock);
        // Indexing creates a zero entry for a name that was never asked, so the answer is then 0.
        return fake().asked[name];
    }
};

TEST_F(nameResolverTest, AnAnswerIsKeptAndADottedAddressNeedsNoLookup) {
    const nameResolver::lookupPtr first = nameResolver::forward("radio.example.org", 8000);
    ASSERT_TRUE(waitReady(first));
    EXPECT_EQ(first->result().code, 0);
    EXPECT_EQ(first->result().text, "192.0.2.17");

    // Asked with port 80 after 8000: the kept answer serves both, and the count of one call below
    // confirms it.
    const nameResolver::lookupPtr again = nameResolver::forward("radio.example.org", 80);
    EXPECT_TRUE(again->ready()) << "a kept answer is there at once";
    EXPECT_EQ(again->result().text, "192.0.2.17");
    EXPECT_EQ(asked("radio.example.org"), 1);

    struct Case {
        const char *text, *address;
    } cases[] = {{"198.51.100.7", "198.51.100.7"}, {"0.0.0.0", ""}, {"0.1.2.3", ""}};
    for (const Case &c : cases) {
        std::string found = "unset";
        // The callback writes to a local that is read on the next line, which works only because
        // the callback runs before forward returns.
        nameResolver::forward(c.text, 0, [&](const nameResolver::answer &a) { found = a.text; });
        EXPECT_EQ(found, c.address) << c.text << ": answered on the calling thread";
        EXPECT_EQ(asked(c.text), 0) << c.text;
    }
}

TEST_F(nameResolverTest, FailuresKeepTheirCodeAndAreAskedAgain) {
    for (int round = 1; round <= 2; ++round) {
        const nameResolver::lookupPtr l = nameResolver::forward("fail.test", 0);
        ASSERT_TRUE(waitReady(l));
        EXPECT_EQ(l->result().code, EAI_NONAME);
        EXPECT_TRUE(l->result().text.empty());
        // The counter must rise with each round, 1 and then 2; a kept failure would leave it at 1.
        EXPECT_EQ(asked("fail.test"), round) << "a failure is not kept";
    }
    const nameResolver::lookupPtr none = nameResolver::reverse("192.0.2.66");
    ASSERT_TRUE(waitReady(none));
    EXPECT_EQ(none->result().code, EAI_NONAME);
    std::string name;
    EXPECT_FALSE(nameResolver::knownName("192.0.2.66", name));
}

TEST_F(nameResolverTest, ReverseAnswersAreKnownOnceTheyCome) {
    std::string name;
    EXPECT_FALSE(nameResolver::knownName("192.0.2.5", name));
    std::atomic<bool> answered{false};
    nameResolver::reverse("192.0.2.5", [&](const nameResolver::answer &a) {
        name = a.text;
        // Set after the name is stored, so once the test thread sees the flag it can read the
        // string without a lock.
        answered = true;
    });
    for (int i = 0; i < 600 && !answered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(answered);
    EXPECT_EQ(name, "peer-192.0.2.5.example.org");
    std::string known;
    EXPECT_TRUE(nameResolver::knownName("192.0.2.5", known));
    EXPECT_EQ(known, name);
}

TEST_F(nameResolverTest, LookupsInFlightNeverBlockTheirAskersAndShareOneCall) {
    // Must precede the asks, or some could be answered before ready() is checked.
    hold();
    std::vector<nameResolver::lookupPtr> lookups;
    // Twelve names against at most four threads leave at least eight queued, so asking is shown
    // not to wait for a free thread.
    for (int i = 0; i < 12; ++i)
        lookups.push_back(nameResolver::forward("host" + std::to_string(i) + ".example.org", 0));
    std::vector<nameResolver::lookupPtr> same;
    for (int i = 0; i < 5; ++i)
        same.push_back(nameResolver::forward("shared.example.org", 0));
    // Every ask returned while the resolver hangs; each waits on a descriptor of its own.
    for (const auto &l : lookups) {
        EXPECT_FALSE(l->ready());
        EXPECT_NE(l->descriptor(), -1);
    }
    {
        // The block ends the guard before release() below, which locks the same mutex.
        std::unique_lock<std::mutex> guard(fake().lock);
        EXPECT_TRUE(fake().changed.wait_for(guard, std::chrono::seconds(30), [] {
            return fake().running >= 4;
        })) << "every thread of the pool takes a name while the resolver hangs";
    }
    EXPECT_LE(nameResolver::poolThreads(), 4);
    release();
    for (const auto &l : lookups) {
        ASSERT_TRUE(waitReady(l));
        EXPECT_EQ(l->result().code, 0);
    }
    for (const auto &l : same) {
        ASSERT_TRUE(waitReady(l));
        EXPECT_EQ(l->result().text, "192.0.2.18");
    }
    // Five asks for one name made while it was still pending led to a single call. This check
    // stands before the guard below because asked takes that lock itself.
    EXPECT_EQ(asked("shared.example.org"), 1);
    std::lock_guard<std::mutex> guard(fake().lock);
    EXPECT_LE(fake().mostRunning, 4) << "never more lookups at once than the pool's threads";
}

} // namespace
