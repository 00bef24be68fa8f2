#include "Libs/VirtualDevice/VirtualManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/crc.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "support/PointModelFixture.h"

class VirtualManagerTest : public PointModelTest {
protected:
    void WriteDevice(const std::string& fileName, const char* id, const char* extra = "")
    {
        ASSERT_TRUE(WriteFileText(root_.file("virtual/" + fileName),
                                  std::string("{\"id\": \"") + id + "\", \"name\": \"Dev\", \"model\": \"TEST\"" + extra +
                                      ", \"data\": {\"points\": [{\"name\": \"P\", \"type\": 7}]}}"));
    }
    VirtualManager* m() const { return g_VirtualManager; }
};

TEST_F(VirtualManagerTest, StartsWithoutACloudNetworkAndOnce)
{
    EXPECT_EQ(1, VirtualManager_Initialize());
    EXPECT_EQ(nullptr, m()->cloudSession);
    EXPECT_EQ(nullptr, m()->deviceSession);
    EXPECT_EQ(1, LogCount("no cloud network"));
    VirtualModel* process = VirtualManager_GetModel("process");
    ASSERT_NE(nullptr, process);
    EXPECT_STREQ("Process controller", process->description);
    EXPECT_EQ(nullptr, VirtualManager_GetModel("Process"));
    EXPECT_EQ(1, Folder_Exists("virtual"));
}

TEST_F(VirtualManagerTest, DeviceFilesLoad1000MsAfterTheirModelRegistersByExactExtension)
{
    const char* ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                         "33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444"};
    WriteDevice(std::string(ids[0]) + ".LATE", ids[0]);
    WriteDevice(std::string(ids[1]) + ".late", ids[1]);   // other case
    WriteDevice(std::string(ids[2]) + ".save", ids[2]);   // a pending edit
    WriteDevice("not-a-uuid-at-all.LATE", ids[3]);
    ASSERT_EQ(0, mkdir(root_.file(std::string("virtual/") + ids[3] + ".LATE").c_str(), 0755));

    VirtualModel* late = RegisterTestModel("LATE");
    Timers(999);
    EXPECT_EQ(0, m()->devices.count);
    Timers(1);
    ASSERT_EQ(1, m()->devices.count);
    VirtualDevice* d = nullptr;
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(ids[0], &d));
    EXPECT_EQ(late, d->model);
    EXPECT_EQ(1, spy_.creates);
    Timers(5000);
    EXPECT_EQ(1, m()->devices.count) << "loaded once";

    // A model that says so within the same pass loads nothing.
    WriteDevice(std::string(ids[1]) + ".SELF", ids[1]);
    VirtualModel* self = RegisterTestModel("SELF");
    self->noAutoLoad = 1;
    Timers(1000);
    EXPECT_EQ(1, m()->devices.count);
}

TEST_F(VirtualManagerTest, LoadingReportsBadFiles)
{
    const char* id = "11111111-1111-4111-8111-111111111111";
    ASSERT_TRUE(WriteFileText(root_.file(std::string("virtual/") + id + ".TEST"), "{\"id\": \"x\"}"));
    EXPECT_EQ(-5, VirtualManager_LoadDevice(model_, id));
    EXPECT_EQ(-1, VirtualManager_LoadDevice(model_, "22222222-2222-4222-8222-222222222222"));
    WriteDevice(std::string(id) + ".TEST", id);
    EXPECT_EQ(0, VirtualManager_LoadDevice(model_, id));
    EXPECT_EQ(-2, VirtualManager_LoadDevice(model_, id)) << "the device exists already";
    model_->create = nullptr;
    EXPECT_EQ(-4, VirtualManager_LoadDevice(model_, id));
    EXPECT_EQ(1, LogCount("Data object missing in device file"));
    EXPECT_EQ(1, LogCount("Failed to load virtual device data from file"));
}

TEST_F(VirtualManagerTest, CreateDeviceFindsExistingDevicesByIdOrName)
{
    VirtualDevice* d = NewDevice(kDev);
    json_t* doc = json_pack("{s:s, s:s, s:{}}", "id", kDev, "name", "Other", "data");
    VirtualDevice* found = nullptr;
    EXPECT_EQ(1, VirtualManager_CreateDevice("TEST", doc, &found));
    EXPECT_EQ(d, found);
    EXPECT_STREQ("Dev", jansson_readString(found->document, "name")) << "the existing device is not touched";
    json_decref(doc);

    doc = json_pack("{s:s, s:{}}", "name", "Dev", "data");
    EXPECT_EQ(1, VirtualManager_CreateDevice("TEST", doc, &found));
    EXPECT_EQ(d, found);
    json_decref(doc);

    doc = json_pack("{s:s, s:{}}", "id", "bad", "data");
    EXPECT_EQ(-2, VirtualManager_CreateDevice("TEST", doc, nullptr));
    EXPECT_EQ(1, uuid_Validate(jansson_readString(doc, "id"))) << "a fresh id is written first";
    EXPECT_EQ(-1, VirtualManager_CreateDevice("NOPE", doc, nullptr));
    json_decref(doc);

    spy_.failCreateWith = -9;
    doc = json_pack("{s:s, s:s, s:{}}", "id", kDev2, "name", "Fails", "data");
    EXPECT_EQ(-3, VirtualManager_CreateDevice("TEST", doc, nullptr));
    json_decref(doc);
    EXPECT_EQ(1, VirtualManager_GetDeviceByID(kDev2, nullptr));
    EXPECT_EQ(1, m()->devices.count);

    std::string upper = kDev;
    for (char& c : upper) c = (char)toupper(c);
    EXPECT_EQ(0, VirtualManager_GetDeviceByID(upper.c_str(), &found));
    EXPECT_EQ(0, VirtualManager_GetDeviceByName("Dev", nullptr));
    EXPECT_EQ(1, VirtualManager_GetDeviceByName("dev", nullptr));
}

// When the device cannot be listed after its model built on it, the model is told to undo
// that before the device and its points are freed.
TEST_F(VirtualManagerTest, DeviceThatCannotBeListedIsDestroyedThroughItsModelFirst)
{
    spy_.failNextAllocation = 1;
    json_t* doc = json_pack("{s:s, s:s, s:s, s:{s:[{s:s, s:i}]}}", "id", kDev, "name", "Dev", "model", "TEST", "data",
                            "points", "name", "P", "type", 7);
    VirtualDevice* d = nullptr;
    EXPECT_EQ(-3, VirtualManager_CreateDevice("TEST", doc, &d));
    WAllocator_FailAfter(-1);
    json_decref(doc);
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(1, spy_.creates);
    EXPECT_EQ(1, spy_.destroys);
    EXPECT_EQ(0, m()->devices.count);
}

TEST_F(VirtualManagerTest, DestinationsSplitIntoDeviceAndPoint)
{
    struct Case {
        std::string destination;
        int result;
        const char* point;
    };
    const Case cases[] = {
        {Destination(kDev, "P"), 0, "P"},
        {Destination(kDev, "a.b"), 0, "a.b"},
        {Destination(kDev, ""), 0, ""},
        {kDev, -4, nullptr},
        {"abc.P", -5, nullptr},
        {"0b0a7d0e.3c5f-4a7e-9f61-2d9b8e1c4a55", -5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        uuid id;
        const char* point = nullptr;
        EXPECT_EQ(c.result, VirtualManager_ParseDestination("Test", c.destination.c_str(), &id, &point));
        if (c.result == 0) {
            EXPECT_STREQ(c.point, point);
            EXPECT_STREQ(kDev, id.text);
        }
    }
    uuid id;
    const char* point = nullptr;
    EXPECT_EQ(-1, VirtualManager_ParseDestination("Test", nullptr, &id, &point));
    EXPECT_EQ(1, LogCount("Test: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \""));
    EXPECT_EQ(2, LogCount("Test: VirtualManager_ParseDestination: Failed to parse device ID from destination: \""));
}

TEST_F(VirtualManagerTest, PointsAreFoundLocallyAndForeignOnesGoToTheExchange)
{
    NewDevice(kDev, R"J([{"name": "P", "type": 7, "value": "I32(6)"}])J");
    VirtualPoint* p = nullptr;
    EXPECT_EQ(0, VirtualManager_GetPoint(Destination(kDev, "P").c_str(), &p));
    EXPECT_EQ(-2, VirtualManager_GetPoint(Destination(kDev, "Q").c_str(), &p));
    EXPECT_EQ(-3, VirtualManager_GetPoint(Destination(kDev2, "P").c_str(), &p));
    EXPECT_EQ(-1, VirtualManager_GetPoint("nothing", &p));

    ComValue v;
    EXPECT_EQ(0, VirtualManager_ReceivePoint(Destination(kDev, "P").c_str(), &v));
    EXPECT_EQ("I32(6)", Text(v));
    EXPECT_EQ(-100, VirtualManager_ReceivePoint(Destination(kDev2, "P").c_str(), &v));
    EXPECT_EQ(-2, VirtualManager_ReceivePoint(Destination(kDev, "Q").c_str(), &v));
    EXPECT_EQ(-1, VirtualManager_ReceivePoint(Destination(kDev, "P").c_str(), nullptr));

    ComValue s = Value("STRING(x)");
    EXPECT_EQ(0, VirtualManager_TransmitPoint(p, nullptr, &s));
    EXPECT_EQ(-3, VirtualManager_TransmitPoint(p, Destination(kDev, "P").c_str(), &s));
    EXPECT_EQ(-4, VirtualManager_TransmitPoint(p, Destination(kDev, "Q").c_str(), &s));
    EXPECT_EQ(-2, VirtualManager_TransmitPoint(p, "x", &s));
    EXPECT_EQ(-5, VirtualManager_TransmitPoint(p, Destination(kDev2, "P").c_str(), &s))
        << "no exchange without a cloud network";
}

TEST_F(VirtualManagerTest, DeviceListHashIsTheDigestOfTheSortedCompactList)
{
    EXPECT_EQ(0x0d4cbb29u, VirtualManager_GetHash());
    EXPECT_EQ(0u, VirtualManager_GetCombinedPointsHash());
    VirtualDevice* a = NewDevice(kDev, R"J([{"name": "O", "direction": 1, "type": 7}])J");
    json_t* doc = json_pack("{s:s, s:{}}", "id", kDev2, "data");
    VirtualModel* process = VirtualManager_GetModel("process");
    process->context = &spy_;
    process->create = TestModel_Create;
    VirtualDevice* b = nullptr;
    ASSERT_EQ(0, VirtualManager_CreateDevice("process", doc, &b));
    json_decref(doc);
    std::string text = std::string(R"J([{"id":")J") + kDev + R"J(","model":"TEST","name":"Dev","type":"device"},)J" +
                       R"J({"id":")J" + kDev2 + R"J(","model":"process","name":"","type":"process"}])J";
    EXPECT_EQ(crc32(0, (const uint8_t*)text.data(), (uint32_t)text.size()), VirtualManager_GetHash());

    char points[32];
    int n = snprintf(points, sizeof points, "%x%x", VirtualDevice_GetHash(a), VirtualDevice_GetHash(b));
    EXPECT_EQ(crc32(0, (const uint8_t*)points, (uint32_t)n), VirtualManager_GetCombinedPointsHash());

    uint32_t before = VirtualManager_GetHash();
    ASSERT_EQ(0, VirtualManager_DestroyDevice(&b, 0));
    EXPECT_NE(before, VirtualManager_GetHash());
    EXPECT_TRUE(File_Exist(root_.file(std::string("virtual/") + kDev2 + ".process").c_str())) << "the file stays";
}

TEST_F(VirtualManagerTest, UpdateRingCoalescesPerSourceAndIsDroppedWithoutRequests)
{
    m()->lastAuthorisedRequest = SystemMonotonicMS(nullptr);
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate("a.P", "I32(1)"));
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate("a.Q", "I32(2)"));
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate("a.P", "I32(3)"));
    EXPECT_EQ(2u, m()->ringCount);
    EXPECT_STREQ("a.P", m()->ring[m()->ringHead].source) << "it keeps its place";
    EXPECT_STREQ("I32(3)", m()->ring[m()->ringHead].value);

    for (int i = 2; i < VirtualManager_RING_SIZE; i++)
        ASSERT_EQ(0, VirtualManager_EnqueueUpdate(("b." + std::to_string(i)).c_str(), "I32(0)"));
    EXPECT_EQ(-2, VirtualManager_EnqueueUpdate("c.X", "I32(0)"));
    EXPECT_EQ(0, VirtualManager_EnqueueUpdate("a.Q", "I32(4)")) << "a queued source still coalesces when full";
    EXPECT_EQ(-1, VirtualManager_EnqueueUpdate(nullptr, "I32(0)"));

    // Without a cloud session nothing leaves, and nothing is lost while the cloud still asks.
    SystemClock_Advance(15000);
    VirtualManager_PumpUpdates();
    EXPECT_EQ(256u, m()->ringCount);
    SystemClock_Advance(1);
    VirtualManager_PumpUpdates();
    EXPECT_EQ(0u, m()->ringCount);

    // Points keep their update flag while the ring refuses them.
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "O", "type": 7, "direction": 1}])J");
    VirtualPoint* o = Point(d, "O");
    m()->lastAuthorisedRequest = SystemMonotonicMS(nullptr);
    for (int i = 0; i < VirtualManager_RING_SIZE; i++)
        ASSERT_EQ(0, VirtualManager_EnqueueUpdate(("b." + std::to_string(i)).c_str(), "I32(0)"));
    ComValue v = Value("I32(5)");
    VirtualPoint_SetValue(o, &v);
    Pass();
    EXPECT_EQ(1, o->updateNow);
}

TEST_F(VirtualManagerTest, ChangedPointsAreQueuedWithinASecondWhileTheHeartbeatLives)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "O", "type": 7, "direction": 1}])J");
    VirtualPoint* o = Point(d, "O");
    Pass();  // every point reports once at start
    m()->heartbeatTime = m()->lastAuthorisedRequest = SystemMonotonicMS(nullptr);
    m()->ringHead = m()->ringTail = m()->ringCount = 0;
    ComValue v = Value("I32(5)");
    VirtualPoint_SetValue(o, &v);
    Pass(999);
    EXPECT_EQ(0u, m()->ringCount);
    Pass(1);
    ASSERT_EQ(1u, m()->ringCount);
    EXPECT_EQ(Destination(kDev, "O"), m()->ring[m()->ringHead].source);
    EXPECT_STREQ("I32(5)", m()->ring[m()->ringHead].value);
    EXPECT_EQ(0, o->updateNow);

    // Unchanged points every 4 s; the heartbeat dies 30 s after the last one.
    m()->lastAuthorisedRequest = SystemMonotonicMS(nullptr);
    m()->ringHead = m()->ringTail = m()->ringCount = 0;
    Pass(3999);
    EXPECT_EQ(0u, m()->ringCount);
    Pass(1);
    EXPECT_EQ(1u, m()->ringCount);
    Pass(26001);
    EXPECT_EQ(0, VirtualManager_HeartbeatAlive());
    EXPECT_EQ(1, LogCount("VirtualManager_Work: Heartbeat timeout"));
}

TEST_F(VirtualManagerTest, ScanIsDoneWhenEveryScanningModelIsDone)
{
    struct Scanner {
        static void Busy(void*, json_t*, json_t* devices, uint8_t* done)
        {
            json_array_append_new(devices, json_string("busy"));
            *done = 0;
        }
        static void Ready(void*, json_t*, json_t* devices, uint8_t*)
        {
            json_array_append_new(devices, json_string("ready"));
        }
    };
    model_->scan = Scanner::Ready;
    json_t* reply = VirtualManager_Scan(nullptr);
    EXPECT_EQ(json_true(), json_object_get(reply, "done"));
    json_decref(reply);
    RegisterTestModel("OTHER")->scan = Scanner::Busy;
    reply = VirtualManager_Scan(nullptr);
    EXPECT_EQ(json_false(), json_object_get(reply, "done"));
    EXPECT_EQ(2u, json_array_size(json_object_get(reply, "devices")));
    json_decref(reply);
}

TEST_F(VirtualManagerTest, UnregisteredModelLeavesItsDevicesRunningWithoutAPointerToIt)
{
    VirtualModel* gone = RegisterTestModel("GONE");
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "O", "type": 7, "direction": 1}])J", "GONE");
    VirtualManager_UnregisterModel(gone);
    EXPECT_EQ(nullptr, VirtualManager_GetModel("GONE"));
    EXPECT_EQ(nullptr, d->model);
    VirtualPoint_Connect(Point(d, "O"), "x.y");
    Pass();
    Timers(1000);  // its load timer went with it
    EXPECT_EQ(1, m()->devices.count);
}

// The cloud session on a transport of its own; the messages it sends stay in the queue.
class VirtualManagerCloudTest : public VirtualManagerTest {
protected:
    void SetUp() override
    {
        VirtualManagerTest::SetUp();
        ASSERT_EQ(0, vUzuTransport_Initialize(&transport_));
        ASSERT_EQ(0, vUzuTransport_CreateDevice(&transport_, nullptr, nullptr, &device_));
        ComValue function;
        ComValue_SetString(&function, "VirtualDevice", 0);
        ASSERT_EQ(0, vUzuDevice_CreateSession(device_, VirtualManager_CLOUD_SESSION_TYPE, &function, nullptr, nullptr,
                                              &m()->cloudSession));
        m()->cloudSession->upper.user = m();
    }
    void TearDown() override
    {
        VirtualManager_Dispose();
        vUzuTransport_Dispose(&transport_);
        VirtualManagerTest::TearDown();
    }
    // The "value" messages queued on the transport, as "src=value" texts.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out;
        for (LinkedListNode* n = transport_.queue.first; n; n = n->next) {
            ComMessage* msg = (ComMessage*)n->item;
            if (msg->state == ComMessage_State_REMOVE) continue;
            EXPECT_EQ((uint32_t)ComMessage_Type_UnAck, msg->type);
            EXPECT_EQ("STRING(value)", Text(msg->method));
            json_t* body = ComMessage_ReadJSON(msg);
            out.push_back(std::string(json_string_value(json_object_get(body, "src"))) + "=" +
                          json_string_value(json_object_get(body, "value")));
            json_decref(body);
        }
        return out;
    }
    vUzuTransport transport_{};
    vUzuDevice* device_ = nullptr;
};

TEST_F(VirtualManagerCloudTest, UpdatesGoOutOneAtATimeWhileTheCloudAsks)
{
    m()->lastAuthorisedRequest = SystemMonotonicMS(nullptr);
    VirtualManager_EnqueueUpdate("a.P", "I32(1)");
    VirtualManager_EnqueueUpdate("a.P", "I32(2)");
    VirtualManager_PumpUpdates();
    EXPECT_EQ(std::vector<std::string>{"a.P=I32(2)"}, Sent()) << "two updates of one point send the later value";
    EXPECT_EQ(1u, m()->updatesInFlight);

    for (const char* s : {"b.1", "b.2", "b.3", "b.4", "b.5"}) VirtualManager_EnqueueUpdate(s, "I32(0)");
    VirtualManager_PumpUpdates();
    EXPECT_EQ(1u, Sent().size()) << "10 ms between two sends";
    for (int i = 0; i < 5; i++) {
        SystemClock_Advance(10);
        VirtualManager_PumpUpdates();
    }
    EXPECT_EQ(4u, Sent().size()) << "at most 4 in flight";
    EXPECT_EQ(2u, m()->ringCount);

    // The transport finishes with the messages: each removal lets the next one go.
    SystemClock_Advance(10);
    vUzuTransport_Work(&transport_, SystemMonotonicMS(nullptr));
    ComMessage out;
    ComMessage_Clear(&out);
    ASSERT_EQ(0, ComMessage_Alloc(&out, ComMessage_MAX_SIZE));
    uint64_t now = SystemMonotonicMS(nullptr);
    while (vUzuTransport_NextMessage(&transport_, &out, now) == 1) ComMessage_Reset(&out);
    ComMessage_Dispose(&out);
    for (int i = 0; i < 3; i++) {
        SystemClock_Advance(200);
        vUzuTransport_Work(&transport_, SystemMonotonicMS(nullptr));
    }
    EXPECT_EQ(0u, m()->ringCount);
    std::vector<std::string> left = Sent();
    EXPECT_EQ(left.size(), m()->updatesInFlight) << "every removal was counted";
    ASSERT_FALSE(left.empty());
    EXPECT_EQ("b.5=I32(0)", left.back());
}

TEST_F(VirtualManagerCloudTest, DisposeClosesTheSession)
{
    m()->lastAuthorisedRequest = SystemMonotonicMS(nullptr);
    VirtualManager_EnqueueUpdate("a.P", "I32(1)");
    VirtualManager_PumpUpdates();
    ASSERT_EQ(1u, Sent().size());
    VirtualManager_Dispose();
    EXPECT_EQ(0, device_->sessions.count);
    // The queued message no longer reaches the freed manager.
    for (int i = 0; i < 3; i++) {
        SystemClock_Advance(1000);
        vUzuTransport_Work(&transport_, SystemMonotonicMS(nullptr));
    }
    EXPECT_EQ(nullptr, g_VirtualManager);
}
