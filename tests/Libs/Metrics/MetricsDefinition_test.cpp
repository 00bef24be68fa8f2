#include "Libs/Metrics/MetricsDefinition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Progress/Progress.h"
#include "Libs/TimeSeries/SampleValues.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/File.h"
#include "Libs/Metrics/ZonedSeriesFixture.h"

namespace {
constexpr uint64_t kMin = 60000;
constexpr uint64_t kHour = 3600000;
constexpr uint64_t kDay = 86400000;
constexpr uint64_t k2200 = 1699999200000ull;  // 2023-11-14 22:00 UTC; the clock stands at 22:13:20
constexpr const char* kMetric = "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c55";
constexpr const char* kSrc = "00000000-0000-4000-8000-0000000000aa";

// Metrics on a driven clock in the CET zone, with source series the test writes as their writer.
class Metric : public ZonedSeriesTest {
protected:
    void TearDown() override
    {
        MetricsDefinition_DisposePtr(&def_);
        ZonedSeriesTest::TearDown();
    }
    static void Write(TimeSeries* ts, uint64_t t, double value)
    {
        ComValue v = Double(value);
        ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 0)) << t;
    }

    // A metric of one source "a" over kSrc; extra is spliced into the document.
    int Load(const std::string& expression, const std::string& extra, const char* source = kSrc)
    {
        std::string text = std::string(R"({"id": ")") + kMetric + R"(", "name": "m", "sources": [{"id": "a", "source": ")" +
                           source + R"("}], "expression": ")" + expression + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
        json_error_t error;
        json_t* doc = json_loads(text.c_str(), 0, &error);
        EXPECT_NE(nullptr, doc) << text;
        MetricsDefinition_DisposePtr(&def_);
        int rc = MetricsDefinition_InitializePtr(doc, &def_);
        if (rc != 0) json_decref(doc);
        return rc;
    }
    void Turn(uint32_t budget = 512) { MetricsDefinition_Work(def_, SystemMonotonicMS(nullptr), &budget); }
    // Turns at the same instant until the definition waits for its next poll.
    int TurnsUntilIdle(int limit = 10000)
    {
        int n = 0;
        while (n < limit) {
            Turn();
            n++;
            if (def_->nextPoll > SystemMonotonicMS(nullptr)) break;
        }
        return n;
    }
    double Stored(uint64_t t, int* rc = nullptr)
    {
        ComValue v;
        ComValue_Clear(&v);
        int r = TimeSeries_GetValue(def_->output, &t, &v, 0);
        if (rc) *rc = r;
        return r == 0 ? ComValue_ToDouble(&v) : NAN;
    }

    MetricsDefinition* def_ = nullptr;
};

TEST_F(Metric, LoadRefusesBadDocumentsAndKeepsDefaults)
{
    struct Case {
        const char* doc;
        int rc;
    };
    const Case cases[] = {
        {R"J({"name": "x"})J", -2},
        {R"J({"id": "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c5"})J", -3},
        {R"J({"id": "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c55", "interval": "hourly"})J", -4},
        {R"J({"id": "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c55", "interval": 0})J", -4},
        {R"J({"id": "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c55", "sources": {}})J", -5},
        {R"J({"id": "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c55", "sources": []})J", -6},
        {R"J({"id": "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c55", "sources": [{"id": "a"}]})J", -8},
        {R"J({"id": "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c55", "sources": [{"id": "a"}], "expression": "max(b)"})J", -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        json_t* doc = json_loads(c.doc, 0, nullptr);
        ASSERT_NE(nullptr, doc);
        MetricsDefinition d;
        EXPECT_EQ(c.rc, MetricsDefinition_Initialize(&d, doc));
        EXPECT_EQ(1, (int)doc->refcount);
        json_decref(doc);
    }

    ASSERT_EQ(0, Load("sum(a)", R"("startTime": "2023-11-14 10:07", "output": {"unit": "kilowatthours", "type": "x"})"));
    EXPECT_STREQ("m", def_->name);
    EXPECT_EQ(1, def_->enabled);
    EXPECT_EQ(900000u, def_->intervalMs);
    EXPECT_EQ(60000u, def_->pollInterval);
    EXPECT_EQ(ComValue_Type_FLOAT, def_->outputType);
    EXPECT_STREQ("kilowatt", def_->unit);
    // Aligned down to its slot and written back in canonical form (local time).
    EXPECT_STREQ("2023-11-14 10:00:00", json_string_value(json_object_get(def_->document, "startTime")));
    char name[MetricsDefinition_POINT_NAME_SIZE];
    MetricsDefinition_TriggerPointName(def_, name, sizeof(name));
    EXPECT_STREQ("metrics/m/trigger", name);
    ASSERT_EQ(0, Load("sum(a)", R"("startTime": "yesterday", "name": "", "interval": "daily")"));
    EXPECT_EQ(0u, def_->startTime);
    EXPECT_EQ(CalendarIntervalType_daily, def_->intervalType);
    MetricsDefinition_LivePointName(def_, name, sizeof(name));
    EXPECT_EQ(std::string("metrics/") + kMetric + "/live", name);
}

TEST_F(Metric, ComputesOneDueSlotPerTurnPublishesTheRunningSlotAndResumesAfterARestart)
{
    TimeSeries* src = Source(kSrc, k2200, kMin);
    for (int m = 0; m <= 13; m++) Write(src, k2200 + m * kMin, m);
    VirtualDevice* dev = NewDevice(kDev, R"J([{"name": "metrics/m/live", "type": 11, "direction": 1}])J");
    ASSERT_EQ(0, Load("sum(a)", "\"interval\": 300000, \"startTime\": " + std::to_string(k2200)));
    def_->livePoint = Point(dev, "metrics/m/live");

    Turn();
    EXPECT_EQ(k2200 + 5 * kMin, def_->slotCursor);
    EXPECT_EQ(10, Stored(k2200));
    int rc = 0;
    Stored(k2200 + 5 * kMin, &rc);
    EXPECT_NE(0, rc);  // one slot per turn
    EXPECT_EQ(SystemMonotonicMS(nullptr), def_->nextPoll);  // more work: the next pass
    Turn();
    EXPECT_EQ(35, Stored(k2200 + 5 * kMin));
    Turn();  // 22:10 to now is the running slot
    EXPECT_EQ(k2200 + 10 * kMin, def_->slotCursor);
    EXPECT_EQ("DOUBLE(46.0000)", Text(def_->livePoint->value));
    EXPECT_EQ(SystemMonotonicMS(nullptr) + 60000, def_->nextPoll);
    EXPECT_EQ(300000u, def_->output->interval);

    ASSERT_EQ(0, Load("sum(a)", "\"interval\": 300000, \"startTime\": " + std::to_string(k2200)));
    Turn(0);
    EXPECT_EQ(1, def_->initialised);
    EXPECT_EQ(k2200 + 10 * kMin, def_->slotCursor);  // the slot after the latest stored sample
    EXPECT_EQ(35, def_->liveValue);
    EXPECT_EQ(10, Stored(k2200));
}

TEST_F(Metric, NaNIsStoredAsZeroButPublishedLive)
{
    TimeSeries* src = Source(kSrc, k2200, kMin);
    Write(src, k2200, NAN);
    Write(src, k2200 + 11 * kMin, NAN);
    VirtualDevice* dev = NewDevice(kDev, R"J([{"name": "metrics/m/live", "type": 11, "direction": 1}])J");
    ASSERT_EQ(0, Load("sum(a)", "\"interval\": 600000, \"startTime\": " + std::to_string(k2200)));
    def_->livePoint = Point(dev, "metrics/m/live");
    TurnsUntilIdle();
    EXPECT_EQ(0, Stored(k2200));
    EXPECT_TRUE(std::isnan(ComValue_ToDouble(&def_->livePoint->value)));
}

TEST_F(Metric, CatchesUpThirtyDaysWithProgressAndEndsIt)
{
    TimeSeries* src = Source(kSrc, k2200 - 31 * kDay, kDay);
    for (int day = 31; day >= 0; day--) Write(src, k2200 - day * kDay, 1);
    ASSERT_EQ(0, Load("count(a)", "\"name\": \"Thirty days\", \"startTime\": " + std::to_string(k2200 - 30 * kDay)));
    Turn();
    Turn();
    ASSERT_EQ(1, Progress_Count());
    EXPECT_STREQ("Metrics", Progress_At(0)->module);
    EXPECT_STREQ("Calculating Thirty days", Progress_At(0)->task);
    int turns = TurnsUntilIdle(4000);
    EXPECT_LT(turns, 4000);
    EXPECT_EQ(0, Progress_Count());
    EXPECT_EQ(k2200, def_->slotCursor);  // 22:00 to 22:15 is still running
    uint64_t stored = 0;
    for (uint64_t t = k2200 - 30 * kDay; t < def_->slotCursor; t += 900000) stored += Stored(t) == 1;
    EXPECT_EQ(30u * 96, stored);
}

TEST_F(Metric, TriggerRecomputesFromTheStartOnceAndAbortsASlotInProgress)
{
    TimeSeries* src = Source(kSrc, k2200, kMin);
    for (int m = 0; m < 10; m++) Write(src, k2200 + m * kMin, 1);
    VirtualDevice* dev = NewDevice(kDev, R"J([{"name": "metrics/m/trigger", "type": 9, "direction": 0,
                                               "value": "BOOL(False)"}])J");
    ASSERT_EQ(0, Load("sum(a)", "\"interval\": 60000, \"startTime\": " + std::to_string(k2200)));
    def_->triggerPoint = Point(dev, "metrics/m/trigger");
    Turn();
    Turn();
    Turn(1);  // the 22:02 slot, left half done by the budget
    ASSERT_EQ(1, def_->slotInProgress);
    ASSERT_EQ(k2200 + 2 * kMin, def_->slotCursor);

    // A sample of the first slot was rewritten; the recomputation must pick it up.
    uint64_t t = k2200;
    ComValue nine = Double(9);
    ASSERT_EQ(0, TimeSeries_SetValue(src, &t, &nine, 1));
    ComValue on = Value("BOOL(True)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(def_->triggerPoint, &on));
    def_->triggerPoint->dirtyLevel = VirtualDirtyLevel_clean;  // the device saved the write meanwhile
    Turn();
    EXPECT_EQ(VirtualDirtyLevel_written, def_->triggerPoint->dirtyLevel);  // the consumed write is saved over
    EXPECT_EQ(k2200 + kMin, def_->slotCursor);  // back at the start, its first slot done again
    EXPECT_EQ(9, Stored(k2200));
    ComValue value;
    VirtualPoint_PeekValue(def_->triggerPoint, &value);
    EXPECT_EQ("BOOL(False)", Text(value));
    EXPECT_EQ("BOOL(False)", Text(def_->triggerPoint->pending));

    Turn();
    ASSERT_EQ(0, VirtualPoint_WriteValue(def_->triggerPoint, &on));  // again within one poll interval
    Turn();
    EXPECT_EQ(k2200 + 3 * kMin, def_->slotCursor);  // not sent back a second time
    EXPECT_EQ("BOOL(False)", Text(def_->triggerPoint->pending));
    EXPECT_EQ(9, Stored(k2200));
}

TEST_F(Metric, DailyMetricHasOneSamplePerLocalDayAcrossTheAutumnChange)
{
    // 2023-10-27 00:00 CEST is 10-26 22:00 UTC; the night of 10-29 has 25 hours.
    const uint64_t start = 1698357600000ull;
    TimeSeries* src = Source(kSrc, start, kHour);
    for (uint64_t t = start; t < start + 5 * kDay + kHour; t += kHour) Write(src, t, 1);
    ASSERT_EQ(0, Load("count(a)", R"("interval": "daily", "startTime": "2023-10-27")"));
    TurnsUntilIdle();
    EXPECT_EQ(kHour, def_->output->interval);
    struct Day {
        uint64_t utc;
        int hours;
    };
    const Day days[] = {
        {start, 24}, {start + kDay, 24}, {start + 2 * kDay, 25}, {start + 3 * kDay + kHour, 24},
        {start + 4 * kDay + kHour, 24},
    };
    for (const Day& d : days) {
        SCOPED_TRACE(d.utc);
        EXPECT_EQ(d.hours, Stored(d.utc));
        time_t s = (time_t)(d.utc / 1000);
        struct tm local;
        localtime_r(&s, &local);
        EXPECT_EQ(0, local.tm_hour);
    }
    int rc = 0;
    Stored(start + kHour, &rc);
    EXPECT_NE(0, rc);
}

TEST_F(Metric, ASlotThatCannotBeEvaluatedIsRetriedOnlyWithinTheLatenessAllowance)
{
    TimeSeries* src = Source(kSrc, k2200, kMin);
    for (int m = 0; m <= 4; m++) Write(src, k2200 + m * kMin, m);  // nothing at or after 22:05
    struct Case {
        int lateness;
        uint64_t wall;
        uint64_t cursor;
    };
    const Case cases[] = {
        {0, k2200 + 6 * kMin, k2200 + 5 * kMin},  // skipped at once, without a sample
        {2, k2200 + 6 * kMin, k2200},             // retried until 22:07
        {2, k2200 + 7 * kMin, k2200 + 5 * kMin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lateness);
        SCOPED_TRACE(c.wall);
        SystemClock_SetWall(c.wall);
        ASSERT_EQ(0, Load("delta(a)", "\"interval\": 300000, \"maxLatenessIntervals\": " + std::to_string(c.lateness) +
                                          ", \"startTime\": " + std::to_string(k2200)));
        Turn();
        EXPECT_EQ(c.cursor, def_->slotCursor);
        int rc = 0;
        Stored(k2200, &rc);
        EXPECT_NE(0, rc);
        MetricsDefinition_DeleteOutput(def_);
    }
}

TEST_F(Metric, SummaryDetailsSaveAndDelete)
{
    TimeSeries* src = Source(kSrc, k2200, kMin);
    for (int m = 0; m <= 13; m++) Write(src, k2200 + m * kMin, 2);
    ASSERT_EQ(0, Load("count(a)", "\"interval\": 300000, \"startTime\": " + std::to_string(k2200)));
    TurnsUntilIdle();

    json_t* summary = MetricsDefinition_ToSummaryJSON(def_);
    char* text = json_dumps(summary, JSON_SORT_KEYS | JSON_COMPACT);
    EXPECT_EQ(std::string(R"({"enabled":true,"id":")") + kMetric + R"(","interval":300000,"lastTime":)" +
                  std::to_string(k2200 + 5 * kMin) + R"(,"lastValue":5.0,"name":"m"})",
              text);
    free(text);
    json_decref(summary);

    json_t* details = MetricsDefinition_ToDetailsJSON(def_, 5);
    EXPECT_EQ(def_->document, json_object_get(details, "definition"));
    json_t* history = json_object_get(details, "history");
    ASSERT_EQ(2u, json_array_size(history));  // newest first, ending at the series start
    EXPECT_EQ((json_int_t)(k2200 + 5 * kMin), json_integer_value(json_object_get(json_array_get(history, 0), "time")));
    EXPECT_EQ((json_int_t)k2200, json_integer_value(json_object_get(json_array_get(history, 1), "time")));
    json_decref(details);
    details = MetricsDefinition_ToDetailsJSON(def_, 1);
    EXPECT_EQ(1u, json_array_size(json_object_get(details, "history")));
    json_decref(details);

    const std::string file = std::string("metrics/") + kMetric + ".json";
    ASSERT_EQ(0, MetricsDefinition_Save(def_));
    json_t* saved = json_load_file(file.c_str(), 0, nullptr);
    EXPECT_TRUE(json_equal(saved, def_->document));
    json_decref(saved);
    EXPECT_FALSE(File_Exist((file + ".tmp").c_str()));

    const std::string series = std::string("TS/") + def_->outputId.text;
    EXPECT_TRUE(File_Exist((series + ".ts").c_str()));
    EXPECT_EQ(0, MetricsDefinition_DeleteOutput(def_));
    EXPECT_FALSE(File_Exist((series + ".ts").c_str()));
    EXPECT_FALSE(File_Exist((series + ".json").c_str()));
    EXPECT_EQ(0, TimeSeriesRegistry_HasWriter(def_->outputId.text));
    EXPECT_EQ(-1, MetricsDefinition_DeleteOutput(def_));
}

TEST_F(Metric, SourcesMustNameASeriesOrALoggedPoint)
{
    NewDevice(kDev, R"J([{"name": "Plain", "type": 11, "direction": 1}])J");
    const std::string plain = std::string(kDev) + ".Plain", missing = std::string(kDev) + ".Missing";
    struct Case {
        std::string source;
        std::string warning;
    };
    const Case cases[] = {
        {"not-a-uuid", "Source[0] 'not-a-uuid' is not a series uuid"},
        {"../../etc/passwd", "Source[0] '../../etc/passwd' not found (err=-1)"},
        {plain, "Source[0] '" + plain + "' has no TimeSeries log"},
        {missing, "Source[0] '" + missing + "' not found (err=-2)"},
        {"", "Source[0] has no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_EQ(0, Load("sum(a)", "", c.source.c_str()));
        g_LogLines.clear();
        Turn();
        Pass(60000);
        Turn();
        EXPECT_EQ(2, LogCount(c.warning));  // at every poll
        EXPECT_EQ(0, def_->initialised);
    }
    EXPECT_FALSE(File_Exist("TS/not-a-uuid.ts"));
}

}  // namespace
