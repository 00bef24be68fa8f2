#include "Libs/SystemTime.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

class SetSystemTime : public DrivenClockTest {};

TEST_F(SetSystemTime, ToleranceAndFailure)
{
    struct Case { int64_t offset; int fail; int result; uint64_t wallAfter; uint32_t calls; };
    const Case cases[] = {
        {999, 0, 1, kWallStart, 0},
        {-999, 0, 1, kWallStart, 0},
        {1000, 0, 0, kWallStart + 1000, 1},
        {-5000, 0, 0, kWallStart - 5000, 1},
        {1000, 1, -1, kWallStart, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SystemClock_Drive(kWallStart, kMonoStart);
        SystemClock_FailSetTime(c.fail);
        g_SystemTimeMS_IsSet = 0;
        uint64_t want = kWallStart + c.offset;
        EXPECT_EQ(c.result, SetSystemTimeMS(&want));
        EXPECT_EQ(c.wallAfter, SystemTimeMS(nullptr));
        EXPECT_EQ(c.calls, SystemClock_SetTimeCalls());
        EXPECT_EQ(c.result >= 0 ? 1 : 0, g_SystemTimeMS_IsSet);
    }
    g_SystemTimeMS_IsSet = 0;
}

TEST_F(SetSystemTime, ZeroNeverMarksTheClockSet)
{
    SystemClock_Drive(500, kMonoStart);
    g_SystemTimeMS_IsSet = 0;
    uint64_t zero = 0;
    EXPECT_EQ(1, SetSystemTimeMS(&zero));
    EXPECT_EQ(0, g_SystemTimeMS_IsSet);
}

TEST_F(SetSystemTime, DrivenClocksMoveOnlyWhenTold)
{
    uint64_t w = 0, m = 0;
    EXPECT_EQ(kWallStart, SystemTimeMS(&w));
    EXPECT_EQ(kWallStart, w);
    EXPECT_EQ(kMonoStart, SystemMonotonicMS(&m));
    SystemClock_Advance(1500);
    EXPECT_EQ(kMonoStart + 1500, SystemMonotonicMS(nullptr));
    EXPECT_EQ((uint32_t)((kWallStart + 1500) / 1000), SystemTime());
    EXPECT_EQ((uint32_t)((kMonoStart + 1500) / 1000), SystemMonotonic());
}
