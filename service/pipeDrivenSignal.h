// pipeDrivenSignal: a pollable wake-up with at most one wake-up pending until cleared.
// It is one non-blocking close-on-exec eventfd, so readEnd and writeEnd name the same
// descriptor. It only wakes; it carries no data and never blocks its caller.
#pragma once

// A lock that does nothing, for a signal whose owner already guards it.
struct nullLock {
    void lock() noexcept {}
    void unlock() noexcept {}
};

namespace pipeDrivenSignalOps {
// Both throw nothing but the creation failure; write/read results are not needed.
int create(); // throws std::runtime_error when no descriptor can be made
void raise(int fd) noexcept;
void drain(int fd) noexcept;
void destroy(int fd) noexcept;
} // namespace pipeDrivenSignalOps

template <class L> class pipeDrivenSignal {
    // Unlock failures have nothing left to protect; a destructor must not throw them.
    struct held {
        explicit held(L &l) : m_l(l) { m_l.lock(); }
        ~held() {
            try {
                m_l.unlock();
            } catch (...) {
            }
        }
        L &m_l;
    };

public:
    pipeDrivenSignal() : m_signalled(false), m_readEnd(-1), m_writeEnd(-1) {
        m_readEnd = m_writeEnd = pipeDrivenSignalOps::create();
    }
    ~pipeDrivenSignal() {
        // One descriptor behind both ends: close it once.
        if (m_readEnd != -1)
            pipeDrivenSignalOps::destroy(m_readEnd);
        m_readEnd = m_writeEnd = -1;
    }
    pipeDrivenSignal(const pipeDrivenSignal &) = delete;
    pipeDrivenSignal &operator=(const pipeDrivenSignal &) = delete;

    // Any number of sets before a clear leave one wake-up pending.
    void set() {
        held guard(m_lock);
        if (!m_signalled) {
            pipeDrivenSignalOps::raise(m_writeEnd);
            m_signalled = true;
        }
    }

    void clear() {
        held guard(m_lock);
        if (m_signalled) {
            pipeDrivenSignalOps::drain(m_readEnd);
            m_signalled = false;
        }
    }

    // The descriptor to wait on for reading; fixed for the signal's life.
    int readEnd() const noexcept { return m_readEnd; }
    int writeEnd() const noexcept { return m_writeEnd; }

private:
    L m_lock;
    bool m_signalled;
    int m_readEnd;
    int m_writeEnd;
};
