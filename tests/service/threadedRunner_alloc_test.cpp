// The worker's pass is the hot path: once warmed up, passes over idle one-socket
// runnables must not touch the heap. Counts operator new per thread for this binary.
#include "service/threadedRunner.h"

#include "runnerTestKit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
thread_local unsigned long tl_allocations = 0;
}

void *operator new(std::size_t n) {
    ++tl_allocations;
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

using namespace runnerTestKit;

TEST(socketSetHeap, SmallSetsAndResultsStayOffTheHeap) {
    const unsigned long before = tl_allocations;
    {
        runnable::timeSliceResult r;
        r.readSockets.insert(5);
        r.writeSockets.insert(9);
        r.writeSockets.insert(3);
        runnable::timeSliceResult copy = r;
        runnable::timeSliceResult moved = std::move(copy);
        r = moved;
    }
    EXPECT_EQ(tl_allocations, before);
}

TEST(threadedRunnerHeap, IdlePassesDoNotAllocate) {
    constexpr int idleCount = 100;
    std::vector<int> fds;
    threadedRunner t;
    std::atomic<int> deleted{0};
    for (int i = 0; i < idleCount; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        ASSERT_TRUE(t.add(new scripted(deleted, [fd = sv[0]](int) { return idleOn(fd); })));
    }

    // The probe keeps passes coming with a short timer and reads the worker's own
    // allocation count at two passes well after the first.
    std::atomic<unsigned long> atWarm{0}, atLater{0};
    std::atomic<bool> measured{false};
    ASSERT_TRUE(t.add(new scripted(deleted, [&](int call) {
        if (call == 5)
            atWarm = tl_allocations;
        if (call == 50) {
            atLater = tl_allocations;
            measured = true;
        }
        runnable::timeSliceResult r;
        r.timeoutMicroseconds = 500;
        return r;
    })));
    t.start();
    ASSERT_TRUE(eventually([&] { return measured.load(); }));
    EXPECT_EQ(atLater.load(), atWarm.load());

    t.stop(true);
    t.join();
    EXPECT_EQ(deleted, idleCount + 1);
    for (int fd : fds)
        ::close(fd);
}
