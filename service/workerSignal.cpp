// workerSignal: the raise/clear pair over one eventfd, and the calling thread's own worker signal.
#include "service/workerSignal.h"

#include "service/pipeDrivenSignal.h"

namespace {
thread_local workerSignal *tl_current = nullptr;
thread_local unsigned tl_ringWait = 0;
} // namespace

workerSignal::workerSignal() : m_fd(pipeDrivenSignalOps::create()) {}

workerSignal::~workerSignal() { pipeDrivenSignalOps::destroy(m_fd); }

void workerSignal::raise(unsigned why) noexcept {
    // A reason already pending costs no read-modify-write at all: a stream write raising a worker that has
    // not yet woken from the last one stays one load.
    if ((m_pending.load(std::memory_order_acquire) & why) == why)
        return;
    if (m_pending.fetch_or(why, std::memory_order_acq_rel) == 0)
        pipeDrivenSignalOps::raise(m_fd);
}

unsigned workerSignal::clear() noexcept {
    // Drain before lowering the flag. Lowered first, a raise landing between the two would have its
    // descriptor write drained while the flag stays up, and every later raise would skip the write: the
    // worker would wait forever. A raise that finds the flag still up is covered by the pass that follows.
    if (m_pending.load(std::memory_order_acquire) == 0)
        return 0;
    pipeDrivenSignalOps::drain(m_fd);
    return m_pending.exchange(0, std::memory_order_acq_rel);
}

workerSignal *workerSignal::current() noexcept { return tl_current; }

void workerSignal::setCurrent(workerSignal *s) noexcept { tl_current = s; }

void workerSignal::noteRingWait() noexcept { tl_ringWait |= ringData; }

void workerSignal::noteThresholdWait() noexcept { tl_ringWait |= ringThreshold; }

unsigned workerSignal::takeRingWait() noexcept {
    const unsigned was = tl_ringWait;
    tl_ringWait = 0;
    return was;
}
