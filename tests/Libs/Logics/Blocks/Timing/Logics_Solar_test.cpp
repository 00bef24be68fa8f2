#include "Libs/Logics/Blocks/Timing/Logics_Solar.h"

#include "Libs/Logics/LogicsTest.h"
#include "Libs/SunTime.h"

namespace {

class SolarBlock : public LogicsTest {
protected:
    Logic* App(const std::string& constants)
    {
        return Load((R"({"version":3,"id":"a9900000-0000-4000-8000-0000000000aa","name":"Sun","enabled":true,"block":[)"
                     R"({"id":1,"type":609,"uuid":"b1000000-0000-4000-8000-0000000000aa","constant":)" + constants + "}]}")
                        .c_str());
    }
    Logics_Solar* Run(Logic* app, double wall)
    {
        SystemClock_SetWall((uint64_t)wall * 1000);
        Logic_Work(app, 1.0, ++tick);
        return (Logics_Solar*)Logic_GetBlock(app, 1)->instance;
    }
    int tick = 0;
    const double day = AbsTime(2024, 3, 20, 0, 0);
    const double sunrise = day + 6 * 3600 + 4 * 60 + 3;
    const double sunset = day + 18 * 3600 + 10 * 60 + 34;
};

}  // namespace

TEST_F(SolarBlock, DayNightAndTheNextEventsAtTheEquator)
{
    Logic* app = App("{}");
    ASSERT_TRUE(app);
    Logics_Solar* s = Run(app, day + 12 * 3600);
    EXPECT_EQ(1, s->isDay);
    EXPECT_EQ(0, s->isNight);
    EXPECT_NEAR(sunset, s->todaysSunset, 1);
    EXPECT_EQ(s->todaysSunset, s->nextSunset);
    EXPECT_NEAR(6 * 3600 + 634, s->timeToNextSunset, 1);
    EXPECT_NEAR(sunrise + 86400, s->nextSunrise, 60);
    EXPECT_NEAR(18 * 3600, s->timeToNextSunrise, 600);
    EXPECT_EQ(day + 12 * 3600, s->systemTime);

    s = Run(app, day + 20 * 3600);
    EXPECT_EQ(1, s->isNight);
    EXPECT_NEAR(sunset, s->todaysSunset, 1);
    EXPECT_NEAR(sunset + 86400, s->nextSunset, 60);
    EXPECT_NEAR(22 * 3600 + 634, s->timeToNextSunset, 60);
}

TEST_F(SolarBlock, OffsetsMoveTheDecisionsAndPolarNightHasNoEvents)
{
    Logic* app = App(R"({"IsNightOffset":1800,"IsDayOffset":-600})");
    ASSERT_TRUE(app);
    Logics_Solar* s = Run(app, sunset - 1200);  // 20 minutes before sunset: night already
    EXPECT_EQ(1, s->isNight);
    EXPECT_EQ(1, s->isDay);
    s = Run(app, sunset + 300);  // five minutes after: still day for "IsDay"
    EXPECT_EQ(1, s->isDay);
    s = Run(app, sunset + 660);
    EXPECT_EQ(0, s->isDay);

    Logic* polar = Load(R"({"version":3,"id":"a9900000-0000-4000-8000-0000000000bb","name":"Polar","enabled":true,"block":[)"
                        R"({"id":1,"type":609,"uuid":"b1000000-0000-4000-8000-0000000000bb","constant":{"Latitude":80}}]})");
    ASSERT_TRUE(polar);
    SystemClock_SetWall((uint64_t)AbsTime(2024, 12, 21, 12, 0) * 1000);
    Logic_Work(polar, 1.0, ++tick);
    s = (Logics_Solar*)Logic_GetBlock(polar, 1)->instance;
    EXPECT_EQ(1, s->isNight);
    for (double v : {s->todaysSunrise, s->nextSunrise, s->timeToNextSunrise, s->todaysSunset, s->nextSunset, s->timeToNextSunset})
        EXPECT_EQ(-1.0, v);
}

TEST_F(SolarBlock, ConnectedTimeJudgesAnotherDateAgainstTheWallClock)
{
    Logic* app = App("{}");
    ASSERT_TRUE(app);
    double other = AbsTime(2024, 6, 21, 12, 0);
    Feed(Logic_GetBlock(app, 1), "DEC", "Time", &other);
    double lat = 59.33, lon = 18.06;
    Feed(Logic_GetBlock(app, 1), "DEC", "Latitude", &lat);
    Feed(Logic_GetBlock(app, 1), "DEC", "Longitude", &lon);
    Logics_Solar* s = Run(app, day + 12 * 3600);
    EXPECT_NEAR(AbsTime(2024, 6, 21, 20, 8) + 13, s->todaysSunset, 1);
    EXPECT_NEAR(AbsTime(2024, 6, 21, 1, 31) + 4, s->todaysSunrise, 1);
    EXPECT_NEAR(s->todaysSunset - (day + 12 * 3600), s->timeToNextSunset, 1);
}
