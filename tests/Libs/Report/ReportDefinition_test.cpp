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
#include "support/PointModelFixture.h"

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
class Report : public PointModelTest {
protected:
    void SetUp() override
    {
        PointModelTest::SetUp();
        setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
        tzset();
        DateTimeMS_SetTimeZoneApplied(1);
        Progress_InitializeGlobal();
    }
    void TearDown() override
    {
        ReportDefinition_DisposePtr(&def_);
        for (const std::string& id : written_) TimeSeriesRegistry_Release(id.c_str(), 1);
        Progress_DisposeGlobal();
        DateTimeMS_SetTimeZoneApplied(0);
        PointModelTest::TearDown();
    }

    TimeSeries* Source(const char* id, uint64_t start, uint64_t interval = kHour)
    {
        TimeSeries* ts = nullptr;
        EXPECT_EQ(1, TimeSeriesRegistry_Acquire(id, 1, &ts));
        EXPECT_EQ(0, TimeSeries_Create(ts, start, interval, ComValue_Type_DOUBLE));
        written_.push_back(id);
        return ts;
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
    std::vector<std::string> written_;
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

}  // namespace
