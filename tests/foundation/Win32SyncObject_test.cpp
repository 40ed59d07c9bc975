// waitForSingleObject / waitForMultipleObjects over counting fakes and real events.
#include "foundation/Win32SyncObject.h"
#include "foundation/event.h"
#include "foundation/ktqMutex.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Counts polls; becomes signalled at a given poll (0 = never); may throw.
struct countingObject : Win32SyncObject {
    int polls = 0;
    // Once reached, the object stays signalled: later polls succeed too.
    int signalAtPoll = 0;
    bool throws = false;
    std::vector<int> msSeen;
    void syncObjectWait() override {}
    bool syncObjectTimedWait(int ms) override {
        // Recorded before the throw, so a poll that fails is counted as well.
        msSeen.push_back(ms);
        ++polls;
        if (throws)
            throw std::runtime_error("boom");
        return signalAtPoll != 0 && polls >= signalAtPoll;
    }
};

} // namespace

TEST(waitForMultipleObjects, PassesNeitherPositiveNorMinusOneGiveZeroWithoutPolling) {
    for (int passes : {0, -5, -2}) {
        countingObject a, b;
        // a would be signalled at its first poll, so a result of 0 shows that the pass count was
        // checked before any object was touched.
        a.signalAtPoll = 1;
        Win32SyncObject *objs[] = {&a, &b};
        EXPECT_EQ(waitForMultipleObjects(2, objs, false, passes), 0) << passes;
        EXPECT_EQ(waitForMultipleObjects(2, objs, true, passes), 0) << passes;
        EXPECT_EQ(a.polls, 0);
        EXPECT_EQ(b.polls, 0);
    }
}

// The result is the object's position counted from 1: with events 1 and 3 set, index 1 wins and
// gives 2. Polling an auto-reset event consumes its signal, so event 3 must not be polled once a
// winner is found.
TEST(waitForMultipleObjects, LowestSignalledAutoResetEventWinsAndOnlyItIsConsumed) {
    std::vector<std::unique_ptr<event>> events;
    std::vector<Win32SyncObject *> objs;
    for (int i = 0; i < 5; ++i) {
        events.push_back(std::make_unique<event>(false));
        objs.push_back(events.back().get());
    }
    events[1]->set();
    events[3]->set();
    EXPECT_EQ(waitForMultipleObjects(5, objs.data(), false, 1), 2);
    EXPECT_FALSE(events[1]->syncObjectTimedWait(0));
    EXPECT_TRUE(events[3]->syncObjectTimedWait(0));
}

// Waiting for any gives the position from 1, waiting for all gives 1, and running out of passes
// gives 0. In the third case pass 1 marks a but not b, passes 2 and 3 poll b alone, and b's third
// poll ends the wait: one poll of a, three of b.
TEST(waitForMultipleObjects, PollsEveryUnmarkedObjectOncePerPassWithZeroTimeout) {
    struct Case {
        bool waitAll;
        int passes;
        int signalA, signalB; // poll at which each becomes signalled, 0 = never
        int expected;
        int pollsA, pollsB;
    } cases[] = {
        {false, 3, 0, 0, 0, 3, 3},  // passes run out
        {false, 5, 0, 2, 2, 2, 2},  // b found in pass 2, a polled first in each pass
        {true, 5, 1, 3, 1, 1, 3},   // a marked in pass 1 and not polled again
        {true, 2, 1, 3, 0, 1, 2},   // not all found within the passes
        {false, -1, 0, 4, 2, 4, 4}, // no limit
    };
    for (const auto &c : cases) {
        countingObject a, b;
        a.signalAtPoll = c.signalA;
        b.signalAtPoll = c.signalB;
        Win32SyncObject *objs[] = {&a, &b};
        EXPECT_EQ(waitForMultipleObjects(2, objs, c.waitAll, c.passes), c.expected);
        EXPECT_EQ(a.polls, c.pollsA);
        EXPECT_EQ(b.polls, c.pollsB);
        for (int ms : a.msSeen)
            EXPECT_EQ(ms, 0);
        for (int ms : b.msSeen)
            EXPECT_EQ(ms, 0);
    }
}

// a is never signalled, so b is reached in the first pass in both modes. Its exception is turned
// into -1 and does not leave the function.
TEST(waitForMultipleObjects, AnyThrowGivesMinusOne) {
    countingObject a, b;
    b.throws = true;
    Win32SyncObject *objs[] = {&a, &b};
    EXPECT_EQ(waitForMultipleObjects(2, objs, false, 3), -1);
    EXPECT_EQ(waitForMultipleObjects(2, objs, true, 3), -1);
}

// With a count of 0 the null array is not read, and waiting for any of no objects cannot succeed.
TEST(waitForMultipleObjects, NoObjectsRunOutOfPasses) {
    EXPECT_EQ(waitForMultipleObjects(0, nullptr, false, 5), 0);
}

// Gives 1 for signalled, 0 for timed out and -1 for an exception.
TEST(waitForSingleObject, MapsResultAndSwallowsExceptions) {
    countingObject yes, no, bad;
    yes.signalAtPoll = 1;
    bad.throws = true;
    EXPECT_EQ(waitForSingleObject(&yes, 0), 1);
    EXPECT_EQ(waitForSingleObject(&no, 0), 0);
    EXPECT_EQ(waitForSingleObject(&bad, 0), -1);
    EXPECT_EQ(waitForSingleObject(&no, 25), 0);
    // The caller's timeout reaches the object unchanged, unlike the zero timeout of the multiple
    // wait.
    EXPECT_EQ(no.msSeen.back(), 25);
}
