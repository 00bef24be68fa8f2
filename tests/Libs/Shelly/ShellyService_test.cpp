// The "Shelly" service inside a network of the test's own: which subnets it sweeps, the devices
// it finds by the sweep, by mDNS and by the addresses a scan request names (stand-ins on port 80
// there), the bounds of its tables, rescans, and a service that goes while its probes run.
#include "Libs/Shelly/ShellyService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Libs/Linux/Platform.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "ShellyStandIns.h"
#include "support/PointModelFixture.h"

namespace {

using namespace shellysim;

class ShellyServiceTest : public PointModelTest {
protected:
    void SetUp() override
    {
        std::string why = EnterPrivateNetwork();
        if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
        // Every other address of the test's /24 is this machine's too: a probe of one where no
        // stand-in listens is refused at once instead of waiting for an ARP answer that never comes.
        static bool routed = RunIp({"route", "add", "local", "10.77.0.0/24", "dev", "lo"});
        ASSERT_TRUE(routed);
        Platform_SetLoopbackDiscovery(0);  // safe here: this network is the test's own
        PointModelTest::SetUp();
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, ShellyService_Initialize());
        s_ = g_ShellyService;
    }
    void TearDown() override
    {
        if (IsSkipped()) return;
        ShellyService_Dispose();
        Services_DisposeGlobal();
        PointModelTest::TearDown();
    }
    // The registry's turn that starts the enabled services.
    void StartServices() { Services_Work(g_Services->task, SystemMonotonicMS(nullptr)); }

    // A request of the service or of a SHELLY device is on its way.
    static bool Busy()
    {
        if (g_ShellyService && g_ShellyService->probesInFlight > 0) return true;
        for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
            auto* d = (VirtualDevice*)n->item;
            if (d->modelData && strcmp(d->model->name, SHELLY_MODEL_NAME) == 0 && ((ShellyDevice*)d->modelData)->inFlight)
                return true;
        }
        return false;
    }
    // Runs the loop until done(): the clocks stand while a request runs (every address of the
    // network answers or refuses at once) and move on by stepMs a pass otherwise.
    bool Drive(const std::function<bool()>& done, uint64_t stepMs = 500, int realMs = 30000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            StateMachineWorker_Work(nullptr);
            if (Busy()) usleep(200);
            else SystemClock_Advance(stepMs);
        }
        return true;
    }
    // A scan request through the point model until it reports done; its devices.
    json_t* ScanToTheEnd(const char* request = "{}")
    {
        json_t* r = json_loads(request, 0, nullptr);
        json_t* answer = nullptr;
        bool done = Drive([&] {
            json_decref(answer);
            answer = VirtualManager_Scan(r);
            return json_is_true(json_object_get(answer, "done"));
        });
        json_decref(r);
        EXPECT_TRUE(done);
        return answer;
    }
    static json_t* ByIp(json_t* answer, const std::string& ip)
    {
        size_t i;
        json_t* d;
        json_array_foreach(json_object_get(answer, "devices"), i, d)
        {
            if (ip == json_string_value(json_object_get(d, "ip"))) return d;
        }
        return nullptr;
    }
    static std::string Str(json_t* o, const char* key)
    {
        const char* v = json_string_value(json_object_get(o, key));
        return v ? v : "(none)";
    }
    ShellyService* s_ = nullptr;
    StandIns sim_;
};

// ---- which subnets are swept ----

struct SweepCase {
    std::vector<const char*> addresses;  // on tulo1 beside tulo0's 10.77.0.1/24
    const char* prefix;                  // nullptr: nothing swept beside 10.77.0.
    int first, last, own;
};
const SweepCase kSweeps[] = {
    {{"192.168.1.20/24"}, "192.168.1.", 1, 254, 20},
    {{"192.168.1.130/25"}, "192.168.1.", 129, 254, 130},
    {{"10.0.5.7/16"}, "10.0.5.", 1, 254, 7},
    {{"172.20.3.4/12"}, "172.20.3.", 1, 254, 4},
    {{"198.51.100.7/24"}, nullptr, 0, 0, 0},              // a public address
    {{"172.32.0.9/24"}, nullptr, 0, 0, 0},                // just past 172.16/12
    {{"192.168.9.9/32"}, nullptr, 0, 0, 0},               // no host beside its own
    {{"192.168.1.20/24", "192.168.1.77/24"}, "192.168.1.", 1, 254, 20},  // one prefix, swept once
};

TEST_F(ShellyServiceTest, SweepsThePrivateSubnetsOfItsInterfaces)
{
    for (const SweepCase& c : kSweeps) {
        SCOPED_TRACE(c.addresses[0]);
        for (const char* a : c.addresses) ASSERT_TRUE(RunIp({"addr", "add", a, "dev", "tulo1"}));
        s_->subnetCount = 0;
        ShellyService_DetectSubnets(s_);
        std::vector<ShellySubnet> others;
        bool own = false;
        for (int i = 0; i < s_->subnetCount; i++) {
            const ShellySubnet& n = s_->subnets[i];
            if (std::string(n.prefix) == "10.77.0.") own = n.nextHost == 1 && n.lastHost == 254 && n.ownHost == 1;
            else others.push_back(n);
        }
        EXPECT_TRUE(own);
        if (!c.prefix) {
            EXPECT_TRUE(others.empty()) << others[0].prefix;
        } else {
            ASSERT_EQ(1u, others.size());
            EXPECT_STREQ(c.prefix, others[0].prefix);
            EXPECT_EQ(c.first, others[0].nextHost);
            EXPECT_EQ(c.last, others[0].lastHost);
            EXPECT_EQ(c.own, others[0].ownHost);
        }
        for (const char* a : c.addresses) RunIp({"addr", "del", a, "dev", "tulo1"});
    }

    // Kept to loopback (scripts/run, and every test on the host): 127.0.0.x only.
    Platform_SetLoopbackDiscovery(1);
    s_->subnetCount = 0;
    ShellyService_DetectSubnets(s_);
    ASSERT_EQ(1, s_->subnetCount);
    EXPECT_STREQ("127.0.0.", s_->subnets[0].prefix);
    EXPECT_EQ(1, s_->subnets[0].ownHost);
}

// What a scan request's "ips" may name: the private ranges in plain dotted form.
TEST(ShellyScanAddress, OnlyDottedPrivateAddressesAreTaken)
{
    struct Case {
        const char* text;
        int ok;
    };
    constexpr Case kCases[] = {
        {"10.0.0.1", 1},     {"172.16.0.1", 1},     {"172.31.255.254", 1}, {"192.168.1.7", 1},
        {"172.15.0.1", 0},   {"172.32.0.1", 0},     {"192.169.0.1", 0},    {"8.8.8.8", 0},
        {"127.0.0.1", 0},    {"0.0.0.0", 0},        {"255.255.255.255", 0}, {"10.0.0", 0},
        {"10.0.0.1.5", 0},   {"010.0.0.1", 0},      {"10.0.0.256", 0},     {"10.0.0.1 ", 0},
        {" 10.0.0.1", 0},    {"10.0.0.1/24", 0},    {"10.0.0.1:80", 0},    {"10.0.0.1\n", 0},
        {"10.0.0.1@x", 0},   {"shelly.local", 0},   {"", 0},               {"10.0.0.-1", 0},
        {"10.0.0.0001", 0},  {"0x0a.0.0.1", 0},
    };
    Platform_SetLoopbackDiscovery(0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.ok, ShellyService_AcceptableAddress(c.text));
    }
    EXPECT_EQ(0, ShellyService_AcceptableAddress(nullptr));
    Platform_SetLoopbackDiscovery(1);
    EXPECT_EQ(1, ShellyService_AcceptableAddress("127.0.0.2"));
    EXPECT_EQ(0, ShellyService_AcceptableAddress("10.0.0.1"));
}

// ---- finding devices ----

TEST_F(ShellyServiceTest, SweepFindsDevicesAndTheScanListsThem)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.20,gen=2,mac=a8032ab1c0de,model=SNSW-001P16EU,app=Plus1PM",
                            "address=10.77.0.30,gen=1,mac=98CDAC1F03D1,type=SHSW-25,auth=basic",
                            "address=10.77.0.1,gen=2,mac=0000000000AA"},  // the unit's own address
                           root_.file("shelly.log")))
        << sim_.Log();
    StartServices();
    ASSERT_TRUE(g_ShellyService->service->running);
    VirtualModel* model = VirtualManager_GetModel("SHELLY");
    ASSERT_NE(nullptr, model);
    EXPECT_EQ(s_, model->context);

    json_t* answer = ScanToTheEnd();
    ASSERT_EQ(2u, json_array_size(json_object_get(answer, "devices"))) << json_dumps(answer, 0);
    json_t* plus = ByIp(answer, "10.77.0.20");
    ASSERT_NE(nullptr, plus);
    EXPECT_EQ("A8032AB1C0DE", Str(plus, "mac"));
    EXPECT_EQ(2, json_integer_value(json_object_get(plus, "gen")));
    EXPECT_EQ("Plus1PM", Str(plus, "model"));  // the app of a later generation
    EXPECT_EQ("", Str(plus, "type"));
    EXPECT_EQ("SHELLY", Str(plus, "vendor"));
    EXPECT_TRUE(json_is_false(json_object_get(plus, "auth")));
    EXPECT_EQ("Shelly Plus 1PM", Str(plus, "name"));  // the matched catalogue entry's
    EXPECT_EQ("shelly_plus_1pm", Str(plus, "image"));
    json_t* two = ByIp(answer, "10.77.0.30");
    ASSERT_NE(nullptr, two);
    EXPECT_EQ(1, json_integer_value(json_object_get(two, "gen")));
    EXPECT_EQ("SHSW-25", Str(two, "model"));  // the type of the first generation
    EXPECT_EQ("Shelly 2.5", Str(two, "name"));
    EXPECT_EQ("shelly_25", Str(two, "image"));
    EXPECT_TRUE(json_is_true(json_object_get(two, "auth")));
    json_decref(answer);
    EXPECT_EQ(0, CountRequests(ReadState("10.77.0.1"), "/shelly"));
    EXPECT_EQ(1, CountRequests(ReadState("10.77.0.20"), "/shelly"));
    // The addresses where nothing answered are no error of the unit's.
    EXPECT_EQ(0, ErrorCount("Error occurred"));

    char ip[16];
    EXPECT_EQ(1, ShellyService_LookupIP("98cdac1f03d1", ip, sizeof ip));
    EXPECT_STREQ("10.77.0.30", ip);
    EXPECT_EQ(0, ShellyService_LookupIP("98CDAC1F03D1", ip, 10));  // no room
    EXPECT_EQ(0, ShellyService_LookupIP("0000000000AA", ip, sizeof ip));
}

TEST_F(ShellyServiceTest, MdnsFindsDevicesOutsideTheSweptSubnets)
{
    if (!HaveZeroconf()) GTEST_SKIP() << "python3 with the zeroconf library is not installed (scripts/deps)";
    // Addresses on lo: no interface of theirs is swept, so only mDNS can name them.
    for (const char* a : {"10.78.0.5/32", "10.78.0.7/32"}) ASSERT_TRUE(RunIp({"addr", "add", a, "dev", "lo"}));
    ASSERT_TRUE(sim_.Start({"address=10.78.0.5,gen=2,mac=C45BBE000005,mdns=1",
                            "address=10.78.0.7,gen=1,mac=C45BBE000007,mdns=1,instance=plug-kitchen"},
                           root_.file("shelly.log"), NetNamespace_ADDRESS))
        << sim_.Log();
    StartServices();
    ASSERT_TRUE(s_->mdnsOpen);
    // The first turn asks; the answers come in real time, which the clocks now follow closely.
    ASSERT_TRUE(Drive([&] {
        usleep(2000);
        return Mdns_Browser_Count(&s_->mdns) >= 3;
    }, 10));
    json_t* answer = ScanToTheEnd();
    EXPECT_NE(nullptr, ByIp(answer, "10.78.0.5")) << json_dumps(answer, 0);
    // Announced only as "_http._tcp" under names that do not say "shelly".
    EXPECT_EQ(nullptr, ByIp(answer, "10.78.0.7"));
    EXPECT_EQ(1u, json_array_size(json_object_get(answer, "devices")));
    json_decref(answer);
}

TEST_F(ShellyServiceTest, ScanRequestAddressesAreProbedWhenPrivate)
{
    ASSERT_TRUE(RunIp({"addr", "add", "10.78.0.6/32", "dev", "lo"}));
    ASSERT_TRUE(sim_.Start({"address=10.78.0.6,gen=1,mac=E868E7000006,type=SHPLG-S"}, root_.file("shelly.log")))
        << sim_.Log();
    StartServices();
    json_t* answer =
        ScanToTheEnd(R"({"ips": ["10.78.0.6", "8.8.8.8", "127.0.0.1", "10.78.0.6 ", "", 7, "10.78.0.6"]})");
    EXPECT_NE(nullptr, ByIp(answer, "10.78.0.6")) << json_dumps(answer, 0);
    json_decref(answer);
    std::vector<std::string> queued(s_->targets, s_->targets + s_->targetCount);
    EXPECT_EQ(std::vector<std::string>{"10.78.0.6"}, queued);
    EXPECT_EQ(1, CountRequests(ReadState("10.78.0.6"), "/shelly"));
    EXPECT_EQ(1, LogCount("scan address(es) not probed"));
}

TEST_F(ShellyServiceTest, TablesKeepTheirBounds)
{
    std::vector<std::string> devices;
    for (int i = 0; i < 65; i++) {
        char mac[13];
        snprintf(mac, sizeof mac, "ABCDEF0000%02X", i);
        devices.push_back("address=10.77.0." + std::to_string(100 + i) + ",gen=2,mac=" + mac);
    }
    ASSERT_TRUE(sim_.Start(devices, root_.file("shelly.log"))) << sim_.Log();
    StartServices();
    json_t* answer = ScanToTheEnd();
    EXPECT_EQ(64u, json_array_size(json_object_get(answer, "devices")));
    EXPECT_EQ(64, s_->foundCount);
    json_decref(answer);

    s_->targetCount = 0;
    for (int i = 0; i < ShellyService_TARGETS; i++)
        ASSERT_EQ(0, ShellyService_QueueTarget(s_, ("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str()));
    EXPECT_EQ(1, ShellyService_QueueTarget(s_, "10.9.0.0"));
    EXPECT_EQ(-1, ShellyService_QueueTarget(s_, "10.9.9.9"));
    EXPECT_EQ(ShellyService_TARGETS, s_->targetCount);
}

// A scan's results wait for one more request; the request after that scans again and finds the
// network as it is then: a device gone, one that moved, one that answers with another mac.
TEST_F(ShellyServiceTest, ARescanFindsTheNetworkAsItIsNow)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.40,gen=2,mac=AA0000000040", "address=10.77.0.41,gen=2,mac=AA0000000041",
                            "address=10.77.0.42,gen=2,mac=AA0000000042"},
                           root_.file("shelly.log")))
        << sim_.Log();
    StartServices();
    json_t* first = ScanToTheEnd();
    EXPECT_EQ(3u, json_array_size(json_object_get(first, "devices")));
    json_decref(first);
    EXPECT_FALSE(s_->scanning);
    EXPECT_FALSE(s_->resultsReady);

    sim_.Stop();
    ASSERT_TRUE(sim_.Start({"address=10.77.0.50,gen=2,mac=AA0000000040", "address=10.77.0.42,gen=2,mac=BB0000000042"},
                           root_.file("shelly2.log")))
        << sim_.Log();
    json_t* second = ScanToTheEnd();
    EXPECT_EQ(2u, json_array_size(json_object_get(second, "devices"))) << json_dumps(second, 0);
    EXPECT_EQ("AA0000000040", Str(ByIp(second, "10.77.0.50"), "mac"));
    EXPECT_EQ("BB0000000042", Str(ByIp(second, "10.77.0.42"), "mac"));
    json_decref(second);
    char ip[16];
    EXPECT_EQ(1, ShellyService_LookupIP("AA0000000040", ip, sizeof ip));
    EXPECT_STREQ("10.77.0.50", ip);
    EXPECT_EQ(0, ShellyService_LookupIP("AA0000000041", ip, sizeof ip));
    EXPECT_EQ(0, ShellyService_LookupIP("AA0000000042", ip, sizeof ip));
}

// A SHELLY device without an address makes the service scan on its own (its results wait for
// nobody); a device that moved fails its requests and is found at its new address by the next
// automatic scan, which comes no sooner than five minutes after the last.
TEST_F(ShellyServiceTest, AnUnresolvedDeviceRescansAndIsFoundWhereItMoved)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.70,gen=2,mac=CC0000000070"}, root_.file("shelly.log"))) << sim_.Log();
    StartServices();
    json_t* doc = json_pack("{s:s, s:s, s:s, s:{s:s, s:i, s:s, s:s}}", "id", kDev, "name", "Relay", "model",
                            SHELLY_MODEL_NAME, "data", "mac", "cc0000000070", "gen", 2, "model", "SNSW-001X16EU", "app",
                            "Plus1");
    VirtualDevice* device = nullptr;
    ASSERT_EQ(0, VirtualManager_CreateDevice(SHELLY_MODEL_NAME, doc, &device));
    json_decref(doc);
    auto* state = (ShellyDevice*)device->modelData;
    ASSERT_NE(nullptr, state);
    auto ip = [&] { return Str(json_object_get(device->document, "data"), "ip"); };

    uint64_t start = SystemMonotonicMS(nullptr);
    ASSERT_TRUE(Drive([&] { return ip() == "10.77.0.70" && !s_->scanning; })) << ip();
    EXPECT_FALSE(s_->resultsReady);
    const uint64_t next = s_->nextAutoRescan;  // the scan started on the service's first turns
    EXPECT_LE(start + ShellyService_RESCAN_MS, next);
    EXPECT_GT(start + ShellyService_RESCAN_MS + 5000, next);
    ASSERT_TRUE(Drive([&] { return CountRequests(ReadState("10.77.0.70"), "/rpc/Switch.GetStatus") > 0; }, 100));

    sim_.Stop();
    ASSERT_TRUE(sim_.Start({"address=10.77.0.71,gen=2,mac=CC0000000070"}, root_.file("shelly2.log"))) << sim_.Log();
    ASSERT_TRUE(Drive([&] { return ShellyDevice_IsUnresolved(state) == 1; }, 100));
    EXPECT_LT(SystemMonotonicMS(nullptr), s_->nextAutoRescan);
    EXPECT_FALSE(s_->scanning);  // not before its time
    ASSERT_TRUE(Drive([&] { return ip() == "10.77.0.71"; }, 1000, 60000)) << ip();
    EXPECT_GE(SystemMonotonicMS(nullptr), next);
    EXPECT_EQ("10.77.0.71", std::string(state->address));
    EXPECT_NE(std::string::npos, ReadFileText(root_.file(std::string("virtual/") + kDev + ".SHELLY")).find("10.77.0.71"));
    ASSERT_TRUE(Drive([&] { return CountRequests(ReadState("10.77.0.71"), "/rpc/Switch.GetStatus") > 0; }, 100));
}

// End to end: a relay the scan found becomes points once a device is made from its scan result,
// as the cloud does; its command point switches the stand-in and its state point follows it.
TEST_F(ShellyServiceTest, ADiscoveredRelayBecomesPointsThatSwitchIt)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.80,gen=2,mac=DD0000000080,model=SNSW-001X16EU,app=Plus1"},
                           root_.file("shelly.log")))
        << sim_.Log();
    StartServices();
    json_t* answer = ScanToTheEnd();
    json_t* found = ByIp(answer, "10.77.0.80");
    ASSERT_NE(nullptr, found) << json_dumps(answer, 0);
    json_t* doc = json_pack("{s:s, s:s, s:s, s:O}", "id", kDev, "name", "Relay", "model", SHELLY_MODEL_NAME, "data", found);
    json_decref(answer);
    VirtualDevice* device = nullptr;
    ASSERT_EQ(0, VirtualManager_CreateDevice(SHELLY_MODEL_NAME, doc, &device));
    json_decref(doc);
    VirtualPoint* command = Point(device, "switch0");
    VirtualPoint* state = Point(device, "switch0_state");
    ASSERT_TRUE(command && state);
    // Made from the scan result as it stands, the device is the catalogue's Plus 1, not a generic one.
    EXPECT_NE(nullptr, Point(device, "input0"));
    EXPECT_STREQ("shelly_plus_1", json_string_value(json_object_get(json_object_get(device->document, "data"), "image")));

    ASSERT_TRUE(Drive([&] { return CountRequests(ReadState("10.77.0.80"), "/rpc/Switch.GetStatus") > 0; }, 100));
    ComValue on = Value("BOOL(true)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(command, &on));
    ASSERT_TRUE(Drive([&] { return ReadState("10.77.0.80").outputs == std::vector<bool>{true}; }, 100));
    auto current = [&] {
        ComValue v;
        VirtualPoint_PeekValue(state, &v);
        return Text(v);
    };
    EXPECT_TRUE(Drive([&] { return current() == "BOOL(True)"; }, 100)) << current();
    ASSERT_TRUE(SetOutput("10.77.0.80", 0, false));  // switched off at the wall
    EXPECT_TRUE(Drive([&] { return current() == "BOOL(False)"; }, 100)) << current();
    EXPECT_EQ(1, CountRequests(ReadState("10.77.0.80"), "/rpc/Switch.Set?id=0&on=true"));
}

// ---- lifetime ----

TEST_F(ShellyServiceTest, RegisteredEnabledAndIdleWithoutScanOrDevice)
{
    Service* service = nullptr;
    ASSERT_EQ(0, Services_Get(ShellyService_UUID, &service));
    EXPECT_STREQ("Shelly", service->name);
    EXPECT_TRUE(service->enabled);
    EXPECT_EQ(1, ShellyService_Initialize());
    StartServices();
    EXPECT_TRUE(service->running);
    EXPECT_EQ(1, ShellyService_Work(s_, SystemMonotonicMS(nullptr)));
    EXPECT_EQ(0, Service_Stop(service));
    EXPECT_FALSE(s_->mdnsOpen);
    EXPECT_EQ(0, Service_Start(service));  // started again, the model keeps its slots
    EXPECT_EQ(s_, VirtualManager_GetModel("SHELLY")->context);
    EXPECT_EQ(ShellyService_ModelScan, VirtualManager_GetModel("SHELLY")->scan);
}

// Probes and device requests that still run when the controller stops end without reaching the
// freed service state or the devices the point model frees next (the sanitizer build fails the
// test otherwise).
TEST_F(ShellyServiceTest, DisposedWhileRequestsRun)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.60,gen=2,delay=1500", "address=10.77.0.61,gen=2,mac=EE0000000061,delay=1500"},
                           root_.file("shelly.log")))
        << sim_.Log();
    StartServices();
    json_t* doc = json_pack("{s:s, s:s, s:s, s:{s:s, s:i, s:s}}", "id", kDev, "name", "Relay", "model",
                            SHELLY_MODEL_NAME, "data", "mac", "EE0000000061", "gen", 2, "ip", "10.77.0.61");
    VirtualDevice* device = nullptr;
    ASSERT_EQ(0, VirtualManager_CreateDevice(SHELLY_MODEL_NAME, doc, &device));
    json_decref(doc);
    auto* state = (ShellyDevice*)device->modelData;
    json_decref(VirtualManager_Scan(nullptr));
    ASSERT_TRUE(WaitFor([&] {
        for (int i = 0; i < 50; i++) StateMachineWorker_Work(nullptr);
        return s_->scanning && s_->probesInFlight > 0 && s_->subnetCount == 1 && s_->subnets[0].nextHost > 62 &&
               state->inFlight > 0;
    }, 10000));
    ShellyService_Dispose();
    EXPECT_EQ(nullptr, g_ShellyService);
    EXPECT_EQ(nullptr, device->modelData);
    EXPECT_EQ(nullptr, VirtualManager_GetModel("SHELLY")->context);
    VirtualManager_Dispose();
    for (int i = 0; i < 200; i++) {
        StateMachineWorker_Work(nullptr);
        SystemClock_Advance(50);
        usleep(1000);
    }
}

}  // namespace
