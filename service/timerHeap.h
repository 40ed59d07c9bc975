// timerHeap: a worker's wake-up times, one per runnable slot at most, earliest first. Setting, moving and
// dropping a slot's time costs O(log n) and, once the heap has grown to the worker's size, no allocation,
// so a pass never scans every runnable to find the next time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class timerHeap {
public:
    static constexpr int64_t none = 0;

    // Slot ids are small non-negative integers, reused by the owner once a slot is dropped.
    void set(size_t slot, int64_t when);
    void drop(size_t slot) noexcept;
    bool empty() const noexcept { return m_heap.empty(); }
    // The earliest time and its slot; only when not empty.
    int64_t earliest() const noexcept { return m_heap.front().when; }
    size_t earliestSlot() const noexcept { return m_heap.front().slot; }
    size_t size() const noexcept { return m_heap.size(); }

private:
    struct entry {
        int64_t when;
        size_t slot;
    };
    static constexpr size_t absent = static_cast<size_t>(-1);

    void place(size_t at, entry e) noexcept;
    void siftUp(size_t at) noexcept;
    void siftDown(size_t at) noexcept;

    std::vector<entry> m_heap;
    std::vector<size_t> m_position; // by slot: its index in m_heap, or absent
};
