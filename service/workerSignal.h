// workerSignal: the one wake-up of a worker thread. Any thread may raise it; a raise costs one atomic
// exchange, and a descriptor write only for the first raise since the worker last cleared it, so a burst of
// wake-ups (every stream write, adds, removes) reaches a worker as one readable event. A raise says why, so
// the worker slices only the runnables that the reason concerns.
#pragma once

#include <atomic>

class workerSignal {
public:
    // Why a worker is raised; raises between two clears add up.
    enum reason : unsigned {
        ringData = 1u,     // a ring that some reader of this worker watches was written
        everything = 2u,   // slice every runnable once (a kick, a stream gone: rare)
        queueChanged = 4u, // runnables were added or removed, or the worker is asked to stop
        ringThreshold = 8u, // a ring reached the total a reader of this worker holds bytes back for
    };

    // Throws std::runtime_error "[MICROSERVER] Could not create signal pipe [...]" without a descriptor.
    workerSignal();
    ~workerSignal();
    workerSignal(const workerSignal &) = delete;
    workerSignal &operator=(const workerSignal &) = delete;

    // Without a reason: every runnable of the worker is sliced.
    void set() noexcept { raise(everything); }
    void raise(unsigned why) noexcept;
    // The worker, after its wait and before it slices again: later raises wake the next wait. Returns the
    // reasons raised since the last clear.
    unsigned clear() noexcept;
    bool isSet() const noexcept { return m_pending.load(std::memory_order_acquire) != 0; }
    int descriptor() const noexcept { return m_fd; }

    // The signal of the worker whose pass runs on the calling thread; null on any other thread.
    static workerSignal *current() noexcept;
    static void setCurrent(workerSignal *s) noexcept;

    // From a time slice: the runnable waits for ring data (ringWatch), so a ringData raise slices it; or it
    // holds bytes back until the ring reaches a total, so only a ringThreshold raise (or its own timer)
    // slices it, not every write. The worker asks after each slice, which also forgets the marks: the
    // reasons noted (ringData, ringThreshold), 0 for none.
    static void noteRingWait() noexcept;
    static void noteThresholdWait() noexcept;
    static unsigned takeRingWait() noexcept;

private:
    std::atomic<unsigned> m_pending{0};
    int m_fd;
};
