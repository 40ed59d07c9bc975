// The per-connection bounds of metadata reassembly: slot and byte counts, which slots are given up (the
// oldest, never the one being filled), the single overflow report, and what restart, close and clear give
// back.
#include "sources/metadataReassemblyLimits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Step {
    char op; // 'a' admit, 'r' restarted, 'c' closed, 'x' clear
    uint32_t key;
    std::size_t bytes;
    bool fits;
    std::vector<uint32_t> dropped;
    bool firstOverflow;
    std::size_t slots, held; // counts after the step
};

TEST(metadataReassemblyLimits, CountsAndGivesUpTheOldestSlots) {
    struct Case {
        const char *name;
        std::size_t slotLimit, byteLimit;
        std::vector<Step> steps;
    } cases[] = {
        {"SlotLimit",
         3,
         100,
         {{'a', 1, 10, true, {}, false, 1, 10},
          {'a', 2, 10, true, {}, false, 2, 20},
          {'a', 3, 10, true, {}, false, 3, 30},
          {'a', 1, 5, true, {}, false, 3, 35}, // an open slot does not count twice
          {'a', 4, 1, true, {1}, true, 3, 21},
          {'a', 5, 1, true, {2}, false, 3, 12}}}, // reported once per connection
        {"ByteLimitDropsUntilItFits",
         10,
         30,
         {{'a', 1, 10, true, {}, false, 1, 10},
          {'a', 2, 10, true, {}, false, 2, 20},
          {'a', 3, 5, true, {}, false, 3, 25},
          {'a', 3, 25, true, {1, 2}, true, 1, 30}}}, // never the slot being filled
        {"TooLargeForItsOwnSlot",
         10,
         30,
         {{'a', 1, 20, true, {}, false, 1, 20},
          {'a', 2, 5, true, {}, false, 2, 25},
          {'a', 1, 15, false, {2}, true, 1, 20},   // keeps what it held
          {'a', 9, 31, false, {1}, false, 0, 0}}}, // not opened
        {"RestartCloseAndClearGiveBack",
         10,
         100,
         {{'a', 1, 10, true, {}, false, 1, 10},
          {'a', 2, 20, true, {}, false, 2, 30},
          {'r', 1, 0, true, {}, false, 2, 20},
          {'c', 2, 0, true, {}, false, 1, 0},
          {'c', 7, 0, true, {}, false, 1, 0},
          {'a', 3, 40, true, {}, false, 2, 40},
          {'x', 0, 0, true, {}, false, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        metadataReassemblyLimits limits(c.slotLimit, c.byteLimit);
        int n = 0;
        for (const Step &s : c.steps) {
            SCOPED_TRACE(++n);
            if (s.op == 'a') {
                const auto r = limits.admit(s.key, s.bytes);
                EXPECT_EQ(r.fits, s.fits);
                EXPECT_EQ(r.dropped, s.dropped);
                EXPECT_EQ(r.firstOverflow, s.firstOverflow);
            } else if (s.op == 'r') {
                limits.restarted(s.key);
            } else if (s.op == 'c') {
                limits.closed(s.key);
            } else {
                limits.clear();
            }
            EXPECT_EQ(limits.openSlots(), s.slots);
            EXPECT_EQ(limits.heldBytes(), s.held);
        }
    }
}

TEST(metadataReassemblyLimits, DefaultsAreSixtyFourSlotsAndFourMebibytes) {
    metadataReassemblyLimits limits;
    for (uint32_t k = 0; k < 64; ++k)
        ASSERT_TRUE(limits.admit(k, 65536).fits);
    EXPECT_EQ(limits.heldBytes(), 4u * 1024 * 1024);
    const auto r = limits.admit(64, 1);
    EXPECT_EQ(r.dropped, std::vector<uint32_t>{0});
    EXPECT_EQ(limits.openSlots(), 64u);
}

} // namespace
