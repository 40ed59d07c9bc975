// clientProtocol: the identity both listener protocols share, by which the listener table keys, counts and
// kicks them. Header-only on purpose: the listener table in streams/ uses it without linking any protocol.
// It holds no connection state and never touches the table itself.
#pragma once

#include <atomic>
#include <cstdint>

class clientProtocol {
public:
    clientProtocol() : m_kicked(false), m_uid(nextUid()) {}
    virtual ~clientProtocol() = default;

    clientProtocol(const clientProtocol &) = delete;
    clientProtocol &operator=(const clientProtocol &) = delete;

    // Set by the listener table (an admin kick, or room made for a reserved listener) on another thread;
    // the listener reads it on its own time slices and ends.
    std::atomic<bool> m_kicked;

    // Raises the listener's own wake-up, so a kicked listener of a silent stream ends now instead of at its
    // time-out; every listener protocol overrides it (the base does nothing, for records without a
    // connection). The listener table calls it under its lock, right after setting m_kicked: it must take no
    // lock but a leaf (the listener's signal) and never block.
    virtual void wake() {}

    // Stable for the object's life and unique among current listeners, so log lines, the listener table
    // and admin kicks name one number.
    uint32_t uid() const { return m_uid; }

private:
    // Process-wide, from 1; 0 is skipped when the counter wraps, so no listener is ever "uid 0".
    static uint32_t nextUid() {
        static std::atomic<uint32_t> counter{1};
        uint32_t id = counter.fetch_add(1, std::memory_order_relaxed);
        while (id == 0)
            id = counter.fetch_add(1, std::memory_order_relaxed);
        return id;
    }

    const uint32_t m_uid;
};
