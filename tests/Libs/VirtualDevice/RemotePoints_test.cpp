#include "Libs/VirtualDevice/RemotePoints.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Args.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "TwoControllers.h"
#include "support/PointModelFixture.h"

namespace {

constexpr const char* kDevA = "0a0a0a0a-1111-4111-8111-11111111111a";
constexpr const char* kDevB = "0b0b0b0b-2222-4222-8222-22222222222b";
constexpr const char* kNobody = "0c0c0c0c-3333-4333-8333-33333333333c";

}  // namespace

class RemotePointsTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        g_LogLines.clear();
        NLog_Initialize();
        NLog_AddSink(&sink_);
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }
    void TearDown() override
    {
        net_.Stop();
        StateMachineWorker_Dispose();
        NLog_Shutdown();
        DrivenClockTest::TearDown();
    }

    // Both controllers with the test model; switches are given before the start.
    void Start()
    {
        ASSERT_EQ(0, net_.Start());
        for (TestController* c : {&net_.a, &net_.b}) {
            net_.Use(*c);
            VirtualModel* m = VirtualManager_RegisterModel(&spy_, VirtualModelType_device, "TEST", "Test device");
            ASSERT_NE(nullptr, m);
            m->create = TestModel_Create;
        }
    }
    void Switch(TestController& c, const char* name, const char* value)
    {
        net_.Use(c);
        Args_Add(name, value);
    }

    VirtualDevice* NewDevice(TestController& c, const char* id, const char* points)
    {
        net_.Use(c);
        json_t* doc = json_pack("{s:s, s:s, s:s, s:{s:o}}", "id", id, "name", id, "model", "TEST", "data", "points",
                                json_loads(points, 0, nullptr));
        VirtualDevice* device = nullptr;
        EXPECT_EQ(0, VirtualManager_CreateDevice("TEST", doc, &device));
        json_decref(doc);
        return device;
    }
    VirtualPoint* Point(TestController& c, const char* device, const char* name)
    {
        net_.Use(c);
        VirtualDevice* d = nullptr;
        VirtualPoint* p = nullptr;
        EXPECT_EQ(0, VirtualManager_GetDeviceByID(device, &d)) << device;
        if (d) {
            EXPECT_EQ(0, VirtualDevice_GetPoint(d, name, &p)) << name;
        }
        return p;
    }
    void Connect(TestController& c, const char* device, const char* point, const std::string& destination)
    {
        net_.Use(c);
        VirtualDevice* d = nullptr;
        ASSERT_EQ(0, VirtualManager_GetDeviceByID(device, &d));
        ASSERT_EQ(0, VirtualDevice_ConnectPoint(d, point, destination.c_str()));
    }
    int Resolve(TestController& c, const char* device, ComValue* peer = nullptr)
    {
        net_.Use(c);
        ComValue p;
        return RemotePoints_Resolve(device, peer ? peer : &p);
    }
    void Set(TestController& c, VirtualPoint* point, const char* value)
    {
        net_.Use(c);
        ComValue v = ParsedComValue(value);
        VirtualPoint_SetValue(point, &v);
    }
    static std::string Text(const ComValue& v) { return ComValue_ToString(&v); }
    static std::string Dest(const char* device, const char* point) { return std::string(device) + "." + point; }
    int LogCount(const std::string& part) const
    {
        int n = 0;
        for (const std::string& line : g_LogLines) n += line.find(part) != std::string::npos;
        return n;
    }

    // A message as controller `from` would send it to A, handed straight to A's handler; the
    // answer's "data" as compact text, "" for none.
    std::string Inject(const char* from, const char* body)
    {
        net_.Use(net_.a);
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0);
        ComMessage_SetMethodString(&m, "rpoint");
        m.src = TwoControllers::Uuid(from);
        m.network = TwoControllers::Uuid(TwoControllers::kNetwork);
        json_t* request = json_loads(body, 0, nullptr);
        json_t* reply = nullptr;
        RemotePoints_JSON_Received(g_RemotePoints, &m, request, &reply, SystemMonotonicMS(nullptr));
        char* text = reply ? json_dumps(reply, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
        std::string answer = text ? text : "";
        free(text);
        json_decref(reply);
        json_decref(request);
        ComMessage_Dispose(&m);
        return answer;
    }

    TempRoot root_;
    TwoControllers net_;
    TestModelSpy spy_;
    NLogSink sink_{"capture", NLog_TRC, CaptureLog, nullptr, nullptr};
};

TEST_F(RemotePointsTest, ControllersAnnounceAndLearnWhoHoldsWhichDevice)
{
    Start();
    NewDevice(net_.a, kDevA, "[]");
    NewDevice(net_.b, kDevB, "[]");
    // A device every unit has under the same id is never taken as the other unit's.
    uuid shared;
    uuid_GenerateHash(&shared, "metrics-device");
    NewDevice(net_.b, shared.text, "[]");
    // Devices made before the first turn count as a change: the first announce comes after 1 s.
    net_.Run(900);
    net_.Use(net_.a);
    EXPECT_EQ(0, g_RemotePoints->peers[0].used) << "nothing announced yet";
    net_.Run(200);
    ComValue peer;
    ASSERT_EQ(0, Resolve(net_.a, kDevB, &peer));
    EXPECT_EQ(Text(net_.b.id), Text(peer));
    ASSERT_EQ(0, Resolve(net_.b, kDevA, &peer));
    EXPECT_EQ(Text(net_.a.id), Text(peer));
    net_.Use(net_.a);
    EXPECT_EQ(nullptr, [&]() -> RemotePointsEntry* {
        for (RemotePointsEntry& e : g_RemotePoints->entries)
            if (e.used && strcmp(e.deviceId.text, shared.text) == 0) return &e;
        return nullptr;
    }());

    // A new device on B is announced within a second and A syncs it.
    NewDevice(net_.b, kNobody, "[]");
    net_.Run(1100);
    EXPECT_EQ(0, Resolve(net_.a, kNobody));
    // Steady announces come 60 to 70 s apart.
    net_.Use(net_.b);
    uint64_t due = g_RemotePoints->announceTime, now = SystemMonotonicMS(nullptr);
    EXPECT_GE(due, now + 58000);
    EXPECT_LE(due, now + 70000);
}

TEST_F(RemotePointsTest, ValuesCrossBothWays)
{
    Start();
    NewDevice(net_.a, kDevA, R"J([{"name": "O", "direction": 1, "type": 7}, {"name": "R", "direction": 0, "type": 7},
                                {"name": "PO", "direction": 1, "type": 9}])J");
    NewDevice(net_.b, kDevB, R"J([{"name": "I", "direction": 0, "type": 7}, {"name": "Q", "direction": 1, "type": 7},
                                {"name": "P", "direction": 0, "type": 9, "pulse": "BOOL(True)", "default": "BOOL(False)"}])J");
    Connect(net_.a, kDevA, "O", Dest(kDevB, "I"));    // A pushes
    Connect(net_.a, kDevA, "PO", Dest(kDevB, "P"));   // A pulses B
    Connect(net_.a, kDevA, "R", Dest(kDevB, "Q"));    // A polls
    net_.Run(2500);

    Set(net_.a, Point(net_.a, kDevA, "O"), "I32(42)");
    Set(net_.b, Point(net_.b, kDevB, "Q"), "I32(-7)");
    net_.Run(200);
    EXPECT_EQ("I32(42)", Text(Point(net_.b, kDevB, "I")->pending));
    Set(net_.a, Point(net_.a, kDevA, "PO"), "BOOL(True)");
    net_.Run(100);
    EXPECT_EQ("BOOL(True)", Text(Point(net_.b, kDevB, "P")->pending)) << "the pulse started";
    net_.Run(300);
    EXPECT_EQ("BOOL(False)", Text(Point(net_.b, kDevB, "P")->pending)) << "and ended";
    net_.Run(2500);
    EXPECT_EQ("I32(-7)", Text(Point(net_.a, kDevA, "R")->pending)) << "within about 2 s of the first poll";

    // The line is cut: the polled value goes stale after 10 s and the input keeps it.
    net_.ab.drop = net_.ba.drop = true;
    Set(net_.b, Point(net_.b, kDevB, "Q"), "I32(8)");
    net_.Run(12000, 100);
    EXPECT_EQ("I32(-7)", Text(Point(net_.a, kDevA, "R")->pending));
    EXPECT_EQ(1, LogCount("RemotePoints: source " + Dest(kDevB, "Q") + " stale"));
    net_.Use(net_.a);
    ComValue cached;
    EXPECT_EQ(-100, RemotePoints_GetCached(Dest(kDevB, "Q").c_str(), &cached));

    // Back on the line, the value flows again.
    net_.ab.drop = net_.ba.drop = false;
    net_.Run(3000, 50);
    EXPECT_EQ("I32(8)", Text(Point(net_.a, kDevA, "R")->pending));
}

TEST_F(RemotePointsTest, UnansweredQueriesBackOffThenTheIdIsNegativeCached)
{
    Start();
    NewDevice(net_.a, kDevA, R"J([{"name": "O", "direction": 1, "type": 7}])J");
    Connect(net_.a, kDevA, "O", Dest(kNobody, "X"));
    net_.Use(net_.a);
    auto query = [&]() -> RemotePointsQuery* {
        for (RemotePointsQuery& q : g_RemotePoints->queries)
            if (q.used && strcmp(q.deviceId.text, kNobody) == 0) return &q;
        return nullptr;
    };
    // Queries go out at 0, 3000 + 1000 and 7000 + 2000 ms; each times out after 3000 ms.
    std::vector<uint64_t> sent;
    uint64_t start = SystemMonotonicMS(nullptr);
    uint8_t wasInFlight = 0;
    for (int i = 0; i < 4000; i++) {
        net_.Step(10);
        net_.Use(net_.a);
        RemotePointsQuery* q = query();
        uint8_t inFlight = q ? q->inFlight : 0;
        if (inFlight && !wasInFlight) sent.push_back(SystemMonotonicMS(nullptr) - start);
        wasInFlight = inFlight;
    }
    ASSERT_EQ(3u, sent.size());
    EXPECT_LE(sent[1] - sent[0], 4100u);
    EXPECT_GE(sent[1] - sent[0], 4000u);
    EXPECT_GE(sent[2] - sent[1], 5000u);
    EXPECT_LE(sent[2] - sent[1], 5100u);
    EXPECT_EQ(1, LogCount(std::string("RemotePoints: ") + kNobody + " unresolved after 3 queries, negative-cached for 30s"));
    // The 30 s end 42 s after the first query; then queries start again.
    net_.Run(2500);
    net_.Use(net_.a);
    ASSERT_NE(nullptr, query());
    EXPECT_EQ(1, query()->inFlight);
}

TEST_F(RemotePointsTest, PerPeerLimitsHoldMessagesBack)
{
    Start();
    std::string points = "[";
    for (int i = 0; i < 6; i++) points += std::string(i ? "," : "") + R"J({"name": "R)J" + std::to_string(i) + R"J(", "type": 7})J";
    points += R"J(, {"name": "O", "direction": 1, "type": 7}])J";
    NewDevice(net_.a, kDevA, points.c_str());
    NewDevice(net_.b, kDevB, R"J([{"name": "I", "direction": 0, "type": 7}, {"name": "Q", "direction": 1, "type": 7}])J");
    net_.Run(2500);
    ASSERT_EQ(0, Resolve(net_.a, kDevB));

    // Six inputs poll B over a cut line: no more than 4 gets are ever in flight, 20 ms apart.
    net_.ab.drop = true;
    for (int i = 0; i < 6; i++) Connect(net_.a, kDevA, ("R" + std::to_string(i)).c_str(), Dest(kDevB, "Q"));
    net_.Use(net_.a);
    RemotePointsPeer* peer = &g_RemotePoints->peers[0];
    ASSERT_EQ(1, peer->used);
    int most = 0;
    uint64_t lastSend = peer->lastSend;
    for (int i = 0; i < 150; i++) {
        net_.Step(5);
        net_.Use(net_.a);
        most = std::max<int>(most, peer->inFlight);
        if (peer->lastSend != lastSend) {
            EXPECT_GE(peer->lastSend, lastSend + 20);
            lastSend = peer->lastSend;
        }
    }
    EXPECT_EQ(1, most) << "all six poll the same source, which fetches once";

    for (int i = 0; i < 6; i++) {
        Connect(net_.a, kDevA, ("R" + std::to_string(i)).c_str(), Dest(kDevB, ("Q" + std::to_string(i)).c_str()));
    }
    for (int i = 0; i < 300; i++) {
        net_.Step(5);
        net_.Use(net_.a);
        most = std::max<int>(most, peer->inFlight);
    }
    EXPECT_EQ(4, most);

    // While 4 are in flight, pushes to one destination wait in one slot with the latest value.
    for (int i = 0; i < 400 && peer->inFlight < 4; i++) {
        net_.Step(5);
        net_.Use(net_.a);
    }
    ASSERT_EQ(4, peer->inFlight);
    ComValue v1 = ParsedComValue("I32(1)"), v2 = ParsedComValue("I32(2)");
    std::string dst = Dest(kDevB, "I");
    EXPECT_EQ(0, RemotePoints_Send(dst.c_str(), &v1));
    EXPECT_EQ(0, RemotePoints_Send(dst.c_str(), &v2));
    int slots = 0;
    for (RemotePointsSend& s : g_RemotePoints->sends)
        if (s.used && dst == s.destination) {
            slots++;
            EXPECT_STREQ("I32(2)", s.value);
        }
    EXPECT_EQ(1, slots);
    net_.ab.drop = false;
    net_.Run(2000);
    EXPECT_EQ("I32(2)", Text(Point(net_.b, kDevB, "I")->pending));
}

TEST_F(RemotePointsTest, SixtyFourMessagesASecondFromAPeerAndFromAllStrangersTogether)
{
    Start();
    NewDevice(net_.a, kDevA, R"J([{"name": "I", "type": 7}])J");
    net_.Run(2500);  // B is a peer of A now
    net_.Step(1001);  // and what it sent is out of the rate window
    auto flood = [&](const char* from, int first, int count) {
        for (int i = first; i < first + count; i++)
            Inject(from, (R"J({"v": 1, "cmd": "set", "dst": ")J" + Dest(kDevA, "I") + R"J(", "value": "I32()J" +
                          std::to_string(i) + R"J()"})J")
                             .c_str());
    };
    VirtualPoint* in = Point(net_.a, kDevA, "I");
    flood(TwoControllers::kIdB, 1, 100);
    EXPECT_EQ("I32(64)", Text(in->pending));
    net_.Step(1001);
    flood(TwoControllers::kIdB, 200, 1);
    EXPECT_EQ("I32(200)", Text(in->pending)) << "a new window";

    // Senders without a peer slot share one budget.
    flood("dddddddd-0000-4000-8000-00000000000d", 300, 40);
    flood("eeeeeeee-0000-4000-8000-00000000000e", 400, 40);
    EXPECT_EQ("I32(423)", Text(in->pending));
}

TEST_F(RemotePointsTest, BadInputIsDroppedWithoutAnswerOrEffect)
{
    Start();
    NewDevice(net_.a, kDevA, (R"J([{"name": "I", "type": 7}, {"name": "Big", "type": 13, "value": "BUFFER()J" +
                              std::string(200, '0') + R"J()"}])J").c_str());
    VirtualPoint* in = Point(net_.a, kDevA, "I");
    std::string dst = Dest(kDevA, "I");
    const std::string bodies[] = {
        R"J({"v": 1, "cmd": "set", "dst": ")J" + dst + R"J(", "value": "GARBAGE(x)"})J",
        R"J({"v": 1, "cmd": "set", "dst": ")J" + dst + R"J(", "value": "NONE()"})J",
        R"J({"v": 1, "cmd": "set", "dst": ")J" + dst + R"J(", "value": ")J" + std::string(161, 'A') + R"J("})J",
        R"J({"v": 9, "cmd": "set", "dst": ")J" + dst + R"J(", "value": "I32(5)"})J",
        R"J({"v": 1, "cmd": "set", "dst": ")J" + std::string(kDevA) + R"J(.", "value": "I32(5)"})J",
        R"J({"v": 1, "cmd": "set", "dst": 42, "value": "I32(5)"})J",
    };
    for (const std::string& b : bodies) Inject(TwoControllers::kIdB, b.c_str());
    EXPECT_EQ("I32(0)", Text(in->pending));
    EXPECT_EQ(1, LogCount("bad value for " + dst + ", dropped")) << "throttled to once per 30 s";

    // A "get" is answered with the point's value, unless its text is longer than 160 characters.
    EXPECT_EQ(R"J({"cmd":"value","src":")J" + dst + R"J(","v":1,"value":"I32(0)"})J",
              Inject(TwoControllers::kIdB, (R"J({"v": 1, "cmd": "get", "src": ")J" + dst + "\"}").c_str()));
    EXPECT_EQ("", Inject(TwoControllers::kIdB,
                         (R"J({"v": 1, "cmd": "get", "src": ")J" + Dest(kDevA, "Big") + "\"}").c_str()));
    EXPECT_EQ("", Inject(TwoControllers::kIdB, R"J({"v": 1, "cmd": "resolve", "id": "not-a-uuid"})J"))
        << "only the holder answers a query";
    EXPECT_NE("", Inject(TwoControllers::kIdB, (std::string(R"J({"v": 1, "cmd": "resolve", "id": ")J") + kDevA + "\"}").c_str()));

    // Pushing: a destination longer than a slot is refused rather than cut to another name.
    std::string longName = Dest(kDevB, std::string(100, 'N').c_str());
    ComValue v = ParsedComValue("I32(1)");
    net_.Use(net_.a);
    EXPECT_EQ(-4, RemotePoints_Send(longName.c_str(), &v));
    EXPECT_EQ(-3, RemotePoints_Send("no-uuid.X", &v));
    ComValue big = ParsedComValue(("BUFFER(" + std::string(160, '0') + ")").c_str());
    EXPECT_EQ(0, RemotePoints_Send(Dest(kDevB, "I").c_str(), &big)) << "a value too long to send is dropped";
    for (RemotePointsSend& s : g_RemotePoints->sends) EXPECT_EQ(0, s.used);
    ComValue out;
    EXPECT_EQ(-2, RemotePoints_GetCached("no-uuid.X", &out));
    EXPECT_EQ(-2, RemotePoints_GetCached((std::string(kDevB) + ".").c_str(), &out));
}

TEST_F(RemotePointsTest, APeerThatGoesAwayIsForgottenWithItsDevices)
{
    Start();
    NewDevice(net_.a, kDevA, "[]");
    NewDevice(net_.b, kDevB, "[]");
    net_.Run(2500);
    ASSERT_EQ(0, Resolve(net_.a, kDevB));
    net_.StopOne(net_.b);
    net_.ab.drop = net_.ba.drop = true;
    net_.Run(207000, 1000);
    net_.Use(net_.a);
    EXPECT_EQ(1, g_RemotePoints->peers[0].used) << "still within 210 s of its last announce";
    net_.Run(2000, 1000);
    net_.Run(2000, 1000);
    net_.Use(net_.a);
    for (RemotePointsPeer& p : g_RemotePoints->peers) EXPECT_EQ(0, p.used);
    for (RemotePointsEntry& e : g_RemotePoints->entries) EXPECT_EQ(0, e.used);
    EXPECT_EQ(1, Resolve(net_.a, kDevB)) << "asked for again";
}

TEST_F(RemotePointsTest, LabDevicesFollowEachOtherAcrossControllers)
{
    Switch(net_.a, "rp-dev", "A");
    Switch(net_.a, "rp-connect", "B");
    Switch(net_.a, "rp-drive", "1");
    Switch(net_.b, "rp-dev", "B");
    Switch(net_.b, "rp-watch", "1");
    Start();
    uuid labA, labB;
    RemotePoints_LabPeerID("A", &labA);
    RemotePoints_LabPeerID("B", &labB);
    net_.Run(5000, 20);
    net_.Use(net_.b);
    ASSERT_EQ(1, g_RemotePoints->lab.ready);
    VirtualPoint* i = Point(net_.b, labB.text, "I");
    VirtualPoint* o = Point(net_.a, labA.text, "O");
    ASSERT_NE(nullptr, i);
    ASSERT_NE(nullptr, o);
    int pulses = 0;
    std::string lastP = "BOOL(False)";
    for (int k = 0; k < 4; k++) {
        for (int t = 0; t < 100; t++) {
            net_.Step(10);
            std::string p = Text(Point(net_.b, labB.text, "P")->value);
            pulses += p == "BOOL(True)" && lastP != p;
            lastP = p;
        }
        EXPECT_EQ(Text(o->value), Text(i->value)) << "B's input follows A's counter, taken over by the watcher";
    }
    EXPECT_EQ(2, pulses) << "P pulses on every odd count";
}

TEST_F(RemotePointsTest, LabSwitchesAreOffUnlessNamed)
{
    Switch(net_.a, "rp-ping", "not-a-uuid");
    Switch(net_.a, "rp-dev", "");  // no value: no effect
    Start();
    net_.Run(11000, 100);
    net_.Use(net_.a);
    EXPECT_EQ(nullptr, VirtualManager_GetModel("RPLAB"));
    net_.Use(net_.b);
    EXPECT_EQ(nullptr, VirtualManager_GetModel("RPLAB"));
    EXPECT_EQ(3, LogCount("RemotePoints: rp-ping argument \"not-a-uuid\" is not a uuid")) << "every 5 s";
}

TEST_F(RemotePointsTest, PingsAreAnsweredAndFuzzIsDropped)
{
    Switch(net_.a, "rp-ping", TwoControllers::kIdB);
    Switch(net_.a, "rp-fuzz", TwoControllers::kIdB);
    Start();
    NewDevice(net_.b, kDevB, R"J([{"name": "Q", "direction": 1, "type": 7}])J");
    net_.Run(3000, 20);
    EXPECT_EQ(1, LogCount(std::string("RemotePoints: pong from ") + TwoControllers::kIdB));
    EXPECT_EQ(0, LogCount("ping timed out"));
    // B is still whole; the fuzzer's announcements made A a peer of B.
    net_.Use(net_.b);
    EXPECT_EQ(1u, g_VirtualManager->devices.count);
    EXPECT_EQ("I32(0)", Text(Point(net_.b, kDevB, "Q")->value));
    EXPECT_EQ(1, g_RemotePoints->peers[0].used);
}

TEST_F(RemotePointsTest, EveryFuzzMessageIsDroppedWithoutAnswer)
{
    Start();
    NewDevice(net_.a, kDevA, R"J([{"name": "O", "direction": 1, "type": 7}])J");
    net_.Use(net_.a);
    for (uint32_t kind = 0; kind < 20; kind++) {
        json_t* body = RemotePoints_LabFuzzBody(kind);
        char* text = json_dumps(body, JSON_COMPACT | JSON_ENCODE_ANY);
        EXPECT_EQ("", Inject(TwoControllers::kIdB, text)) << text;
        free(text);
        json_decref(body);
        net_.Use(net_.a);
        // Only the announcements (12, 13) make the sender known.
        EXPECT_EQ(kind >= 12 ? 1 : 0, g_RemotePoints->peers[0].used) << kind;
    }
    EXPECT_EQ("I32(0)", Text(Point(net_.a, kDevA, "O")->pending));
}

TEST_F(RemotePointsTest, AnAnswerNamingAnotherPointIsNotBelieved)
{
    Switch(net_.b, "rp-evil-echo", "1");
    Start();
    NewDevice(net_.a, kDevA, R"J([{"name": "R", "type": 7}])J");
    NewDevice(net_.b, kDevB, R"J([{"name": "Q", "direction": 1, "type": 7}])J");
    Connect(net_.a, kDevA, "R", Dest(kDevB, "Q"));
    Set(net_.b, Point(net_.b, kDevB, "Q"), "I32(3)");
    net_.Run(6000, 20);
    EXPECT_EQ("I32(0)", Text(Point(net_.a, kDevA, "R")->pending));
    net_.Use(net_.a);
    RemotePointsSource* source = &g_RemotePoints->sources[0];
    ASSERT_EQ(1, source->used);
    EXPECT_EQ(0u, source->valueTime);
}
