// workerSignal: the one wake-up of a worker thread. Any thread may raise it; a raise costs one atomic
// exchange, and a descriptor write only for the first raise since the worker last cleared it, so a burst of
// wake-ups (every stream write, adds, removes) reaches a worker as one readable event.
#pragma once

#include <atomic>

class workerSignal {
public:
    // Throws std::runtime_error "[MICROSERVER] Could not create signal pipe [...]" without a descriptor.
    workerSignal();
    ~workerSignal();
    workerSignal(const workerSignal &) = delete;
    workerSignal &operator=(const workerSignal &) = delete;

    void set() noexcept;
    // The worker, after its wait and before it slices again: later raises wake the next wait.
    void clear() noexcept;
    bool isSet() const noexcept { return m_pending.load(std::memory_order_acquire); }
    int descriptor() const noexcept { return m_fd; }

    // The signal of the worker whose pass runs on the calling thread; null on any other thread.
    static workerSignal *current() noexcept;
    static void setCurrent(workerSignal *s) noexcept;

private:
    std::atomic<bool> m_pending{false};
    int m_fd;
};
