// Traffic counters: a fixed array of atomics, so the per-send update is two additions that no other
// thread waits for (every listener of every worker counts each send). Nothing is logged meanwhile.
#include "foundation/bandWidth.h"

#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"

#include <atomic>
#include <initializer_list>

namespace bandWidth {

namespace {

constexpr uint32_t counterKinds = 16;

std::atomic<uint64_t> counters[counterKinds] = {};

struct composite {
    usageType_t kind;
    std::initializer_list<usageType_t> parts;
};

const composite composites[] = {
    {TOTAL_SENT,
     {CLIENT_V1_SENT, CLIENT_V2_SENT, SOURCE_V1_SENT, SOURCE_V2_SENT, PUBLIC_WEB, PRIVATE_WEB,
      FLASH_POLICY_SENT, RELAY_V2_SENT, YP_SENT}},
    {TOTAL_RECV, {SOURCE_V1_RECV, SOURCE_V2_RECV, RELAY_HANDSHAKE, RELAY_V1_RECV, RELAY_V2_RECV, YP_RECV}},
    {WEB_PAGES, {PUBLIC_WEB, PRIVATE_WEB}},
    {SOURCE_SENT, {SOURCE_V1_SENT, SOURCE_V2_SENT}},
    {SOURCE_RECV, {SOURCE_V1_RECV, SOURCE_V2_RECV}},
    {CLIENT_SENT, {CLIENT_V1_SENT, CLIENT_V2_SENT}},
    {RELAY_RECV, {RELAY_HANDSHAKE, RELAY_V1_RECV, RELAY_V2_RECV}},
    {OTHER, {FLASH_POLICY_SENT, RELAY_V2_SENT, YP_SENT, YP_RECV}},
};

} // namespace

void updateAmount(usageType_t kind, uint64_t bytes) {
    // A kind without a counter still counts toward the total, and TOTAL
    // itself is added to once, so every byte is in TOTAL exactly once.
    if (kind > TOTAL && kind < counterKinds)
        counters[kind].fetch_add(bytes, std::memory_order_relaxed);
    counters[TOTAL].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t getAmount(usageType_t kind) {
    if (kind < counterKinds)
        return counters[kind].load(std::memory_order_relaxed);
    for (const composite &c : composites) {
        if (c.kind != kind)
            continue;
        uint64_t sum = 0;
        for (usageType_t part : c.parts)
            sum += counters[part].load(std::memory_order_relaxed);
        return sum;
    }
    return 0;
}

void logTotals() {
    const uint64_t total = getAmount(TOTAL);
    if (total == 0)
        return;
    const uint64_t sent = getAmount(TOTAL_SENT);
    const uint64_t recv = getAmount(TOTAL_RECV);
    logInfo("[BANDWIDTH] Total: " + stringUtil::tos(total) + ", Sent: " + stringUtil::tos(sent) +
            ", Recv: " + stringUtil::tos(recv));
}

} // namespace bandWidth
