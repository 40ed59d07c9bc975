// threadedRunner: one worker thread that time-slices its runnables and waits once per
// pass on all their sockets, plus the process-wide registry that places new runnables.
// A runner owns and deletes its runnables; it never blocks inside a runnable's slice.
#pragma once

#include "foundation/Tthread.h"
#include "foundation/ktqMutex.h"
#include "service/runnable.h"
#include "service/workerSignal.h"

#include <poll.h>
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

    // Puts a new runnable on the least-loaded runner. False when no runner took it;
    // the caller then still owns it and must delete it.
    static bool schedule(runnable *r);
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
    // True when some socket was ready at once: the pass after it pauses first.
    bool pass();
    void mergeSockets(const runnable::timeSliceResult &result);
    void endLoop() noexcept;

    KTQ_namespace::mutex m_lock;
    workerSignal m_signal; // raised from any thread; the worker's slices reach it as workerSignal::current()
    bool m_stopping;                       // under m_lock
    bool m_loopEnded;                      // under m_lock
    std::set<runnable *> m_pendingAdds;    // under m_lock
    std::set<runnable *> m_pendingRemoves; // under m_lock
    // Changed only by the worker, under m_lock; the worker reads it without the lock.
    std::set<runnable *> m_active;
    unsigned long m_id;

    // Worker-only buffers, kept across passes so an idle pass does not allocate.
    std::vector<pollfd> m_pollFds;
    std::vector<runnable *> m_doomed;
    std::vector<runnable *> m_sliceOrder; // m_active's members in its order, walked by each pass
    bool m_activeChanged = true;

    static KTQ_namespace::mutex registryLock;
    static std::set<threadedRunner *> registry; // under registryLock, ordered by handle
    static unsigned long nextId;                // under registryLock
};

// Raises value to the next multiple of `multiple`; a zero multiple leaves it unchanged.
unsigned long roundUpToMultiple(unsigned long value, unsigned long multiple) noexcept;
