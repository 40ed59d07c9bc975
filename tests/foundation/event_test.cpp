// event: manual and automatic reset, polls, timed waits, and the condition variable's time-out.
#include "foundation/conditionVariable.h"
#include "foundation/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(event, AutoResetPollConsumesSignal) {
    event e(false);
    EXPECT_FALSE(e.syncObjectTimedWait(0));
    e.set();
    EXPECT_TRUE(e.syncObjectTimedWait(0));
    EXPECT_FALSE(e.syncObjectTimedWait(0));
}

TEST(event, ManualResetStaysSignalledUntilReset) {
    event e(true);
    e.set();
    EXPECT_TRUE(e.syncObjectTimedWait(0));
    EXPECT_TRUE(e.syncObjectTimedWait(10));
    EXPECT_TRUE(e.syncObjectTimedWait(-1));
    e.reset();
    EXPECT_FALSE(e.syncObjectTimedWait(0));
}

TEST(event, TimedWaitTimesOutOnClearEvent) {
    event e(false);
    EXPECT_FALSE(e.syncObjectTimedWait(20));
    EXPECT_FALSE(e.syncObjectTimedWait(-7)); // negative other than -1 acts as a poll that times out
}

TEST(event, AutoResetSetReleasesExactlyOneOfTwoWaiters) {
    event e(false), done(true);
    std::atomic<int> released{0};
    auto waiter = [&] {
        e.wait();
        ++released;
        done.set();
    };
    std::thread a(waiter), b(waiter);
    e.set();
    ASSERT_TRUE(done.syncObjectTimedWait(-1));
    // The second waiter must still be asleep; release it so the test ends.
    EXPECT_EQ(released.load(), 1);
    e.set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_FALSE(e.syncObjectTimedWait(0));
}

TEST(event, ManualResetReleasesEveryWaiter) {
    event e(true);
    std::thread a([&] { e.wait(); }), b([&] { EXPECT_TRUE(e.syncObjectTimedWait(60000)); });
    e.set();
    a.join();
    b.join();
    EXPECT_TRUE(e.syncObjectTimedWait(0));
}

TEST(conditionVariable, TimedWaitReportsTimeoutAndWakeUp) {
    KTQ_namespace::mutex m;
    conditionVariable cv;
    {
        KTQ_namespace::mutexLocker l(m);
        EXPECT_FALSE(cv.timedWait(m, 1));
        EXPECT_FALSE(cv.timedWait(m, 999)); // nanoseconds near a full second are normalised
        EXPECT_FALSE(cv.timedWait(m, -1500));
    }
    bool waiting = false;
    bool woke = false;
    std::thread t([&] {
        KTQ_namespace::mutexLocker l(m);
        waiting = true;
        woke = cv.timedWait(m, 600000);
    });
    // The waiter releases the mutex only by going to sleep, so once we hold it with `waiting` set, it sleeps.
    for (;;) {
        KTQ_namespace::mutexLocker l(m);
        if (waiting) {
            cv.signal();
            break;
        }
    }
    t.join();
    EXPECT_TRUE(woke);
}
