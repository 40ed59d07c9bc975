// ringWatch: joining and leaving a ring's watchers on behalf of the worker that runs the reader.
#include "streams/ringWatch.h"

bool ringWatch::watch(streamData *stream, streamData::ringKind ring) {
    workerSignal *worker = workerSignal::current();
    if (m_worker && (m_worker != worker || m_stream != stream || m_ring != ring))
        release();
    if (!worker || !stream)
        return false;
    if (!m_worker) {
        m_entry = stream->addRingWatcher(ring, worker);
        m_stream = stream;
        m_ring = ring;
        m_worker = worker;
    }
    m_entry->armed.store(true, std::memory_order_relaxed);
    // Pairs with the writer's fence: the caller's look at the ring after this sees any write that missed
    // the armed entry.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    workerSignal::noteRingWait();
    return true;
}

bool ringWatch::watchUntil(uint32_t total) {
    if (!m_entry || workerSignal::current() != m_worker)
        return false;
    // The earliest wish of the worker's readers stands.
    uint32_t current = m_entry->wakeAt.load(std::memory_order_relaxed);
    if (!m_entry->wakeAtSet.load(std::memory_order_relaxed) || static_cast<int32_t>(total - current) < 0)
        m_entry->wakeAt.store(total, std::memory_order_relaxed);
    m_entry->wakeAtSet.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    workerSignal::noteThresholdWait();
    const uint32_t now = m_ring == streamData::ringKind::v1 ? m_stream->getV1Total() : m_stream->getV2Total();
    return static_cast<int32_t>(now - total) < 0;
}

void ringWatch::release() noexcept {
    if (!m_worker)
        return;
    try {
        m_stream->removeRingWatcher(m_ring, m_entry);
    } catch (...) {
        // A lock failure leaves a watcher that only causes extra passes; nothing to undo here.
    }
    m_worker = nullptr;
    m_entry = nullptr;
    m_stream = nullptr;
}
