// The coarse-to-fine order in which a replay sends the slots of a range.
#include <gtest/gtest.h>

#include <vector>

#include "Libs/Replay/Replay.h"

namespace {

std::vector<uint32_t> Walk(uint32_t slots)
{
    std::vector<uint32_t> order;
    ReplayWalk w{};
    ReplayWalk_Start(&w, slots);
    uint32_t slot = 0;
    while (ReplayWalk_Peek(&w, &slot) == 0 && order.size() <= slots) {
        order.push_back(slot);
        ReplayWalk_Advance(&w);
    }
    EXPECT_EQ(1, w.done);
    return order;
}

// Each slot exactly once, also where N - 1 is no power of two (the halved steps fall between
// whole slots there).
TEST(ReplayWalk, EverySlotExactlyOnce)
{
    std::vector<uint32_t> counts;
    for (uint32_t n = 1; n <= 40; n++) counts.push_back(n);
    for (uint32_t n : {127u, 128u, 129u, 1000u, 4097u}) counts.push_back(n);
    for (uint32_t n : counts) {
        SCOPED_TRACE(n);
        std::vector<uint32_t> order = Walk(n);
        ASSERT_EQ(n, order.size());
        std::vector<int> seen(n, 0);
        for (uint32_t s : order) {
            ASSERT_LT(s, n);
            seen[s]++;
        }
        for (uint32_t s = 0; s < n; s++) EXPECT_EQ(1, seen[s]) << "slot " << s;
        // The two ends come first.
        EXPECT_EQ(0u, order[0]);
        if (n > 1) {
            EXPECT_EQ(n - 1, order[1]);
        }
    }
}

TEST(ReplayWalk, OrderGoesCoarseToFine)
{
    struct Case {
        uint32_t slots;
        std::vector<uint32_t> order;
    };
    const Case cases[] = {
        {2, {0, 1}},
        {3, {0, 2, 1}},
        {5, {0, 4, 2, 1, 3}},
        {6, {0, 5, 4, 2, 1, 3}},
        {9, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
        {11, {0, 10, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slots);
        EXPECT_EQ(c.order, Walk(c.slots));
    }
    EXPECT_TRUE(Walk(0).empty());
    EXPECT_TRUE(Walk(ReplayWalk_MAX_SLOTS + 1).empty());
}

// The largest range keeps its levels within 32 bits: the first slots are the ends and the middle.
TEST(ReplayWalk, LargestRangeStartsWithEndsAndMiddle)
{
    ReplayWalk w{};
    ReplayWalk_Start(&w, ReplayWalk_MAX_SLOTS);
    uint32_t got[4] = {};
    for (uint32_t& s : got) {
        ASSERT_EQ(0, ReplayWalk_Peek(&w, &s));
        ReplayWalk_Advance(&w);
    }
    EXPECT_EQ(0u, got[0]);
    EXPECT_EQ(0x80000000u, got[1]);
    EXPECT_EQ(0x40000000u, got[2]);
    EXPECT_EQ(0x20000000u, got[3]);
}

}  // namespace
