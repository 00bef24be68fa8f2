#include "Libs/SunTime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Libs/DateTimeMS.h"

namespace {

struct Event {
    int year, month, day;
    double latitude, longitude;
    int rise;
    int result;
    int hour, minute, second;
};

int Seconds(int h, int m, int s) { return h * 3600 + m * 60 + s; }

}  // namespace

TEST(SunTime, KnownSunrisesAndSunsetsWithinASecond)
{
    const Event events[] = {
        {2024, 3, 20, 0, 0, 1, 0, 6, 4, 3},
        {2024, 3, 20, 0, 0, 0, 0, 18, 10, 34},
        {2024, 6, 21, 59.33, 18.06, 1, 0, 1, 31, 4},
        {2024, 6, 21, 59.33, 18.06, 0, 0, 20, 8, 13},
        // The sunrise of that UTC date lies before midnight: the next day's is reported.
        {2024, 3, 20, 0, 170, 1, 0, 18, 43, 54},
        {2024, 3, 20, 0, 170, 0, 0, 6, 50, 43},
        {2024, 6, 21, 80, 0, 1, 2, 0, 0, 0},   // midnight sun
        {2024, 6, 21, 80, 0, 0, 2, 0, 0, 0},
        {2024, 12, 21, 80, 0, 1, 1, 0, 0, 0},  // polar night
        {2024, 12, 21, 80, 0, 0, 1, 0, 0, 0},
    };
    for (const Event& e : events) {
        int h = -1, m = -1, s = -1;
        SCOPED_TRACE(testing::Message() << e.year << "-" << e.month << "-" << e.day << " " << e.latitude << "," << e.longitude << " rise " << e.rise);
        ASSERT_EQ(e.result, sunTime(e.year, e.month, e.day, e.latitude, e.longitude, e.rise, &h, &m, &s));
        EXPECT_NEAR(Seconds(e.hour, e.minute, e.second), Seconds(h, m, s), 1);
    }
}

TEST(SunTime, NightPeriodAndTheDayBoundary)
{
    const double equinox = AbsTime(2024, 3, 20, 0, 0);
    EXPECT_EQ(1, isNightPeriod(equinox + Seconds(6, 0, 0), 0, 0));
    EXPECT_EQ(0, isNightPeriod(equinox + Seconds(6, 5, 0), 0, 0));
    EXPECT_EQ(0, isNightPeriod(equinox + Seconds(18, 10, 0), 0, 0));
    EXPECT_EQ(1, isNightPeriod(equinox + Seconds(18, 11, 0), 0, 0));
    // Far east the night lies inside the UTC day, between sunset and sunrise.
    EXPECT_EQ(0, isNightPeriod(equinox + Seconds(6, 0, 0), 0, 170));
    EXPECT_EQ(1, isNightPeriod(equinox + Seconds(12, 0, 0), 0, 170));
    EXPECT_EQ(0, isNightPeriod(equinox + Seconds(19, 0, 0), 0, 170));
    for (int h = 0; h < 24; h++) {
        EXPECT_EQ(0, isNightPeriod(AbsTime(2024, 6, 21, h, 30), 80, 0)) << h;
        EXPECT_EQ(1, isNightPeriod(AbsTime(2024, 12, 21, h, 30), 80, 0)) << h;
    }
    // A year at a few places: never an hour of 24 or a negative time.
    for (double lon : {-179.9, -90.0, 0.0, 90.0, 179.9}) {
        for (int day = 0; day < 366; day += 5) {
            int y, mo, d, h, mi, s;
            Clock_PrintDate(AbsTime(2024, 1, 1, 0, 0) + day * 86400.0, &y, &mo, &d, &h, &mi, &s);
            for (int rise : {0, 1}) {
                int hh = -1, mm = -1, ss = -1;
                if (sunTime(y, mo, d, 45, lon, rise, &hh, &mm, &ss) != 0) continue;
                EXPECT_GE(hh, 0);
                EXPECT_LT(hh, 24);
            }
        }
    }
}

TEST(SunTime, UnusablePositionsAndInstantsGiveAClearAnswer)
{
    int h = -1, m = -1, s = -1;
    EXPECT_EQ(1, sunTime(2024, 3, 20, NAN, 0, 1, &h, &m, &s));
    EXPECT_EQ(0, h + m + s);
    EXPECT_EQ(1, sunTime(2024, 3, 20, 0, INFINITY, 0, &h, &m, &s));
    // Beyond the pole is the pole; a longitude once round the earth is the same place.
    EXPECT_EQ(2, sunTime(2024, 6, 21, 1000, 0, 1, &h, &m, &s));
    int h2, m2, s2;
    ASSERT_EQ(0, sunTime(2024, 3, 20, 0, 0, 1, &h, &m, &s));
    ASSERT_EQ(0, sunTime(2024, 3, 20, 0, 360, 1, &h2, &m2, &s2));
    EXPECT_EQ(h * 3600 + m * 60 + s, h2 * 3600 + m2 * 60 + s2);
    sunTime(2024, 3, 20, 0, 1e300, 1, &h, &m, &s);  // no hour outside the day, whatever it is
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 24);
    EXPECT_EQ(1, isNightPeriod(AbsTime(2024, 3, 20, 12, 0), NAN, 0));
    EXPECT_EQ(0, isNightPeriod(NAN, 0, 0));
    EXPECT_EQ(0, isNightPeriod(1e300, 0, 0));
    EXPECT_EQ(0, isNightPeriod(-1, 0, 0));
}
