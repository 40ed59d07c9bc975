// Worker pool: placement, the pass (slices, removal, exceptions, wake-up times), ending
// a worker, and a real echo connection over loopback, also on a descriptor above 1500.
#include "service/threadedRunner.h"

#include "config/config.h"

#include "runnerTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace runnerTestKit;

namespace {

// Declare it before the runner that uses it, so the descriptors are closed after the worker has
// stopped watching them.
struct socketPair {
    int fds[2];
    socketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~socketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

} // namespace

TEST(threadedRunnerFold, EarliestPositiveWakeUpWins) {
    struct Case {
        const char *what;
        // Each pair is one request in seconds and microseconds. Requests are folded in turn, and
        // those that are zero or negative ask for nothing.
        std::vector<std::pair<int, int>> asks;
        int seconds, microseconds, pollMs;
    };
    // For poll, -1 means waiting without a limit. Part milliseconds round up, so 1 microsecond
    // gives 1 and not 0, which would make the worker spin. INT_MAX seconds would overflow as
    // milliseconds and are capped.
    const Case cases[] = {
        {"none asked", {}, 0, 0, -1},
        {"zero and negative ignored", {{0, 0}, {-3, 0}, {0, -5}}, 0, 0, -1},
        {"earliest of three", {{2, 0}, {5, 0}, {5, 20}}, 2, 0, 2000},
        {"order does not matter", {{5, 20}, {-3, 0}, {5, 0}, {0, 0}, {2, 0}}, 2, 0, 2000},
        {"microseconds round up", {{0, 1}}, 0, 1, 1},
        {"micro beats seconds", {{1, 0}, {0, 999999}}, 0, 999999, 1000},
        {"huge is capped", {{INT_MAX, 0}}, INT_MAX, 0, INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Zero in both stands for no wake-up so far; foldTimeout then updates the two values in
        // place.
        int s = 0, us = 0;
        for (auto [as, aus] : c.asks)
            threadedRunner::foldTimeout(s, us, as, aus);
        EXPECT_EQ(s, c.seconds);
        EXPECT_EQ(us, c.microseconds);
        EXPECT_EQ(threadedRunner::pollTimeoutMs(s, us), c.pollMs);
    }
}

TEST(threadedRunnerRoundUp, RaisesToNextMultiple) {
    struct Case {
        unsigned long value, multiple, expected;
    };
    // A multiple of 0 returns the value unchanged, so 7 stays 7 and there is no division by zero;
    // 5 with multiple 4 gives 8.
    const Case cases[] = {{0, 4, 0}, {1, 4, 4}, {4, 4, 4}, {5, 4, 8}, {7, 0, 7}, {1000, 1, 1000}};
    for (const Case &c : cases)
        EXPECT_EQ(roundUpToMultiple(c.value, c.multiple), c.expected) << c.value << " " << c.multiple;
}

TEST(threadedRunnerSchedule, NoRunnersMeansFalse) {
    std::atomic<int> deleted{0};
    auto *r = new scripted(deleted, [](int) { return finished(); });
    // This holds only while no other runner exists in the process, so the other tests must not
    // leave one behind.
    EXPECT_FALSE(threadedRunner::schedule(r));
    EXPECT_FALSE(threadedRunner::schedule(nullptr));
    delete r; // the caller keeps what was refused
    EXPECT_EQ(deleted, 1);
}

TEST(threadedRunnerSchedule, LeastLoadedThenFirstInRegistryOrder) {
    // Not started: scheduled runnables wait in pendingAdds, so the loads are exact.
    auto *a = new threadedRunner;
    auto *b = new threadedRunner;
    EXPECT_EQ(b->id(), a->id() + 1);
    // Ties go to the runner with the lower address. std::less gives a total order even for
    // unrelated pointers, which a plain < does not promise.
    threadedRunner *first = std::less<threadedRunner *>()(a, b) ? a : b;
    threadedRunner *second = first == a ? b : a;

    std::atomic<int> deleted{0};
    auto make = [&] { return new scripted(deleted, [](int) { return finished(); }); };
    // The loads go 1/0, 1/1, 2/1, 2/2, 3/2: an equal load picks first, otherwise the lighter
    // second takes the runnable.
    const threadedRunner *expected[] = {first, second, first, second, first};
    for (const threadedRunner *e : expected) {
        unsigned long before = e->id() == first->id() ? first->load() : second->load();
        ASSERT_TRUE(threadedRunner::schedule(make()));
        EXPECT_EQ(const_cast<threadedRunner *>(e)->load(), before + 1);
    }
    EXPECT_EQ(first->load(), 3u);
    EXPECT_EQ(second->load(), 2u);

    // A stopping runner refuses, so placement falls back to any runner that accepts.
    first->stop(true);
    ASSERT_TRUE(threadedRunner::schedule(make()));
    EXPECT_EQ(second->load(), 3u);
    // Now neither runner accepts, so schedule returns false and the runnable stays with the test.
    second->stop(true);
    auto *refused = make();
    EXPECT_FALSE(threadedRunner::schedule(refused));
    delete refused;
    EXPECT_EQ(deleted, 1);

    // Never started: the runner still frees what it was given, once.
    delete a;
    delete b;
    // Three runnables waited in each runner, and the refused one was deleted by hand: 3 + 3 + 1.
    EXPECT_EQ(deleted, 7);
}

TEST(threadedRunnerSchedule, AddRules) {
    threadedRunner t;
    std::atomic<int> deleted{0};
    EXPECT_FALSE(t.add(nullptr));
    EXPECT_FALSE(t.remove(nullptr));
    auto *r = new scripted(deleted, [](int) { return finished(); });
    EXPECT_FALSE(t.remove(r)); // not active yet
    EXPECT_TRUE(t.add(r));
    EXPECT_EQ(t.load(), 1u);

    std::set<runnable *> group{new scripted(deleted, [](int) { return finished(); }), nullptr,
                               new scripted(deleted, [](int) { return finished(); })};
    // The null member is skipped, so the load rises from 1 to 3 and not to 4.
    EXPECT_TRUE(t.add(group));
    EXPECT_EQ(t.load(), 3u);
    t.stop(true);
    auto *late = new scripted(deleted, [](int) { return finished(); });
    EXPECT_FALSE(t.add(late));
    // The group form refuses in the same way as the single one and must leave the load untouched.
    EXPECT_FALSE(t.add(std::set<runnable *>{late}));
    EXPECT_EQ(t.load(), 3u);
    delete late;
    EXPECT_EQ(deleted, 1);
}

// How each kind of runnable leaves a running worker.
TEST(threadedRunnerLifecycle, EachRunnableIsDeletedExactlyOnce) {
    enum kind { doneAtOnce, doneAfterThree, throwsText, throwsEmpty, doneAndAgain, idle };
    struct Case {
        const char *what;
        kind k;
        // True where the runnable must be gone while the worker still runs; the idle one goes when
        // the worker is stopped.
        bool leavesBeforeStop;
        int minCalls;
    };
    const Case cases[] = {
        {"done at once", doneAtOnce, true, 1},
        {"done after three slices", doneAfterThree, true, 3},
        {"throws a text", throwsText, true, 1},
        {"throws an empty text", throwsEmpty, true, 1},
        {"done but asks to run again", doneAndAgain, true, 2},
        {"idle on a socket", idle, false, 1},
    };

    socketPair sp;
    auto *t = new threadedRunner;
    t->start();
    // A counter for each case keeps a double deletion of one runnable from hiding a missing
    // deletion of another.
    std::vector<std::atomic<int>> deleted(std::size(cases));
    std::vector<scripted *> made;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const kind k = cases[i].k;
        const int fd = sp.fds[0];
        auto *r = new scripted(deleted[i], [k, fd](int call) -> runnable::timeSliceResult {
            runnable::timeSliceResult res;
            switch (k) {
            case doneAtOnce:
                return finished();
            case doneAfterThree:
                // Calls count from 0, so this ends on the third slice; the 100 microsecond timer
                // is what brings the first two back.
                if (call >= 2)
                    return finished();
                res.timeoutMicroseconds = 100;
                return res;
            case throwsText:
                throw std::runtime_error("[TEST] slice failed");
            case throwsEmpty:
                throw std::runtime_error("");
            case doneAndAgain:
                res = finished();
                // runAgainNow outranks done: call 0 sets both and is sliced again, and call 1 sets
                // done alone and leaves.
                res.runAgainNow = call == 0;
                return res;
            case idle:
                // Nothing is ever written to the other end, so this one stays until the worker
                // stops.
                return idleOn(fd);
            }
            return res;
        });
        made.push_back(r);
        ASSERT_TRUE(t->add(r));
    }

    ASSERT_TRUE(eventually([&] {
        for (size_t i = 0; i < std::size(cases); ++i)
            if (cases[i].leavesBeforeStop && deleted[i] == 0)
                return false;
        return true;
    }));
    // Just the idle runnable is left, so the load must settle at 1.
    ASSERT_TRUE(eventually([&] { return t->load() == 1; }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(deleted[i], cases[i].leavesBeforeStop ? 1 : 0);
    }
    // The idle runnable was added last. It is the one pointer in made that may still be followed,
    // since the others have been deleted.
    EXPECT_GE(made.back()->calls, 1);

    t->stop(true);
    t->join();
    std::atomic<int> late{0};
    auto *refused = new scripted(late, [](int) { return finished(); });
    EXPECT_FALSE(t->add(refused));
    // t is the last runner and has ended, so placement finds nobody to take the runnable.
    EXPECT_FALSE(threadedRunner::schedule(refused));
    delete refused;
    delete t;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(deleted[i], 1);
    }
}

TEST(threadedRunnerPass, RunAgainNowRepeatsWithinOnePass) {
    // The counter is sliced once per pass. If the repeater's four calls share one pass,
    // the counter's tally is the same at the first and the last of them.
    std::atomic<int> deleted{0};
    // The short timer keeps passes coming, so the tally would rise if the repeater's slices were
    // spread over several passes.
    auto *counter = new scripted(deleted, [](int) {
        runnable::timeSliceResult r;
        r.timeoutMicroseconds = 200;
        return r;
    });
    std::atomic<int> repeats{0}, atFirst{-1}, atLast{-1};
    auto *repeater = new scripted(deleted, [&, counter](int call) {
        runnable::timeSliceResult r;
        ++repeats;
        if (call == 0)
            atFirst = counter->calls.load();
        // Calls 0, 1 and 2 ask for another slice and call 3 ends, which makes the four repeats
        // checked below.
        r.runAgainNow = call < 3;
        if (call == 3) {
            atLast = counter->calls.load();
            r.done = true;
        }
        return r;
    });
    threadedRunner t;
    t.add(counter);
    t.add(repeater);
    t.start();
    // The counter never finishes, so a count of 1 means the repeater is gone.
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    // Also guards the next check: atFirst and atLast both start at -1 and would be equal if the
    // repeater had never run.
    EXPECT_EQ(repeats, 4);
    EXPECT_EQ(atFirst, atLast);
    t.stop(true);
    t.join();
    EXPECT_EQ(deleted, 2);
}

TEST(threadedRunnerPass, RunSoonComesBackOnTheNextPassTakingTurnsWithTheOthers) {
    // Two runnables that only yield, with nothing else to wake them: each is sliced again pass after pass,
    // and neither gets a second slice before the other had its first.
    constexpr int turns = 50;
    std::atomic<int> deleted{0}, worstGap{0};
    // Yields until its last turn, then ends.
    auto yielding = [](int call) {
        runnable::timeSliceResult r;
        // True for calls 0 to 48; call 49 ends it, so each runnable gets exactly 50 slices.
        r.runSoon = call + 1 < turns;
        r.done = !r.runSoon;
        return r;
    };
    // Declared before first because the lambda refers to it; it is assigned before the worker
    // starts, so no slice sees the null.
    scripted *second = nullptr;
    auto *first = new scripted(deleted, [&](int call) {
        // call is the number of slices first has had before this one. With fair turns second is
        // level or one ahead, depending on which goes first in a pass, so the gap stays at 1 or
        // less.
        worstGap = std::max(worstGap.load(), std::abs(call - second->calls.load()));
        return yielding(call);
    });
    second = new scripted(deleted, yielding);
    threadedRunner t;
    t.add(first);
    t.add(second);
    t.start();
    ASSERT_TRUE(eventually([&] { return deleted == 2; }));
    EXPECT_LE(worstGap, 1);
    t.stop(true);
    t.join();
}

TEST(threadedRunnerPass, RunSoonComesBackAfterWhatItsSliceWoke) {
    // A yielding writer wakes a reader through a pipe on every slice; the reader must have taken each byte
    // before the writer's next slice, as a listener must read before its source writes again.
    constexpr int turns = 50;
    int fds[2];
    // Both ends are non-blocking, so the reader's loop ends when the pipe is empty instead of
    // holding up the whole worker.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    std::atomic<int> deleted{0}, written{0}, taken{0}, unreadAtWrite{0};
    auto *writer = new scripted(deleted, [&](int call) {
        // Taken before the write, so it counts bytes of earlier slices that the reader has not yet
        // fetched; the largest value is kept.
        unreadAtWrite = std::max(unreadAtWrite.load(), written - taken);
        runnable::timeSliceResult r;
        // Calls 0 to 49 write one byte each, and call 50 just ends, after checking the last byte
        // was taken.
        r.done = call == turns;
        if (!r.done && ::write(fds[1], "x", 1) == 1)
            ++written;
        r.runSoon = !r.done;
        return r;
    });
    auto *reader = new scripted(deleted, [&](int) {
        char buffer[64];
        ssize_t n;
        // Drains the pipe completely, so one slice is enough however many bytes have gathered.
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            taken += static_cast<int>(n);
        return idleOn(fds[0]);
    });
    threadedRunner t;
    t.add(reader);
    t.add(writer);
    t.start();
    // The reader never finishes, so the test waits for the writer's deletion and for the final
    // byte separately.
    ASSERT_TRUE(eventually([&] { return deleted == 1 && taken == turns; }));
    EXPECT_EQ(unreadAtWrite, 0);
    t.stop(true);
    t.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(threadedRunnerPass, DestructorMayAskItsOwnRunner) {
    threadedRunner t;
    t.start();
    std::atomic<int> deleted{0};
    // 99 is a load this test cannot reach, so reading 0 later proves that the destructor's call
    // ran.
    std::atomic<unsigned long> seenLoad{99};
    auto *r = new scripted(deleted, [](int) { return finished(); });
    // The call comes from inside the worker's own deletion. If the worker deleted while holding a
    // non-recursive lock that load needs, this would hang.
    r->onDelete = [&] { seenLoad = t.load(); };
    ASSERT_TRUE(t.add(r));
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    // The runnable has already left the count by the time it is destroyed.
    EXPECT_EQ(seenLoad, 0u);
    t.stop(true);
    t.join();
}

TEST(threadedRunnerPass, TimerWakesAWorkerWithNoSockets) {
    // Nothing but its own time asks the worker to come back.
    threadedRunner t;
    std::atomic<int> deleted{0};
    auto *r = new scripted(deleted, [](int call) {
        runnable::timeSliceResult res;
        res.timeoutMicroseconds = 1000;
        // Calls 0 to 4 ask for another millisecond and call 5 ends, so the timer has to wake the
        // worker five times.
        res.done = call >= 5;
        return res;
    });
    t.add(r);
    t.start();
    EXPECT_TRUE(eventually([&] { return deleted == 1; }));
    t.stop(true);
    t.join();
}

TEST(threadedRunnerPass, SlicesOnlyWhatASocketATimerOrARaiseConcerns) {
    socketPair sp;
    threadedRunner t;
    std::atomic<int> deleted{0};
    // Waits on its socket and takes what arrives.
    auto *reader = new scripted(deleted, [fd = sp.fds[0]](int) {
        char buf[64];
        // The pair is made of blocking sockets, so MSG_DONTWAIT is needed for the loop to end when
        // nothing is left.
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        return idleOn(fd);
    });
    // Watches a ring: no socket, no timer.
    std::atomic<workerSignal *> worker{nullptr};
    auto *watcher = new scripted(deleted, [&](int) {
        // Inside a slice current() is the signal of the worker running it. Keeping it lets the
        // test thread raise reasons on that worker later.
        worker = workerSignal::current();
        // Noted again in every slice, so the runnable is still waiting for ring data after it has
        // been woken once.
        workerSignal::noteRingWait();
        return runnable::timeSliceResult{};
    });
    // Holds bytes until a ring total: only a threshold raise slices it.
    auto *holder = new scripted(deleted, [&](int) {
        // Registers for the threshold reason alone, which is why plain ring data must pass it by.
        workerSignal::noteThresholdWait();
        return runnable::timeSliceResult{};
    });
    // Keeps the worker busy with its own timer for a while.
    auto *ticker = new scripted(deleted, [](int call) {
        runnable::timeSliceResult r;
        r.timeoutMicroseconds = 500;
        // The ticker takes 41 slices, giving many passes in which the other three could be sliced
        // by mistake.
        r.done = call >= 40;
        return r;
    });
    t.add(reader);
    t.add(watcher);
    t.add(holder);
    t.add(ticker);
    t.start();
    // Only the ticker finishes, so a count of 1 means its passes are over and the tallies below
    // can be compared.
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    EXPECT_EQ(reader->calls, 1) << "not sliced for the ticker's timer";
    EXPECT_EQ(watcher->calls, 1) << "not sliced for the ticker's timer";
    EXPECT_EQ(holder->calls, 1) << "not sliced for the ticker's timer";

    // Its socket: the reader alone.
    ASSERT_EQ(::send(sp.fds[1], "x", 1, 0), 1);
    // The slice also reads the byte, so the socket is quiet again and does not add slices during
    // the next steps.
    ASSERT_TRUE(eventually([&] { return reader->calls == 2; }));
    EXPECT_EQ(watcher->calls, 1);

    // Ring data: the watcher alone; a threshold reached: the holder alone.
    ASSERT_NE(worker.load(), nullptr);
    worker.load()->raise(workerSignal::ringData);
    ASSERT_TRUE(eventually([&] { return watcher->calls == 2; }));
    EXPECT_EQ(reader->calls, 2);
    EXPECT_EQ(holder->calls, 1);
    worker.load()->raise(workerSignal::ringThreshold);
    ASSERT_TRUE(eventually([&] { return holder->calls == 2; }));
    EXPECT_EQ(watcher->calls, 2);
    // A raise without a reason: everyone.
    worker.load()->set();
    ASSERT_TRUE(eventually([&] { return watcher->calls == 3 && reader->calls == 3 && holder->calls == 3; }));

    t.stop(true);
    t.join();
    EXPECT_EQ(deleted, 4);
}

// A hand-over made in a slice stays on its worker, with threadrunnerdebug on as well as off; a connection
// just accepted (made in the listening socket's slice) goes to the least-loaded one.
TEST(threadedRunnerSchedule, ARunnableMadeInASliceStaysOnThatWorkerUnlessPlacedByLoad) {
    struct Case {
        bool byLoad;
        const char *debug;
    };
    // The two plain cases must behave alike with debugging on and off; the last one must leave the
    // worker that made the runnable.
    for (const Case c : {Case{false, "0"}, Case{false, "1"}, Case{true, "0"}}) {
        const bool byLoad = c.byLoad;
        SCOPED_TRACE(std::string(byLoad ? "scheduleOnLeastLoaded" : "schedule") +
                     ", threadrunnerdebug=" + c.debug);
        // Set before the runners are made, so the whole case runs under one value.
        globalConfig().setOption(uniString::utf8("threadrunnerdebug"), uniString::utf8(c.debug));
        threadedRunner a, b;
        std::atomic<int> deleted{0};
        std::atomic<workerSignal *> makerWorker{nullptr}, madeWorker{nullptr}, otherWorker{nullptr};
        auto *maker = new scripted(deleted, [&](int) {
            makerWorker = workerSignal::current();
            // Created during a slice on a's worker; the address of the signal it sees tells which
            // worker ran it.
            auto *made = new scripted(deleted, [&](int) {
                madeWorker = workerSignal::current();
                return finished();
            });
            EXPECT_TRUE(byLoad ? threadedRunner::scheduleOnLeastLoaded(made) : threadedRunner::schedule(made));
            return finished();
        });
        // b is the less loaded one: a placement by load picks it.
        a.add(new scripted(deleted, [](int) { return runnable::timeSliceResult{}; }));
        // With the filler, which returns an empty result and never ends, a holds two runnables. b
        // holds one, or none once that one has finished.
        a.add(maker);
        b.add(new scripted(deleted, [&](int) {
            otherWorker = workerSignal::current();
            return finished();
        }));
        a.start();
        b.start();
        // Both pointers are needed: otherWorker identifies b, and without it a placement by load
        // would have nothing to be compared with.
        ASSERT_TRUE(eventually([&] { return madeWorker.load() != nullptr && otherWorker.load() != nullptr; }));
        EXPECT_EQ(madeWorker.load(), byLoad ? otherWorker.load() : makerWorker.load());
        a.stop(true);
        b.stop(true);
        a.join();
        b.join();
    }
    globalConfig().setOption(uniString::utf8("threadrunnerdebug"), uniString::utf8("0"));
}

TEST(threadedRunnerPass, LoadCountsQueuedRemovals) {
    socketPair sp;
    threadedRunner t;
    std::atomic<int> deleted{0};
    auto *r = new scripted(deleted, [fd = sp.fds[0]](int) { return idleOn(fd); });
    t.add(r);
    t.start();
    ASSERT_TRUE(eventually([&] { return r->calls >= 1; }));
    // Once active, removing it from outside queues it; a second removal changes nothing.
    ASSERT_TRUE(eventually([&] { return t.remove(r); }));
    // The socket is silent and no timer is set, so the queued removal itself has to wake the
    // worker.
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    EXPECT_EQ(t.load(), 0u);
    t.stop(true);
    t.join();
}

TEST(threadedRunnerEnd, NonStdExceptionEndsTheWorker) {
    socketPair sp;
    threadedRunner t;
    std::atomic<int> deleted{0};
    auto *bystander = new scripted(deleted, [fd = sp.fds[0]](int) { return idleOn(fd); });
    auto *thrower = new scripted(deleted, [](int call) -> runnable::timeSliceResult {
        // The first slice only sets a timer, so the throw comes on a later pass, when the worker
        // already has its runnables in hand.
        if (call == 0) {
            runnable::timeSliceResult r;
            r.timeoutMicroseconds = 100;
            return r;
        }
        throw 42;
    });
    t.add(bystander);
    t.add(thrower);
    t.start();
    // The bystander did nothing wrong but is deleted too: a worker that ends frees everything it
    // still holds.
    ASSERT_TRUE(eventually([&] { return deleted == 2; }));
    t.join(); // the loop has ended on its own
    std::atomic<int> late{0};
    auto *refused = new scripted(late, [](int) { return finished(); });
    EXPECT_FALSE(t.add(refused));
    // Passing false must not make a worker whose loop is over accept runnables that nobody would
    // ever slice.
    t.stop(false); // an ended worker stays refusing
    EXPECT_FALSE(t.add(refused));
    delete refused;
    EXPECT_EQ(deleted, 2);
}

// --- a real connection -------------------------------------------------------------

namespace {

// Echoes whatever its peer writes; ends when the peer closes.
class echo : public runnable {
public:
    // Takes over the descriptor, which the destructor closes; the counter is held by reference and
    // must outlive the runnable.
    echo(int fd, std::atomic<int> &deleted) : m_fd(fd), m_deleted(deleted) {}
    ~echo() override {
        ::close(m_fd);
        ++m_deleted;
    }
    uniString::utf8 name() const override { return uniString::utf8("echo"); }
    // Reads until the socket is empty, sends what it can, then waits for one direction. The socket
    // must be non-blocking, or the read loop would hold up every other runnable on the worker.
    timeSliceResult timeSlice() override {
        timeSliceResult r;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n > 0) {
                m_pending.append(buf, size_t(n));
                continue;
            }
            // A return of 0 means the peer has closed. The empty text ends the runnable without a
            // log line.
            if (n == 0)
                throw std::runtime_error("");
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            throw std::runtime_error("");
        }
        while (!m_pending.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // could end the test process.
            ssize_t n = ::send(m_fd, m_pending.data(), m_pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                // send may take just part of the data, so the sent front is removed and the rest
                // is tried again or kept for a later slice.
                m_pending.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            throw std::runtime_error("");
        }
        // While bytes are pending it waits for room to write and not for input, so a peer that
        // does not read its echo is not read from either.
        if (m_pending.empty())
            r.readSockets.insert(m_fd);
        else
            r.writeSockets.insert(m_fd);
        return r;
    }

private:
    int m_fd;
    std::atomic<int> &m_deleted;
    std::string m_pending;
};

struct loopbackPair {
    int client = -1, server = -1;
    loopbackPair() {
        int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname then fills in for the
        // connect.
        a.sin_port = 0;
        EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(::listen(l, 1), 0);
        socklen_t len = sizeof(a);
        ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Connecting before accept works on one thread because the system completes the connection
        // in the listen backlog.
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        // The server end is made non-blocking for the worker; the client end stays blocking, which
        // roundTrip relies on.
        server = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ::close(l);
        timeval tv{30, 0}; // watchdog only
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
};

std::string roundTrip(int client, const std::string &text) {
    EXPECT_EQ(::send(client, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    std::string got;
    char buf[256];
    // TCP keeps no message borders, so the echo may arrive in pieces and is gathered until the
    // length matches.
    while (got.size() < text.size()) {
        ssize_t n = ::recv(client, buf, sizeof(buf), 0);
        // A closed connection, an error or the receive timeout ends the wait, and the caller's
        // comparison then fails on the short text.
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

// Takes over both descriptors: the echo runnable closes the server end, and the client end is
// closed here to make that runnable finish.
void echoOver(int serverFd, int clientFd) {
    auto *t = new threadedRunner;
    t->start();
    std::atomic<int> deleted{0};
    ASSERT_TRUE(threadedRunner::schedule(new echo(serverFd, deleted)));
    EXPECT_EQ(roundTrip(clientFd, "hello"), "hello");
    // Far larger than the 4096-byte read buffer, so the text has to pass through many reads.
    EXPECT_EQ(roundTrip(clientFd, std::string(200000, 'x')), std::string(200000, 'x'));
    ::close(clientFd);
    // An EXPECT and not an ASSERT, so the runner is still shut down when the wait fails.
    EXPECT_TRUE(eventually([&] { return deleted == 1; }));
    shutDown(t);
    EXPECT_EQ(deleted, 1);
}

} // namespace

TEST(threadedRunnerEcho, EchoesOverLoopback) {
    loopbackPair p;
    ASSERT_GE(p.server, 0);
    echoOver(p.server, p.client);
}

TEST(threadedRunnerEcho, EchoesOnADescriptorAbove1500) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t want = 1600;
    // Only the soft limit is raised, which needs no privilege as long as it stays within the hard
    // one; otherwise the test is skipped.
    if (lim.rlim_cur < want) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want)
            GTEST_SKIP() << "hard open-files limit below " << want;
        lim.rlim_cur = want;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    loopbackPair p;
    ASSERT_GE(p.server, 0);
    // Below the limit of 1600 just ensured, and above the 1024 descriptors that an fd_set for
    // select holds on Linux.
    const int high = 1550;
    // The high number now refers to the same connection, so the low one can be closed and the
    // worker sees just the high descriptor.
    ASSERT_EQ(::dup2(p.server, high), high);
    ::close(p.server);
    ::fcntl(high, F_SETFL, ::fcntl(high, F_GETFL) | O_NONBLOCK);
    echoOver(high, p.client);
}
