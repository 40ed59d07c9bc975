// timerHeap: the indexed binary heap behind a worker's wake-up times.
#include "service/timerHeap.h"

// Keeps a min-heap of times in m_heap and, in m_position, each slot's index there, so set and drop
// reach an entry without searching. Every move during a sift goes through place, which updates
// both vectors together.
void timerHeap::place(size_t at, entry e) noexcept {
    m_heap[at] = e;
    m_position[e.slot] = at;
}

void timerHeap::siftUp(size_t at) noexcept {
    const entry e = m_heap[at];
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (m_heap[parent].when <= e.when)
            break;
        place(at, m_heap[parent]);
        at = parent;
    }
    place(at, e);
}

void timerHeap::siftDown(size_t at) noexcept {
    const entry e = m_heap[at];
    const size_t n = m_heap.size();
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= n)
            break;
        // The earlier child must move up, or it would sit below a later sibling; index 1 compares
        // 3 and 4.
        if (child + 1 < n && m_heap[child + 1].when < m_heap[child].when)
            ++child;
        if (e.when <= m_heap[child].when)
            break;
        place(at, m_heap[child]);
        at = child;
    }
    place(at, e);
}

void timerHeap::set(size_t slot, int64_t when) {
    if (when == none) {
        drop(slot);
        return;
    }
    if (slot >= m_position.size())
        m_position.resize(slot + 1, absent);
    size_t at = m_position[slot];
    if (at == absent) {
        // Pushed before m_position is written, so a failed allocation leaves the slot absent.
        m_heap.push_back(entry{when, slot});
        at = m_heap.size() - 1;
        m_position[slot] = at;
        siftUp(at);
        return;
    }
    const int64_t was = m_heap[at].when;
    m_heap[at].when = when;
    if (when < was)
        siftUp(at);
    else if (when > was)
        siftDown(at);
}

void timerHeap::drop(size_t slot) noexcept {
    if (slot >= m_position.size() || m_position[slot] == absent)
        return;
    const size_t at = m_position[slot];
    m_position[slot] = absent;
    const entry last = m_heap.back();
    m_heap.pop_back();
    // The dropped entry was the last one, so there is no hole to fill.
    if (at == m_heap.size())
        return;
    place(at, last);
    // The filler may come from another subtree and be earlier than its new parent, so both
    // directions are tried; siftUp may move it, hence the fresh index lookup.
    siftUp(at);
    siftDown(m_position[last.slot]);
}
