// rwLock: shared readers, exclusive writers, and writers queued behind a reader and behind each other.
#include "foundation/rwLock.h"

#include "foundation/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {
// Fails the test instead of hanging when a thread is never released.
struct watchdog {
    event done{true};
    std::thread t;
    watchdog() {
        t = std::thread([this] {
            if (!done.syncObjectTimedWait(60000)) {
                ADD_FAILURE() << "rwLock test hung";
                // Ends the process, as a thread stuck in the lock could never be joined and a
                // recorded failure alone would leave the test hanging.
                std::abort();
            }
        });
    }
    ~watchdog() {
        // Wakes the waiting thread before the join; without it every passing test would last until
        // the timeout.
        done.set();
        t.join();
    }
};
} // namespace

TEST(rwLock, ReadersShareTheLock) {
    rwLock l;
    // Held until the test ends, so the second thread has to get its read lock while this one is in
    // force. An exclusive lock would hang at the join.
    rwLock::readLocker a(l);
    std::atomic<bool> got{false};
    std::thread t([&] {
        rwLock::readLocker b(l);
        got = true;
    });
    t.join();
    EXPECT_TRUE(got);
}

TEST(rwLock, TwoWritersQueuedBehindAReaderBothGetTheLock) {
    watchdog w;
    rwLock l;
    std::atomic<int> inside{0}, maxInside{0}, finished{0};
    l.readLock();
    auto writer = [&] {
        rwLock::writeLocker wl(l);
        int n = ++inside;
        int m = maxInside.load();
        // Raises the maximum without a lock: a failed exchange reloads m, and the loop stops once
        // m is at least n.
        while (n > m && !maxInside.compare_exchange_weak(m, n)) {
        }
        // Gives the other writer a chance to run while this one is inside, so a broken exclusion
        // would show as a maximum of 2.
        std::this_thread::yield();
        --inside;
        ++finished;
    };
    std::thread a(writer), b(writer);
    // Let the writers queue (not needed for correctness; the result is the same either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.load(), 0);
    l.readUnlock();
    a.join();
    b.join();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(rwLock, WritersExcludeReadersUnderContention) {
    watchdog w;
    rwLock l;
    long shared = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                rwLock::writeLocker wl(l);
                // Two separate steps make the value odd only in the middle of a write, which is
                // what a reader let in too early would see.
                shared += 1;
                shared += 1;
            }
        });
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                rwLock::readLocker rl(l);
                if (shared % 2 != 0)
                    torn = true;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_FALSE(torn.load());
    // Four writers, 2000 rounds and two steps make 16000; a lost update would leave less.
    EXPECT_EQ(shared, 4 * 2000 * 2);
}
