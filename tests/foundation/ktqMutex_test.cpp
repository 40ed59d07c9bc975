// KTQ_namespace::mutex: timed waits and the scoped holder.
#include "foundation/ktqMutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {
// Shows whether a competing thread could take the mutex. The join makes the plain bool readable
// here without a data race.
bool tryFromOtherThread(KTQ_namespace::mutex &m) {
    bool got = false;
    std::thread t([&] {
        got = m.syncObjectTimedWait(0);
        // Unlocked on the thread that locked it, as a mutex requires, so the probe leaves no
        // trace.
        if (got)
            m.unlock();
    });
    t.join();
    return got;
}
} // namespace

TEST(ktqMutex, TimeoutsBelowOneTryNeverAcquireAndLeaveMutexFree) {
    KTQ_namespace::mutex m;
    // Even a free mutex is not taken with these values, so false does not prove that someone holds
    // it.
    for (int ms : {1, 50, 99, -2, -150})
        EXPECT_FALSE(m.syncObjectTimedWait(ms)) << ms;
    EXPECT_TRUE(tryFromOtherThread(m));
}

TEST(ktqMutex, ZeroPollsAndMinusOneLocks) {
    KTQ_namespace::mutex m;
    EXPECT_TRUE(m.syncObjectTimedWait(0));
    EXPECT_FALSE(tryFromOtherThread(m)); // held by this thread
    m.unlock();
    EXPECT_TRUE(m.syncObjectTimedWait(-1));
    EXPECT_FALSE(tryFromOtherThread(m));
    m.unlock();
    EXPECT_TRUE(m.syncObjectTimedWait(100)); // one try on a free mutex succeeds at once
    m.unlock();
}

TEST(ktqMutex, TimedWaitOnHeldMutexGivesFalse) {
    KTQ_namespace::mutex m;
    m.lock();
    // Starts as true, so the false checked below must come from the call.
    bool got = true;
    std::thread t([&] { got = m.syncObjectTimedWait(200); });
    t.join();
    EXPECT_FALSE(got);
    m.unlock();
}

TEST(ktqMutex, LockerReleasesOnException) {
    KTQ_namespace::mutex m;
    try {
        KTQ_namespace::mutexLocker l(m);
        EXPECT_FALSE(tryFromOtherThread(m));
        // Unwinding destroys the locker before the handler runs.
        throw std::runtime_error("x");
    } catch (const std::runtime_error &) {
    }
    EXPECT_TRUE(tryFromOtherThread(m));
}
