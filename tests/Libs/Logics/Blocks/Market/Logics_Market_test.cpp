// The spot-price and weather blocks over a driven day of stored prices (Stockholm time), with
// missing prices, the engine's start values, a day of the clock change, and restored forecasts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Libs/Logics/Blocks/BlockTest.h"
#include "Libs/Logics/Blocks/Market/Logics_Market.h"
#include "Libs/Spotprice/SpotpriceTestSupport.h"
#include "Libs/Weather/Weather.h"

using spottest::DayAnswer;
using spottest::Local;

namespace {

class MarketBlockTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        spottest::UseZone(spottest::kStockholm);
        g_SystemTimeMS_IsSet = 1;
        ASSERT_GE(TimeSeriesRegistry_Initialize(), 0);
        SystemClock_SetWall(Local("2026-01-15 00:30:00"));
        // The test's own subscription keeps one engine (and its series) across the blocks made.
        ASSERT_EQ(0, Spotprice_InitializeGlobal(&holder_));
    }
    void TearDown() override
    {
        if (logic) Unload(logic);
        logic = nullptr;
        Spotprice_DisposeGlobal(&holder_);
        while (g_Weather) Weather_DisposeGlobal(g_Weather->subscribers.first->item);
        BlockTest::TearDown();
        TimeSeriesRegistry_Dispose();
        g_SystemTimeMS_IsSet = 0;
    }
    void Store(const char* day, const std::vector<double>& prices)
    {
        std::string a = DayAnswer(day, prices);
        ASSERT_EQ(0, Spotprice_StoreAnswer(g_Spotprice, a.c_str(), (uint32_t)a.size()));
    }
    void At(const char* local)
    {
        SystemClock_SetWall(Local(local));
        Spotprice_Update(g_Spotprice);
    }
    static std::vector<double> Rising(int n)
    {
        std::vector<double> v;
        for (int i = 0; i < n; i++) v.push_back(0.10 + 0.01 * i);
        return v;
    }
    static double Sec(const char* local) { return (double)(Local(local) / 1000); }

    int holder_ = 0;
};

TEST_F(MarketBlockTest, SelectorSwitchesOnInTheCheapestQuartersOfEachDay)
{
    Store("2026-01-15", Rising(96));  // tomorrow is not published
    ASSERT_NE(nullptr, Make(LogicBlockType_SpotpriceSelector, R"({"Quarters": 4})"));
    EXPECT_EQ(1, block->divisor);
    Run(1, 1);
    EXPECT_EQ(0, B("Error"));
    EXPECT_EQ(std::string(4, '1') + std::string(92, '0'), S("MapToday"));
    EXPECT_EQ(std::string(96, '?'), S("MapTomorrow"));
    // 00:30 is the third selected quarter: on until 01:00.
    EXPECT_EQ(1, B("Output"));
    EXPECT_EQ(Sec("2026-01-15 00:30:00"), D("NextOn"));
    EXPECT_EQ(0, D("TimeToNextOn"));
    EXPECT_EQ(Sec("2026-01-15 01:00:00"), D("NextOff"));
    EXPECT_EQ(1800, D("TimeToNextOff"));

    // Past the cheap hour nothing is selected ahead: tomorrow's quarters have no price.
    SystemClock_SetWall(Local("2026-01-15 12:05:00"));
    Run(2, 2);
    EXPECT_EQ(0, B("Output"));
    EXPECT_EQ(-1.0, D("NextOn"));
    EXPECT_EQ(-1.0, D("TimeToNextOn"));
    EXPECT_EQ(Sec("2026-01-15 12:00:00"), D("NextOff"));
    EXPECT_EQ(0, D("TimeToNextOff"));

    struct Case {
        double quarters;
        int selected;
    };
    const Case cases[] = {{0, 0}, {-3, 0}, {4.9, 4}, {200, 96}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quarters);
        double q = c.quarters;
        Dec("Quarters", &q);
        Run(3, 3);
        std::string map = S("MapToday");
        EXPECT_EQ(c.selected, (int)std::count(map.begin(), map.end(), '1'));
        if (c.selected == 0) {
            EXPECT_EQ(0, B("Output"));
            EXPECT_EQ(-1.0, D("NextOn"));
        }
    }
    // Every quarter of today selected: it goes off at tomorrow's first quarter, which has no price.
    EXPECT_EQ(1, B("Output"));
    EXPECT_EQ(Sec("2026-01-16 00:00:00"), D("NextOff"));
}

TEST_F(MarketBlockTest, SelectorMapsMissingPricesAndTheRealQuartersOfAClockChangeDay)
{
    // The 25th has 100 quarters, falling in price: its last four are the cheapest.
    std::vector<double> falling;
    for (int i = 0; i < 100; i++) falling.push_back(2.0 - 0.01 * i);
    Store("2026-10-25", falling);
    // The 26th without its last quarter.
    std::string next = DayAnswer("2026-10-26", Rising(96));
    next = next.substr(0, next.rfind(",{")) + "]";
    ASSERT_EQ(0, Spotprice_StoreAnswer(g_Spotprice, next.c_str(), (uint32_t)next.size()));

    SystemClock_SetWall(Local("2026-10-25 23:50:00"));
    ASSERT_NE(nullptr, Make(LogicBlockType_SpotpriceSelector, R"({"Quarters": 4})"));
    Run(1, 1);
    EXPECT_EQ(std::string(96, '0') + "1111", S("MapToday"));
    EXPECT_EQ("1111" + std::string(91, '0') + "?", S("MapTomorrow"));
    // 23:50 lies in the day's 100th quarter (index 99), not in hour x 4 + 3.
    EXPECT_EQ(1, B("Output"));
    EXPECT_EQ(Sec("2026-10-25 23:45:00"), D("NextOn"));
    EXPECT_EQ(0, D("TimeToNextOn"));
    EXPECT_EQ(Sec("2026-10-26 01:00:00"), D("NextOff"));
}

TEST_F(MarketBlockTest, SpotpriceGivesTheChosenFigureAndNeverTheEnginesStartValues)
{
    std::vector<double> prices(96, 0.50);
    prices[8] = 0.20;   // 02:00, today's min
    prices[56] = 0.30;  // 14:00, the time ahead's min
    prices[72] = 1.50;  // 18:00, the max
    Store("2026-01-15", prices);
    At("2026-01-15 12:10:00");
    ASSERT_NE(nullptr, Make(LogicBlockType_Spotprice, R"({"Type": 12})"));
    Run(1, 1);
    EXPECT_EQ(0, B("Error"));
    EXPECT_DOUBLE_EQ(150.0, D("Price"));
    EXPECT_EQ(Sec("2026-01-15 18:00:00"), D("Time"));
    EXPECT_EQ(Sec("2026-01-15 18:00:00") - Sec("2026-01-15 12:10:00"), D("TimeToPrice"));

    struct Case {
        double type;
        double price;
        const char* time;  // null: no time
    };
    const Case cases[] = {
        {0, 50, nullptr},  {4, 150, "2026-01-15 18:00:00"}, {1, 30, "2026-01-15 14:00:00"},
        {9, 30, "2026-01-15 14:00:00"}, {5, 20, "2026-01-15 02:00:00"}, {6, 85, nullptr},
        {13, 20, "2026-01-15 02:00:00"}, {16, 50, "2026-01-15 00:00:00"},  // the month runs up to now
        {17, 50, nullptr},  // outside the table on the input: the current price
        {-1, 50, nullptr},
    };
    double type = 0;
    Dec("Type", &type);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        type = c.type;
        Run(2, 2);
        EXPECT_EQ(0, B("Error"));
        EXPECT_NEAR(c.price, D("Price"), 1e-4);
        EXPECT_EQ(c.time ? Sec(c.time) : 0.0, D("Time"));
    }

    // A custom span of whole local hours: 10:20 to 14:50 is 10:00 to 14:00, without 14:00.
    double start = Sec("2026-01-15 10:20:00"), end = Sec("2026-01-15 14:50:00");
    Dec("StartTime", &start);
    Dec("EndTime", &end);
    type = 1;
    Run(3, 3);
    EXPECT_EQ(0, B("Error"));
    EXPECT_NEAR(50.0, D("Price"), 1e-4);
    EXPECT_EQ(Sec("2026-01-15 10:00:00"), D("Time"));
    type = 5;
    Run(4, 4);
    EXPECT_EQ(1, B("Error"));
    EXPECT_EQ(0, D("Price"));

    // Tomorrow has no prices: the span's start values are no price.
    start = Sec("2026-01-16 00:00:00");
    end = Sec("2026-01-17 00:00:00");
    for (double t : {0.0, 1.0, 3.0, 4.0}) {
        SCOPED_TRACE(t);
        type = t;
        Run(5, 5);
        EXPECT_EQ(1, B("Error"));
        EXPECT_EQ(0, D("Price"));
    }
}

TEST_F(MarketBlockTest, SpotpriceConstantOutsideTheTableAndADayWithoutPricesAreErrors)
{
    ASSERT_NE(nullptr, Make(LogicBlockType_Spotprice, R"({"Type": 17})"));
    Run(1, 1);
    EXPECT_EQ(1, B("Error"));
    for (const char* type : {"5", "6", "7", "8", "0"}) {
        SCOPED_TRACE(type);
        ASSERT_NE(nullptr, Make(LogicBlockType_Spotprice, std::string(R"({"Type": )") + type + "}"));
        Run(1, 1);
        EXPECT_EQ(1, B("Error"));  // nothing stored at all
        EXPECT_EQ(0, D("Price"));
    }
}

TEST_F(MarketBlockTest, DisplacementPlacesThePriceBetweenTheExtremes)
{
    ASSERT_NE(nullptr, Make(LogicBlockType_SpotpriceDisplacement));
    // No prices yet: nothing to place the price between, but the engine is there.
    Run(1, 1);
    EXPECT_EQ(0, B("Error"));
    EXPECT_EQ(0, D("Value"));
    EXPECT_EQ(0, D("Lower"));
    EXPECT_EQ(0, D("Higher"));
    Spotprice* e = g_Spotprice;
    e->today.min = 30;
    e->today.max = 120;
    Run(1, 1);  // the current price still missing
    EXPECT_EQ(0, B("Error"));
    EXPECT_EQ(0, D("Value"));
    e->today.min = 30;
    e->today.max = 120;
    e->forward.min = 20;
    e->forward.max = 100;
    struct Case {
        float now;
        double value, lower, higher;
    };
    const Case cases[] = {{45, 50, 0, 50}, {120, -100, 100, 0}, {20, 100, 0, 100}, {70, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        e->now = c.now;
        Run(2, 2);
        EXPECT_EQ(0, B("Error"));
        EXPECT_NEAR(c.value, D("Value"), 1e-4);
        EXPECT_NEAR(c.lower, D("Lower"), 1e-4);
        EXPECT_NEAR(c.higher, D("Higher"), 1e-4);
    }
    e->today.max = 30;
    Run(3, 3);
    EXPECT_EQ(0, B("Error"));
    EXPECT_EQ(0, D("Value"));
}

TEST_F(MarketBlockTest, WeatherShowsTheFigureAndRestoresItStaleAfterARestart)
{
    uint64_t now = SystemTimeMS(nullptr) / 1000;
    ASSERT_NE(nullptr, Make(LogicBlockType_Weather, R"({"Type": 0, "Mode": 1})"));
    ASSERT_NE(nullptr, g_Weather);
    std::string answer = "{\"current\": {\"time\": " + std::to_string(now - 60) +
                         ", \"interval\": 900, \"temperature_2m\": -2.5}, \"hourly\": {\"temperature_2m\": [-4, 1.5, "
                         "0], \"precipitation_probability\": [10, 80]}}";
    ASSERT_EQ(0, Weather_Parse(g_Weather, answer.c_str(), (uint32_t)answer.size()));
    Run(1, 1);
    EXPECT_DOUBLE_EQ(1.5, D("Output"));
    EXPECT_EQ(1, B("Valid"));
    EXPECT_EQ(0, B("Error"));
    EXPECT_DOUBLE_EQ(80, D("Probability"));
    EXPECT_EQ((double)(now - 60), D("Time"));
    EXPECT_EQ(900, D("Interval"));

    // A restart without network: a new poller without figures; the block shows what it stored.
    Restart();
    Run(2, 2);
    EXPECT_DOUBLE_EQ(1.5, D("Output"));
    EXPECT_DOUBLE_EQ(80, D("Probability"));
    EXPECT_EQ((double)(now - 60), D("Time"));
    EXPECT_EQ(0, B("Valid"));
    EXPECT_EQ(0, B("Error"));
    EXPECT_EQ(1.5, Stored("Output"));

    // Without a poller: not valid, an error; the figures stay.
    Weather_DisposeGlobal(block->instance);
    Run(3, 3);
    EXPECT_EQ(0, B("Valid"));
    EXPECT_EQ(1, B("Error"));
    EXPECT_DOUBLE_EQ(1.5, D("Output"));
    ASSERT_EQ(0, Weather_InitializeGlobal(block->instance));  // the block's own share again
}

}  // namespace
