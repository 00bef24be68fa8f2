#include "Libs/Random.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Libs/SystemTime.h"
#include "support/TestSupport.h"

class RandomTest : public DrivenClockTest {};

TEST_F(RandomTest, SeedsOnceFromTheMonotonicClock) {
    g_LastRandomSeedNumber = 0;
    getRandomUInt16(0, 10);
    EXPECT_EQ(kMonoStart, g_LastRandomSeedNumber);
    SystemClock_Advance(5000);
    getRandomUInt8(0, 10);
    EXPECT_EQ(kMonoStart, g_LastRandomSeedNumber);
}

TEST_F(RandomTest, IntegersStayInTheirRange) {
    EXPECT_EQ(5, getRandomUInt16(5, 5));
    EXPECT_EQ(5, getRandomUInt16(5, 4));
    EXPECT_EQ(9, getRandomUInt8(9, 9));
    bool sawHigh = false;
    for (int i = 0; i < 20000; ++i) {
        uint16_t v = getRandomUInt16(0, 0xFFFF);
        ASSERT_NE(0xFFFF, v);
        sawHigh = sawHigh || v > 0x8000;
        uint16_t w = getRandomUInt16(100, 110);
        ASSERT_GE(w, 100);
        ASSERT_LT(w, 110);
        uint8_t u = getRandomUInt8(250, 255);
        ASSERT_GE(u, 250);
        ASSERT_LT(u, 255);
    }
    EXPECT_TRUE(sawHigh);
}

TEST_F(RandomTest, FloatsFollowTheirEdgeRules) {
    EXPECT_EQ(2.5f, getRandomFloat(2.5f, 2.5f));
    EXPECT_EQ(0.0f, getRandomFloat(3.0f, 1.0f));
    for (int i = 0; i < 1000; ++i) {
        float v = getRandomFloat(-1.0f, 1.0f);
        ASSERT_GE(v, -1.0f);
        ASSERT_LE(v, 1.0f);
    }
}

TEST_F(RandomTest, FillersWriteExactlyTheBytesAsked) {
    for (uint32_t n : {0u, 1u, 15u, 16u, 31u, 100u}) {
        SCOPED_TRACE(n);
        uint8_t buf[128];
        memset(buf, 0xEE, sizeof buf);
        generateRandom(buf, n);
        EXPECT_EQ(0xEE, buf[n]);
        memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(0, Random_Buffer(buf, n));
        EXPECT_EQ(0xEE, buf[n]);
    }
    uint8_t a[45], b[45];
    generateRandom(a, sizeof a);
    generateRandom(b, sizeof b);
    EXPECT_NE(0, memcmp(a, b, sizeof a));
}
