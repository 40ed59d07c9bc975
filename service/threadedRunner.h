// threadedRunner: one worker thread that time-slices its runnables and waits for their sockets, their
// wake-up times and its own signal, plus the process-wide registry that places new runnables. A pass
// slices the runnables that something happened to, not all of them. A runner owns and deletes its
// runnables; it never blocks inside a runnable's slice.
#pragma once

#include "foundation/Tthread.h"
#include "foundation/ktqMutex.h"
#include "service/readinessSet.h"
#include "service/runnable.h"
#include "service/timerHeap.h"
#include "service/workerSignal.h"

#include <map>
#include <set>
#include <vector>

// Lock order: threadedRunner::registryLock before a runner's m_lock; the logger's
// queue lock is innermost. The worker never takes the registry lock under m_lock.
class threadedRunner : public Tthread<vthread_stub> {
public:
    threadedRunner();
    ~threadedRunner() override;

    threadedRunner(const threadedRunner &) = delete;
    threadedRunner &operator=(const threadedRunner &) = delete;

    // Puts a new runnable on the least-loaded runner; one made inside a slice (a connection handed from one
    // protocol to the next) stays on that slice's runner. False when no runner took it; the caller then
    // still owns it and must delete it.
    static bool schedule(runnable *r);
    // The same, but always on the least-loaded runner: for a connection just accepted, which must not stay
    // on the worker of the listening socket that took it.
    static bool scheduleOnLeastLoaded(runnable *r);
    // Asks each runner in turn to remove the runnable, until one does.
    static void unschedule(runnable *r);

    bool add(runnable *r);
    bool add(const std::set<runnable *> &rs);
    bool remove(runnable *r);
    void stop(bool stopping);
    unsigned long load();
    unsigned long id() const noexcept { return m_id; }

    // Folds one runnable's wake-up request into the pass's: the earliest positive time
    // wins, and (0, 0) means no time-out at all.
    static void foldTimeout(int &passSeconds, int &passMicroseconds, int seconds, int microseconds) noexcept;
    // The pass's time-out as a poll() argument: -1 for none, otherwise rounded up.
    static int pollTimeoutMs(int passSeconds, int passMicroseconds) noexcept;

protected:
    int run() override;

private:
    // One runnable as the worker keeps it: the descriptors registered for it and why it would be sliced.
    struct slot {
        runnable *r = nullptr;
        socketSet reads;  // registered in m_waitSet as its last slice reported them
        socketSet writes;
        bool ready = false;      // queued in m_ready for the next slicing
        bool soon = false;       // gave its share back (runSoon): queued behind what the next wait finds
        bool ringWaiter = false; // watches a ring: a ringData raise slices it
        bool thresholdWaiter = false; // holds bytes until a ring total: a ringThreshold raise slices it
        bool idleWaiter = false; // asked for nothing at all: any raise slices it
        bool gone = false;       // finished or removed; deleted after the pass
        uint64_t socketPass = 0; // the last pass that found one of its sockets ready
    };

    static constexpr uint64_t ownTag = ~uint64_t(0); // the signal's entry in m_waitSet
    static int64_t nowMicroseconds() noexcept;
    // The least-loaded runner that takes r, else the first that does (logged with threadrunnerdebug).
    static bool placeByLoad(runnable *r, bool debug);
    // threadrunnerdebug's line of each runner's load, in registry order; registryLock held.
    static void logLoadsLocked();

    // Slices the runnables queued as ready, each once (with its runAgainNow repeats).
    void sliceReady();
    // ringWait: the reasons the slice noted (workerSignal::takeRingWait).
    void applyResult(size_t index, const runnable::timeSliceResult &result, unsigned ringWait, int64_t now);
    void markReady(size_t index);
    // Queues the slots of waiters whose flag is still set (clearing it) and empties the list.
    void markWaitersReady(std::vector<size_t> &waiters, bool slot::*waiting);
    void unregister(slot &s) noexcept;
    // Waits for the next socket, timer or raise and queues what became ready; true when the worker seems
    // to spin on sockets that stay ready.
    bool waitAndCollect();
    void applyQueuedChanges(bool &stopNow);
    void endLoop() noexcept;

    KTQ_namespace::mutex m_lock;
    workerSignal m_signal; // raised from any thread; the worker's slices reach it as workerSignal::current()
    bool m_stopping;                       // under m_lock
    bool m_loopEnded;                      // under m_lock
    std::set<runnable *> m_pendingAdds;    // under m_lock
    std::set<runnable *> m_pendingRemoves; // under m_lock
    // Changed only by the worker, under m_lock; the worker reads it without the lock. Maps to the slot.
    std::map<runnable *, size_t> m_active;
    unsigned long m_id;

    // Worker-only state, kept across passes so an idle pass does not allocate.
    readinessSet m_waitSet;
    timerHeap m_timers;
    std::vector<slot> m_slots;
    std::vector<size_t> m_freeSlots;
    std::vector<size_t> m_ready;
    std::vector<size_t> m_soon; // runSoon slots, queued once the wait has queued what it found
    std::vector<size_t> m_slicing;
    std::vector<size_t> m_ringWaiters; // may name a slot twice or one no longer waiting: checked when used
    std::vector<size_t> m_thresholdWaiters; // the same for threshold waiters
    std::vector<size_t> m_idleWaiters;
    std::vector<size_t> m_waiterScratch;
    std::vector<runnable *> m_doomed;
    std::vector<epoll_event> m_events;
    bool m_unwatchableSeen = false;
    uint64_t m_passNumber = 0;
    unsigned m_spinningPasses = 0;

    static KTQ_namespace::mutex registryLock;
    static std::set<threadedRunner *> registry; // under registryLock, ordered by handle
    static unsigned long nextId;                // under registryLock
};

// Raises value to the next multiple of `multiple`; a zero multiple leaves it unchanged.
unsigned long roundUpToMultiple(unsigned long value, unsigned long multiple) noexcept;
