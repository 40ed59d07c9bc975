// The worker's wake-up times: earliest first whatever the order of setting, moving and dropping.
#include "service/timerHeap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

// Pops everything, earliest first, as (time, slot) pairs.
std::vector<std::pair<int64_t, size_t>> drain(timerHeap &h) {
    std::vector<std::pair<int64_t, size_t>> out;
    while (!h.empty()) {
        out.emplace_back(h.earliest(), h.earliestSlot());
        h.drop(h.earliestSlot());
    }
    return out;
}

} // namespace

TEST(timerHeap, SetMoveAndDropKeepTheEarliestFirst) {
    timerHeap h;
    EXPECT_TRUE(h.empty());
    h.set(3, 300);
    h.set(1, 100);
    h.set(7, 700);
    h.set(2, 200);
    EXPECT_EQ(h.earliestSlot(), 1u);
    h.set(7, 50); // moved earlier
    EXPECT_EQ(h.earliestSlot(), 7u);
    h.set(7, 900); // and later again
    h.drop(2);
    h.drop(42); // never set: nothing happens
    h.set(3, timerHeap::none); // "none" drops it
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(drain(h), (std::vector<std::pair<int64_t, size_t>>{{100, 1}, {900, 7}}));
}

TEST(timerHeap, MatchesASortedModelUnderRandomChanges) {
    std::mt19937 rng(12345);
    timerHeap h;
    std::map<size_t, int64_t> model;
    for (int step = 0; step < 20000; ++step) {
        const size_t slot = rng() % 64;
        if (rng() % 4 == 0) {
            h.drop(slot);
            model.erase(slot);
        } else {
            const int64_t when = 1 + int64_t(rng() % 1000);
            h.set(slot, when);
            model[slot] = when;
        }
        ASSERT_EQ(h.size(), model.size());
        if (!model.empty()) {
            int64_t least = INT64_MAX;
            for (auto &[s, w] : model)
                least = std::min(least, w);
            ASSERT_EQ(h.earliest(), least);
            ASSERT_EQ(model.at(h.earliestSlot()), least);
        }
    }
}
