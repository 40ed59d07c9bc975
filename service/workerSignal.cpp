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
    if (m_pending.exchange(false, std::memory_order_acq_rel))
        pipeDrivenSignalOps::drain(m_fd);
}

workerSignal *workerSignal::current() noexcept { return tl_current; }

void workerSignal::setCurrent(workerSignal *s) noexcept { tl_current = s; }
