// Shelly devices as points, against the device stand-ins in the test's own network: the legs a
// catalogue entry gives, commands and polls on the wire (one request per shared poll path), no
// command at creation or restart, Basic and Digest credentials with the password kept only in
// its protected form, and a device found again after it moved or replaced by another.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/UDP/Mdns_Browser.h"
#include "Libs/wrap_key.h"
#include "ShellyStandIns.h"
#include "TuloCore.h"
#include "support/PointModelFixture.h"

namespace {

using namespace shellysim;

constexpr const char* kMac = "A8032AB1C0DE";

class ShellyDeviceTest : public PointModelTest {
protected:
    void SetUp() override
    {
        std::string why = EnterPrivateNetwork();
        if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
        PointModelTest::SetUp();
        ASSERT_EQ(0, Shelly_Register());
        ASSERT_EQ(0, ShellyDescriptor_Load());
        mkdir(root_.file("etc").c_str(), 0700);
        uint8_t key[wrap_key_SIZE];
        for (int i = 0; i < wrap_key_SIZE; i++) key[i] = uint8_t(i * 7 + 1);
        ASSERT_GE(wrap_key_write(ComID_ToString(&g_TuloCore.deviceId), key), 0);
        Mdns_Browser_Init(&browser_);
    }
    void TearDown() override
    {
        if (IsSkipped()) return;
        for (const std::string& id : ids_) {
            VirtualDevice* d = nullptr;
            if (VirtualManager_GetDeviceByID(id.c_str(), &d) == 0) Shelly_Destroy(nullptr, id.c_str());
        }
        for (int i = 0; i < 4; i++) StateMachineWorker_Work(nullptr);
        sim_.Stop();
        ShellyDescriptor_Dispose();
        PointModelTest::TearDown();
    }

    // A SHELLY device made from data, as a scan result or the cloud gives it.
    VirtualDevice* Shelly(const char* id, const char* data)
    {
        json_t* doc = json_pack("{s:s, s:s, s:s, s:o}", "id", id, "name", "Shelly", "model", SHELLY_MODEL_NAME,
                                "data", json_loads(data, 0, nullptr));
        VirtualDevice* device = nullptr;
        EXPECT_EQ(0, VirtualManager_CreateDevice(SHELLY_MODEL_NAME, doc, &device));
        json_decref(doc);
        if (device) ids_.push_back(id);
        return device;
    }
    // The controller stops and starts again: the device comes back with the data of its file.
    VirtualDevice* Restart(VirtualDevice* device)
    {
        std::string id = device->id.text;
        json_t* file = json_loads(DeviceFile(device).c_str(), 0, nullptr);
        char* data = json_dumps(json_object_get(file, "data"), JSON_COMPACT);
        json_decref(file);
        std::string text = data ? data : "{}";
        free(data);
        Forget(device);
        return Shelly(id.c_str(), text.c_str());
    }
    void Forget(VirtualDevice* device)
    {
        std::string id = device->id.text;
        EXPECT_EQ(0, Shelly_Destroy(nullptr, id.c_str()));
        EXPECT_EQ(0, VirtualManager_DestroyDevice(&device, 0));
        std::erase(ids_, id);
    }
    static ShellyDevice* StateOf(VirtualDevice* d) { return (ShellyDevice*)d->modelData; }
    // One Work of the device after the clocks moved on by ms.
    void Turn(VirtualDevice* d, uint64_t ms = 0)
    {
        SystemClock_Advance(ms);
        ShellyDevice_Work(StateOf(d), &browser_, SystemMonotonicMS(nullptr));
    }
    // Runs the requests' tasks until done says so and every request of the devices was answered
    // (or 10 s passed), so that moving the clock on times none of them out.
    bool Settle(const std::function<bool()>& done = [] { return true; })
    {
        return WaitFor([&] {
            StateMachineWorker_Work(nullptr);
            for (const std::string& id : ids_) {
                VirtualDevice* d = nullptr;
                if (VirtualManager_GetDeviceByID(id.c_str(), &d) == 0 && d->modelData && StateOf(d)->inFlight) return false;
            }
            return done();
        }, 10000);
    }
    std::string Current(VirtualDevice* d, const char* point)
    {
        ComValue v;
        VirtualPoint_PeekValue(Point(d, point), &v);
        return Text(v);
    }
    void Set(VirtualDevice* d, const char* point, const char* value)
    {
        ComValue v = Value(value);
        ASSERT_EQ(0, VirtualPoint_ReceivedValue(Point(d, point), &v));
    }
    std::string DeviceFile(VirtualDevice* d) const
    {
        return ReadFileText(root_.file(std::string("virtual/") + d->id.text + "." SHELLY_MODEL_NAME));
    }
    // An mDNS answer as the browser keeps it.
    void Announce(const char* instance, const char* address)
    {
        Mdns_BrowserEntry& e = browser_.entries[0];
        memset(&e, 0, sizeof e);
        snprintf(e.instance, sizeof e.instance, "%s", instance);
        snprintf(e.host, sizeof e.host, "%s.local", instance);
        e.port = 80;
        e.hasIPv4 = 1;
        inet_pton(AF_INET, address, e.ipv4);
        e.expiry = 0xffffffffu;
    }

    StandIns sim_;
    Mdns_Browser browser_;
    std::vector<std::string> ids_;
};

TEST_F(ShellyDeviceTest, AGen2RelayIsSwitchedThroughItsPointAndReportsItsState)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.20,gen=2,mac=A8032AB1C0DE,model=SNSW-001X16EU"}, root_.file("sim.log")))
        << sim_.Log();
    VirtualDevice* d = Shelly(kDev, R"({"mac":"a8032ab1c0de","gen":2,"ip":"10.77.0.20","model":"SNSW-001X16EU"})");
    ASSERT_NE(nullptr, d);
    // The "out" of switch0 is the input the logic writes, its "in" the device's state.
    EXPECT_EQ(VirtualPointDirection_input, Point(d, "switch0")->direction);
    EXPECT_EQ(VirtualPointDirection_output, Point(d, "switch0_state")->direction);
    EXPECT_EQ(VirtualPointDirection_output, Point(d, "input0")->direction);
    EXPECT_EQ(3u, d->points.count);
    EXPECT_STREQ("shelly_plus_1", jansson_readString(json_object_get(d->document, "data"), "image"));

    Turn(d);
    ASSERT_TRUE(Settle([&] { return CountRequests(ReadState("10.77.0.20"), "/rpc/Input.GetStatus") == 1; }));
    Set(d, "switch0", "BOOL(true)");
    Turn(d);
    ASSERT_TRUE(Settle([&] { return ReadState("10.77.0.20").outputs == std::vector<bool>{true}; }));
    Turn(d, 2000);
    EXPECT_TRUE(Settle([&] { return Current(d, "switch0_state") == "BOOL(True)"; }));
    // Switched off at the wall: the next poll brings it back.
    ASSERT_TRUE(SetOutput("10.77.0.20", 0, false));
    Turn(d, 2000);
    EXPECT_TRUE(Settle([&] { return Current(d, "switch0_state") == "BOOL(False)"; }));
    State s = ReadState("10.77.0.20");
    EXPECT_EQ(1, CountRequests(s, "/rpc/Switch.Set?id=0&on=true"));
    EXPECT_EQ(1, CountRequests(s, "/shelly"));
    EXPECT_EQ(0, StateOf(d)->failures);
    EXPECT_EQ(0, ShellyDevice_IsUnresolved(StateOf(d)));
}

TEST_F(ShellyDeviceTest, LegsThatShareAPollPathCostOneRequestPerInterval)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.21,gen=2,mac=A8032AB1C0DE,model=SNSW-001P16EU,power=40"},
                           root_.file("sim.log")))
        << sim_.Log();
    ASSERT_TRUE(SetOutput("10.77.0.21", 0, true));
    VirtualDevice* d = Shelly(kDev, R"({"mac":"A8032AB1C0DE","gen":2,"ip":"10.77.0.21","model":"SNSW-001P16EU"})");
    ASSERT_NE(nullptr, d);
    // switch0_state, power0, voltage0, current0 and temperature0 all read Switch.GetStatus.
    for (int interval = 0; interval < 5; interval++) {
        Turn(d, interval ? 2000 : 0);
        ASSERT_TRUE(Settle([&] {
            return CountRequests(ReadState("10.77.0.21"), "/rpc/Switch.GetStatus?id=0") == interval + 1 &&
                   Current(d, "power0") == "FLOAT(40.00)";
        })) << interval;
    }
    State s = ReadState("10.77.0.21");
    EXPECT_EQ(5, CountRequests(s, "/rpc/Switch.GetStatus?id=0"));
    EXPECT_EQ(5, CountRequests(s, "/rpc/Input.GetStatus?id=0"));
    EXPECT_EQ("BOOL(True)", Current(d, "switch0_state"));
    EXPECT_EQ("FLOAT(230.00)", Current(d, "voltage0"));
    EXPECT_EQ("FLOAT(40.00)", Current(d, "temperature0"));
}

TEST_F(ShellyDeviceTest, NeitherCreationNorARestartSendsTheStoredCommand)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.22,gen=1,mac=98CDAC1F03D1,type=SHSW-1"}, root_.file("sim.log")))
        << sim_.Log();
    const char* data = R"({"mac":"98CDAC1F03D1","gen":1,"ip":"10.77.0.22","type":"SHSW-1"})";
    VirtualDevice* d = Shelly(kDev, data);
    ASSERT_NE(nullptr, d);
    Set(d, "relay0", "BOOL(true)");
    Turn(d);
    ASSERT_TRUE(Settle([&] { return ReadState("10.77.0.22").outputs == std::vector<bool>{true}; }));
    ASSERT_EQ(0, VirtualDevice_SaveFile(d, VirtualDirtyLevel_settings));
    // Switched off by hand while the controller restarts; the file still says on.
    ASSERT_TRUE(SetOutput("10.77.0.22", 0, false));
    d = Restart(d);
    ASSERT_NE(nullptr, d);
    ComValue kept;
    VirtualPoint_PeekValue(Point(d, "relay0"), &kept);
    EXPECT_EQ("BOOL(True)", Text(kept));
    for (int i = 0; i < 3; i++) {
        Turn(d, i ? 2000 : 0);
        ASSERT_TRUE(Settle([&] { return CountRequests(ReadState("10.77.0.22"), "/status") == 2 + i; }));
    }
    State s = ReadState("10.77.0.22");
    EXPECT_EQ(1, CountRequests(s, "/relay/0"));
    EXPECT_EQ(std::vector<bool>{false}, s.outputs);
    EXPECT_EQ("BOOL(False)", Current(d, "relay0_state"));
    // A new value after the restart is sent.
    Set(d, "relay0", "BOOL(false)");
    Turn(d);
    EXPECT_TRUE(Settle([&] { return CountRequests(ReadState("10.77.0.22"), "/relay/0?turn=off") == 1; }));
}

TEST_F(ShellyDeviceTest, ASlowDeviceHoldsNewCommandsBackAndGetsTheNewestOne)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.27,gen=2,mac=A8032AB1C0DE,model=SNSW-001X16EU,delay=300"},
                           root_.file("sim.log")))
        << sim_.Log();
    VirtualDevice* d = Shelly(kDev, R"({"mac":"A8032AB1C0DE","gen":2,"ip":"10.77.0.27","model":"SNSW-001X16EU"})");
    ASSERT_NE(nullptr, d);
    // A logic that flips the point on every pass.
    for (int i = 0; i < 12; i++) {
        Set(d, "switch0", i % 2 ? "BOOL(false)" : "BOOL(true)");
        Turn(d);
        EXPECT_LE(StateOf(d)->inFlight, ShellyDevice_MAX_IN_FLIGHT);
    }
    // The check and both polls took three places, five commands the rest (the last one "on");
    // the newest value, "off", waited in the point.
    ASSERT_TRUE(Settle());
    EXPECT_EQ(5, CountRequests(ReadState("10.77.0.27"), "/rpc/Switch.Set"));
    Turn(d);
    ASSERT_TRUE(Settle());
    State s = ReadState("10.77.0.27");
    EXPECT_EQ(std::vector<bool>{false}, s.outputs);
    EXPECT_EQ(6, CountRequests(s, "/rpc/Switch.Set"));
    EXPECT_EQ("/rpc/Switch.Set?id=0&on=false", s.requests.back().path);
}

TEST_F(ShellyDeviceTest, AnEmptyOrForeignCoverCommandSendsNothing)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.23,gen=2,mac=A8032AB1C0DE,model=SNSW-002P16EU,profile=cover"},
                           root_.file("sim.log")))
        << sim_.Log();
    VirtualDevice* d =
        Shelly(kDev, R"({"mac":"A8032AB1C0DE","gen":2,"ip":"10.77.0.23","model":"SNSW-002P16EU","profile":"cover"})");
    ASSERT_NE(nullptr, d);
    Turn(d);
    ASSERT_TRUE(Settle([&] { return CountRequests(ReadState("10.77.0.23"), "/rpc/Cover.GetStatus") == 1; }));
    // The stand-in knows no covers: only what was sent counts here.
    for (const char* value : {"STRING(Open)", "STRING()", "STRING(Open&id=1)", "STRING(Stop)"}) {
        Set(d, "cover0_cmd", value);
        Turn(d);
        ASSERT_TRUE(Settle());
    }
    State s = ReadState("10.77.0.23");
    EXPECT_EQ(1, CountRequests(s, "/rpc/Cover.Open?id=0"));
    EXPECT_EQ(1, CountRequests(s, "/rpc/Cover.Stop?id=0"));
    EXPECT_EQ(3, CountRequests(s, "/rpc/Cover."));  // with the one GetStatus
    EXPECT_EQ(1, LogCount("the value of cover0_cmd names no method"));
}

// Credentials go only in answer to a device's 401, in the scheme its challenge names, and only
// after "/shelly" at the address named the device's mac; "/shelly" itself never carries them.
TEST_F(ShellyDeviceTest, CredentialsAnswerOnlyTheConfirmedDevicesChallengeInItsScheme)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.31,gen=1,mac=98CDAC000031,auth=basic,password=p4ss:w0rd",
                            "address=10.77.0.32,gen=2,mac=A80300000032,auth=digest-md5,password=p4ss:w0rd",
                            "address=10.77.0.33,gen=3,mac=A80300000033,auth=digest-sha256,password=p4ss:w0rd",
                            "address=10.77.0.34,gen=2,mac=A80300000034,auth=basic,password=p4ss:w0rd",
                            "address=10.77.0.35,gen=1,mac=98CDAC000035,auth=digest-md5,password=p4ss:w0rd",
                            "address=10.77.0.36,gen=2,mac=A80300000036,auth=digest-sha512256,password=p4ss:w0rd",
                            // Not the device the data names: it must never see a password.
                            "address=10.77.0.37,gen=1,mac=98CDAC000099,auth=basic,password=p4ss:w0rd"},
                           root_.file("sim.log")))
        << sim_.Log();
    struct Case {
        const char* address;
        const char* id;
        const char* data;
        const char* how;  // the scheme of the answered request; "" no request but "/shelly"
        int status;
        const char* poll = "/rpc/Switch.GetStatus";
    };
    const Case cases[] = {
        {"10.77.0.31", "0a000000-0000-4000-8000-000000000031",
         R"({"mac":"98CDAC000031","gen":1,"ip":"10.77.0.31","type":"SHSW-1","auth_user":"admin","auth_pass":"p4ss:w0rd"})",
         "basic", 200, "/status"},
        {"10.77.0.32", "0a000000-0000-4000-8000-000000000032",
         R"({"mac":"A80300000032","gen":2,"ip":"10.77.0.32","model":"SNSW-001X16EU","auth_user":"admin","auth_pass":"p4ss:w0rd"})",
         "digest-md5", 200},
        {"10.77.0.33", "0a000000-0000-4000-8000-000000000033",
         R"({"mac":"A80300000033","gen":3,"ip":"10.77.0.33","model":"S3SW-001X16EU","auth_user":"admin","auth_pass":"p4ss:w0rd"})",
         "digest-sha256", 200},
        {"10.77.0.34", "0a000000-0000-4000-8000-000000000034",
         R"({"mac":"A80300000034","gen":2,"ip":"10.77.0.34","model":"SNSW-001X16EU","auth_user":"admin","auth_pass":"p4ss:w0rd"})",
         "basic", 200},
        {"10.77.0.35", "0a000000-0000-4000-8000-000000000035",
         R"({"mac":"98CDAC000035","gen":1,"ip":"10.77.0.35","type":"SHSW-1","auth_user":"admin","auth_pass":"p4ss:w0rd"})",
         "digest-md5", 200, "/status"},
        {"10.77.0.36", "0a000000-0000-4000-8000-000000000036",
         R"({"mac":"A80300000036","gen":2,"ip":"10.77.0.36","model":"SNSW-001X16EU","auth_user":"admin","auth_pass":"p4ss:w0rd"})",
         "none", 401},
        {"10.77.0.37", "0a000000-0000-4000-8000-000000000037",
         R"({"mac":"98CDAC000037","gen":1,"ip":"10.77.0.37","type":"SHSW-1","auth_user":"admin","auth_pass":"p4ss:w0rd"})",
         "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        VirtualDevice* d = Shelly(c.id, c.data);
        ASSERT_NE(nullptr, d);
        // Only the protected form is kept, and it gives the password back after a restart.
        const char* stored = jansson_readString(json_object_get(d->document, "data"), "auth_pass");
        EXPECT_EQ(0, strncmp(stored, "aesgcm:", 7)) << stored;
        EXPECT_EQ(std::string::npos, DeviceFile(d).find("p4ss")) << DeviceFile(d);
        d = Restart(d);
        ASSERT_NE(nullptr, d);
        EXPECT_STREQ("p4ss:w0rd", StateOf(d)->password);

        // The first turn asks "/shelly" alone; the polls follow once it answered.
        Turn(d);
        ASSERT_TRUE(Settle());
        EXPECT_EQ(std::string(c.how).empty() ? 0 : 1, StateOf(d)->confirmed);
        const std::string poll = c.poll;
        Turn(d, 100);
        if (c.status) {
            ASSERT_TRUE(Settle([&] {
                for (const Request& r : ReadState(c.address).requests)
                    if (r.path.compare(0, poll.size(), poll) == 0 && r.status == c.status) return true;
                return false;
            }));
        } else {
            ASSERT_TRUE(Settle());
        }
        State s = ReadState(c.address);
        ASSERT_FALSE(s.requests.empty());
        EXPECT_EQ("/shelly", s.requests[0].path);
        bool challenged = false;
        for (const Request& r : s.requests) {
            SCOPED_TRACE(r.path);
            if (r.path == "/shelly") {
                EXPECT_EQ("", r.authorization);
            }
            if (!c.status) {
                EXPECT_EQ("/shelly", r.path);
            }
            if (r.path.compare(0, poll.size(), poll) != 0) continue;
            if (r.status == 401) {
                EXPECT_EQ("", r.authorization);  // never before the challenge
                challenged = true;
            } else {
                EXPECT_TRUE(challenged);
                EXPECT_EQ(c.how, r.auth);
            }
        }
        if (c.status == 200) {
            EXPECT_EQ(0, StateOf(d)->failures);
        } else if (c.status == 401) {
            EXPECT_GT(StateOf(d)->failures, 0);
            for (const Request& r : s.requests) EXPECT_EQ("", r.authorization);
            EXPECT_LE(1, LogCount("asks for a Digest algorithm other than MD5 and SHA-256"));
        }
        Forget(d);
    }
    for (const std::string& line : g_LogLines) EXPECT_EQ(std::string::npos, line.find("p4ss")) << line;
}

// Without a wrap key a password could be kept neither in the file nor past a restart: a device
// given credentials is refused and leaves no file; one without them is made as always.
TEST_F(ShellyDeviceTest, CredentialsOnAUnitWithoutAWrapKeyRefuseTheDevice)
{
    ASSERT_EQ(0, remove(root_.file("etc/wrap.key").c_str()));
    json_t* doc = json_pack("{s:s, s:s, s:s, s:o}", "id", kDev, "name", "Shelly", "model", SHELLY_MODEL_NAME, "data",
                            json_loads(R"({"mac":"A80300000041","gen":2,"model":"SNSW-001X16EU",
                                          "auth_user":"admin","auth_pass":"p4ss:w0rd"})", 0, nullptr));
    VirtualDevice* d = nullptr;
    EXPECT_GT(0, VirtualManager_CreateDevice(SHELLY_MODEL_NAME, doc, &d));
    json_decref(doc);
    EXPECT_EQ(nullptr, d);
    EXPECT_NE(0, VirtualManager_GetDeviceByID(kDev, &d));
    EXPECT_EQ(1, LogCount("mac=A80300000041: credentials need the unit's wrap key, which it lacks; device not created"));
    EXPECT_NE(0, access(root_.file(std::string("virtual/") + kDev + "." SHELLY_MODEL_NAME).c_str(), F_OK));

    ASSERT_NE(nullptr, Shelly(kDev2, R"({"mac":"A80300000042","gen":2,"model":"SNSW-001X16EU"})"));
}

// A password given in the clear reaches no file: neither the new device's first file nor a
// pending edit of its data, which the cloud reads back before it commits it.
TEST_F(ShellyDeviceTest, NoFileEverHoldsTheClearPassword)
{
    const std::string clear =
        R"({"mac":"A80300000041","gen":2,"ip":"10.77.0.41","model":"SNSW-001X16EU","auth_user":"admin","auth_pass":"p4ss:w0rd"})";
    json_t* given = json_loads(clear.c_str(), 0, nullptr);
    json_t* sealed = json_deep_copy(given);
    Shelly_Seal(nullptr, "0a000000-0000-4000-8000-000000000041", sealed);  // what the first file gets
    EXPECT_EQ(0, strncmp(jansson_readString(sealed, "auth_pass"), "aesgcm:", 7));
    json_decref(sealed);

    VirtualDevice* d = Shelly("0a000000-0000-4000-8000-000000000041", clear.c_str());
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(0, VirtualDevice_SetData(d, given));
    json_decref(given);
    const std::string pending = ReadFileText(root_.file(std::string("virtual/") + d->id.text + ".save"));
    EXPECT_NE(std::string::npos, pending.find("aesgcm:")) << pending;
    EXPECT_EQ(std::string::npos, pending.find("p4ss")) << pending;
    EXPECT_EQ(std::string::npos, DeviceFile(d).find("p4ss"));
    ASSERT_EQ(0, VirtualDevice_CommitData(d));  // the stored form opens after the commit
    EXPECT_STREQ("p4ss:w0rd", StateOf(d)->password);
    Forget(d);
}

TEST_F(ShellyDeviceTest, AMovedDeviceIsFoundAgainAndAnotherDeviceAtItsAddressIsDropped)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.25,gen=2,mac=A8032AB1C0DE,model=SNSW-001X16EU"}, root_.file("sim.log")))
        << sim_.Log();
    ASSERT_TRUE(AddAddress("10.77.0.24"));  // where it was: nothing answers there any more
    VirtualDevice* d = Shelly(kDev, R"({"mac":"A8032AB1C0DE","gen":2,"ip":"10.77.0.24","model":"SNSW-001X16EU"})");
    ASSERT_NE(nullptr, d);
    Turn(d);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(3, StateOf(d)->failures);  // the check and both polls
    EXPECT_EQ(1, ShellyDevice_IsUnresolved(StateOf(d)));

    // Announced under the mac's last six digits only.
    Announce("shellyplus1-b1c0de", "10.77.0.25");
    Turn(d, 2000);
    ASSERT_TRUE(Settle([&] { return Current(d, "switch0_state") == "BOOL(False)"; }));
    EXPECT_STREQ("10.77.0.25", StateOf(d)->address);
    EXPECT_EQ(0, StateOf(d)->failures);
    EXPECT_EQ(0, ShellyDevice_IsUnresolved(StateOf(d)));
    json_t* file = json_loads(DeviceFile(d).c_str(), 0, nullptr);
    EXPECT_STREQ("10.77.0.25", jansson_readString(json_object_get(file, "data"), "ip"));
    json_decref(file);

    // Another device took the address over.
    ASSERT_TRUE(Configure("10.77.0.25", "mac=C0FFEE000099"));
    Turn(d, ShellyDevice_VERIFY_MS);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(1, LogCount("10.77.0.25 now answers for mac=C0FFEE000099, expected mac=A8032AB1C0DE"));
    EXPECT_STREQ("", StateOf(d)->address);
    EXPECT_EQ(1, ShellyDevice_IsUnresolved(StateOf(d)));
}

TEST_F(ShellyDeviceTest, ADeviceWithoutMacOrAddressNeverResolvesAndSaysSoOnceAMinute)
{
    Announce("shellyplus1-a8032ab1c0de", "10.77.0.26");  // an empty mac must not match it
    VirtualDevice* d = Shelly(kDev, R"({"gen":2,"model":"SNSW-001X16EU"})");
    ASSERT_NE(nullptr, d);
    for (int i = 0; i < 5; i++) Turn(d, i ? 30000 : 0);
    EXPECT_EQ(3, LogCount("mac= has no known IP"));
    EXPECT_STREQ("", StateOf(d)->address);
    EXPECT_EQ(0, StateOf(d)->inFlight);
    EXPECT_EQ(1, ShellyDevice_IsUnresolved(StateOf(d)));
    EXPECT_EQ(0, ShellyDevice_IsUnresolved(nullptr));
    ShellyDevice_Work(nullptr, &browser_, 0);
}

TEST_F(ShellyDeviceTest, ARestartedServiceKeepsTheModelItsDevicesAndItsSlots)
{
    VirtualModel* model = VirtualManager_GetModel(SHELLY_MODEL_NAME);
    ASSERT_NE(nullptr, model);
    int service = 0;
    model->context = &service;  // what the service sets
    VirtualDevice* d = Shelly(kDev, R"({"mac":"A8032AB1C0DE","gen":2,"model":"SNSW-001X16EU"})");
    ASSERT_NE(nullptr, d);
    ShellyDevice* before = StateOf(d);
    ASSERT_EQ(0, Shelly_Register());
    EXPECT_EQ(model, VirtualManager_GetModel(SHELLY_MODEL_NAME));
    EXPECT_EQ(&service, model->context);
    EXPECT_EQ(before, StateOf(d));
    EXPECT_EQ(-1, Shelly_Destroy(&service, kDev2));
    EXPECT_EQ(0, Shelly_Destroy(&service, kDev));
    EXPECT_EQ(nullptr, d->modelData);
}

TEST_F(ShellyDeviceTest, AStoredPasswordOpensOnlyWithItsKeyAndForItsDevice)
{
    char stored[ShellyDevice_MAX_PROTECTED];
    ASSERT_EQ(0, ShellyDevice_ProtectPassword(kDev, "p4ss:w0rd", stored, sizeof stored));
    char back[64];
    EXPECT_EQ(0, ShellyDevice_RecoverPassword(kDev, stored, back, sizeof back));
    EXPECT_STREQ("p4ss:w0rd", back);
    EXPECT_EQ(-2, ShellyDevice_RecoverPassword(kDev2, stored, back, sizeof back));
    std::string altered = stored;
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(-2, ShellyDevice_RecoverPassword(kDev, altered.c_str(), back, sizeof back));
    EXPECT_EQ(-2, ShellyDevice_RecoverPassword(kDev, "aesgcm:AAAA", back, sizeof back));
    EXPECT_EQ(1, ShellyDevice_RecoverPassword(kDev, "clear text", back, sizeof back));
    EXPECT_EQ(-2, ShellyDevice_ProtectPassword(kDev, std::string(64, 'x').c_str(), stored, sizeof stored));
    // Two protections of one password differ: the nonce is fresh.
    char again[ShellyDevice_MAX_PROTECTED];
    ASSERT_EQ(0, ShellyDevice_ProtectPassword(kDev, "p4ss:w0rd", again, sizeof again));
    EXPECT_STRNE(stored, again);
    // Another wrap key (a factory reset, another unit) cannot open it.
    ASSERT_EQ(0, remove(root_.file("etc/wrap.key").c_str()));
    uint8_t other[wrap_key_SIZE] = {9};
    ASSERT_GE(wrap_key_write(ComID_ToString(&g_TuloCore.deviceId), other), 0);
    EXPECT_EQ(-2, ShellyDevice_RecoverPassword(kDev, stored, back, sizeof back));
}

}  // namespace
