#include "Libs/Report/ReportDefinition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Progress/Progress.h"
#include "Libs/TimeSeries/SampleValues.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/Metrics/ZonedSeriesFixture.h"

namespace {
constexpr uint64_t kHour = 3600000;
constexpr uint64_t kMar15 = 1742036400000ull;   // 2025-03-15 12:00 CET
constexpr uint64_t kApr2024 = 1711922400000ull; // 2024-04-01 00:00 CEST
constexpr uint64_t kJan2025 = 1735686000000ull; // 2025-01-01 00:00 CET
constexpr const char* kReport = "3c9d2e41-7a5b-4f08-b6c1-0d2e3f4a5b6c";
constexpr const char* kA = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kM = "00000000-0000-4000-8000-0000000000a2";
const std::string kOut = std::string("reports/output/") + kReport + "/";

// Reports on a driven clock in the CET zone, over hourly series the test writes as their writer.
class Report : public ZonedSeriesTest {
protected:
    void TearDown() override
    {
        ReportDefinition_DisposePtr(&def_);
        ZonedSeriesTest::TearDown();
    }
    TimeSeries* Source(const char* id, uint64_t start, uint64_t interval = kHour)
    {
        return ZonedSeriesTest::Source(id, start, interval);
    }
    // One sample per hour in [from, to) except at skip.
    static void Fill(TimeSeries* ts, uint64_t from, uint64_t to, double value, uint64_t skip = 0)
    {
        for (uint64_t t = from; t < to; t += kHour) {
            if (t == skip) continue;
            uint64_t at = t;
            ComValue v = Double(value);
            ASSERT_EQ(0, TimeSeries_SetValue(ts, &at, &v, 0)) << t;
        }
    }

    // A report named "Energy"; sources and columns are JSON array texts, extra is spliced in.
    int Load(const std::string& sources, const std::string& columns, const std::string& extra = "")
    {
        std::string text = std::string(R"({"id": ")") + kReport + R"(", "name": "Energy", "sources": )" + sources +
                           R"(, "columns": )" + columns + (extra.empty() ? "" : ", " + extra) + "}";
        json_t* doc = json_loads(text.c_str(), 0, nullptr);
        EXPECT_NE(nullptr, doc) << text;
        return Adopt(doc);
    }
    int Adopt(json_t* doc)
    {
        ReportDefinition_DisposePtr(&def_);
        int rc = ReportDefinition_InitializePtr(doc, &def_);
        if (rc != 0) json_decref(doc);
        return rc;
    }
    static std::string Sources(const char* a = kA, const char* m = kM)
    {
        return std::string(R"([{"id": "a", "ts": ")") + a + R"("}, {"id": "m", "ts": ")" + m + R"("}])";
    }

    void Turn(uint32_t budget = 512) { ReportDefinition_Work(def_, SystemMonotonicMS(nullptr), &budget); }
    // Turns at the same instant until the report waits for its next run.
    int TurnsUntilIdle(int limit = 1000)
    {
        int n = 0;
        while (n < limit) {
            Turn();
            n++;
            if (def_->nextRun > SystemMonotonicMS(nullptr)) break;
        }
        return n;
    }
    static json_t* Output(const std::string& name)
    {
        json_t* o = json_load_file((kOut + name + ".json").c_str(), 0, nullptr);
        EXPECT_NE(nullptr, o) << name;
        return o;
    }
    static std::string Str(const json_t* o, const char* key) { return jansson_readString(o, key); }
    static std::string States(const json_t* output)
    {
        std::string s;
        size_t i;
        json_t* row;
        json_array_foreach(json_object_get(output, "rows"), i, row) s += Str(row, "state").substr(0, 1);
        return s;
    }

    ReportDefinition* def_ = nullptr;
};

TEST_F(Report, LoadRefusesBadDocumentsAndKeepsDefaults)
{
    const std::string id = std::string(R"("id": ")") + kReport + "\"";
    const std::string src = R"("sources": [{"id": "a", "ts": "00000000-0000-4000-8000-0000000000a1"}])";
    struct Case {
        std::string doc;
        int rc;
    };
    const Case cases[] = {
        {R"({"name": "x"})", -2},
        {R"({"id": "3c9d2e41-7a5b-4f08-b6c1-0d2e3f4a5b6"})", -3},
        {"{" + id + R"(, "interval": "hourly"})", -4},
        {"{" + id + R"(, "interval": 0})", -5},
        {"{" + id + R"(, "sources": {}})", -6},
        {"{" + id + R"(, "sources": []})", -7},
        {"{" + id + ", " + src + "}", -9},
        {"{" + id + ", " + src + R"(, "columns": []})", -10},
        {"{" + id + ", " + src + R"J(, "columns": [{"id": "x"}]})J", -12},
        {"{" + id + ", " + src + R"J(, "columns": ["sum(a)"]})J", -12},
        {"{" + id + ", " + src + R"J(, "columns": [{"expression": "sum(b)"}]})J", -12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        json_t* doc = json_loads(c.doc.c_str(), 0, nullptr);
        ASSERT_NE(nullptr, doc);
        ReportDefinition d;
        EXPECT_EQ(c.rc, ReportDefinition_Initialize(&d, doc));
        EXPECT_EQ(1, (int)doc->refcount);
        json_decref(doc);
    }

    const std::string columns = R"J([{"expression": "sum(a)"}, {"expression": "max(m)"}])J";
    ASSERT_EQ(0, Load(Sources(), columns, R"("startTime": "2025-01-17 10:07", "periods": 5000, "extra": 1)"));
    EXPECT_EQ(1, def_->enabled);
    EXPECT_EQ(CalendarIntervalType_monthly, def_->intervalType);
    EXPECT_EQ(1000, def_->periods);
    EXPECT_EQ(kJan2025, def_->startTime);
    // Aligned down to its period and written back in canonical form; unknown keys stay.
    EXPECT_EQ("2025-01-01", Str(def_->document, "startTime"));
    EXPECT_EQ(1, json_integer_value(json_object_get(def_->document, "extra")));
    char name[ReportDefinition_POINT_NAME_SIZE];
    ReportDefinition_TriggerPointName(def_, name, sizeof(name));
    EXPECT_STREQ("reports/Energy/trigger", name);
    ASSERT_EQ(0, Load(Sources(), columns, R"("name": "", "periods": 0, "interval": 3600000, "startTime": "soon")"));
    EXPECT_EQ(1, def_->periods);
    EXPECT_EQ(3600000u, def_->intervalMs);
    EXPECT_EQ(0u, def_->startTime);
    ReportDefinition_LastGeneratedPointName(def_, name, sizeof(name));
    EXPECT_EQ(std::string("reports/") + kReport + "/lastGenerated", name);

    const std::string file = std::string("reports/") + kReport + ".json";
    ASSERT_EQ(0, ReportDefinition_Save(def_));
    json_t* saved = json_load_file(file.c_str(), 0, nullptr);
    EXPECT_TRUE(json_equal(saved, def_->document));
    json_decref(saved);
    EXPECT_FALSE(File_Exist((file + ".tmp").c_str()));
}

TEST_F(Report, LatestOutputLookupTakesTheGreatestJsonFileOfTheCanonicalFolder)
{
    ASSERT_EQ(0, Folder_Create((kOut + "2025-12-01_00-00-00.json").c_str()));  // a folder, not a file
    ASSERT_TRUE(WriteFileText(kOut + "2025-11-01_00-00-00.json.tmp", "{}"));
    char path[ReportDefinition_PATH_SIZE];
    EXPECT_EQ(-4, ReportDefinition_LatestOutputPathForId(kReport, path, sizeof(path)));
    ASSERT_TRUE(WriteFileText(kOut + "2025-02-01_00-00-00.json", "{}"));
    ASSERT_TRUE(WriteFileText(kOut + "2025-10-01_00-00-00.json", "{}"));
    ASSERT_TRUE(WriteFileText(kOut + "2025-03-01_00-00-00.json", "{}"));
    struct Case {
        std::string id;
        int size;
        int rc;
    };
    const Case cases[] = {
        {kReport, (int)sizeof(path), 0},
        {"3C9D2E41-7A5B-4F08-B6C1-0D2E3F4A5B6C", (int)sizeof(path), 0},  // the same report
        {std::string("../") + kReport, (int)sizeof(path), -1},
        {std::string(kReport) + "/..", (int)sizeof(path), -1},
        {kReport, 20, -1},
        {"4c9d2e41-7a5b-4f08-b6c1-0d2e3f4a5b6c", (int)sizeof(path), -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.rc, ReportDefinition_LatestOutputPathForId(c.id.c_str(), path, c.size));
        if (c.rc == 0) {
            EXPECT_EQ(kOut + "2025-10-01_00-00-00.json", path);
        }
    }
    EXPECT_EQ(-1, ReportDefinition_LatestOutputPathForId(nullptr, path, sizeof(path)));
}

TEST_F(Report, MonthlyReportWritesOneFileOfTwelveRowsEndingInTheOpenCurrentMonth)
{
    SystemClock_SetWall(kMar15);
    Fill(Source(kA, kApr2024), kApr2024, kMar15, 1);
    // No column reads m: its missing sample never makes a row incomplete.
    Fill(Source(kM, kApr2024), kApr2024, kMar15, 1, kApr2024 + 1000 * kHour);
    VirtualDevice* dev = NewDevice(kDev, R"J([{"name": "reports/Energy/lastGenerated", "type": 4, "direction": 1}])J");
    ASSERT_EQ(0, Load(Sources(), R"J([{"id": "e", "label": "Energy", "unit": "kWh", "expression": "sum(a)"},
                                      {"expression": "count(a) / 2"}])J"));
    def_->lastGeneratedPoint = Point(dev, "reports/Energy/lastGenerated");
    EXPECT_LT(TurnsUntilIdle(), 1000);
    EXPECT_EQ(1, def_->caughtUp);

    char path[ReportDefinition_PATH_SIZE];
    ASSERT_EQ(0, ReportDefinition_LatestOutputPathForId(kReport, path, sizeof(path)));
    EXPECT_EQ(kOut + "2025-03-01_00-00-00.json", path);  // the only file: no start time
    json_t* out = Output("2025-03-01_00-00-00");
    EXPECT_EQ(kReport, Str(out, "id"));
    EXPECT_EQ("Energy", Str(out, "name"));
    EXPECT_EQ("2025-03-15 12:00:00", Str(out, "generated"));
    EXPECT_EQ(nullptr, json_object_get(out, "startTime"));
    EXPECT_EQ("monthly", Str(out, "interval"));
    EXPECT_EQ(12, json_integer_value(json_object_get(out, "periods")));
    char* columns = json_dumps(json_object_get(out, "columns"), JSON_COMPACT);
    EXPECT_STREQ(R"([{"id":"e","label":"Energy","unit":"kWh"},{"id":"","label":"","unit":""}])", columns);
    free(columns);
    EXPECT_EQ("ccccccccccco", States(out));
    EXPECT_EQ("open", Str(out, "state"));
    json_t* rows = json_object_get(out, "rows");
    json_t* april = json_array_get(rows, 0);
    EXPECT_EQ("2024-04-01 00:00:00", Str(json_object_get(april, "period"), "start"));
    EXPECT_EQ("2024-05-01 00:00:00", Str(json_object_get(april, "period"), "end"));
    struct Row {
        int index;
        double hours;  // sum(a): one per hour
    };
    const Row expected[] = {{0, 720}, {6, 745}, {10, 672}, {11, 14 * 24 + 12}};  // April, October's 25-hour day, February, March so far
    for (const Row& r : expected) {
        SCOPED_TRACE(r.index);
        json_t* values = json_object_get(json_array_get(rows, r.index), "values");
        EXPECT_DOUBLE_EQ(r.hours, json_real_value(json_array_get(values, 0)));
        EXPECT_DOUBLE_EQ(r.hours / 2, json_real_value(json_array_get(values, 1)));
    }
    json_decref(out);

    EXPECT_EQ(kMar15, def_->lastGenerated);
    EXPECT_EQ("UI64(" + std::to_string(kMar15) + ")", Text(def_->lastGeneratedPoint->value));
    json_t* summary = ReportDefinition_ToSummaryJSON(def_);
    char* text = json_dumps(summary, JSON_SORT_KEYS | JSON_COMPACT);
    EXPECT_EQ(std::string(R"({"enabled":true,"id":")") + kReport + R"(","interval":"monthly","lastGenerated":)" +
                  std::to_string(kMar15) + R"(,"name":"Energy","periods":12})",
              text);
    free(text);
    json_decref(summary);
    json_t* details = ReportDefinition_ToDetailsJSON(def_);
    EXPECT_EQ(def_->document, json_object_get(details, "definition"));
    EXPECT_EQ("open", Str(json_object_get(details, "output"), "state"));
    json_decref(details);

    ASSERT_EQ(0, ReportDefinition_DeleteOutput(def_));
    EXPECT_FALSE(Folder_Exists(kOut.c_str()));
    EXPECT_EQ(-3, ReportDefinition_LatestOutputPathForId(kReport, path, sizeof(path)));
    details = ReportDefinition_ToDetailsJSON(def_);
    EXPECT_EQ(nullptr, json_object_get(details, "output"));
    json_decref(details);
}

TEST_F(Report, FromAStartTimeEachPeriodGetsItsFileAndARestartSkipsTheClosedOnes)
{
    SystemClock_SetWall(kMar15);
    Fill(Source(kA, kJan2025), kJan2025, kMar15, 2);
    const uint64_t feb10 = kJan2025 + (31 + 9) * 24 * kHour;
    Fill(Source(kM, kJan2025), kJan2025, kMar15, 3, feb10);
    const std::string columns = R"J([{"expression": "sum(a)"}, {"expression": "max(m)"}])J";
    ASSERT_EQ(0, Load(Sources(), columns, R"("startTime": "2025-01-01 00:00")"));
    TurnsUntilIdle();

    struct File {
        const char* name;
        const char* rows;
        const char* state;
    };
    const File files[] = {
        {"2025-01-01_00-00-00", "c", "closed"},
        {"2025-02-01_00-00-00", "ci", "incomplete"},  // a sample of m, which a column reads, is missing
        {"2025-03-01_00-00-00", "cio", "incomplete"},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        json_t* out = Output(f.name);
        EXPECT_EQ(f.rows, States(out));
        EXPECT_EQ(f.state, Str(out, "state"));
        EXPECT_EQ("2025-01-01", Str(out, "startTime"));
        EXPECT_EQ("2025-01-01 00:00:00", Str(json_object_get(json_array_get(json_object_get(out, "rows"), 0), "period"), "start"));
        json_decref(out);
    }

    // After a restart the closed January file stays as it was; the others are generated again.
    json_t* saved = json_deep_copy(def_->document);
    ASSERT_EQ(0, Adopt(saved));
    EXPECT_EQ(0u, def_->lastGenerated);
    SystemClock_Advance(60000);
    TurnsUntilIdle();
    const char* generated[] = {"2025-03-15 12:00:00", "2025-03-15 12:01:00", "2025-03-15 12:01:00"};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(files[i].name);
        json_t* out = Output(files[i].name);
        EXPECT_EQ(generated[i], Str(out, "generated"));
        json_decref(out);
    }
    EXPECT_EQ(kMar15 + 60000, def_->lastGenerated);
}

TEST_F(Report, TriggerTakesThePendingWriteAbortsTheGenerationInProgressAndIsIgnoredWithinASecond)
{
    SystemClock_SetWall(kMar15);
    TimeSeries* a = Source(kA, kJan2025);
    Fill(a, kJan2025, kMar15, 2);
    VirtualDevice* dev = NewDevice(kDev, R"J([{"name": "reports/Energy/trigger", "type": 9, "direction": 0,
                                               "value": "BOOL(False)"}])J");
    ASSERT_EQ(0, Load(R"J([{"id": "a", "ts": "00000000-0000-4000-8000-0000000000a1"}])J",
                      R"J([{"expression": "sum(a)"}])J", R"("startTime": "2025-01-01")"));
    def_->triggerPoint = Point(dev, "reports/Energy/trigger");
    const uint64_t feb = 1738364400000ull;  // 2025-02-01 00:00 CET
    // The budget runs out inside rows, so the February file is left half done: its January row
    // (position 10 of 12, the ten before it begin before the start time) is made, February's not.
    for (int i = 0; i < 100 && !(def_->genActive && def_->genPeriodStart == feb && def_->genRow == 11); i++) Turn(100);
    ASSERT_EQ(1, def_->genActive);
    ASSERT_EQ(feb, def_->genPeriodStart);
    ASSERT_EQ(11, def_->genRow);

    // January changes; the rows already made for February must not be written.
    uint64_t t = kJan2025;
    ComValue hundred = Double(100);
    ASSERT_EQ(0, TimeSeries_SetValue(a, &t, &hundred, 1));
    ComValue on = Value("BOOL(True)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(def_->triggerPoint, &on));
    Turn(100);
    EXPECT_EQ(0, def_->genActive);
    EXPECT_EQ(feb, def_->walkCursor);  // back at the start; the closed January file skipped
    EXPECT_FALSE(File_Exist((kOut + "2025-02-01_00-00-00.json").c_str()));
    ComValue value;
    VirtualPoint_PeekValue(def_->triggerPoint, &value);
    EXPECT_EQ("BOOL(False)", Text(value));
    EXPECT_EQ("BOOL(False)", Text(def_->triggerPoint->pending));

    Turn(100);
    ASSERT_EQ(1, def_->genActive);
    Turn(100);
    ASSERT_EQ(0, VirtualPoint_WriteValue(def_->triggerPoint, &on));  // again within the second
    Turn(100);
    EXPECT_EQ(1, def_->genActive);
    EXPECT_EQ("BOOL(False)", Text(def_->triggerPoint->pending));
    TurnsUntilIdle();
    json_t* out = Output("2025-02-01_00-00-00");
    EXPECT_DOUBLE_EQ(744 * 2 - 2 + 100,
                     json_real_value(json_array_get(json_object_get(json_array_get(json_object_get(out, "rows"), 0), "values"), 0)));
    json_decref(out);
    EXPECT_EQ(1, def_->caughtUp);

    SystemClock_Advance(1000);
    ASSERT_EQ(0, VirtualPoint_WriteValue(def_->triggerPoint, &on));
    Turn();
    EXPECT_EQ(0, def_->caughtUp);
}

TEST_F(Report, HourlyFilesOfTheTwoHoursTheClocksGoBackHaveTheirOwnNames)
{
    const uint64_t h2200 = 1761429600000ull;  // 2025-10-25 22:00 UTC; 02:00 CEST comes twice after it
    TimeSeries* a = Source(kA, h2200);
    Fill(a, h2200, h2200 + 3 * kHour, 1);
    ASSERT_EQ(0, Load(R"J([{"id": "a", "ts": "00000000-0000-4000-8000-0000000000a1"}])J",
                      R"J([{"expression": "count(a)"}])J", R"("interval": 3600000, "periods": 3)"));
    SystemClock_SetWall(h2200 + 2 * kHour + 30 * 60000);  // 02:30 CEST
    TurnsUntilIdle();
    SystemClock_SetWall(h2200 + 3 * kHour + 30 * 60000);  // 02:30 CET, the period has ended
    TurnsUntilIdle();

    // Named by their local start; the second of the two reads the same and has a name of its own.
    const char* names[] = {"2025-10-26_02-00-00", "2025-10-26_02-00-00_2"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        json_t* out = Output(name);
        json_t* rows = json_object_get(out, "rows");
        ASSERT_EQ(3u, json_array_size(rows));
        EXPECT_EQ("cco", States(out));
        // Both hours read the same on a local clock.
        EXPECT_EQ("2025-10-26 02:00:00", Str(json_object_get(json_array_get(rows, 2), "period"), "start"));
        EXPECT_EQ(3600000, json_integer_value(json_object_get(out, "interval")));
        json_decref(out);
    }
    char latest[ReportDefinition_PATH_SIZE];
    ASSERT_EQ(0, ReportDefinition_LatestOutputPathForId(def_->id.text, latest, sizeof latest));
    EXPECT_EQ(kOut + "2025-10-26_02-00-00_2.json", latest) << "the later hour is the latest file";
}

TEST_F(Report, FiguresWithoutSamplesAreNullExceptSumAndCountAndNaNIsWrittenAsZero)
{
    const uint64_t h2200 = 1699999200000ull;  // the clock stands at 22:13:20
    Source(kA, h2200 - kHour);
    TimeSeries* m = Source(kM, h2200 - kHour);
    Fill(m, h2200 - kHour, h2200, NAN);
    ASSERT_EQ(0, Load(Sources(), R"J([{"expression": "last(a)"}, {"expression": "sum(a)"}, {"expression": "sum(m)"}])J",
                      R"("interval": 3600000, "periods": 2)"));
    TurnsUntilIdle();
    json_t* out = Output("2023-11-14_23-00-00");
    EXPECT_EQ("io", States(out));
    char* values = json_dumps(json_object_get(json_array_get(json_object_get(out, "rows"), 0), "values"), JSON_COMPACT);
    EXPECT_STREQ("[null,0.0,0.0]", values);
    free(values);
    json_decref(out);
}

TEST_F(Report, SourcesMustNameAnExistingSeriesByUuidBeforeTheReportStarts)
{
    const std::string columns = R"J([{"expression": "sum(a)"}])J";
    struct Case {
        const char* ts;
        const char* warning;
    };
    const Case cases[] = {
        {"not-a-uuid", "Source[0] 'not-a-uuid' is not a series uuid"},
        {"../../TS/00000000-0000-4000-8000-0000000000a1", "not found"},
        {"", "Source[0] has no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ts);
        ASSERT_EQ(0, Load(std::string(R"([{"id": "a", "ts": ")") + c.ts + "\"}]", columns));
        g_LogLines.clear();
        Turn();
        EXPECT_EQ(1, LogCount(c.warning));
        EXPECT_EQ(0, def_->initialised);
    }
    EXPECT_FALSE(File_Exist("TS/not-a-uuid.ts"));

    // Written in upper case, a series is still found by its canonical name, once it exists.
    ASSERT_EQ(0, Load(R"J([{"id": "a", "ts": "00000000-0000-4000-8000-0000000000A1"}])J", columns));
    Turn();
    EXPECT_EQ(0, def_->initialised);
    EXPECT_FALSE(File_Exist((std::string("TS/") + kA + ".ts").c_str()));  // not created by the report
    Source(kA, kJan2025);
    Turn();
    EXPECT_EQ(1, def_->initialised);
}

TEST_F(Report, AWalkMoreThanTwoPeriodsBehindShowsProgressUntilCaughtUp)
{
    SystemClock_SetWall(kMar15);
    const uint64_t jan2024 = 1704063600000ull;
    Source(kA, jan2024, 24 * kHour);
    ASSERT_EQ(0, Load(R"J([{"id": "a", "ts": "00000000-0000-4000-8000-0000000000a1"}])J",
                      R"J([{"expression": "count(a)"}])J", R"("name": "Yearly energy", "startTime": "2024-01-01")"));
    Turn();
    Turn();
    ASSERT_EQ(1, Progress_Count());
    EXPECT_STREQ("Reports", Progress_At(0)->module);
    EXPECT_STREQ("Generating Yearly energy", Progress_At(0)->task);
    EXPECT_LT(TurnsUntilIdle(2000), 2000);
    EXPECT_EQ(0, Progress_Count());
    EXPECT_TRUE(File_Exist((kOut + "2024-01-01_00-00-00.json").c_str()));
    EXPECT_TRUE(File_Exist((kOut + "2025-03-01_00-00-00.json").c_str()));
}

TEST_F(Report, AFailedOutputWriteIsLoggedAndTheNextWalkTriesAgain)
{
    Source(kA, kJan2025);
    ASSERT_EQ(0, Load(R"J([{"id": "a", "ts": "00000000-0000-4000-8000-0000000000a1"}])J",
                      R"J([{"expression": "count(a)"}])J", R"("interval": "daily", "periods": 1)"));
    ASSERT_EQ(0, Folder_Create("reports/output"));
    ASSERT_TRUE(WriteFileText(kOut.substr(0, kOut.size() - 1), "in the way"));  // a file where the folder goes
    Turn();
    ASSERT_EQ(1, def_->initialised);
    EXPECT_EQ(1, LogCount("Failed to write reports/output/"));
    EXPECT_EQ(1, def_->caughtUp);  // the walk moved on
    EXPECT_EQ(0u, def_->lastGenerated);
    EXPECT_EQ(-5, ReportDefinition_Generate(def_));

    ASSERT_EQ(0, remove(kOut.substr(0, kOut.size() - 1).c_str()));
    ReportDefinition_Invalidate(def_);
    TurnsUntilIdle();
    EXPECT_TRUE(File_Exist((kOut + "2023-11-14_00-00-00.json").c_str()));
    EXPECT_EQ(kWallStart, def_->lastGenerated);
}

}  // namespace

namespace {

// A report whose reads of a pass are spent waits for its turn: it begins no generation.
TEST_F(Report, ATurnWithoutReadsLeftBeginsNothing)
{
    SystemClock_SetWall(kMar15);
    Fill(Source(kA, kMar15 - 48 * kHour), kMar15 - 48 * kHour, kMar15, 1);
    ASSERT_EQ(0, Load(R"([{"id": "a", "ts": "00000000-0000-4000-8000-0000000000a1"}])", R"J([{"expression": "sum(a)"}])J",
                      R"("interval": "daily", "periods": 3)"));
    Turn(0);
    EXPECT_EQ(0, def_->genActive);
    EXPECT_FALSE(Folder_Exists(("reports/output/" + std::string(kReport)).c_str()));
    Turn(512);
    EXPECT_TRUE(def_->genActive || def_->lastGenerated != 0) << "the next turn with reads begins it";
}

// A generation cut by a restart goes on from the rows it had: the state file beside the
// period files holds them for the same definition and period, and goes once the file is written.
TEST_F(Report, AGenerationGoesOnAfterARestartWhereItStopped)
{
    SystemClock_SetWall(kMar15);
    Fill(Source(kA, kMar15 - 6 * 24 * kHour), kMar15 - 6 * 24 * kHour, kMar15, 2);
    const std::string sources = R"([{"id": "a", "ts": "00000000-0000-4000-8000-0000000000a1"}])";
    const std::string columns = R"J([{"expression": "sum(a)"}, {"expression": "count(a)"}])J";
    const std::string extra = R"("interval": "daily", "periods": 5)";
    const std::string state = kOut + ReportDefinition_STATE_FILE;

    // The file in one go, as the reference.
    ASSERT_EQ(0, Load(sources, columns, extra));
    TurnsUntilIdle();
    json_t* whole = Output("2025-03-15_00-00-00");
    ASSERT_EQ(0, ReportDefinition_DeleteOutput(def_));

    ASSERT_EQ(0, Load(sources, columns, extra));
    int turns = 0;
    while (def_->genRow < 3 && turns++ < 1000) {
        SystemClock_Advance(ReportDefinition_STATE_INTERVAL_MS / 4);
        Turn(10);
    }
    ASSERT_EQ(1, def_->genActive);
    const int32_t row = def_->genRow;
    const uint64_t began = def_->genTime;
    EXPECT_TRUE(File_Exist(state.c_str())) << "kept on the way";
    ASSERT_EQ(0, Load(sources, columns, extra));  // the old one disposed: a restart
    SystemClock_Advance(60000);
    Turn(10);
    ASSERT_EQ(1, def_->genActive);
    EXPECT_GE(def_->genRow, row);
    EXPECT_EQ(began, def_->genTime) << "the generation of before, not a new one";
    for (turns = 0; def_->genActive && turns < 1000; turns++) Turn(10);
    ASSERT_EQ(0, def_->genActive);
    EXPECT_FALSE(File_Exist(state.c_str()));
    json_t* resumed = Output("2025-03-15_00-00-00");
    char* a = json_dumps(json_object_get(whole, "rows"), JSON_COMPACT);
    char* b = json_dumps(json_object_get(resumed, "rows"), JSON_COMPACT);
    EXPECT_STREQ(a, b);
    free(a);
    free(b);
    json_decref(resumed);

    // Another definition, or another period, begins afresh.
    struct Case {
        const char* what;
        std::string columns;
        uint64_t wall;
    } cases[] = {
        {"other columns", R"J([{"expression": "sum(a)"}])J", kMar15},
        {"another day", columns, kMar15 + 24 * kHour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SystemClock_SetWall(kMar15);
        ASSERT_EQ(0, Load(sources, columns, extra));
        for (int k = 0; def_->genRow < 3 && k < 1000; k++) Turn(10);
        ASSERT_EQ(0, Load(sources, c.columns, extra));
        SystemClock_SetWall(c.wall);
        Turn(0);  // starts up without reads
        Turn(1);
        EXPECT_LE(def_->genRow, 1);
    }
    json_decref(whole);
}

}  // namespace
