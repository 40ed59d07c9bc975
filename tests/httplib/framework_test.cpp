// The state-machine framework: reference counts, trans and its messages, the starting state.
#include "httplib/refCountedTimeSlicer.h"
#include "httplib/refPtr.h"
#include "httplib/trigger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts its own destruction, and may own the next object of a chain.
struct node : refCountBaseMT {
    explicit node(int *deleted) : deletedCount(deleted) {}
    ~node() override { ++*deletedCount; }
    int *deletedCount;
    refPtr<node> next;
};

TEST(RefPtr, CountsFollowCopiesAndTheLastReleaseDeletesOnce) {
    int deleted = 0;
    node *raw = new node(&deleted);
    {
        refPtr<node> a(raw);
        EXPECT_EQ(raw->referenceCount(), 1);
        refPtr<node> b(a);
        EXPECT_EQ(raw->referenceCount(), 2);
        b = a; // the same object: nothing changes
        EXPECT_EQ(raw->referenceCount(), 2);
        EXPECT_TRUE(a == b);
        b = refPtr<node>();
        EXPECT_EQ(raw->referenceCount(), 1);
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);

    refPtr<node> empty, other(empty);
    empty = other; // null to null touches nothing
    EXPECT_FALSE(empty);
}

TEST(RefPtr, AssigningTheNextOfTheOnlyHolderKeepsTheNextAlive) {
    int deleted = 0;
    refPtr<node> p(new node(&deleted));
    p->next = new node(&deleted);
    p->next->next = new node(&deleted);
    p = p->next; // the first node goes, and with it its own reference to the second
    EXPECT_EQ(deleted, 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->referenceCount(), 1);
    p = p->next;
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(p->referenceCount(), 1);
    p = nullptr;
    EXPECT_EQ(deleted, 3);
}

// A machine that records every call of its states.
class recorder {
public:
    enum message_t { EXIT_MESSAGE = 0, ENTER_MESSAGE = 1, RUN_MESSAGE = 2 };
    explicit recorder(std::vector<std::string> *log) : calls(log) {}

    trigger aState(const message_t &m) {
        note("A", m);
        if (m == RUN_MESSAGE) {
            self()->trans(&recorder::bState);
            calls->push_back("A:trans returned");
        }
        return trigger(true);
    }
    trigger bState(const message_t &m) {
        note("B", m);
        if (m == RUN_MESSAGE)
            self()->trans(&recorder::bState); // already current
        trigger t(true);
        t.done = true; // done wins over runAgain
        return t;
    }

private:
    fsm<recorder, trigger> *self() { return static_cast<fsm<recorder, trigger> *>(this); }
    void note(const char *state, message_t m) {
        static const char *names[] = {"exit", "enter", "run"};
        calls->push_back(std::string(state) + ":" + names[m]);
    }
    std::vector<std::string> *calls;
};

TEST(StateMachine, TransSendsExitThenEnterBeforeItReturnsAndNoEnterAtStart) {
    std::vector<std::string> log;
    refPtr<refCountedTimeSlicer<recorder, trigger>> machine(
        new refCountedTimeSlicer<recorder, trigger>(&recorder::aState, &log));
    EXPECT_TRUE(log.empty()); // the starting state is not entered

    trigger first = machine->dispatch(recorder::RUN_MESSAGE);
    EXPECT_TRUE(first.runAgain);
    EXPECT_EQ(log, (std::vector<std::string>{"A:run", "A:exit", "B:enter", "A:trans returned"}));
    EXPECT_TRUE(machine->currentState == &recorder::bState);

    log.clear();
    trigger second = machine->dispatch(recorder::RUN_MESSAGE);
    EXPECT_EQ(log, (std::vector<std::string>{"B:run"})); // trans to the current state sends nothing
    EXPECT_TRUE(second.done);
    EXPECT_TRUE(second.runAgain);
}

} // namespace
