// The metric engine and the service "Metrics": the five methods with their replies and codes,
// the Owner scope for changes, updates that keep or replace points and samples, delete by the
// definition's own id, the model after a stop, and a metric computed from a logged series.
#include "Libs/Metrics/MetricsEngine.h"

#include <gtest/gtest.h>

#include <string>

#include "../Services/EngineFixture.h"
#include "Libs/File.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Metrics/MetricsService.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"

using namespace enginetest;

namespace {

constexpr const char* kMetric = "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c55";

std::string Doc(const char* id, const char* name, const char* expression, const std::string& extra = "")
{
    std::string s = "{";
    if (id) s += std::string(R"("id": ")") + id + "\", ";
    return s + R"("name": ")" + name + R"(", "interval": 300000, "sources": [{"id": "a", "source": ")" + kSrc +
           R"("}], "expression": ")" + expression + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
}

class MetricsEngineTest : public EngineApiTest {
protected:
    void TearDown() override
    {
        MetricsEngine_Dispose(engine_);
        EngineApiTest::TearDown();
    }
    void Start()
    {
        ASSERT_EQ(0, MetricsEngine_Initialize(&engine_));
        Use(engine_, MetricsEngine_HandleMessage);
    }
    void Passes(int n)
    {
        for (int i = 0; i < n; i++) MetricsEngine_Work(engine_, SystemMonotonicMS(nullptr));
    }
    MetricsDefinition* Metric(const std::string& id) { return (MetricsDefinition*)Find(id); }
    size_t History(const std::string& id, int count = 100)
    {
        json_t* r = AskJSON("get", IdBody(id, "\"history\": " + std::to_string(count)));
        size_t n = json_array_size(json_object_get(r, "history"));
        json_decref(r);
        return n;
    }

    MetricsEngine* engine_ = nullptr;
};

TEST_F(MetricsEngineTest, EveryMethodAnswersWithItsTextsAndCodes)
{
    ASSERT_EQ(0, Folder_Create("metrics"));  // a folder that exists is taken as it is
    json_t* stored = json_loads(Doc(kMetric, "m", "sum(a)").c_str(), 0, nullptr);
    ASSERT_EQ(0, json_dump_file(stored, (std::string("metrics/") + kMetric + ".json").c_str(), 0));
    json_decref(stored);
    Start();
    ASSERT_EQ(1, engine_->definitions.count);
    const std::string known = std::string(R"({"id": ")") + kMetric + "\"}";
    const ApiCase cases[] = {
        {"", "", kOwner, -2, R"({"error":"Missing 'method'","ok":false})"},
        {"", R"({"method": "list"})", kOwner, 0, R"([{"enabled":true,"id":")"},
        {"frob", "{}", kOwner, -3, R"({"error":"Unknown method","ok":false})"},
        {"list", "", kNobody, 0, R"("name":"m"}])"},
        {"get", "", kNobody, 0, "Missing request body"},
        {"get", "{}", kNobody, 0, "Missing 'id'"},
        {"get", R"({"id": "5E1C0A3B-8D7F-4C21-9A6E-3B2D1F0E4C55"})", kNobody, 0, "Metric not found"},
        {"get", known, kNobody, 0, R"J({"definition":{"expression":"sum(a)")J"},
        {"create", "", kOwner, 0, "Missing request body"},
        {"create", "[1]", kOwner, 0, "Missing request body"},
        {"create", Doc(kMetric, "x", "sum(a)"), kOwner, 0, "A metric with this id already exists"},
        {"create", R"({"definition": {"name": "x"}})", kOwner, 0, "Failed to initialize metric"},
        {"update", "", kOwner, 0, "Missing request body"},
        {"update", "{}", kOwner, 0, "Missing 'id'"},
        {"update", R"({"id": "00000000-0000-4000-8000-000000000001"})", kOwner, 0, "Metric not found"},
        {"update", std::string(R"({"id": ")") + kMetric + R"J(", "expression": "sum(b)"})J", kOwner, 0,
         "Failed to initialize updated metric"},
        {"delete", "", kOwner, 0, "Missing request body"},
        {"delete", "{}", kOwner, 0, "Missing 'id'"},
        {"delete", R"({"id": "00000000-0000-4000-8000-000000000001"})", kOwner, 0, "Metric not found"},
        {"update", std::string(R"({"id": ")") + kMetric + R"(", "enabled": false})", kOwner, 0,
         R"({"message":"Updated","ok":true})"},
        {"delete", known, kOwner, 0, R"({"message":"Deleted","ok":true})"},
        {"list", "{}", kNobody, 0, "[]"},
    };
    ExpectReplies(cases);
    EXPECT_EQ(0, engine_->definitions.count);
    EXPECT_EQ(-1, MetricsEngine_HandleMessage(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(MetricsEngineTest, CreateGivesANewIdForOneThatIsNoUuidAndAStartTime)
{
    Start();
    std::string id = Created(Doc("not-a-uuid", "m", "sum(a)"));
    ASSERT_EQ(1, uuid_Validate(id.c_str())) << id;
    MetricsDefinition* d = Metric(id);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(k2200 + 10 * kMin, d->startTime);  // the slot holding 22:13:20
    json_t* saved = json_load_file(("metrics/" + id + ".json").c_str(), 0, nullptr);
    EXPECT_STREQ(id.c_str(), json_string_value(json_object_get(saved, "id")));
    EXPECT_STREQ("2023-11-14 23:10:00", json_string_value(json_object_get(saved, "startTime")));
    json_decref(saved);
    json_t* list = AskJSON("list", R"({"definitions": true})");
    EXPECT_STREQ("2023-11-14 23:10:00", json_string_value(json_object_get(json_array_get(list, 0), "startTime")));
    json_decref(list);
    // Its points are on the device "Metrics".
    EXPECT_EQ(d->livePoint, DevicePoint("metrics/m/live"));
    EXPECT_EQ(d->triggerPoint, DevicePoint("metrics/m/trigger"));
    EXPECT_NE(nullptr, d->livePoint);
}

TEST_F(MetricsEngineTest, AnExpressionChangeKeepsPointsAndSamplesARenameReplacesThePoints)
{
    LogSource();
    Start();
    std::string id = Created(Doc(kMetric, "m", "sum(a)", "\"startTime\": " + std::to_string(k2200)));
    Passes(5);
    ASSERT_EQ(2u, History(id));
    VirtualPoint* live = DevicePoint("metrics/m/live");
    ASSERT_NE(nullptr, live);

    std::string reply;
    Ask("update", std::string(R"({"id": ")") + id + R"J(", "expression": "max(a)"})J", &reply);
    EXPECT_EQ(R"({"message":"Updated","ok":true})", reply);
    EXPECT_EQ(live, DevicePoint("metrics/m/live"));
    EXPECT_EQ(live, Metric(id)->livePoint);
    Passes(1);
    EXPECT_EQ(2u, History(id));  // the stored samples stay: the new expression resumes after them
    EXPECT_EQ(1, engine_->definitions.count);

    Ask("update", std::string(R"({"id": ")") + id + R"(", "name": "n"})", &reply);
    EXPECT_EQ(nullptr, DevicePoint("metrics/m/live"));
    EXPECT_EQ(nullptr, DevicePoint("metrics/m/trigger"));
    EXPECT_NE(nullptr, DevicePoint("metrics/n/live"));
    EXPECT_EQ(Metric(id)->triggerPoint, DevicePoint("metrics/n/trigger"));
}

TEST_F(MetricsEngineTest, AFailingUpdateLeavesTheOldMetricRunning)
{
    Start();
    std::string id = Created(Doc(kMetric, "m", "sum(a)"));
    MetricsDefinition* before = Metric(id);
    const std::string file = "metrics/" + id + ".json";
    json_t* saved = json_load_file(file.c_str(), 0, nullptr);
    std::string reply;
    Ask("update", std::string(R"({"id": ")") + id + R"(", "sources": []})", &reply);
    EXPECT_NE(std::string::npos, reply.find("Failed to initialize updated metric"));
    EXPECT_EQ(before, Metric(id));
    EXPECT_EQ(before->livePoint, DevicePoint("metrics/m/live"));
    json_t* after = json_load_file(file.c_str(), 0, nullptr);
    EXPECT_TRUE(json_equal(saved, after));
    json_decref(saved);
    json_decref(after);
}

TEST_F(MetricsEngineTest, GetClampsTheHistory)
{
    LogSource();
    Start();
    std::string id = Created(Doc(kMetric, "m", "sum(a)", "\"startTime\": " + std::to_string(k2200)));
    Passes(5);
    EXPECT_EQ(2u, History(id, 20000));
    EXPECT_EQ(1u, History(id, 1));
    json_t* r = AskJSON("get", std::string(R"({"id": ")") + id + R"(", "history": -5})");
    EXPECT_EQ(nullptr, json_object_get(r, "history"));
    EXPECT_NE(nullptr, json_object_get(r, "definition"));
    json_decref(r);
}

TEST_F(MetricsEngineTest, DeleteRemovesTheFilesOfTheDefinitionsOwnId)
{
    LogSource();
    Start();
    std::string id = Created(Doc(kMetric, "m", "sum(a)", "\"startTime\": " + std::to_string(k2200)));
    Passes(3);
    const std::string series = std::string("TS/") + Metric(id)->outputId.text;
    ASSERT_TRUE(File_Exist((series + ".ts").c_str()));
    // A restart leaves the metric without its writer until its first turn: delete goes all the same.
    MetricsEngine_Dispose(engine_);
    Start();
    std::string reply;
    Ask("delete", std::string(R"({"id": ")") + id + "\"}", &reply);
    EXPECT_EQ(R"({"message":"Deleted","ok":true})", reply);
    EXPECT_FALSE(File_Exist(("metrics/" + id + ".json").c_str()));
    EXPECT_FALSE(File_Exist((series + ".ts").c_str()));
    EXPECT_FALSE(File_Exist((series + ".json").c_str()));
    EXPECT_EQ(nullptr, DevicePoint("metrics/m/live"));
    EXPECT_EQ(nullptr, DevicePoint("metrics/m/trigger"));
}

TEST_F(MetricsEngineTest, DefinitionsOfOneNameShareThePointsAndForgetThemTogether)
{
    Start();
    std::string a = Created(Doc(nullptr, "same", "sum(a)"));
    std::string b = Created(Doc(nullptr, "same", "max(a)"));
    ASSERT_NE(nullptr, Metric(a)->livePoint);
    EXPECT_EQ(Metric(a)->livePoint, Metric(b)->livePoint);
    Ask("delete", "{\"id\": \"" + a + "\"}");
    EXPECT_EQ(nullptr, Metric(b)->livePoint);  // not left pointing at the destroyed point
    Passes(1);
    EXPECT_NE(nullptr, Metric(b)->livePoint);
    EXPECT_EQ(Metric(b)->livePoint, DevicePoint("metrics/same/live"));
}

class MetricsServiceTest : public MetricsEngineTest {
protected:
    void SetUp() override
    {
        MetricsEngineTest::SetUp();
        Register(MetricsService_Initialize, MetricsService_Dispose, MetricsService_UUID);
    }
};

TEST_F(MetricsServiceTest, AStoppedServiceLeavesTheModelWithoutEngine)
{
    EXPECT_STREQ("Metrics", service_->name);
    EXPECT_STREQ("0000000", service_->icon);
    EXPECT_EQ(0, service_->enabled);
    ASSERT_EQ(0, service_->Start(service_->user));
    VirtualModel* model = VirtualManager_GetModel("metrics");
    ASSERT_NE(nullptr, model);
    EXPECT_EQ(g_MetricsService->engine, model->context);
    ASSERT_EQ(0, service_->Stop(service_->user));
    EXPECT_EQ(nullptr, g_MetricsService->engine);
    EXPECT_EQ(nullptr, model->context);
    EXPECT_EQ(-1, service_->Received(service_->user, nullptr, nullptr, nullptr, 0));

    // A device of the model made meanwhile finds no engine (and ASan sees no freed one touched).
    json_t* doc = json_pack("{s:s, s:s, s:s, s:{}, s:{}}", "id", kDev2, "name", "Other", "model", "metrics", "data",
                            "values");
    VirtualDevice* other = nullptr;
    EXPECT_NE(0, VirtualManager_CreateDevice("metrics", doc, &other));
    json_decref(doc);

    ASSERT_EQ(0, service_->Start(service_->user));
    EXPECT_EQ(g_MetricsService->engine, model->context);
    uuid id;
    uuid_GenerateHash(&id, "metrics-device");
    ASSERT_NE(nullptr, g_MetricsService->engine->device);
    EXPECT_STREQ(id.text, g_MetricsService->engine->device->id.text);
    json_t* description = model->get(model->context);
    EXPECT_STREQ("Auto-generated Metrics device", json_string_value(json_object_get(description, "description")));
    json_decref(description);
}

TEST_F(MetricsServiceTest, AMetricComputesFromALoggedSeries)
{
    LogSource();
    ASSERT_EQ(0, service_->Start(service_->user));
    Use(g_MetricsService->engine, MetricsEngine_HandleMessage);
    std::string id = Created(Doc(kMetric, "m", "sum(a)", "\"startTime\": " + std::to_string(k2200)));
    for (int i = 0; i < 4; i++) EXPECT_EQ(0, service_->Work(service_->user, SystemMonotonicMS(nullptr)));
    EXPECT_EQ("DOUBLE(46.0000)", Text(DevicePoint("metrics/m/live")->value));  // 22:10 to now

    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, "get");
    json_t* body = json_pack("{s:s}", "id", id.c_str());
    json_t* reply = nullptr;
    EXPECT_EQ(0, service_->Received(service_->user, &m, body, &reply, 0));
    json_t* history = json_object_get(reply, "history");
    ASSERT_EQ(2u, json_array_size(history));  // 22:05-22:10 and 22:00-22:05, newest first
    EXPECT_EQ(35.0, json_real_value(json_object_get(json_array_get(history, 0), "value")));
    EXPECT_EQ(10.0, json_real_value(json_object_get(json_array_get(history, 1), "value")));
    json_decref(reply);
    json_decref(body);
    ComMessage_Dispose(&m);
}

}  // namespace
