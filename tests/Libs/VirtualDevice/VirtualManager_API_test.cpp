#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "support/PointModelFixture.h"

namespace {

constexpr const char* kPoints =
    R"J([{"name": "I", "direction": 0, "type": 7, "value": "I32(5)"},
        {"name": "O", "direction": 1, "type": 7, "value": "I32(9)"},
        {"name": "PL", "direction": 0, "type": 9, "pulse": "BOOL(True)", "default": "BOOL(False)"}])J";

int g_HandlerResult = 0;
std::string g_HandlerSaw;

int Reset(void*, const char* id)
{
    g_HandlerSaw = std::string("reset ") + id;
    return g_HandlerResult;
}
json_t* Status(void*) { return g_HandlerResult ? nullptr : json_pack("{s:s}", "state", "idle"); }
int FirmwareStart(void*, const char* id, json_t* request)
{
    g_HandlerSaw = std::string("firmware ") + id + " " + jansson_readString(request, "image");
    return g_HandlerResult;
}
int SensorInstall(void*, const char* name, json_t*)
{
    g_HandlerSaw = std::string("install ") + name;
    return g_HandlerResult;
}
int SensorDelete(void*, const char* name)
{
    g_HandlerSaw = std::string("delete ") + name;
    return g_HandlerResult;
}
json_t* ModelGet(void*) { return json_pack("{s:i}", "channels", 4); }

std::string Dump(const json_t* v)
{
    if (!v) return "none";
    char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
    std::string s = text ? text : "?";
    free(text);
    return s;
}

}  // namespace

class VirtualManagerAPITest : public PointModelTest {
protected:
    void SetUp() override
    {
        PointModelTest::SetUp();
        g_HandlerResult = 0;
        g_HandlerSaw.clear();
        device_ = NewDevice(kDev, kPoints);
        ASSERT_NE(nullptr, device_);
    }

    // One request as the cloud session hands it over: the reply's "data" as compact text
    // ("none" when there is none); the result goes to code.
    std::string Ask(const char* method, const char* body, int* code)
    {
        ComMessage message;
        ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
        if (method) ComMessage_SetMethodString(&message, method);
        json_t* request = body ? json_loads(body, 0, nullptr) : json_object();
        json_t* reply = nullptr;
        *code = VirtualManager_JSON_Received(g_VirtualManager, &message, request, &reply, SystemMonotonicMS(nullptr));
        std::string text = Dump(reply);
        json_decref(reply);
        json_decref(request);
        ComMessage_Dispose(&message);
        return text;
    }
    std::string Ask(const char* method, const char* body = nullptr)
    {
        int code;
        return Ask(method, body, &code);
    }
    int Code(const char* method, const char* body = nullptr)
    {
        int code;
        Ask(method, body, &code);
        return code;
    }

    std::string Dest(const char* point) { return Destination(kDev, point); }
    std::string PointBody(const char* cmd, const char* point, const char* rest = "")
    {
        return std::string("{\"cmd\": \"") + cmd + "\", \"id\": \"" + Dest(point) + "\"" + rest + "}";
    }

    VirtualDevice* device_ = nullptr;
};

TEST_F(VirtualManagerAPITest, PointCommandsAnswerTheirCodesAndTexts)
{
    struct Case {
        const char* cmd;
        const char* point;  // null: "id" left out
        const char* rest;
        int code;
        const char* reply;  // compact "data", "none" for no reply
    } cases[] = {
        {nullptr, "O", "", -1, "{}"},
        {"get", "O", "", 0, R"J({"settings":{},"value":"I32(9)"})J"},
        {"get", "Nope", "", -2, R"J("Point not found!")J"},
        {"get", nullptr, "", -1, "{}"},
        {"frobnicate", "O", "", -3, R"J("Unknown command!")J"},
        {"write", "O", "", -1, R"J("Value missing!")J"},
        {"write", "O", R"J(, "value": "junk")J", -1, R"J("Invalid value!")J"},
        {"write", "O", R"J(, "value": "NONE()")J", -2, R"J("Invalid value!")J"},
        {"write", "I", R"J(, "value": "I32(5)")J", 1, R"J("Failed to write value!")J"},
        {"write", "I", R"J(, "value": "I32(6)")J", 0, R"J({"value":"I32(6)"})J"},
        {"write", "I", R"J(, "value": "STRING(x)")J", 1, R"J("Failed to write value!")J"},
        {"set", "I", "", -5, R"J("Value missing!")J"},
        {"set", "I", R"J(, "value": "I32(")J", -6, R"J("Invalid value!")J"},
        {"set", "I", R"J(, "settings": 3)J", -7, R"J("Settings must be an object!")J"},
        {"set", "I", R"J(, "value": "I32(7)")J", 0, R"J({"settings":{},"value":"I32(7)"})J"},
        {"set", "I", R"J(, "settings": {"a": 1})J", 0, R"J({"settings":{"a":1},"value":"I32(7)"})J"},
        {"set", "I", R"J(, "value": "STRING(x)", "settings": {"b": 2})J", 1, R"J("Failed to set value!")J"},
        {"pulse", "O", "", 1, R"J("Failed to set value!")J"},
        {"pulse", "PL", R"J(, "value": "junk")J", 0, R"J({"settings":{},"value":"BOOL(True)"})J"},
    };
    for (const Case& c : cases) {
        std::string body = c.cmd ? std::string("{\"cmd\": \"") + c.cmd + "\"" : std::string("{\"x\": 0");
        if (c.point) body += ", \"id\": \"" + Dest(c.point) + "\"";
        body += std::string(c.rest) + "}";
        int code = 99;
        EXPECT_EQ(c.reply, Ask("point", body.c_str(), &code)) << body;
        EXPECT_EQ(c.code, code) << body;
    }
    // A refused value keeps the settings applied before it.
    EXPECT_EQ(R"J({"b":2})J", Dump(Point(device_, "I")->settings));
    // The pulse runs 250 ms, then falls back to its default.
    Pass(251);
    EXPECT_EQ("BOOL(False)", Text(Point(device_, "PL")->pending));
}

// The ownership table decides before any command acts: a denied request answers -403 with no
// body and changes nothing. (A unit whose trust record cannot be read denies everybody.)
TEST_F(VirtualManagerAPITest, DeniedRequestsAnswer403AndChangeNothing)
{
    g_OwnerTrust.lock = OwnerTrustLock_Damaged;
    struct Case {
        const char* method;
        std::string body;
    } cases[] = {
        {"point", std::string(R"J({"cmd": "write", "value": "I32(6)", "id": ")J") + Dest("I") + "\"}"},
        {"point", std::string(R"J({"cmd": "get", "id": ")J") + Dest("I") + "\"}"},
        {"delete", std::string(R"J({"id": ")J") + kDev + "\"}"},
        {"heartbeat", "{}"},
    };
    for (const Case& c : cases) {
        int code = 0;
        EXPECT_EQ("none", Ask(c.method, c.body.c_str(), &code)) << c.method << " " << c.body;
        EXPECT_EQ(-403, code) << c.method << " " << c.body;
    }
    g_OwnerTrust.lock = OwnerTrustLock_None;
    EXPECT_EQ("I32(5)", Text(Point(device_, "I")->value));
    EXPECT_EQ(0, Code("point", (std::string(R"J({"cmd": "get", "id": ")J") + Dest("I") + "\"}").c_str()))
        << "the device is still there";
}

TEST_F(VirtualManagerAPITest, PointListAndForeignDestinations)
{
    int code;
    EXPECT_EQ(R"J("Device id missing!")J", Ask("point", R"J({"cmd": "list"})J", &code));
    EXPECT_EQ(-1, code);
    EXPECT_EQ(R"J("Device not found!")J", Ask("point", (std::string(R"J({"cmd": "list", "id": ")J") + kDev2 + "\"}").c_str(), &code));
    EXPECT_EQ(-2, code);
    std::string list = Ask("point", (std::string(R"J({"cmd": "list", "id": ")J") + kDev + "\"}").c_str(), &code);
    EXPECT_EQ(0, code);
    char hash[16];
    snprintf(hash, sizeof hash, "\"hash\":\"%x\"", VirtualDevice_GetHash(device_));
    EXPECT_NE(std::string::npos, list.find(hash)) << list;
    EXPECT_NE(std::string::npos, list.find(R"J("name":"PL")J")) << list;

    // A point of another controller's device: no answer at all, so the requester times out.
    EXPECT_EQ("none", Ask("point", (std::string(R"J({"cmd": "get", "id": ")J") + kDev2 + ".O\"}").c_str(), &code));
    EXPECT_EQ(0, code);
    EXPECT_EQ("{}", Ask("point", R"J({"cmd": "get", "id": "no-dot-here"})J", &code));
    EXPECT_EQ(-1, code);
}

TEST_F(VirtualManagerAPITest, HeartbeatMatchesTheLastListUntilAPointIsAdded)
{
    int code;
    json_t* list = json_loads(Ask("list").c_str(), 0, nullptr);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1u, json_array_size(json_object_get(list, "devices")));
    json_t* entry = json_array_get(json_object_get(list, "devices"), 0);
    EXPECT_STREQ(kDev, jansson_readString(entry, "id"));
    EXPECT_STREQ("TEST", jansson_readString(entry, "model"));
    EXPECT_STREQ("device", jansson_readString(entry, "type"));
    std::string hb = std::string(R"J({"hash": ")J") + jansson_readString(list, "hash") + R"J(", "pointsHash": ")J" +
                     jansson_readString(list, "pointsHash") + "\"}";
    json_decref(list);

    EXPECT_EQ(0, g_VirtualManager->heartbeatTime);
    std::string answer = Ask("heartbeat", hb.c_str(), &code);
    EXPECT_EQ(0, code);
    EXPECT_NE(std::string::npos, answer.find(R"J("match":true)J")) << answer;
    EXPECT_NE(std::string::npos, answer.find(R"J("status":"alive","version":1)J")) << answer;
    EXPECT_EQ(SystemMonotonicMS(nullptr), g_VirtualManager->heartbeatTime);
    EXPECT_EQ(1, VirtualManager_HeartbeatAlive());
    EXPECT_NE(std::string::npos, Ask("heartbeat").find(R"J("match":false)J")) << "no texts given";

    ASSERT_EQ(0, VirtualDevice_CreatePoint(device_, json_pack("{s:s, s:i}", "name", "New", "type", 7), nullptr));
    EXPECT_NE(std::string::npos, Ask("heartbeat", hb.c_str()).find(R"J("match":false)J"));

    // The heartbeat lives 30 s; any authorised request keeps the update queue alive.
    SystemClock_Advance(5000);
    Ask("points", R"J({"cmd": "get"})J");
    EXPECT_EQ(SystemMonotonicMS(nullptr), g_VirtualManager->lastAuthorisedRequest);
    Pass(25001);
    EXPECT_EQ(0, VirtualManager_HeartbeatAlive());
    EXPECT_EQ(1, LogCount("Heartbeat timeout"));
}

TEST_F(VirtualManagerAPITest, ValueMessagesAndUnnamedMethodsAreNotRequests)
{
    int code = 9;
    EXPECT_EQ("none", Ask("value", R"J({"src": "x", "value": "I32(1)"})J", &code));
    EXPECT_EQ(0, code);
    EXPECT_EQ(0, g_VirtualManager->lastAuthorisedRequest) << "a value message is not authorised";
    EXPECT_EQ("none", Ask(nullptr, "{}", &code));
    EXPECT_EQ(0, code);
    EXPECT_NE(0, g_VirtualManager->lastAuthorisedRequest) << "an unnamed request still counts";
    EXPECT_EQ("none", Ask("List", "{}", &code)) << "commands are case-sensitive";
    EXPECT_EQ("none", Ask("whatever", "{}", &code));
    EXPECT_EQ(0, code);
}

TEST_F(VirtualManagerAPITest, PointsModelsAndScan)
{
    int code;
    EXPECT_EQ("{}", Ask("points", "{}", &code));
    EXPECT_EQ(-1, code);
    EXPECT_EQ("[]", Ask("points", R"J({"cmd": "other"})J", &code));
    std::string all = Ask("points", R"J({"cmd": "get"})J", &code);
    EXPECT_EQ(std::string(R"J([{"id":")J") + kDev + R"J(","name":"I"},{"id":")J" + kDev + R"J(","name":"O"},{"id":")J" +
                  kDev + R"J(","name":"PL"}])J",
              all);

    model_->get = ModelGet;
    EXPECT_EQ("{}", Ask("model", "{}", &code));
    EXPECT_EQ(-1, code);
    EXPECT_EQ(R"J([{"model":"process","name":"Process controller","type":"process"},)J"
              R"J({"model":"TEST","name":"Test device","type":"device"}])J",
              Ask("model", R"J({"cmd": "list"})J", &code));
    EXPECT_EQ(R"J({"data":{"channels":4},"model":"TEST","name":"Test device","type":"device"})J",
              Ask("model", R"J({"cmd": "get", "model": "TEST"})J", &code));
    EXPECT_EQ(-1, Code("model", R"J({"cmd": "get"})J"));
    EXPECT_EQ(-2, Code("model", R"J({"cmd": "get", "model": "test"})J"));
    EXPECT_EQ(-3, Code("model", R"J({"cmd": "drop"})J"));
    EXPECT_EQ(1, LogCount("model > unknown cmd: drop"));

    EXPECT_EQ(R"J({"devices":[],"done":true})J", Ask("scan", "{}", &code));
}

TEST_F(VirtualManagerAPITest, ConnectAndDisconnectOnTheSourcePoint)
{
    std::string body = std::string(R"J({"src": ")J") + Dest("O") + R"J(", "dst": ")J" + kDev2 + R"J(.X"})J";
    uint32_t before = VirtualDevice_GetHash(device_);
    int code;
    EXPECT_EQ("{}", Ask("connect", body.c_str(), &code));
    EXPECT_EQ(0, code);
    EXPECT_EQ(1, VirtualPoint_IsConnected(Point(device_, "O"), (std::string(kDev2) + ".X").c_str()));
    EXPECT_NE(before, VirtualDevice_GetHash(device_));
    EXPECT_EQ(1, Code("connect", body.c_str())) << "already connected";
    EXPECT_EQ(0, Code("disconnect", body.c_str()));
    EXPECT_EQ(1, Code("disconnect", body.c_str()));

    // Anything wrong with the texts is no request at all.
    std::string noPoint = std::string(R"J({"src": ")J") + kDev + R"J(.", "dst": ")J" + kDev2 + R"J(.X"})J";
    std::string foreign = std::string(R"J({"src": ")J") + kDev2 + R"J(.O", "dst": ")J" + kDev + R"J(.X"})J";
    for (const std::string& b : {std::string(R"J({"src": "x"})J"), std::string(R"J({"src": "a.b", "dst": "c.d"})J"), noPoint, foreign}) {
        EXPECT_EQ("none", Ask("connect", b.c_str(), &code)) << b;
        EXPECT_EQ(0, code);
    }
    EXPECT_EQ(1, LogCount("connect > uuid_tryParse failed"));
    std::string missing = std::string(R"J({"src": ")J") + Dest("Nope") + R"J(", "dst": ")J" + kDev2 + R"J(.X"})J";
    EXPECT_EQ(-1, Code("connect", missing.c_str()));
}

TEST_F(VirtualManagerAPITest, DeviceLifecycleThroughCreateGetSetCommitDelete)
{
    int code;
    EXPECT_EQ(-1, Code("create", R"J({"data": {}})J"));
    EXPECT_EQ(-2, Code("create", R"J({"model": "NOPE", "data": {}})J"));
    EXPECT_EQ(-3, Code("create", R"J({"model": "process", "data": {}})J"));
    EXPECT_EQ(-4, Code("create", R"J({"model": "TEST", "data": 1})J"));
    EXPECT_EQ(-5, Code("create", (std::string(R"J({"model": "TEST", "data": {}, "id": ")J") + kDev + "\"}").c_str()));
    EXPECT_EQ(1, LogCount("create > VirtualManager_CreateDevice failed: 1"));

    std::string view = Ask("create",
                           (std::string(R"J({"model": "TEST", "name": "Made", "id": ")J") + kDev2 +
                            R"J(", "data": {"points": [{"name": "Q", "type": 7}]}})J")
                               .c_str(),
                           &code);
    EXPECT_EQ(0, code);
    EXPECT_EQ(std::string(R"J({"id":")J") + kDev2 +
                  R"J(","model":"TEST","name":"Made","points":[{"connections":[],"direction":0,"isPulse":false,)J"
                  R"J("logUUID":null,"name":"Q","settings":{},"type":7,"unit":"","value":"I32(0)"}],"type":"device"})J",
              view);
    std::string id2 = std::string(R"J({"id": ")J") + kDev2 + "\"";
    EXPECT_EQ(view, Ask("get", (id2 + R"J(, "type": "device"})J").c_str()));
    EXPECT_EQ(R"J({"commited":true,"points":[{"name":"Q","type":7}]})J", Ask("get", (id2 + "}").c_str()));

    EXPECT_EQ(-1, Code("get", "{}"));
    EXPECT_EQ(-2, Code("get", R"J({"id": "11111111-1111-4111-8111-111111111111"})J"));
    EXPECT_EQ(-2, Code("commit", R"J({"id": "11111111-1111-4111-8111-111111111111"})J"));
    EXPECT_EQ(1, LogCount("commit > VirtualManager_GetDeviceByID(11111111-1111-4111-8111-111111111111) failed: 1"));

    EXPECT_EQ("{}", Ask("set", (id2 + R"J(, "data": {"points": []}, "bindings": {"k": "v"}})J").c_str(), &code));
    EXPECT_EQ(0, code);
    EXPECT_EQ(R"J({"commited":false,"points":[]})J", Ask("get", (id2 + "}").c_str()));
    VirtualDevice* made = nullptr;
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(kDev2, &made));
    EXPECT_EQ(R"J({"k":"v"})J", Dump(made->bindings));
    VirtualManager_GetHash();
    EXPECT_EQ("{}", Ask("commit", (id2 + "}").c_str(), &code));
    EXPECT_EQ(0, code);
    EXPECT_EQ(1, g_VirtualManager->deviceListHashStale);
    EXPECT_EQ(R"J({"commited":true,"points":[]})J", Ask("get", (id2 + "}").c_str()));
    EXPECT_EQ(-4, Code("commit", (id2 + "}").c_str())) << "nothing pending";

    std::string file = root_.file(std::string("virtual/") + kDev2 + ".TEST");
    ASSERT_TRUE(File_Exist(file.c_str()));
    int destroys = spy_.destroys;
    EXPECT_EQ("{}", Ask("delete", (id2 + "}").c_str(), &code));
    EXPECT_EQ(0, code);
    EXPECT_EQ(destroys + 1, spy_.destroys);
    EXPECT_FALSE(File_Exist(file.c_str()));
    EXPECT_EQ(1, VirtualManager_GetDeviceByID(kDev2, nullptr));
    EXPECT_EQ(-2, Code("delete", (id2 + "}").c_str()));
}

TEST_F(VirtualManagerAPITest, ModelHandlerCommands)
{
    std::string id = std::string(R"J({"id": ")J") + kDev + "\"";
    struct Case {
        const char* method;
        const char* rest;
        int without, failing;  // codes without the handler and with a failing one
        const char* saw;       // what the working handler saw, or the reply
    } cases[] = {
        {"reset", "}", -5, -4, "reset "},
        {"resetStatus", "}", -5, -4, R"J({"state":"idle"})J"},
        {"firmwareStatus", "}", -5, -4, R"J({"state":"idle"})J"},
        {"firmwareStart", R"J(, "image": "v2"})J", -5, -4, "firmware "},
        {"installSensor", R"J(, "name": "PT", "curve": {}})J", -5, -4, "install PT"},
        {"deleteSensor", R"J(, "name": "PT"})J", -5, -4, "delete PT"},
    };
    for (const Case& c : cases) {
        std::string body = id + c.rest;
        EXPECT_EQ(c.without, Code(c.method, body.c_str())) << c.method;
        EXPECT_EQ(-1, Code(c.method, "{}")) << c.method;
        EXPECT_EQ(-2, Code(c.method, R"J({"id": "11111111-1111-4111-8111-111111111111"})J")) << c.method;
    }
    EXPECT_EQ(1, LogCount("reset > model has no reset handler"));
    EXPECT_EQ(1, LogCount("installSensor > model has no sensorInstall handler"));

    model_->reset = Reset;
    model_->resetStatus = Status;
    model_->firmwareStatus = Status;
    model_->firmwareStart = FirmwareStart;
    model_->sensorInstall = SensorInstall;
    model_->sensorDelete = SensorDelete;
    for (const Case& c : cases) {
        std::string body = id + c.rest;
        g_HandlerSaw.clear();
        int code = 9;
        std::string reply = Ask(c.method, body.c_str(), &code);
        EXPECT_EQ(0, code) << c.method;
        if (c.saw[0] == '{')
            EXPECT_EQ(c.saw, reply) << c.method;
        else
            EXPECT_EQ(0u, g_HandlerSaw.find(c.saw)) << c.method << ": " << g_HandlerSaw;
    }
    EXPECT_EQ(std::string("firmware ") + kDev + " v2", [&] {
        Ask("firmwareStart", (id + R"J(, "image": "v2"})J").c_str());
        return g_HandlerSaw;
    }());
    EXPECT_EQ(-3, Code("installSensor", (id + R"J(, "name": "PT"})J").c_str()));
    EXPECT_EQ(-3, Code("deleteSensor", (id + "}").c_str()));
    g_HandlerResult = 7;
    for (const Case& c : cases) EXPECT_EQ(c.failing, Code(c.method, (id + c.rest).c_str())) << c.method;
    EXPECT_EQ(1, LogCount("reset > model->reset failed: 7"));
    EXPECT_EQ(1, LogCount("resetStatus > handler returned NULL"));
}
