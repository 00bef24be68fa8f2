#include "Libs/CalendarInterval/CalendarInterval.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <ctime>

namespace {
class Calendar : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
        tzset();
    }
    static uint64_t Ms(uint64_t seconds) { return seconds * 1000; }
};
}  // namespace

TEST_F(Calendar, ParseJson)
{
    struct Case { json_t* value; int result; uint32_t type; uint64_t period; };
    const Case cases[] = {
        {json_integer(900000), 0, CalendarIntervalType_fixed, 900000},
        {json_string("daily"), 0, CalendarIntervalType_daily, 0},
        {json_string("weekly"), 0, CalendarIntervalType_weekly, 0},
        {json_string("monthly"), 0, CalendarIntervalType_monthly, 0},
        {json_string("yearly"), 0, CalendarIntervalType_yearly, 0},
        {json_string("Daily"), -3, 0, 0},
        {json_string(""), -2, 0, 0},
        {json_null(), -4, 0, 0},
        {json_real(900000.0), -4, 0, 0},
        {json_integer(0), -5, 0, 0},
        {json_integer(-60000), -5, 0, 0},
        {nullptr, 0, CalendarIntervalType_fixed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        uint32_t type = 77;
        uint64_t period = 77;
        EXPECT_EQ(c.result, CalendarInterval_Parse(c.value, &type, &period));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.period, period);
        json_decref(c.value);
    }
    uint64_t period = 0;
    EXPECT_EQ(-1, CalendarInterval_Parse(nullptr, nullptr, &period));
}

TEST_F(Calendar, AlignStart)
{
    struct Case { uint32_t type; uint64_t period; uint64_t t; uint64_t start; };
    const Case cases[] = {
        // Sunday 2025-03-09 15:00 goes back to Monday 2025-03-03 00:00.
        {CalendarIntervalType_weekly, 0, Ms(1741528800), Ms(1740956400)},
        {CalendarIntervalType_weekly, 0, Ms(1740956400), Ms(1740956400)},
        {CalendarIntervalType_daily, 0, Ms(1741528800), Ms(1741474800)},
        {CalendarIntervalType_monthly, 0, Ms(1741528800), Ms(1740783600)},
        {CalendarIntervalType_yearly, 0, Ms(1741528800), Ms(1735686000)},
        {CalendarIntervalType_monthly, 0, Ms(2214914400), Ms(2214169200)},  // 2040, past 2038
        // Fixed periods count from 1970 UTC, not from local midnight.
        {CalendarIntervalType_fixed, 3600000, Ms(1741528800) + 1234, Ms(1741528800)},
        {CalendarIntervalType_fixed, 86400000, Ms(1741528800), Ms(1741478400)},
        {CalendarIntervalType_fixed, 0, 12345, 12345},
        {7, 0, 12345, 12345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.t);
        EXPECT_EQ(c.start, CalendarInterval_AlignStart(c.type, c.period, c.t));
    }
}

TEST_F(Calendar, NextBoundary)
{
    struct Case { uint32_t type; uint64_t period; uint64_t start; uint64_t next; };
    const Case cases[] = {
        // Any day of December moves on to 1 January 00:00.
        {CalendarIntervalType_monthly, 0, Ms(1765954800), Ms(1767222000)},
        // The autumn change makes the day 25 hours long.
        {CalendarIntervalType_daily, 0, Ms(1761429600), Ms(1761519600)},
        {CalendarIntervalType_weekly, 0, Ms(1740956400), Ms(1741561200)},
        {CalendarIntervalType_yearly, 0, Ms(1741528800), Ms(1767222000)},
        {CalendarIntervalType_fixed, 900000, 1000, 901000},
        {CalendarIntervalType_fixed, 0, 5000, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.start);
        EXPECT_EQ(c.next, CalendarInterval_NextBoundary(c.type, c.period, c.start));
    }
}

TEST_F(Calendar, LabelAndTypeName)
{
    struct Case { uint32_t type; uint64_t t; const char* label; };
    const Case cases[] = {
        {CalendarIntervalType_daily, Ms(1741129200), "5 March 2025"},
        {CalendarIntervalType_weekly, Ms(1735513200), "Week 01 2025"},
        {CalendarIntervalType_monthly, Ms(1741129200), "March 2025"},
        {CalendarIntervalType_yearly, Ms(1741129200), "2025"},
        {CalendarIntervalType_fixed, Ms(1741129200) + 90000, "2025-03-05 00:01"},
    };
    for (const Case& c : cases) {
        char buf[48];
        CalendarInterval_Label(c.type, 0, c.t, buf, sizeof(buf));
        EXPECT_STREQ(c.label, buf);
    }
    char one[1] = {'x'};
    CalendarInterval_Label(CalendarIntervalType_daily, 0, Ms(1741129200), one, 1);
    EXPECT_EQ(0, one[0]);
    CalendarInterval_Label(CalendarIntervalType_daily, 0, 0, nullptr, 10);  // nothing happens

    EXPECT_STREQ("fixed", CalendarInterval_TypeName(0));
    EXPECT_STREQ("yearly", CalendarInterval_TypeName(4));
    EXPECT_STREQ("unknown", CalendarInterval_TypeName(5));
}
