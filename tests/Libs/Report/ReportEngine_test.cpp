// The report engine and the service "Report": the five methods with their replies and codes,
// the Owner scope for changes, "get" after a restart, delete by the report's own id, and a
// report file generated from a metric's output series.
#include "Libs/Report/ReportEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../Services/EngineFixture.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Metrics/MetricsEngine.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/Report/ReportService.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"

using namespace enginetest;

namespace {

constexpr const char* kReport = "3c9d2e10-6b7a-4f58-8e21-0a1b2c3d4e5f";
constexpr const char* kMetric = "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c55";

std::string Doc(const char* id, const char* name, const std::string& extra = "")
{
    std::string s = "{";
    if (id) s += std::string(R"("id": ")") + id + "\", ";
    return s + R"("name": ")" + name + R"(", "sources": [{"id": "a", "ts": ")" + kSrc +
           R"J("}], "columns": [{"id": "s", "label": "Sum", "unit": "", "expression": "sum(a)"}])J" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

class ReportEngineTest : public EngineApiTest {
protected:
    void TearDown() override
    {
        ReportEngine_Dispose(engine_);
        EngineApiTest::TearDown();
    }
    void Start()
    {
        ASSERT_EQ(0, ReportEngine_Initialize(&engine_));
        Use(engine_, ReportEngine_HandleMessage);
    }
    static void WriteJSON(const std::string& path, const std::string& text)
    {
        json_t* doc = json_loads(text.c_str(), 0, nullptr);
        ASSERT_NE(nullptr, doc) << text;
        ASSERT_EQ(0, json_dump_file(doc, path.c_str(), 0));
        json_decref(doc);
    }
    ReportEngine* engine_ = nullptr;
};

TEST_F(ReportEngineTest, EveryMethodAnswersWithItsTextsAndCodes)
{
    ASSERT_EQ(0, Folder_Create("reports"));
    WriteJSON(std::string("reports/") + kReport + ".json", Doc(kReport, "r"));
    Start();
    ASSERT_EQ(1, engine_->definitions.count);
    const std::string known = IdBody(kReport);
    const ApiCase cases[] = {
        {"", "", kOwner, -2, R"({"error":"Missing 'method'","ok":false})"},
        {"frob", "{}", kOwner, -3, R"({"error":"Unknown method","ok":false})"},
        {"list", "", kNobody, 0, R"("name":"r")"},
        {"get", "", kNobody, 0, "Missing request body"},
        {"get", "{}", kNobody, 0, "Missing 'id'"},
        {"get", IdBody("00000000-0000-4000-8000-000000000001"), kNobody, 0, "Report not found"},
        {"get", known, kNobody, 0, R"("lastGenerated":0)"},
        {"create", "", kOwner, 0, "Missing request body"},
        {"create", Doc(kReport, "x"), kOwner, 0, "A report with this id already exists"},
        {"create", R"({"definition": {"name": "x"}})", kOwner, 0, "Failed to initialize report"},
        {"update", "{}", kOwner, 0, "Missing 'id'"},
        {"update", IdBody("00000000-0000-4000-8000-000000000001"), kOwner, 0, "Report not found"},
        {"update", IdBody(kReport, R"("columns": [])"), kOwner, 0, "Failed to initialize updated report"},
        {"delete", "[]", kOwner, 0, "Missing request body"},
        {"delete", "{}", kOwner, 0, "Missing 'id'"},
        {"delete", IdBody("00000000-0000-4000-8000-000000000001"), kOwner, 0, "Report not found"},
        {"update", IdBody(kReport, R"("periods": 3)"), kOwner, 0, R"({"message":"Updated","ok":true})"},
        {"list", "{}", kNobody, 0, R"("periods":3)"},
        {"delete", known, kOwner, 0, R"({"message":"Deleted","ok":true})"},
        {"list", "{}", kNobody, 0, "[]"},
    };
    ExpectReplies(cases);
}

TEST_F(ReportEngineTest, GetAfterARestartShowsTheLatestFileWrittenBefore)
{
    ASSERT_EQ(0, Folder_CreateRecursive((std::string("reports/output/") + kReport).c_str()));
    WriteJSON(std::string("reports/") + kReport + ".json", Doc(kReport, "r"));
    const std::string folder = std::string("reports/output/") + kReport + "/";
    WriteJSON(folder + "2023-09-01_00-00-00.json", R"({"name": "r", "rows": [], "generated": "older"})");
    WriteJSON(folder + "2023-10-01_00-00-00.json", R"({"name": "r", "rows": [], "generated": "latest"})");
    Start();
    json_t* r = AskJSON("get", IdBody(kReport));
    EXPECT_EQ(0, json_integer_value(json_object_get(r, "lastGenerated")));
    EXPECT_NE(nullptr, json_object_get(r, "lastGenerated"));
    EXPECT_STREQ("latest", json_string_value(json_object_get(json_object_get(r, "output"), "generated")));
    EXPECT_STREQ(kReport, json_string_value(json_object_get(json_object_get(r, "definition"), "id")));
    json_decref(r);
}

TEST_F(ReportEngineTest, CreateKeepsTheStartTimeItIsGivenAndGivesNoneOtherwise)
{
    Start();
    std::string with = Created(Doc(nullptr, "with", R"("startTime": "2023-11-01 00:00")"));
    std::string without = Created(Doc(nullptr, "without"));
    ASSERT_EQ(1, uuid_Validate(with.c_str()));
    ASSERT_EQ(1, uuid_Validate(without.c_str()));
    json_t* list = AskJSON("list", R"({"definitions": true})");
    ASSERT_EQ(2u, json_array_size(list));
    EXPECT_STREQ("2023-11-01", json_string_value(json_object_get(json_array_get(list, 0), "startTime")));
    EXPECT_EQ(nullptr, json_object_get(json_array_get(list, 1), "startTime"));
    json_decref(list);
    EXPECT_NE(nullptr, DevicePoint("reports/with/trigger"));
    EXPECT_NE(nullptr, DevicePoint("reports/with/lastGenerated"));
}

TEST_F(ReportEngineTest, DeleteRemovesTheFilesOfTheReportsOwnId)
{
    Start();
    std::string id = Created(Doc(nullptr, "r"));
    const std::string folder = "reports/output/" + id;
    ASSERT_EQ(0, Folder_CreateRecursive(folder.c_str()));
    WriteJSON(folder + "/2023-11-14_00-00-00.json", "{}");
    char path[256];
    ASSERT_EQ(0, ReportDefinition_LatestOutputPathForId(id.c_str(), path, sizeof(path)));
    std::string reply;
    Ask("delete", IdBody(id), &reply);
    EXPECT_EQ(R"({"message":"Deleted","ok":true})", reply);
    EXPECT_FALSE(File_Exist(("reports/" + id + ".json").c_str()));
    EXPECT_EQ(-3, ReportDefinition_LatestOutputPathForId(id.c_str(), path, sizeof(path)));
    EXPECT_EQ(nullptr, DevicePoint("reports/r/trigger"));
    EXPECT_EQ(nullptr, DevicePoint("reports/r/lastGenerated"));
}

class ReportServiceTest : public ReportEngineTest {
protected:
    void SetUp() override
    {
        ReportEngineTest::SetUp();
        Register(ReportService_Initialize, ReportService_Dispose, ReportService_UUID);
    }
    void TearDown() override
    {
        MetricsEngine_Dispose(metrics_);
        ReportEngineTest::TearDown();
    }
    MetricsEngine* metrics_ = nullptr;
};

TEST_F(ReportServiceTest, AReportFileIsGeneratedFromAMetricsOutput)
{
    EXPECT_STREQ("Report", service_->name);
    EXPECT_EQ(0, service_->enabled);
    EXPECT_EQ(-1, service_->Received(service_->user, nullptr, nullptr, nullptr, 0));

    // The metric: sums of 5 minutes, 10 for 22:00 and 35 for 22:05.
    LogSource();
    ASSERT_EQ(0, MetricsEngine_Initialize(&metrics_));
    Use(metrics_, MetricsEngine_HandleMessage);
    ASSERT_EQ(kMetric, Created(std::string(R"({"id": ")") + kMetric + R"(", "name": "m", "interval": 300000, )" +
                               R"("startTime": )" + std::to_string(k2200) + R"(, "sources": [{"id": "a", "source": ")" +
                               kSrc + R"J("}], "expression": "sum(a)"})J"));
    for (int i = 0; i < 4; i++) MetricsEngine_Work(metrics_, SystemMonotonicMS(nullptr));
    const char* output = ((MetricsDefinition*)Find(kMetric))->outputId.text;

    // The report: one hourly period over the metric's output.
    ASSERT_EQ(0, service_->Start(service_->user));
    Use(g_ReportService->engine, ReportEngine_HandleMessage);
    uuid device;
    uuid_GenerateHash(&device, "reports-device");
    ASSERT_NE(nullptr, g_ReportService->engine->device);
    EXPECT_STREQ(device.text, g_ReportService->engine->device->id.text);
    std::string id = Created(std::string(R"({"name": "hourly", "interval": 3600000, "periods": 1, )") +
                             R"("startTime": )" + std::to_string(k2200) + R"(, "sources": [{"id": "m", "ts": ")" + output +
                             R"J("}], "columns": [{"id": "s", "label": "Sum", "unit": "", "expression": "sum(m)"}]})J");
    ASSERT_EQ(1, uuid_Validate(id.c_str()));
    char path[256];
    for (int i = 0; i < 50 && ReportDefinition_LatestOutputPathForId(id.c_str(), path, sizeof(path)) != 0; i++) {
        SystemClock_Advance(1000);
        service_->Work(service_->user, SystemMonotonicMS(nullptr));
    }
    ASSERT_EQ(0, ReportDefinition_LatestOutputPathForId(id.c_str(), path, sizeof(path)));
    json_t* file = json_load_file(path, 0, nullptr);
    ASSERT_NE(nullptr, file) << path;
    json_t* row = json_array_get(json_object_get(file, "rows"), 0);
    EXPECT_EQ(45.0, json_real_value(json_array_get(json_object_get(row, "values"), 0)));
    EXPECT_STREQ("open", json_string_value(json_object_get(row, "state")));
    json_decref(file);

    json_t* details = AskJSON("get", IdBody(id));
    EXPECT_LT(0, json_integer_value(json_object_get(details, "lastGenerated")));
    EXPECT_NE(nullptr, json_object_get(details, "output"));
    json_decref(details);
    VirtualPoint* last = DevicePoint("reports/hourly/lastGenerated");
    ASSERT_NE(nullptr, last);
    EXPECT_NE("UI64(0)", Text(last->value));
}

}  // namespace

namespace {

// Two hundred reports share the reads of a pass in turns: every one is written within a number
// of passes that their reads and files make, and no pass writes more files than its budget
// pays for, however many reports wait.
TEST_F(ReportEngineTest, ManyReportsAreEachWrittenInTurnWithinTheBudget)
{
    constexpr int kReports = 200;
    LogSource();
    ASSERT_EQ(0, Folder_Create("reports"));
    for (int i = 0; i < kReports; i++) {
        char id[uuid_TEXT_SIZE];
        snprintf(id, sizeof id, "3c9d2e10-6b7a-4f58-8e21-%012d", i);
        WriteJSON(std::string("reports/") + id + ".json",
                  Doc(id, ("r" + std::to_string(i)).c_str(), R"("interval": 600000, "periods": 2)"));
    }
    Start();
    ASSERT_EQ(kReports, engine_->definitions.count);
    auto written = [&] {
        int n = 0;
        for (LinkedListNode* node = engine_->definitions.first; node; node = node->next)
            n += ((ReportDefinition*)node->item)->lastGenerated != 0;
        return n;
    };
    constexpr int kBudget = DefinitionEngine_PASS_BUDGET, kFileReads = ReportDefinition_FILE_READS;
    constexpr int kFilesPerPass = kBudget / kFileReads;
    int passes = 0, before = 0, most = 0;
    while (before < kReports && passes < 1000) {
        ReportEngine_Work(engine_, SystemMonotonicMS(nullptr));
        passes++;
        int now = written();
        most = std::max(most, now - before);
        before = now;
    }
    EXPECT_EQ(kReports, before) << "after " << passes << " passes";
    EXPECT_LE(most, kFilesPerPass);
    // Each report reads at most two rows of ten minutes, plus a file to write.
    EXPECT_LE(passes, kReports * (2 * 12 + kFileReads) / kBudget + kReports / kFilesPerPass + 2);
}

}  // namespace
