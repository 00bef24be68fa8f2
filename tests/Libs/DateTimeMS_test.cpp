#include "Libs/DateTimeMS.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr const char* kCET = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

void UseZone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// The controller's zone applied, as the core does on its first pass.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseZone(kCET);
        DateTimeMS_SetTimeZoneApplied(1);
    }
    void TearDown() override { DateTimeMS_SetTimeZoneApplied(0); }
    static uint64_t Ms(uint64_t seconds) { return seconds * 1000; }
};
}  // namespace

TEST_F(LocalTime, SetEpochFillsBothHalves)
{
    DateTimeMS dt;
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 0));
    EXPECT_STREQ("1970-01-01 00:00:00.000", dt.utcText);
    EXPECT_STREQ("1970-01-01 01:00:00.000", dt.localText);
    EXPECT_STREQ("1970-01-01", dt.localDate);
    EXPECT_STREQ("01:00:00", dt.localTime);
    EXPECT_STREQ("00:00:00", dt.utcTime);
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 1999));
    EXPECT_STREQ("1970-01-01 00:00:01.999", dt.utcText);
    EXPECT_STREQ("1970-01-01 01:00:01.999", dt.localText);
    EXPECT_EQ(1999u, dt.epochMs);
    // Past 2038, which a 32-bit time_t cannot hold.
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, Ms(2208988800)));
    EXPECT_STREQ("2040-01-01 00:00:00.000", dt.utcText);
    EXPECT_STREQ("2040-01-01 01:00:00.000", dt.localText);
}

TEST_F(LocalTime, NothingIsFilledBeforeTheZoneIsApplied)
{
    DateTimeMS dt;
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, Ms(1741129200)));
    DateTimeMS before = dt;
    DateTimeMS_SetTimeZoneApplied(0);
    EXPECT_EQ(-1, DateTimeMS_SetEpoch(&dt, 5000));
    EXPECT_EQ(0, memcmp(&before, &dt, sizeof(dt)));
    EXPECT_EQ(-1, DateTimeMS_AddHours(&dt, 1));
    EXPECT_EQ(-1, DateTimeMS_Set(&dt, 2025, 1, 1, 0, 0, 0, 1));
    char buf[32] = "x";
    EXPECT_EQ(-1, DateTimeMS_FormatLocalDateTime(0, buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(-2, DateTimeMS_ParseCustom(&dt, "2025-01-01T00:00:00", 0, "%Y-%m-%dT%H:%M:%S"));
    // Parsing does not depend on the flag.
    uint64_t ms = 0;
    EXPECT_EQ(0, DateTimeMS_ParseLocalToEpoch("2025-03-05", &ms));
    EXPECT_EQ(Ms(1741129200), ms);
}

TEST_F(LocalTime, FormatsTheLocalDateAndTime)
{
    const uint64_t midnight = Ms(1741129200);  // 2025-03-05 00:00 local
    char buf[20];
    EXPECT_EQ(0, DateTimeMS_FormatLocalDateOrDateTime(midnight, buf, sizeof(buf)));
    EXPECT_STREQ("2025-03-05", buf);
    EXPECT_EQ(0, DateTimeMS_FormatLocalDateOrDateTime(midnight + 1000, buf, sizeof(buf)));
    EXPECT_STREQ("2025-03-05 00:00:01", buf);
    EXPECT_EQ(0, DateTimeMS_FormatLocalDateTime(midnight, buf, sizeof(buf)));
    EXPECT_STREQ("2025-03-05 00:00:00", buf);
    EXPECT_EQ(-1, DateTimeMS_FormatLocalDateOrDateTime(midnight, buf, 19));
    EXPECT_STREQ("", buf);
    char date[11];
    EXPECT_EQ(0, DateTimeMS_FormatLocalDate(midnight - 1, date, sizeof(date)));
    EXPECT_STREQ("2025-03-04", date);
    EXPECT_EQ(-1, DateTimeMS_FormatLocalDate(midnight, date, 10));
    EXPECT_EQ(-1, DateTimeMS_FormatLocalDate(midnight, nullptr, 11));
}

TEST_F(LocalTime, ParsesFixedFormsByLength)
{
    struct Case { const char* text; int utc; int result; const char* localDate; const char* utcText; };
    const Case cases[] = {
        {"2025-03-05 00:00:00", 0, 0, "2025-03-05", "2025-03-04 23:00:00"},
        {"2025-03-05 10:30", 0, 0, "2025-03-05", "2025-03-05 09:30:00"},
        {"2025-03-05", 0, 0, "2025-03-05", "2025-03-04 23:00:00"},
        {"12:30:00", 0, 0, "1970-01-01", "1970-01-01 11:30:00"},
        {"2025-03-05 10:30:00", 1, 0, "2025-03-05", "2025-03-05 10:30:00"},
        {"2025-03-05 10:30:0", 0, -1, "", ""},    // 18 characters
        {"2025-03-05 10:30:00x", 0, -1, "", ""},  // 20
        {"2025-03-05 10:3", 0, -1, "", ""},       // 15
        {"2025-03-05Tab:30:00", 0, -2, "", ""},
        {"2025-03-05 xx:30", 0, -2, "", ""},
        {"2025/03/05", 0, -3, "", ""},
        {"12-30-00", 0, -4, "", ""},
        {"", 0, -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DateTimeMS dt;
        ASSERT_EQ(c.result, DateTimeMS_Parse(&dt, c.text, c.utc));
        if (c.result != 0) continue;
        EXPECT_STREQ(c.localDate, dt.localDate);
        EXPECT_EQ(0, strncmp(c.utcText, dt.utcText, 19)) << dt.utcText;
    }
    // Out-of-range fields are normalised by the conversion, not refused.
    DateTimeMS dt;
    ASSERT_EQ(0, DateTimeMS_Parse(&dt, "2025-13-45", 0));
    EXPECT_EQ(Ms(1771023600), dt.epochMs);  // 2026-02-14 00:00 local
    EXPECT_STREQ("2026-02-13 23:00:00", dt.utcText);
    EXPECT_EQ(1, dt.localTm.tm_mon);
    EXPECT_EQ(14, dt.localTm.tm_mday);
    EXPECT_EQ(-1, DateTimeMS_ParseLocalToEpoch(nullptr, nullptr));
}

TEST_F(LocalTime, CalendarArithmeticKeepsTheLocalWallClock)
{
    DateTimeMS dt;
    // Across the spring change a day is 23 hours long.
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, Ms(1743246000)));  // 2025-03-29 12:00 CET
    DateTimeMS before = dt;
    DateTimeMS_AddDays(&dt, 1);
    EXPECT_STREQ("2025-03-30 12:00:00.000", dt.localText);
    EXPECT_EQ(23ll * 3600 * 1000, DateTimeMS_Diff(&before, &dt));
    // Back over a month boundary: a day of month that goes negative still moves.
    DateTimeMS_AddDays(&dt, -40);
    EXPECT_STREQ("2025-02-18 12:00:00.000", dt.localText);

    struct MonthCase { uint64_t from; int64_t n; uint64_t to; };
    const MonthCase months[] = {
        {1738314000, 1, 1740992400},   // 2025-01-31 10:00 -> 2025-03-03 10:00
        {1706691600, 1, 1709370000},   // 2024-01-31 10:00 -> 2024-03-02 10:00 (leap year)
        {1740992400, -2, 1735894800},  // 2025-03-03 10:00 -> 2025-01-03 10:00
    };
    for (const MonthCase& c : months) {
        SCOPED_TRACE(c.from);
        ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, Ms(c.from)));
        EXPECT_EQ(0, DateTimeMS_AddMonths(&dt, c.n));
        EXPECT_EQ(Ms(c.to), dt.epochMs);
    }
    ASSERT_EQ(0, DateTimeMS_AddMinutes(&dt, -61));
    EXPECT_STREQ("2025-01-03 08:59:00.000", dt.localText);
}

TEST_F(LocalTime, SetFromFields)
{
    DateTimeMS dt;
    ASSERT_EQ(0, DateTimeMS_New(&dt, 2025, 3, 5, 0, 0, 0, 0));
    EXPECT_EQ(Ms(1741129200), dt.epochMs);
    ASSERT_EQ(0, DateTimeMS_Set(&dt, -1, -1, -1, 10, 30, -1, 1));  // UTC fields
    EXPECT_STREQ("2025-03-04 10:30:00.000", dt.utcText);
    // A time before 1970 is clamped to the epoch, not refused.
    EXPECT_EQ(0, DateTimeMS_New(&dt, 1960, 1, 1, 0, 0, 0, 1));
    EXPECT_EQ(0u, dt.epochMs);
    // A time the platform cannot represent is a failure, not epoch 0 with success.
    DateTimeMS_SetEpoch(&dt, Ms(1741129200));
    struct tm fields {};
    fields.tm_year = INT_MAX - 10;
    fields.tm_mday = 1;
    EXPECT_EQ(-1, DateTimeMS_SetTM(&dt, &fields, 1));
    EXPECT_EQ(Ms(1741129200), dt.epochMs);

    ASSERT_EQ(0, DateTimeMS_ParseCustom(&dt, "2025-03-05T00:15:00", 0, "%Y-%m-%dT%H:%M:%S"));
    EXPECT_EQ(Ms(1741129200 + 900), dt.epochMs);
    EXPECT_EQ(-1, DateTimeMS_ParseCustom(&dt, "tomorrow", 0, "%Y-%m-%dT%H:%M:%S"));
    EXPECT_EQ(Ms(1741129200 + 900), dt.epochMs);
}

TEST(ClockPrintDate, SplitsUtcSeconds)
{
    struct Case { double seconds; int y, mo, d, h, mi, s; };
    const Case cases[] = {
        {951782400.0, 2000, 2, 29, 0, 0, 0},
        {951868800.0 - 0.5, 2000, 2, 29, 23, 59, 59},
        {0.0, 1970, 1, 1, 0, 0, 0},
        {4107542400.0 + 3661.0, 2100, 3, 1, 1, 1, 1},  // 2100 is no leap year
        {-1.0, 1969, 12, 31, 23, 59, 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        int y, mo, d, h, mi, s;
        Clock_PrintDate(c.seconds, &y, &mo, &d, &h, &mi, &s);
        EXPECT_EQ(c.y, y);
        EXPECT_EQ(c.mo, mo);
        EXPECT_EQ(c.d, d);
        EXPECT_EQ(c.h, h);
        EXPECT_EQ(c.mi, mi);
        EXPECT_EQ(c.s, s);
    }
}

// One test, since the offset is kept for the life of the process once the zone is applied.
TEST(ClockGetTimeZone, KeptOnlyOnceTheZoneIsApplied)
{
    DateTimeMS_SetTimeZoneApplied(0);
    UseZone("EST5");
    EXPECT_EQ(5, Clock_GetTimeZone());
    UseZone("IST-5:30");
    EXPECT_EQ(-6, Clock_GetTimeZone());
    UseZone(kCET);
    DateTimeMS_SetTimeZoneApplied(1);
    EXPECT_EQ(-1, Clock_GetTimeZone());
    UseZone("EST5");
    EXPECT_EQ(-1, Clock_GetTimeZone());
    DateTimeMS_SetTimeZoneApplied(0);
}
