// The cloud's session "STRING(ALARMS)" on a started core: its error texts and codes, who may
// block and delete, what "write" may change, and an alarm that a point raised, read by a peer
// over an encrypted session on the controller's bus.
#include "Libs/Alarms/Alarms.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Args.h"
#include "Libs/Bundles/BundleFixture.h"
#include "Libs/File.h"
#include "TuloCore.h"
#include "support/BusPeer.h"
#include "support/Network.h"
#include "support/PointModelFixture.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x77};
constexpr const char* kDevice = "0b0a7d0e-3c5f-4a7e-9f61-2d9b8e1c4a55";
constexpr const char* kStatic = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kDynamic = "d2d2d2d2-0000-4000-8000-000000000002";
enum { kOwner = 0, kStranger = 4 };

std::string IdBody(const char* id) { return std::string(R"({"id": ")") + id + "\"}"; }

class AlarmSessionTest : public otk::Fixture {
protected:
    // The core, the point model with a device whose point "T" a static alarm watches (T > 30,
    // no delay), the registry, and a dynamic alarm.
    void Start(bool owned = false)
    {
        UseLoopbackNetwork();
        if (owned) bundles::WriteOwnedRecord(kOwner);
        TuloCore_Init(kMac);
        started_ = true;
        TimeSeriesRegistry_Initialize();
        ASSERT_EQ(0, VirtualManager_Initialize());
        VirtualModel* model = VirtualManager_RegisterModel(&spy_, VirtualModelType_device, "TEST", "Test device");
        ASSERT_NE(nullptr, model);
        model->create = TestModel_Create;
        model->destroy = TestModel_Destroy;
        json_t* doc = json_pack("{s:s, s:s, s:s, s:{s:[{s:s, s:i, s:i, s:s}]}}", "id", kDevice, "name", "Dev", "model",
                                "TEST", "data", "points", "name", "T", "direction", 1, "type", 11, "value", "DOUBLE(0)");
        ASSERT_EQ(0, VirtualManager_CreateDevice("TEST", doc, &device_));
        json_decref(doc);
        ASSERT_GE(Folder_Create("alarms"), 0);
        WriteStatic();
        ASSERT_EQ(0, Alarms_Initialize());
        json_t* dynamic = json_pack("{s:s s:b s:s}", "id", kDynamic, "dynamic", 1, "title", "Block");
        ASSERT_EQ(0, Alarms_CreateDefinition(dynamic));
        json_decref(dynamic);
    }
    void TearDown() override
    {
        if (started_) {
            Alarms_Dispose();
            VirtualManager_Dispose();
            TimeSeriesRegistry_Dispose();
            TuloCore_Dispose();
        }
        Args_Dispose();
        otk::Fixture::TearDown();
    }
    void WriteStatic()
    {
        ASSERT_TRUE(WriteFileText(std::string("alarms/") + kStatic + ".alarm",
                                  std::string(R"({"id": ")") + kStatic + R"(", "title": "Boiler", "conditions": )" +
                                      R"({"logic": "AND", "conditions": [{"point": ")" + kDevice +
                                      R"J(.T", "operator": ">", "value": "DOUBLE(30)"}]}})J"));
    }
    int Ask(const char* method, const std::string& body, std::string* data, int signer = -1, bool decrypted = true)
    {
        return bundles::Ask(Alarms_JSONMessageReceived, method, body.c_str(), data, signer, decrypted);
    }
    void SetT(const char* value)
    {
        VirtualPoint* p = nullptr;
        ASSERT_EQ(0, VirtualDevice_GetPoint(device_, "T", &p));
        ComValue v = ParsedComValue(value);
        VirtualPoint_SetValue(p, &v);
    }
    // The registry's task for ms, as the main loop runs it.
    void Run(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += Alarms_PASS_MS) {
            SystemClock_Advance(Alarms_PASS_MS);
            Alarms_Work(nullptr, SystemMonotonicMS(nullptr));
        }
    }

    TestModelSpy spy_;
    VirtualDevice* device_ = nullptr;
    bool started_ = false;
};

TEST_F(AlarmSessionTest, ErrorTextsAndCodes)
{
    Start();
    const std::string unknown = IdBody("ffffffff-0000-4000-8000-00000000000f");
    struct Case {
        const char* method;
        std::string body;
        int code;
        const char* data;
    } cases[] = {
        {"read", "{}", -1, R"("Missing id")"},
        {"read", R"({"id": 7})", -1, R"("Missing id")"},
        {"read", unknown, -1, R"("Definition not found")"},
        {"sign", R"({"id": "../../etc/x"})", -1, R"("Definition not found")"},
        {"write", IdBody(kDynamic), -1, R"("Dynamic definitions are read-only")"},
        {"write", std::string(R"({"id": ")") + kStatic + R"(", "title": "x", "conditions": {"conditions": []}})", -1,
         R"("Update failed")"},
        {"sign", IdBody(kStatic), -1, R"("Cannot sign: alarm is not active")"},
        {"frobnicate", IdBody(kStatic), -1, ""},
        {"unsign", IdBody(kStatic), 0, R"({"ok":true})"},
        // Blocking and deleting are the Access scope's, like the rest: anyone's while unowned.
        {"block", IdBody(kDynamic), 0, R"({"ok":true})"},
        {"unblock", IdBody(kDynamic), 0, R"({"ok":true})"},
        {"delete", IdBody(kDynamic), -1, R"("Dynamic definitions cannot be deleted")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        std::string data = "unset";
        EXPECT_EQ(c.code, Ask(c.method, c.body, &data));
        EXPECT_EQ(c.data, data);
    }
    std::string data;
    EXPECT_EQ(-1, Ask("list", "{}", &data, -1, false)) << "not decrypted";
    EXPECT_EQ("", data);
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComValue_SetUInt8(&m.method, 3);
    m.cryptography.AES_Decrypted = 1;
    json_t* out = nullptr;
    EXPECT_EQ(-1, Alarms_JSONMessageReceived(nullptr, &m, nullptr, &out, 0));
    EXPECT_EQ(nullptr, out);
    ComMessage_Dispose(&m);

    // Nothing of the refused requests stuck.
    ASSERT_EQ(0, Ask("read", IdBody(kStatic), &data));
    json_t* j = json_loads(data.c_str(), 0, nullptr);
    EXPECT_STREQ("Boiler", json_string_value(json_object_get(j, "title")));
    EXPECT_TRUE(json_is_false(json_object_get(j, "blocked")));
    EXPECT_NE(nullptr, json_object_get(j, "conditions"));
    json_decref(j);
    EXPECT_TRUE(File_Exist((std::string("alarms/") + kStatic + ".alarm").c_str()));
    ASSERT_EQ(0, Ask("list", "{}", &data));
    EXPECT_EQ(std::string(R"([{"aid":0,"alarming":false,"blocked":false,"counter":0,"id":")") + kStatic +
                  R"(","priority":0,"signed":false,"title":"Boiler"},{"aid":0,"alarming":false,"blocked":false,)"
                  R"("counter":0,"id":")" + kDynamic + R"(","priority":0,"signed":false,"title":"Block"}])",
              data);

    // Without the registry the session answers -1 and nothing else.
    Alarms_Dispose();
    EXPECT_EQ(-1, Ask("list", "{}", &data));
    EXPECT_EQ("", data);
}

TEST_F(AlarmSessionTest, AnOwnedUnitBlocksAndDeletesOnlyForThoseItAdmits)
{
    Start(true);
    std::string data;
    EXPECT_EQ(-403, Ask("list", "{}", &data)) << "unsigned";
    EXPECT_EQ(-403, Ask("list", "{}", &data, kStranger));
    EXPECT_EQ(-403, Ask("block", IdBody(kStatic), &data, kStranger));
    EXPECT_EQ(0, Ask("list", "{}", &data, kOwner));

    ASSERT_EQ(0, Ask("block", IdBody(kStatic), &data, kOwner));
    EXPECT_EQ(R"({"ok":true})", data);
    EXPECT_EQ(1, AlarmDefinition_IsBlocked(Alarms_FindDefinition(kStatic)));
    EXPECT_EQ(-1, Ask("delete", IdBody(kDynamic), &data, kOwner));
    EXPECT_EQ(R"("Dynamic definitions cannot be deleted")", data);
    ASSERT_EQ(0, Ask("delete", IdBody(kStatic), &data, kOwner));
    EXPECT_EQ(R"({"ok":true})", data);
    EXPECT_EQ(nullptr, Alarms_FindDefinition(kStatic));
    EXPECT_FALSE(File_Exist((std::string("alarms/") + kStatic + ".alarm").c_str()));
    EXPECT_EQ(-1, Ask("read", IdBody(kStatic), &data, kOwner));
    EXPECT_EQ(R"("Definition not found")", data);
}

// "write" takes every key of the alarm that it is given with the right type, the state ones
// too; a priority or alarm number past 255 is refused and changes nothing.
TEST_F(AlarmSessionTest, WriteTakesEachKeyGivenAndRefusesNumbersPast255)
{
    Start();
    SetT("DOUBLE(35)");
    const std::string tree = std::string(R"("conditions": {"logic": "OR", "conditions": [{"point": ")") + kDevice +
                             R"J(.T", "operator": "<", "value": "DOUBLE(0)"}]})J";
    const std::string newTree = std::string(R"J("conditions":{"conditions":[{"operator":"<","point":")J") + kDevice +
                                R"J(.T","value":"DOUBLE(0.0000)"}],"logic":"OR"},)J";
    const std::string oldTree = std::string(R"J("conditions":{"conditions":[{"operator":">","point":")J") + kDevice +
                                R"J(.T","value":"DOUBLE(30.0000)"}],"logic":"AND"},)J";
    const std::string id = std::string(R"("id":")") + kStatic + "\"";
    struct Case {
        const char* what;
        std::string keys;  // the body's keys besides "id"
        int code;
        std::string data;  // the reply, then the alarm as read back
    } cases[] = {
        {"every key", R"("title": "Boiler 2", "description": "Cellar", "priority": 255, "aid": 255, "delay": 3000,)"
                      R"( "eval_interval": 500, "state": false, "alarming": false, "signed": true, "blocked": true,)"
                      R"( "counter": 9, )" + tree,
         0, R"({"aid":255,"alarming":false,"blocked":true,)" + newTree + R"("counter":9,"delay":3000,)"
            R"("description":"Cellar","dynamic":false,"eval_interval":500,)" + id +
            R"(,"priority":255,"signed":true,"state":false,"title":"Boiler 2"})"},
        {"wrong types keep the old values",
         R"("title": 1, "priority": "high", "aid": 1.5, "state": 0, "alarming": "no", "signed": null,)"
         R"( "blocked": [], "counter": -1, "delay": "x")",
         0, R"({"aid":0,"alarming":true,"blocked":false,)" + oldTree + R"("counter":1,"delay":0,)"
            R"("description":"","dynamic":false,"eval_interval":1000,)" + id +
            R"(,"priority":0,"signed":false,"state":true,"title":"Boiler"})"},
        {"priority 256", R"("title": "changed", "priority": 256)", -1, R"("Update failed")"},
        {"aid 300", R"("title": "changed", "counter": 0, "aid": 300)", -1, R"("Update failed")"},
        {"negative aid", R"("title": "changed", "aid": -1)", -1, R"("Update failed")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Alarms_Dispose();
        WriteStatic();
        ASSERT_EQ(0, Alarms_Initialize());
        Run(1100);
        ASSERT_EQ(1, AlarmDefinition_IsAlarming(Alarms_FindDefinition(kStatic)));
        std::string before, data, after;
        ASSERT_EQ(0, Ask("read", IdBody(kStatic), &before));
        EXPECT_EQ(c.code, Ask("write", "{" + id + ", " + c.keys + "}", &data));
        EXPECT_EQ(c.data, data);
        ASSERT_EQ(0, Ask("read", IdBody(kStatic), &after));
        EXPECT_EQ(c.code == 0 ? c.data : before, after);
    }
}

TEST_F(AlarmSessionTest, AnAlarmRaisedByAPointShowsInItsSession)
{
    Start();
    BusPeer peer;
    ComValue channel{};
    ComValue_SetString(&channel, "ALARMS", 1);
    ASSERT_EQ(0, peer.Open(Alarms_SESSION_TYPE, channel));
    // The main loop's passes, the registry's task among them, 5 ms apart.
    peer.step = [] {
        SystemClock_Advance(5);
        StateMachineWorker_Work(nullptr);
    };
    ASSERT_TRUE(peer.Encrypt(10000));

    const std::string quiet = std::string(R"({"aid":0,"alarming":false,"blocked":false,"counter":0,"id":")") + kStatic;
    const std::string raised = std::string(R"({"aid":0,"alarming":true,"blocked":false,"counter":1,"id":")") + kStatic;
    BusPeer::Reply before = peer.Ask("list", 3000);
    ASSERT_EQ(1, before.responses);
    EXPECT_EQ(1, before.decrypted);
    EXPECT_NE(std::string::npos, before.text.find(R"("code":0)")) << before.text;
    EXPECT_NE(std::string::npos, before.text.find(quiet)) << before.text;
    SetT("DOUBLE(35)");
    peer.Pump(2500, [] { return false; });
    BusPeer::Reply after = peer.Ask("list", 3000);
    ASSERT_EQ(1, after.responses);
    EXPECT_NE(std::string::npos, after.text.find(raised)) << after.text;
}

}  // namespace
