// metadataReassemblyLimits: what one connection may hold of framed metadata being reassembled, counted over
// its open slots: at most 64 slots and 4 MiB of fragment bytes. The framed source and the framed relay reader
// each keep their own slots and tell this counter what they open, restart and close; it names the oldest
// slots to give up when a fragment would pass a limit. It holds no fragment bytes itself and takes no lock
// (one per connection, on the connection's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class metadataReassemblyLimits {
public:
    static constexpr std::size_t defaultSlotLimit = 64;
    static constexpr std::size_t defaultByteLimit = 4u * 1024 * 1024;
    // The one WARN of a connection whose slots were first given up (it names the two limits above).
    static constexpr const char *overflowText =
        "Too much incomplete metadata (over 64 messages or 4194304 bytes): oldest dropped";

    explicit metadataReassemblyLimits(std::size_t slotLimit = defaultSlotLimit,
                                      std::size_t byteLimit = defaultByteLimit);

    struct admission {
        bool fits = false;             // false: the fragment cannot be kept even with every other slot gone
        std::vector<uint32_t> dropped; // slots given up for room, oldest first: the caller erases them
        bool firstOverflow = false;    // the first time this connection lost slots: the caller's one WARN
    };

    // Room for `bytes` more in slot `key`, which counts as open from now on when it was not. The slot itself
    // is never among the dropped; when it still does not fit nothing is counted (a slot not yet open stays
    // closed, an open one keeps what it held).
    admission admit(uint32_t key, std::size_t bytes);
    // The slot starts its collection over: its bytes are no longer held.
    void restarted(uint32_t key);
    // The slot is gone (delivered or erased); a key not counted is ignored.
    void closed(uint32_t key);
    // Every slot gone.
    void clear();

    std::size_t openSlots() const { return m_slots.size(); }
    std::size_t heldBytes() const { return m_bytes; }

private:
    struct slot {
        uint32_t key;
        std::size_t bytes;
    };
    // Oldest first; a few dozen entries at most, so a walk is cheaper than an index.
    std::vector<slot> m_slots;
    std::size_t m_bytes = 0;
    const std::size_t m_slotLimit;
    const std::size_t m_byteLimit;
    bool m_overflowed = false;
};
