// tests/Libs/Notification/NotificationEngine_test.cpp
// The notification engine and the service "Notification" on the shared definition core: the
// three points of a definition, the replies and their texts, the Owner scope for changes,
// updates that keep or replace the points, and a created definition that waits for its period.
#include "Libs/Notification/NotificationEngine.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Bundles/BundleFixture.h"
#include "Libs/File.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Notification/NotificationService.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "support/PointModelFixture.h"

namespace {

constexpr const char* kNote = "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c77";
constexpr int kOwner = 0;
constexpr int kNobody = -1;

NotificationEngine* g_Engine = nullptr;

int Call(void*, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
    return NotificationEngine_HandleMessage(g_Engine, message, body, reply);
}

// An owned controller (owner key 0 verified) and notifications on a driven clock.
class NotificationEngineTest : public PointModelTest {
protected:
    void SetUp() override
    {
        PointModelTest::SetUp();
        ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
        ASSERT_EQ(1, ComID_Parse(otk::kDevice, &g_TuloCore.deviceId));
        otk::WriteMaster();
        bundles::WriteOwnedRecord(kOwner);
        ASSERT_EQ(0, OwnerTrust_Initialize());
    }
    void TearDown() override
    {
        NotificationEngine_Dispose(g_Engine);
        g_Engine = nullptr;
        OwnerTrust_Dispose();
        PointModelTest::TearDown();
    }
    void Start() { ASSERT_EQ(0, NotificationEngine_Initialize(&g_Engine)); }
    int Ask(const char* method, const std::string& body, std::string* reply = nullptr, int signer = kOwner)
    {
        std::string ignored;
        return bundles::Ask(Call, method, body.empty() ? nullptr : body.c_str(), reply ? reply : &ignored, signer);
    }
    std::string Created(const std::string& doc)
    {
        std::string reply;
        Ask("create", doc, &reply);
        json_t* r = json_loads(reply.c_str(), 0, nullptr);
        const char* id = json_string_value(json_object_get(r, "id"));
        std::string text = id ? id : "";
        json_decref(r);
        return text;
    }
    NotificationDefinition* Find(const std::string& id)
    {
        return (NotificationDefinition*)DefinitionEngine_FindByID(g_Engine, id.c_str());
    }
    VirtualPoint* DevicePoint(const std::string& name)
    {
        VirtualPoint* p = nullptr;
        return g_Engine->device && VirtualDevice_GetPoint(g_Engine->device, name.c_str(), &p) == 0 ? p : nullptr;
    }
    void Passes(int n, uint64_t stepMs = 0)
    {
        for (int i = 0; i < n; i++) {
            SystemClock_Advance(stepMs);
            NotificationEngine_Work(g_Engine, SystemMonotonicMS(nullptr));
        }
    }
};

}  // namespace

TEST_F(NotificationEngineTest, EveryMethodAnswersWithTheNotificationTexts)
{
    ASSERT_EQ(0, Folder_Create("notifications"));
    ASSERT_TRUE(WriteFileText(std::string("notifications/") + kNote + ".json",
                              std::string(R"({"id": ")") + kNote + R"(", "name": "n", "interval": "daily",
                                  "recipients": ["11111111-2222-4333-8444-555555555555"]})"));
    ASSERT_TRUE(WriteFileText("notifications/broken.json", "{"));
    ASSERT_TRUE(WriteFileText("notifications/zero.json", R"({"id": "5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c78", "interval": 0})"));
    Start();
    ASSERT_EQ(1, g_Engine->definitions.count) << "unreadable files are left out";
    EXPECT_EQ(1, LogCount("NotificationEngine: Failed to load notifications/broken.json"));
    EXPECT_EQ(1, LogCount("NotificationEngine: Failed to parse notifications/zero.json (err=-5)"));
    const std::string known = std::string(R"({"id": ")") + kNote + "\"}";
    struct Case {
        const char* method;
        std::string body;
        int signer;
        int code;
        const char* reply;  // a part of the compact, sorted reply
    };
    const Case cases[] = {
        {"", "", kOwner, -2, R"({"error":"Missing 'method'","ok":false})"},
        {"frob", "{}", kOwner, -3, R"({"error":"Unknown method","ok":false})"},
        {"list", "", kNobody, 0,
         R"([{"enabled":true,"id":"5e1c0a3b-8d7f-4c21-9a6e-3b2d1f0e4c77","interval":"daily","lastSent":0,)"
         R"("lastStatus":0,"name":"n","recipients":1}])"},
        {"list", R"({"definitions": true})", kNobody, 0, R"([{"id":"5e1c0a3b)"},
        {"get", "", kNobody, 0, "Missing request body"},
        {"get", "[]", kNobody, 0, "Missing 'id'"},
        {"get", R"({"id": "00000000-0000-4000-8000-000000000001"})", kNobody, 0, "Notification not found"},
        {"get", known, kNobody, 0, R"("lastSent":0,"lastStatus":0})"},
        {"create", "[1]", kOwner, 0, "Missing request body"},
        {"create", known, kOwner, 0, "A notification with this id already exists"},
        {"create", R"({"definition": {"interval": 0}})", kOwner, 0, "Failed to initialize notification"},
        {"update", "{}", kOwner, 0, "Missing 'id'"},
        {"update", R"({"id": "00000000-0000-4000-8000-000000000001"})", kOwner, 0, "Notification not found"},
        {"update", std::string(R"({"id": ")") + kNote + R"(", "interval": "hourly"})", kOwner, 0,
         "Failed to initialize updated notification"},
        {"update", std::string(R"({"id": ")") + kNote + R"(", "enabled": false})", kOwner, 0,
         R"({"message":"Updated","ok":true})"},
        {"delete", "{}", kOwner, 0, "Missing 'id'"},
        {"delete", known, kOwner, 0, R"({"message":"Deleted","ok":true})"},
        {"list", "{}", kNobody, 0, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        std::string reply;
        EXPECT_EQ(c.code, Ask(c.method, c.body, &reply, c.signer));
        EXPECT_NE(std::string::npos, reply.find(c.reply)) << reply;
    }
    EXPECT_FALSE(File_Exist((std::string("notifications/") + kNote + ".json").c_str()));
    EXPECT_EQ(nullptr, DevicePoint("notifications/n/trigger"));
}

TEST_F(NotificationEngineTest, ADefinitionKeepsThreeTypedPointsThatARenameReplaces)
{
    Start();
    uuid device;
    uuid_GenerateHash(&device, "notifications-device");
    ASSERT_NE(nullptr, g_Engine->device);
    EXPECT_STREQ(device.text, g_Engine->device->id.text);
    std::string id = Created(R"({"id": "not-a-uuid", "name": "Boiler"})");
    ASSERT_EQ(1, uuid_Validate(id.c_str())) << "a fresh id for one that is no uuid";
    json_t* stored = json_load_file(("notifications/" + id + ".json").c_str(), 0, nullptr);
    EXPECT_STREQ(id.c_str(), json_string_value(json_object_get(stored, "id")));
    json_decref(stored);

    struct Expect {
        const char* name;
        int direction;
        const char* value;
    };
    for (const Expect& e : {Expect{"notifications/Boiler/trigger", 0, "BOOL(False)"},
                            Expect{"notifications/Boiler/lastSent", 1, "UI64(0)"},
                            Expect{"notifications/Boiler/lastStatus", 1, "I32(0)"}}) {
        SCOPED_TRACE(e.name);
        VirtualPoint* p = DevicePoint(e.name);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(e.direction, p->direction);
        EXPECT_EQ(e.value, Text(p->value));
    }
    NotificationDefinition* d = Find(id);
    EXPECT_EQ(DevicePoint("notifications/Boiler/trigger"), d->triggerPoint);

    EXPECT_EQ(0, Ask("update", R"({"id": ")" + id + R"(", "message": "hello"})"));
    EXPECT_EQ(DevicePoint("notifications/Boiler/trigger"), Find(id)->triggerPoint) << "same name, same points";
    EXPECT_EQ(0, Ask("update", R"({"id": ")" + id + R"(", "name": "Pump"})"));
    EXPECT_EQ(nullptr, DevicePoint("notifications/Boiler/lastSent"));
    EXPECT_NE(nullptr, DevicePoint("notifications/Pump/lastSent"));
    EXPECT_EQ(DevicePoint("notifications/Pump/lastStatus"), Find(id)->lastStatusPoint);
}

TEST_F(NotificationEngineTest, ACreatedDefinitionWaitsForItsNextPeriodAndATriggerSendsAtOnce)
{
    Start();
    std::string id = Created(R"({"name": "n", "interval": 60000, "scheduleOffsetMs": 1000})");
    Passes(3, 10);
    NotificationDefinition* d = Find(id);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0u, d->lastSent) << "nothing at once";
    uint64_t due = d->nextDue;
    EXPECT_EQ(1000u, due % 60000);
    Passes(1, due - SystemTimeMS(nullptr));
    EXPECT_EQ(due, d->lastSent);
    EXPECT_EQ("I32(-1)", Text(DevicePoint("notifications/n/lastStatus")->value)) << "no auth client";
    EXPECT_EQ("UI64(" + std::to_string(due) + ")", Text(DevicePoint("notifications/n/lastSent")->value));

    // The device file keeps the write of true at once; the consumed trigger must replace it
    // there as soon, or a restart would send again.
    ComValue on = Value("BOOL(True)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(DevicePoint("notifications/n/trigger"), &on));
    Pass();
    std::string file = "virtual/" + std::string(g_Engine->device->id.text) + ".notifications";
    ASSERT_NE(std::string::npos, ReadFileText(file).find("BOOL(True)")) << ReadFileText(file);
    Passes(1, 5000);
    EXPECT_EQ(SystemTimeMS(nullptr), d->lastSent);
    Pass();
    EXPECT_EQ(std::string::npos, ReadFileText(file).find("BOOL(True)")) << ReadFileText(file);
}

class NotificationServiceTest : public NotificationEngineTest {
protected:
    void SetUp() override
    {
        NotificationEngineTest::SetUp();
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, NotificationService_Initialize());
        ASSERT_EQ(0, Services_Get(NotificationService_UUID, &service_));
    }
    void TearDown() override
    {
        NotificationService_Dispose();
        Services_DisposeGlobal();
        NotificationEngineTest::TearDown();
    }
    Service* service_ = nullptr;
};

TEST_F(NotificationServiceTest, RegisteredDisabledAndItsPointsOutliveAStop)
{
    EXPECT_STREQ("Notification", service_->name);
    EXPECT_STREQ("0000000", service_->icon);
    EXPECT_EQ(0, service_->enabled);
    ASSERT_EQ(0, service_->Start(service_->user));
    g_Engine = g_NotificationService->engine;
    std::string id = Created(R"({"name": "kept"})");
    g_Engine = nullptr;
    EXPECT_EQ(0, service_->Work(service_->user, SystemMonotonicMS(nullptr)));
    VirtualModel* model = VirtualManager_GetModel("notifications");
    ASSERT_NE(nullptr, model);
    ASSERT_EQ(0, service_->Stop(service_->user));
    EXPECT_EQ(nullptr, model->context);
    EXPECT_EQ(-1, service_->Received(service_->user, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(0, service_->Start(service_->user));
    VirtualDevice* device = g_NotificationService->engine->device;
    ASSERT_NE(nullptr, device);
    VirtualPoint* trigger = nullptr;
    EXPECT_EQ(0, VirtualDevice_GetPoint(device, "notifications/kept/trigger", &trigger));
    EXPECT_EQ(trigger, ((NotificationDefinition*)DefinitionEngine_FindByID(g_NotificationService->engine, id.c_str()))
                           ->triggerPoint);
}
