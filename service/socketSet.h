// socketSet: the small ordered set of descriptors a time slice reports it waits on.
// Holds up to four descriptors without touching the heap, because every connection
// returns one on every pass; it never owns or closes the descriptors it lists.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

// Invariant: the first m_size elements at m_data are strictly ascending, which the binary searches
// and the equality test rely on. m_data points either at m_inline or at a heap block this object
// owns, and m_capacity describes whichever is in use. Iterators are plain pointers, so an insert
// that grows, or any shift of elements, invalidates them.
class socketSet {
public:
    using value_type = int;
    using iterator = const int *;
    using const_iterator = const int *;
    using size_type = std::size_t;

    static constexpr size_type inlineCapacity = 4;

    socketSet() noexcept : m_data(m_inline), m_size(0), m_capacity(inlineCapacity) {}
    socketSet(std::initializer_list<int> fds) : socketSet() {
        for (int fd : fds)
            insert(fd);
    }
    // Delegating first gives assignFrom a valid empty destination, and the destructor still runs
    // if its allocation throws.
    socketSet(const socketSet &other) : socketSet() { assignFrom(other); }
    socketSet(socketSet &&other) noexcept : socketSet() { takeFrom(other); }
    socketSet &operator=(const socketSet &other) {
        if (this != &other)
            assignFrom(other);
        return *this;
    }
    socketSet &operator=(socketSet &&other) noexcept {
        if (this != &other) {
            // takeFrom overwrites m_data without freeing it and, for an inline source, expects
            // m_data to point at m_inline already; release ensures both.
            release();
            takeFrom(other);
        }
        return *this;
    }
    ~socketSet() { release(); }

    const_iterator begin() const noexcept { return m_data; }
    const_iterator end() const noexcept { return m_data + m_size; }
    size_type size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    // Keeps a heap block for reuse; release is what gives it back.
    void clear() noexcept { m_size = 0; }

    const_iterator find(int fd) const noexcept {
        const_iterator it = std::lower_bound(begin(), end(), fd);
        return (it != end() && *it == fd) ? it : end();
    }
    size_type count(int fd) const noexcept { return find(fd) != end() ? 1 : 0; }
    bool contains(int fd) const noexcept { return find(fd) != end(); }

    std::pair<const_iterator, bool> insert(int fd) {
        int *pos = std::lower_bound(m_data, m_data + m_size, fd);
        if (pos != m_data + m_size && *pos == fd)
            return {pos, false};
        // The position is kept as an index because grow may free the block pos points into.
        // Inserting 8 into {3, 7, 9, 12} gives index 2, doubles the capacity to 8, moves two
        // elements up and yields {3, 7, 8, 9, 12}.
        size_type index = static_cast<size_type>(pos - m_data);
        if (m_size == m_capacity)
            grow(m_capacity * 2);
        pos = m_data + index;
        std::memmove(pos + 1, pos, (m_size - index) * sizeof(int));
        *pos = fd;
        ++m_size;
        return {pos, true};
    }
    template <class It> void insert(It first, It last) {
        for (; first != last; ++first)
            insert(*first);
    }

    size_type erase(int fd) noexcept {
        int *pos = std::lower_bound(m_data, m_data + m_size, fd);
        if (pos == m_data + m_size || *pos != fd)
            return 0;
        // Closes the gap with the elements after pos: erasing 3 from {3, 7, 9} moves 3 - 1 - 0 = 2
        // of them. The ranges overlap, hence memmove.
        std::memmove(pos, pos + 1, (m_size - 1 - static_cast<size_type>(pos - m_data)) * sizeof(int));
        --m_size;
        return 1;
    }

    friend bool operator==(const socketSet &a, const socketSet &b) noexcept {
        return a.m_size == b.m_size && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    bool onHeap() const noexcept { return m_data != m_inline; }

    // Capacity must be at least m_size. The allocation comes before any change, so a throwing new
    // leaves the set as it was.
    void grow(size_type capacity) {
        int *bigger = new int[capacity];
        std::memcpy(bigger, m_data, m_size * sizeof(int));
        if (onHeap())
            delete[] m_data;
        m_data = bigger;
        m_capacity = capacity;
    }

    void release() noexcept {
        if (onHeap())
            delete[] m_data;
        m_data = m_inline;
        m_size = 0;
        m_capacity = inlineCapacity;
    }

    // Elements copied by grow are simply overwritten here. Self-assignment is excluded by the
    // caller, as memcpy needs separate ranges.
    void assignFrom(const socketSet &other) {
        if (other.m_size > m_capacity)
            grow(other.m_size);
        std::memcpy(m_data, other.m_data, other.m_size * sizeof(int));
        m_size = other.m_size;
    }

    // Leaves `other` empty and inline; a heap block changes owner instead of being copied.
    void takeFrom(socketSet &other) noexcept {
        if (other.onHeap()) {
            m_data = other.m_data;
            m_capacity = other.m_capacity;
        } else {
            // Inline elements live inside the other object, so they have to be copied; m_data is
            // left alone because callers have already set it to m_inline.
            std::memcpy(m_inline, other.m_inline, other.m_size * sizeof(int));
        }
        m_size = other.m_size;
        other.m_data = other.m_inline;
        other.m_size = 0;
        other.m_capacity = inlineCapacity;
    }

    int m_inline[inlineCapacity];
    int *m_data;
    size_type m_size;
    size_type m_capacity;
};
