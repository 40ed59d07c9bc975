// socketSet keeps std::set semantics (ordered, no duplicates) and stays off the heap
// while small.
#include "service/socketSet.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Each case runs its inserts and then its erases on a socketSet and on a std::set side by side, so
// the reference supplies the expected results.
struct Case {
    const char *what;
    std::vector<int> inserts;
    std::vector<int> erases;
};

const Case cases[] = {
    {"empty", {}, {}},
    {"one", {7}, {}},
    {"duplicates", {5, 5, 5, 1, 1}, {}},
    {"unordered", {9, 3, 7, 1}, {}},
    {"spills past inline", {10, 2, 8, 4, 6, 1, 9, 3, 7, 5}, {}},
    {"erase present and absent", {4, 2, 6}, {2, 11}},
    {"erase after spill", {1, 2, 3, 4, 5, 6}, {1, 6, 3}},
};

} // namespace

TEST(socketSet, BehavesLikeStdSetOfDescriptors) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        socketSet s;
        std::set<int> ref;
        for (int fd : c.inserts) {
            // insert must tell in second whether the value was new: {5, 5, 5, 1, 1} gives true,
            // false, false, true, false.
            bool inserted = s.insert(fd).second;
            EXPECT_EQ(inserted, ref.insert(fd).second);
        }
        for (int fd : c.erases)
            EXPECT_EQ(s.erase(fd), ref.erase(fd));
        EXPECT_EQ(std::vector<int>(s.begin(), s.end()), std::vector<int>(ref.begin(), ref.end()));
        EXPECT_EQ(s.size(), ref.size());
        for (int fd = 0; fd < 12; ++fd)
            EXPECT_EQ(s.count(fd), ref.count(fd)) << fd;

        socketSet copy(s);
        EXPECT_TRUE(copy == s);
        socketSet moved(std::move(copy));
        EXPECT_TRUE(moved == s);
        // A moved-from set has to be empty, which is more than the standard promises for a
        // moved-from container.
        EXPECT_TRUE(copy.empty());
        socketSet assigned;
        // 99 occurs in no case, so it would stay visible if assignment merged the sets instead of
        // replacing the old contents.
        assigned.insert(99);
        assigned = s;
        EXPECT_TRUE(assigned == s);
        assigned = std::move(moved);
        EXPECT_TRUE(assigned == s);
    }
}

TEST(socketSet, InsertIntoCopiedSpilledSetLeavesOriginalAlone) {
    socketSet a{1, 2, 3, 4, 5, 6};
    socketSet b(a);
    // Inserting 0 shifts the front and erasing 6 shortens the end, so storage shared with the
    // original would show in a.
    b.insert(0);
    b.erase(6);
    EXPECT_EQ(std::vector<int>(a.begin(), a.end()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(std::vector<int>(b.begin(), b.end()), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}
