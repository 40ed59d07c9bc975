#include "service/workerSignal.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}
} // namespace

TEST(WorkerSignal, RaiseAfterClearAlwaysWakes) {
    workerSignal s;
    EXPECT_FALSE(readable(s.descriptor()));
    s.set();
    s.set();
    EXPECT_TRUE(readable(s.descriptor()));
    s.clear();
    EXPECT_FALSE(readable(s.descriptor()));
    s.set();
    EXPECT_TRUE(readable(s.descriptor()));
}
