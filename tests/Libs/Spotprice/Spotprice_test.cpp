// The spot-price engine: answers stored slot by slot (DST days and other zones included), the
// figures of today, the time ahead and the month, slot records and their sort, subscribers, the
// clock rules, and the fetch from nginx on loopback with its retry.
#include <gtest/gtest.h>

#include <cmath>

#include "Libs/Spotprice/Spotprice.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "SpotpriceTestSupport.h"

using namespace spottest;

namespace {

std::vector<double> Rising(int n, double from, double step)
{
    std::vector<double> v;
    for (int i = 0; i < n; i++) v.push_back(from + step * i);
    return v;
}

using SpotpriceEngineTest = SpotpriceTest;

TEST_F(SpotpriceEngineTest, TimeStartIsReadWithItsUtcOffset)
{
    struct Case {
        const char* text;
        int result;
        const char* utc;  // the instant, as UTC "YYYY-MM-DD HH:MM:SS"
    };
    const Case cases[] = {
        {"2026-01-15T00:00:00+01:00", 0, "2026-01-14 23:00:00"},
        {"2026-01-15T00:00:00.000+01:00", 0, "2026-01-14 23:00:00"},
        {"2026-01-15T00:00:00+0100", 0, "2026-01-14 23:00:00"},
        {"2026-01-15T00:00:00Z", 0, "2026-01-15 00:00:00"},
        {"2026-01-15T00:00:00-05:30", 0, "2026-01-15 05:30:00"},
        // The autumn's repeated hour: both twins are told apart by their offsets.
        {"2026-10-25T02:15:00+02:00", 0, "2026-10-25 00:15:00"},
        {"2026-10-25T02:15:00+01:00", 0, "2026-10-25 01:15:00"},
        // Without an offset: the controller's local time.
        {"2026-01-15T00:00:00", 0, "2026-01-14 23:00:00"},
        {"2026-01-15 00:00:00", -1, nullptr},
        {"2026-13-01T00:00:00", -1, nullptr},
        {"2026-01-15T00:00:00+1", -1, nullptr},
        {"2026-01-15T00:00:00+01:00junk", -1, nullptr},
        {"price", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t ms = 0;
        EXPECT_EQ(c.result, Spotprice_ParseTime(c.text, &ms));
        if (c.utc) {
            DateTimeMS expected{};
            ASSERT_EQ(0, DateTimeMS_Parse(&expected, c.utc, 1));
            EXPECT_EQ(expected.epochMs, ms);
        }
    }
    EXPECT_EQ(-1, Spotprice_ParseTime(nullptr, nullptr));
}

TEST_F(SpotpriceEngineTest, StoresHundredfoldAndWorksOutTodayForwardAndMonth)
{
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    Spotprice* e = g_Spotprice;
    // Today rises by 0.01 SEK a quarter from 0.50; the 2nd of the month holds the month's low.
    std::vector<double> today = Rising(96, 0.50, 0.01);
    today[0] = 1.2345;
    std::string first = DayAnswer("2026-01-15", today);
    ASSERT_EQ(0, Spotprice_StoreAnswer(e, first.c_str(), (uint32_t)first.size()));
    std::string second = DayAnswer("2026-01-02", {0.10});
    ASSERT_EQ(0, Spotprice_StoreAnswer(e, second.c_str(), (uint32_t)second.size()));

    EXPECT_FLOAT_EQ(123.45f, Price("2026-01-15 00:00:00"));
    // A time inside a slot reads that slot and is moved to its start.
    DateTimeMS t = At(Local("2026-01-15 12:10:30"));
    float f = 0;
    ASSERT_EQ(0, SpotpriceServer_GetValue(e, &t, &f));
    EXPECT_FLOAT_EQ(98.0f, f);
    EXPECT_EQ(Local("2026-01-15 12:00:00"), t.epochMs);
    DateTimeMS empty = At(Local("2026-01-16 00:00:00"));
    EXPECT_EQ(-1, SpotpriceServer_GetValue(e, &empty, &f));

    ASSERT_EQ(0, Spotprice_Update(e));
    EXPECT_FLOAT_EQ(98.0f, e->now);
    EXPECT_FLOAT_EQ(51.0f, e->today.min);  // quarter 1: quarter 0 is 123.45
    EXPECT_EQ(Local("2026-01-15 00:15:00"), e->today.minTime.epochMs);
    EXPECT_FLOAT_EQ(145.0f, e->today.max);
    EXPECT_EQ(Local("2026-01-15 23:45:00"), e->today.maxTime.epochMs);
    EXPECT_FLOAT_EQ((145.0f - 51.0f) * 0.5f + 51.0f, e->today.mid);
    // The time ahead starts at the whole hour (12:00), so 12:00 itself is in it.
    EXPECT_FLOAT_EQ(98.0f, e->forward.min);
    EXPECT_EQ(Local("2026-01-15 12:00:00"), e->forward.minTime.epochMs);
    EXPECT_FLOAT_EQ(145.0f, e->forward.max);
    EXPECT_NEAR((98.0 + 145.0) / 2, e->forward.avg, 1e-3);
    // The month runs from the 1st up to now: the 2nd's 10 öre, and today's slots up to 12:00.
    EXPECT_FLOAT_EQ(10.0f, e->month.min);
    EXPECT_EQ(Local("2026-01-02 00:00:00"), e->month.minTime.epochMs);
    EXPECT_FLOAT_EQ(123.45f, e->month.max);
    EXPECT_EQ(Local("2026-01-15 00:00:00"), e->month.maxTime.epochMs);
}

TEST_F(SpotpriceEngineTest, SpanStatisticsKeepTheFirstOfEqualPricesAndSayWhenNothingIsThere)
{
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    std::string four = "[";
    for (int i = 0; i < 4; i++)
        four += std::string(i ? "," : "") + "{\"SEK_per_kWh\":0.7,\"time_start\":\"2026-01-15T0" + std::to_string(i) +
                ":00:00+01:00\"}";
    four += ",{\"SEK_per_kWh\":\"0.9\",\"time_start\":\"2026-01-15T05:00:00+01:00\"}";  // not a number: skipped
    four += ",{\"SEK_per_kWh\":0.9,\"time_start\":\"15/01/2026 06:00\"}]";             // no time: skipped
    ASSERT_EQ(0, Spotprice_StoreAnswer(g_Spotprice, four.c_str(), (uint32_t)four.size()));
    EXPECT_EQ(1, LogCount("Failed to parse time \"15/01/2026 06:00\""));

    DateTimeMS from = At(Local("2026-01-15 00:00:00")), to = At(Local("2026-01-16 00:00:00"));
    SpotpriceSpanStats s{};
    ASSERT_EQ(0, SpotpriceServer_GetSpanStats(g_Spotprice, &from, &to, &s));
    EXPECT_FLOAT_EQ(70.0f, s.min);
    EXPECT_FLOAT_EQ(70.0f, s.max);
    EXPECT_FLOAT_EQ(70.0f, s.mid);
    EXPECT_FLOAT_EQ(70.0f, s.avg);
    EXPECT_EQ(from.epochMs, s.minTime.epochMs);
    EXPECT_EQ(from.epochMs, s.maxTime.epochMs);

    DateTimeMS after = At(Local("2026-01-17 00:00:00"));
    EXPECT_EQ(-1, SpotpriceServer_GetSpanStats(g_Spotprice, &to, &after, &s));
    EXPECT_EQ(Spotprice_NO_MIN, s.min);
    EXPECT_EQ(Spotprice_NO_MAX, s.max);
    EXPECT_EQ(0.0f, s.mid);
    EXPECT_TRUE(std::isnan(s.avg));
}

TEST_F(SpotpriceEngineTest, EveryQuarterOfADstDayHasItsOwnSlotInAnyZone)
{
    struct Case {
        const char* day;
        int quarters;
    };
    const Case days[] = {{"2026-03-29", 92}, {"2026-10-25", 100}, {"2026-01-15", 96}};
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    for (const char* zone : {kStockholm, "UTC0", "EST5EDT,M3.2.0,M11.1.0"}) {
        for (const Case& c : days) {
            SCOPED_TRACE(std::string(zone) + " " + c.day);
            // The answer is written in Stockholm time, as the service writes it.
            UseZone(kStockholm);
            int quarters = 0;
            std::string answer = DayAnswer(c.day, Rising(c.quarters, 1.0, 0.01), &quarters);
            ASSERT_EQ(c.quarters, quarters);
            uint64_t from = Local(c.day);
            UseZone(zone);
            ASSERT_EQ(0, Spotprice_StoreAnswer(g_Spotprice, answer.c_str(), (uint32_t)answer.size()));
            for (int i = 0; i < quarters; i++) {
                DateTimeMS t = At(from + (uint64_t)i * Spotprice_INTERVAL_MS);
                float f = 0;
                ASSERT_EQ(0, SpotpriceServer_GetValue(g_Spotprice, &t, &f)) << i;
                EXPECT_NEAR(100.0 + i, f, 1e-3) << i;
            }
        }
    }
}

TEST_F(SpotpriceEngineTest, SlotRecordsStartAtTheWholeHourAndSortStablyWithUnpricedLast)
{
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    const char* answer =
        "[{\"SEK_per_kWh\":0.02,\"time_start\":\"2026-01-15T10:00:00+01:00\"},"
        "{\"SEK_per_kWh\":0.03,\"time_start\":\"2026-01-15T10:15:00+01:00\"},"
        "{\"SEK_per_kWh\":0.01,\"time_start\":\"2026-01-15T10:45:00+01:00\"},"
        "{\"SEK_per_kWh\":0.02,\"time_start\":\"2026-01-15T11:00:00+01:00\"}]";
    ASSERT_EQ(0, Spotprice_StoreAnswer(g_Spotprice, answer, (uint32_t)strlen(answer)));
    SpotpriceValue records[6];
    for (SpotpriceValue& r : records) r.flags = Spotprice_FLAG_SELECTED;
    DateTimeMS from = At(Local("2026-01-15 10:20:00"));
    ASSERT_EQ(0, SpotpriceServer_Getvalues(g_Spotprice, &from, records, 6));
    // 10:00 10:15 10:30 10:45 11:00 11:15
    const float values[] = {2, 3, 0, 1, 2, 0};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Local("2026-01-15 10:00:00") + (uint64_t)i * Spotprice_INTERVAL_MS, records[i].time.epochMs);
        EXPECT_FLOAT_EQ(values[i], records[i].value);
        EXPECT_EQ(values[i] != 0 ? Spotprice_FLAG_PRICED : 0, records[i].flags);
    }

    struct Case {
        int byTime, descending;
        int order[6];  // indices of the time-ordered records
    };
    const Case cases[] = {
        {0, 0, {3, 0, 4, 1, 2, 5}},  // 1, 2, 2 (earlier first), 3, then unpriced in time order
        {0, 1, {1, 0, 4, 3, 2, 5}},  // 3, 2, 2, 1, then unpriced
        {1, 1, {5, 4, 3, 2, 1, 0}},
        {1, 0, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "byTime " << c.byTime << " descending " << c.descending);
        SpotpriceValue sorted[6];
        std::copy(records, records + 6, sorted);
        SpotpriceServer_Sortvalues(sorted, 6, c.byTime, c.descending);
        for (int i = 0; i < 6; i++) EXPECT_EQ(records[c.order[i]].time.epochMs, sorted[i].time.epochMs) << i;
    }
}

TEST_F(SpotpriceEngineTest, TheEngineLivesFromTheFirstSubscriptionToTheLastRemoval)
{
    int other = 0;
    EXPECT_EQ(-1, Spotprice_InitializeGlobal(nullptr));
    EXPECT_EQ(nullptr, g_Spotprice);
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    Spotprice* engine = g_Spotprice;
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&other));
    EXPECT_EQ(engine, g_Spotprice);
    ASSERT_NE(nullptr, engine->series);
    EXPECT_EQ(Spotprice_INTERVAL_MS, engine->series->interval);
    EXPECT_STREQ("öre/kWh", engine->series->unit);
    Spotprice_DisposeGlobal(nullptr);
    Spotprice_DisposeGlobal(&subscriber_);
    Spotprice_DisposeGlobal(&other);
    EXPECT_EQ(engine, g_Spotprice);  // the second subscription of the first subscriber holds it
    Spotprice_DisposeGlobal(&subscriber_);
    EXPECT_EQ(nullptr, g_Spotprice);
    Spotprice_DisposeGlobal(&subscriber_);  // no engine: nothing
}

TEST_F(SpotpriceEngineTest, StoredPricesOutliveTheEngineAndAForeignIntervalIsReplaced)
{
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    std::string day = DayAnswer("2026-01-15", {0.42});
    ASSERT_EQ(0, Spotprice_StoreAnswer(g_Spotprice, day.c_str(), (uint32_t)day.size()));
    Spotprice_DisposeGlobal(&subscriber_);
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    EXPECT_FLOAT_EQ(42.0f, Price("2026-01-15 20:00:00"));
    Spotprice_DisposeGlobal(&subscriber_);

    // A series file of another interval under the same uuid.
    TimeSeries* ts = nullptr;
    ASSERT_EQ(0, TimeSeriesRegistry_Acquire(Spotprice_SERIES_UUID, 1, &ts));
    ASSERT_EQ(0, TimeSeries_Delete(ts));
    TimeSeriesRegistry_Release(Spotprice_SERIES_UUID, 1);
    ASSERT_EQ(1, TimeSeriesRegistry_Acquire(Spotprice_SERIES_UUID, 1, &ts));
    ASSERT_EQ(0, TimeSeries_Create(ts, Spotprice_SERIES_START_MS, 3600000, ComValue_Type_FLOAT));
    TimeSeriesRegistry_Release(Spotprice_SERIES_UUID, 1);

    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    EXPECT_EQ(1, LogCount("CDB interval mismatch. Expected 900000, got 3600000! Resetting database!"));
    ASSERT_NE(nullptr, g_Spotprice->series);
    EXPECT_EQ(Spotprice_INTERVAL_MS, g_Spotprice->series->interval);
    EXPECT_TRUE(std::isnan(Price("2026-01-15 20:00:00")));
}

TEST_F(SpotpriceEngineTest, FiguresWaitForAWallClockInsideTheValidRange)
{
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    struct Case {
        uint64_t wall;
        int result;
    };
    const Case cases[] = {
        {1599999999999ull, 1}, {1600000000000ull, 0}, {4102444800000ull, 0}, {4102444800001ull, 1}, {0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wall);
        g_LogLines.clear();
        SystemClock_SetWall(c.wall);
        EXPECT_EQ(c.result, Spotprice_Update(g_Spotprice));
        EXPECT_EQ(c.result, LogCount("Spotprice_Update: wall-clock not yet valid (epoch " + std::to_string(c.wall) +
                                     " ms); deferring update until time sync"));
    }
}

TEST_F(SpotpriceEngineTest, BrokenAnswersStoreNothing)
{
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    EXPECT_EQ(-1, Spotprice_StoreAnswer(g_Spotprice, "<html>502</html>", 16));
    EXPECT_EQ(1, LogCount("Spotprice_Callback: Failed to parse JSON response."));
    EXPECT_EQ(-2, Spotprice_StoreAnswer(g_Spotprice, "{\"SEK_per_kWh\":1}", 17));
    // A year before the series began cannot be stored: one line for the whole answer.
    std::string old = DayAnswer("2024-01-15", {0.5});
    EXPECT_EQ(0, Spotprice_StoreAnswer(g_Spotprice, old.c_str(), (uint32_t)old.size()));
    EXPECT_EQ(1, LogCount("Failed to insert value into TimeSeries. Errorcode: -3 (96 value(s))"));
    DateTimeMS from = At(Local("2024-01-15")), to = At(Local("2026-02-01"));
    SpotpriceSpanStats s{};
    EXPECT_EQ(-1, SpotpriceServer_GetSpanStats(g_Spotprice, &from, &to, &s));
}

// A figure a float cannot hold would be stored as infinity and become the day's maximum; bad
// entries cost one line per cause and answer, however many there are.
TEST_F(SpotpriceEngineTest, FiguresAFloatCannotHoldAndBadTimesAreRefusedWithOneLinePerAnswer)
{
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    struct Case {
        const char* price;  // SEK_per_kWh as the answer writes it
        float stored;       // öre; NAN: refused
    };
    const Case cases[] = {
        {"1e39", NAN}, {"1.5e300", NAN}, {"-1e37", NAN}, {"3.4e36", 3.4e38f}, {"0.5", 50.0f}, {"-0.25", -25.0f},
    };
    std::string answer = "[";
    for (size_t i = 0; i < std::size(cases); i++)
        answer += std::string(i ? "," : "") + "{\"SEK_per_kWh\":" + cases[i].price + ",\"time_start\":\"2026-01-15T0" +
                  std::to_string(i) + ":00:00\"}";
    for (int i = 0; i < 30000; i++) answer += ",{\"SEK_per_kWh\":1,\"time_start\":\"15.01.2026 00:00\"}";
    answer += "]";
    g_LogLines.clear();
    ASSERT_EQ(0, Spotprice_StoreAnswer(g_Spotprice, answer.c_str(), (uint32_t)answer.size()));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].price);
        std::string at = "2026-01-15 0" + std::to_string(i) + ":00:00";
        if (std::isnan(cases[i].stored)) {
            EXPECT_TRUE(std::isnan(Price(at.c_str())));
        } else {
            EXPECT_FLOAT_EQ(cases[i].stored, Price(at.c_str()));
        }
    }
    EXPECT_EQ(1, LogCount("Failed to parse time \"15.01.2026 00:00\" (30000 entries with a bad time_start)"));
    EXPECT_EQ(1, LogCount("Spotprice_Callback: 3 price(s) that are no finite float refused"));
    EXPECT_EQ(2u, g_LogLines.size());
    ASSERT_EQ(0, Spotprice_Update(g_Spotprice));
    EXPECT_TRUE(std::isfinite(g_Spotprice->today.max));
    EXPECT_FLOAT_EQ(3.4e38f, g_Spotprice->today.max);
}

// ---- The fetch, against nginx on loopback.

class SpotpriceFetchTest : public WithNginx<SpotpriceTest> {
protected:
    void SetUp() override
    {
        WithNginx::SetUp();
        Args_Add(Spotprice_ARG_URL, server_->BaseUrl().c_str());
        ASSERT_EQ(0, system(("rm -rf " + server_->Www("/api")).c_str()));
    }
    void Serve(const std::string& path, const std::string& body)
    {
        ASSERT_EQ(0, system(("mkdir -p $(dirname " + server_->Www(path) + ")").c_str()));
        ASSERT_TRUE(WriteFileText(server_->Www(path), body));
    }
    // Passes of the task loop until the log holds part count times.
    bool PumpUntilLogged(const std::string& part, int count = 1)
    {
        return httppeers::Pump([&] { return LogCount(part) >= count; });
    }

    static std::string Logged()
    {
        std::string all;
        for (const std::string& line : g_LogLines) all += line + "\n";
        return all;
    }
};

TEST_F(SpotpriceFetchTest, FetchesTheDayOfTheConfiguredAreaAndRetriesWithAGrowingWait)
{
    const std::string path = "/api/v1/prices/2026/01-15_SE3.json";
    Serve("/api/v1/prices/2026/01-15_SE4.json", DayAnswer("2026-01-15", {9.99}));
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));

    // Both tasks run 10 s on: the polling task, and the update task that finds the area new.
    SystemClock_Advance(Spotprice_START_DELAY_MS);
    ASSERT_TRUE(PumpUntilLogged("Error fetching spotprice! Errorcode: 404", 2));
    ASSERT_TRUE(server_->Await("GET " + path, 2));
    EXPECT_EQ(2, server_->Requests("GET " + path));
    EXPECT_EQ(1, LogCount("trying again in 1 min"));

    Serve(path, "[{\"SEK_per_kWh\":0.5,");
    SystemClock_Advance(61000);  // a wait on the wall clock ends once it is past
    ASSERT_TRUE(PumpUntilLogged("Failed to parse JSON response.")) << Logged();
    EXPECT_EQ(1, LogCount("trying again in 5 min"));

    std::vector<double> prices = Rising(96, 0.5, 0.0);
    prices[48] = 1.2345;  // 12:00
    Serve(path, DayAnswer("2026-01-15", prices));
    SystemClock_Advance(5 * 60000 + 1000);
    ASSERT_TRUE(httppeers::Pump([&] { return !std::isnan(Price("2026-01-15 12:00:00")); }));
    EXPECT_FLOAT_EQ(123.45f, Price("2026-01-15 12:00:00"));
    EXPECT_FLOAT_EQ(50.0f, Price("2026-01-15 23:45:00"));
    ASSERT_TRUE(server_->Await("GET " + path, 4));
    EXPECT_EQ(4, server_->Requests("GET " + path));
    EXPECT_EQ(0, server_->Requests("_SE4.json"));
    EXPECT_EQ(0u, g_Spotprice->failures);
    EXPECT_EQ(Local("2026-01-15 16:15:00"), g_Spotprice->nextPollMs);
}

TEST_F(SpotpriceFetchTest, FromTheDailyPollOnTomorrowIsAskedForToo)
{
    SystemClock_SetWall(Local("2026-01-15 16:15:00"));
    Serve("/api/v1/prices/2026/01-15_SE3.json", DayAnswer("2026-01-15", {0.1}));
    Serve("/api/v1/prices/2026/01-16_SE3.json", DayAnswer("2026-01-16", {0.2}));
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    SystemClock_Advance(Spotprice_START_DELAY_MS);
    // Today's and tomorrow's answers may come back in either order.
    ASSERT_TRUE(httppeers::Pump(
        [&] { return !std::isnan(Price("2026-01-16 23:45:00")) && !std::isnan(Price("2026-01-15 23:45:00")); }));
    ASSERT_TRUE(server_->Await("01-16_SE3", 2));
    EXPECT_FLOAT_EQ(20.0f, Price("2026-01-16 23:45:00"));
    EXPECT_FLOAT_EQ(10.0f, Price("2026-01-15 23:45:00"));
    EXPECT_EQ(Local("2026-01-16 16:15:00"), g_Spotprice->nextPollMs);
}

TEST_F(SpotpriceFetchTest, AnAreaOutsideOneToFourIsRefusedAtEveryPoll)
{
    SetArea(5);
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    DateTimeMS day = At(Local("2026-01-15"));
    EXPECT_EQ(-1, SpotpriceServer_Poll(g_Spotprice, &day));
    SystemClock_Advance(Spotprice_START_DELAY_MS);
    for (int i = 0; i < 8; i++) StateMachineWorker_Work(nullptr);
    EXPECT_EQ(3, LogCount("Spotprice: Invalid area (5)"));
    EXPECT_EQ(0, server_->Requests("_SE5"));
}

TEST_F(SpotpriceFetchTest, ASilentServerTimesOutAndIsTriedAgain)
{
    httppeers::ScriptedServer silent([](const std::string&, int) { return httppeers::Reply{"", false}; });
    Args_Dispose();
    Args_Add(Spotprice_ARG_URL, ("http://127.0.0.1:" + std::to_string(silent.port())).c_str());
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&subscriber_));
    SystemClock_Advance(Spotprice_START_DELAY_MS);
    ASSERT_TRUE(httppeers::Pump([&] { return silent.requests().size() == 2; }, &silent));
    EXPECT_EQ(0, silent.requests()[0].rfind("GET /api/v1/prices/2026/01-15_SE3.json HTTP/1.1\r\n", 0));
    SystemClock_Advance(Spotprice_TIMEOUT_MS + 1000);
    ASSERT_TRUE(httppeers::Pump([&] { return LogCount("Error fetching spotprice! Errorcode: 1") == 2; }, &silent));
    EXPECT_EQ(1, LogCount("trying again in 1 min"));
    SystemClock_Advance(61000);  // a wait on the wall clock ends once it is past
    ASSERT_TRUE(httppeers::Pump([&] { return silent.requests().size() == 3; }, &silent)) << Logged();
}

}  // namespace
