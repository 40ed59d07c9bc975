// metadataFragmentRecord: one framed metadata message being reassembled from its fragments (up to 32, each
// kept once), as the framed source and the framed relay reader collect them; the limits over all records
// of a connection are metadataReassemblyLimits'.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct metadataFragmentRecord {
    static constexpr uint16_t maxSpan = 32;

    struct fragment {
        std::vector<unsigned char> data;
        bool present = false;
    };
    uint16_t span = 0;     // the message's fragment count; 0 in a new record
    uint16_t received = 0; // fragments present
    std::array<fragment, maxSpan> fragments; // fragment i (from 1) in slot i - 1

    // Every fragment gone; the span stays.
    void reset();
    // Fragments 1 to span, in order, as one message.
    std::vector<unsigned char> joined() const;
};
