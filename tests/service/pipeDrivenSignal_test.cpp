// pipeDrivenSignal: one pending wake-up however often it is set, drained by one clear,
// and a clear failure text when no descriptor is left.
#include "service/pipeDrivenSignal.h"

#include "foundation/ktqMutex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The signal is watched from outside through its descriptor: a poll that does not wait tells
// whether a wake-up is pending, and fcntl tells whether the descriptor is open and how it is set
// up. The same set and clear sequence runs with the empty lock and with a real mutex.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

template <class L> void checkSetClear() {
    pipeDrivenSignal<L> s;
    ASSERT_NE(s.readEnd(), -1);
    // One descriptor serves as both ends, so a signal costs a single descriptor.
    EXPECT_EQ(s.readEnd(), s.writeEnd());
    EXPECT_TRUE(::fcntl(s.readEnd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(s.readEnd(), F_GETFL) & O_NONBLOCK);

    EXPECT_FALSE(readable(s.readEnd()));
    s.clear(); // nothing pending: must not block
    s.set();
    s.set();
    s.set();
    EXPECT_TRUE(readable(s.readEnd()));
    s.clear();
    EXPECT_FALSE(readable(s.readEnd()));
    s.set();
    EXPECT_TRUE(readable(s.readEnd()));
}

} // namespace

TEST(pipeDrivenSignal, SetThriceClearedOnceIsNoLongerReadable) {
    checkSetClear<nullLock>();
    checkSetClear<KTQ_namespace::mutex>();
}

TEST(pipeDrivenSignal, ClosesItsDescriptorOnce) {
    int fd;
    {
        pipeDrivenSignal<nullLock> s;
        // The number is kept past the signal's life, to ask the system about it afterwards.
        fd = s.readEnd();
        ASSERT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(pipeDrivenSignal, ManyThreadsSettingLeaveOneWakeUp) {
    // The setters run at the same time, so this needs the real mutex; 4 x 1000 sets still leave
    // one wake-up.
    pipeDrivenSignal<KTQ_namespace::mutex> s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s] {
            for (int i = 0; i < 1000; ++i)
                s.set();
        });
    for (auto &t : threads)
        t.join();
    EXPECT_TRUE(readable(s.readEnd()));
    s.clear();
    EXPECT_FALSE(readable(s.readEnd()));
}

TEST(pipeDrivenSignal, OutOfDescriptorsThrowsTheLimitHint) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    std::string text;
    try {
        pipeDrivenSignal<nullLock> s;
    } catch (const std::runtime_error &ex) {
        // If nothing is thrown the text stays empty and the comparison below fails.
        text = ex.what();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(text, "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
}
