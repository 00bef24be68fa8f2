#include "TuloController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Alarms/Alarms.h"
#include "Libs/Args.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/uuid.h"
#include "TuloCore.h"
#include "support/FakeGpio.h"
#include "support/Network.h"

namespace {
struct ControllerFixture : DrivenClockTest {
    TempRoot root;
    FakeGpio gpio{root};
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        for (int n : {22, 18, 23, 24}) gpio.AddLine(n);
        Platform_SetInterface("lo");
        UseLoopbackNetwork();
    }
    void TearDown() override
    {
        Args_Dispose();
        Platform_SetInterface(nullptr);
        DrivenClockTest::TearDown();
    }
    // Each pass runs one ordinary task: enough passes for every task to have its turn.
    void Passes(int n)
    {
        for (int i = 0; i < 3 * n; i++) TuloCore_Work();
    }
};
}  // namespace

TEST_F(ControllerFixture, ServiceStartsTheModulesAndStopDisposesThem)
{
    ASSERT_EQ(0, TuloController_Init());
    ASSERT_NE(nullptr, g_TuloController.service);
    EXPECT_TRUE(access(root.file("config.json").c_str(), F_OK) == 0);
    EXPECT_EQ(nullptr, g_TimeSeriesRegistry);
    Passes(10);
    EXPECT_EQ(1, g_TuloController.service->running);
    EXPECT_NE(nullptr, g_TimeSeriesRegistry);
    ASSERT_NE(nullptr, g_Alarms);
    EXPECT_NE(nullptr, g_Alarms->session) << "the alarm session comes with the Core session";
    EXPECT_EQ(&g_TuloController.button, g_TuloCore.button);
    EXPECT_EQ("out", gpio.Read(22, "direction"));
    EXPECT_EQ("in", gpio.Read(24, "direction"));

    // Five presses: the controller's ownership module allows a reset; this build resets the
    // ownership only, and the red LED blinks fast for the rest it cannot do.
    for (int i = 0; i < 5; i++) {
        gpio.SetValue(24, 1);
        for (int k = 0; k < 10; k++) { SystemClock_Advance(20); TuloCore_Work(); }
        gpio.SetValue(24, 0);
        for (int k = 0; k < 10; k++) { SystemClock_Advance(20); TuloCore_Work(); }
    }
    for (int k = 0; k < 40; k++) { SystemClock_Advance(20); TuloCore_Work(); }
    EXPECT_EQ(StatusLed_Blink100, StatusLed_GetMode(0));

    TuloController_Dispose();
    EXPECT_EQ(nullptr, g_TimeSeriesRegistry);
    EXPECT_EQ(nullptr, g_Alarms);
    EXPECT_EQ(nullptr, g_TuloCore.button);
    EXPECT_EQ(nullptr, g_Services);
}

namespace {
int CountServices(const char* name, Service** found = nullptr)
{
    int n = 0;
    for (LinkedListNode* node = Services_GetList()->first; node; node = node->next) {
        auto* s = (Service*)node->item;
        if (strcmp(s->name, name) != 0) continue;
        n++;
        if (found) *found = s;
    }
    return n;
}
}  // namespace

// Disabling and enabling the controller's service undoes and repeats every registration of
// its Start slot: one "Logics" service, and the ownership module registered again.
TEST_F(ControllerFixture, DisableAndEnableRegistersEachModuleOnce)
{
    ASSERT_EQ(0, TuloController_Init());
    Passes(10);
    ASSERT_EQ(1, CountServices("Logics"));
    ASSERT_NE(nullptr, OwnerTrust_GetModule());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, Service_Disable(g_TuloController.service));
        Passes(10);
        EXPECT_EQ(0, CountServices("Logics"));
        EXPECT_EQ(nullptr, OwnerTrust_GetModule());
        ASSERT_EQ(0, Service_Enable(g_TuloController.service));
        SystemClock_Advance(1000);  // the next turn of "Services" starts what the Start slot registered
        Passes(40);                 // one ordinary task per pass: the turn comes once the others had theirs
        Service* logics = nullptr;
        EXPECT_EQ(1, CountServices("Logics", &logics));
        EXPECT_EQ(1, CountServices("Metrics"));  // its record stays and is taken up again
        EXPECT_EQ(1, CountServices("Report"));
        EXPECT_EQ(1, CountServices("Notification"));
        ASSERT_NE(nullptr, logics);
        EXPECT_EQ(1, logics->running);
        EXPECT_NE(nullptr, OwnerTrust_GetModule());
    }
    TuloController_Dispose();
    EXPECT_EQ(nullptr, g_Services);
}

namespace {
std::vector<std::string>& ErrorLines()
{
    static std::vector<std::string> lines;
    return lines;
}
void CaptureErrors()
{
    static NLogSink sink = {"errors", NLog_ERR,
                            [](NLogSink*, const NLogEntry* e) {
                                ErrorLines().push_back(std::string(e->tag ? e->tag : "") + " " + e->message);
                            },
                            nullptr, nullptr};
    static bool added = false;
    NLog_Initialize();
    if (!added) NLog_AddSink(&sink);
    added = true;
    ErrorLines().clear();
}
}  // namespace

// The sessions of the log stream and the progress table open at every start: an error line
// there would be a false alarm in every unit's log.
TEST_F(ControllerFixture, SessionsThatOpenLogNoError)
{
    CaptureErrors();
    ASSERT_EQ(0, TuloController_Init());
    for (const std::string& line : ErrorLines()) {
        EXPECT_EQ(std::string::npos, line.find("ComValue")) << line;
        EXPECT_EQ(std::string::npos, line.find("Progress")) << line;
    }
    TuloController_Dispose();
}

TEST_F(ControllerFixture, FiveOtherThanFivePressesDoNothing)
{
    StatusLed_Initiate(22, 18, 23);
    for (int presses : {4, 6}) TuloController_ButtonEvent(nullptr, presses, 100);
    EXPECT_EQ(StatusLed_Off, StatusLed_GetMode(0));
    TuloController_ButtonEvent(nullptr, 5, 100);
    EXPECT_EQ(StatusLed_Blink100, StatusLed_GetMode(0));
    StatusLed_Dispose();
}

TEST(ControllerNet, DefaultRouteInterface)
{
    struct Case { const char* table; int result; const char* name; };
    const Case cases[] = {
        {"Iface\tDestination\tGateway\n"
         "br0\t0010A8C0\t00000000\n"
         "wan0\t00000000\t0100A8C0\n", 0, "wan0"},
        {"Iface\tDestination\tGateway\nbr0\t0010A8C0\t00000000\n", -1, ""},
        {"Iface\tDestination\n"
         "averyveryverylonginterfacename\t00000000\n", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        TempRoot root;
        mkdir(root.file("proc").c_str(), 0755);
        mkdir(root.file("proc/net").c_str(), 0755);
        WriteFileText(root.file("proc/net/route"), c.table);
        char name[16] = {};
        EXPECT_EQ(c.result, get_default_route_interface(name));
        if (c.result == 0) {
            EXPECT_EQ(0, strncmp(c.name, name, strlen(c.name)));
        }
    }
    TempRoot empty;
    char name[16];
    EXPECT_EQ(-1, get_default_route_interface(name));
}

TEST(ControllerNet, MacAddress)
{
    uint8_t mac[6];
    EXPECT_EQ(0, get_mac_address("lo", mac));
    EXPECT_EQ(-1, get_mac_address("no-such-if0", mac));
    EXPECT_EQ(-1, get_mac_address("an-interface-name-too-long", mac));
}

// The unit's second main road: a signed bundle, as scripts/make-test-bundle makes it with the
// test-only publisher, lies in "bundles" when the controller starts; its logic application
// registers and runs, and its input point drives its output point.
TEST_F(ControllerFixture, SignedBundleInstallsARunningLogicApplication)
{
    const std::string source = TULO_SOURCE_DIR;
    ASSERT_EQ(0, system(("mkdir -p " + root.file("etc/tulo") + " " + root.file("bundles")).c_str()));
    ASSERT_EQ(0, system(("cp " + source + "/tests/fixtures/test-only-keys/master.public " + root.file("etc/tulo/")).c_str()));
    ASSERT_TRUE(WriteFileText(root.file("fan.oled"), R"({"id":"fan","elements":[{"point":"vent.Fan"}]})"));
    ASSERT_EQ(0, system(("python3 " + source + "/scripts/make-test-bundle " + root.file("bundles/vent.bundle") +
                         " --uuid 0d0d0d0d-1111-4222-8333-444455556666 --name Ventilation apps/vent.logic=" + source +
                         "/examples/logic/ventilation.json fan.oled=" + root.file("fan.oled"))
                            .c_str()));
    ASSERT_EQ(0, TuloController_Init());
    VirtualDevice* device = nullptr;
    for (int i = 0; i < 400 && VirtualManager_GetDeviceByID("6c0f4a52-8d1e-4b7a-9e35-2f6a1c0d9b84", &device) != 0; i++) {
        SystemClock_Advance(10);
        TuloCore_Work();
    }
    ASSERT_NE(nullptr, device);
    ASSERT_NE(nullptr, Bundles_FindByID("0d0d0d0d-1111-4222-8333-444455556666"));
    VirtualPoint* presence = nullptr;
    VirtualPoint* fan = nullptr;
    ASSERT_EQ(0, VirtualDevice_GetPoint(device, "Presence", &presence));
    ASSERT_EQ(0, VirtualDevice_GetPoint(device, "Fan", &fan));
    ComValue on;
    ComValue_Clear(&on);
    ASSERT_GT(ComValue_Parse("BOOL(True)", &on), 0);
    ASSERT_EQ(0, VirtualPoint_WriteValue(presence, &on));
    ComValue v;
    ComValue_Clear(&v);
    for (int i = 0; i < 100; i++) {
        SystemClock_Advance(10);
        TuloCore_Work();
        if (VirtualPoint_PeekValue(fan, &v) == 0 && std::string(ComValue_ToString(&v)) == "BOOL(True)") break;
    }
    EXPECT_STREQ("BOOL(True)", ComValue_ToString(&v));
    TuloController_Dispose();
}
