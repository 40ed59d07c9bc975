// Process-wide byte counters by kind of traffic, with the composite figures
// the admin reports show. Counters are never reset and never saved.
#pragma once

#include <cstdint>

namespace bandWidth {

// Kinds 0..15 have counters; 16..23 are sums that getAmount adds up.
enum usageType_t : uint32_t {
    TOTAL = 0,
    PUBLIC_WEB = 1,
    PRIVATE_WEB = 2,
    SOURCE_V1_SENT = 3,
    SOURCE_V1_RECV = 4,
    SOURCE_V2_SENT = 5,
    SOURCE_V2_RECV = 6,
    CLIENT_V1_SENT = 7,
    CLIENT_V2_SENT = 8,
    FLASH_POLICY_SENT = 9,
    RELAY_HANDSHAKE = 10, // counted as received, whichever way its bytes go
    RELAY_V1_RECV = 11,
    RELAY_V2_SENT = 12,
    RELAY_V2_RECV = 13,
    YP_SENT = 14,
    YP_RECV = 15,
    TOTAL_SENT = 16,
    TOTAL_RECV = 17,
    WEB_PAGES = 18,
    SOURCE_SENT = 19,
    SOURCE_RECV = 20,
    CLIENT_SENT = 21,
    RELAY_RECV = 22,
    OTHER = 23,
};

// Adds bytes to the kind (1..15) and to TOTAL, without a lock.
void updateAmount(usageType_t kind, uint64_t bytes);
// A counter, a composite sum of its parts as they stand, or 0 above OTHER.
uint64_t getAmount(usageType_t kind);
// One INFO line with the totals; nothing while nothing was counted.
void logTotals();

} // namespace bandWidth
