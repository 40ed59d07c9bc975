// workerSignal: the raise/clear pair over one eventfd, and the calling thread's own worker signal.
#include "service/workerSignal.h"

#include "service/pipeDrivenSignal.h"

namespace {
thread_local workerSignal *tl_current = nullptr;
}

workerSignal::workerSignal() : m_fd(pipeDrivenSignalOps::create()) {}

workerSignal::~workerSignal() { pipeDrivenSignalOps::destroy(m_fd); }

void workerSignal::set() noexcept {
    if (!m_pending.exchange(true, std::memory_order_acq_rel))
        pipeDrivenSignalOps::raise(m_fd);
}

void workerSignal::clear() noexcept {
    // Drain before lowering the flag. Lowered first, a raise landing between the two would have its
    // descriptor write drained while the flag stays up, and every later raise would skip the write: the
    // worker would wait forever. A raise that finds the flag still up is covered by the pass that follows.
    if (m_pending.load(std::memory_order_acquire)) {
        pipeDrivenSignalOps::drain(m_fd);
        m_pending.store(false, std::memory_order_release);
    }
}

workerSignal *workerSignal::current() noexcept { return tl_current; }

void workerSignal::setCurrent(workerSignal *s) noexcept { tl_current = s; }
