// tests/Libs/OwnerTrust/OwnerTrust_Window_test.cpp
// The product module's registration and the enrollment window on a driven clock: what opens
// it, what renews it silently, the hold predicate, and every close told exactly once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Button.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "EnrollApp.h"
#include "OwnerTrust_TestKeys.h"
#include "TuloCore.h"
#include "support/FakeGpio.h"

using namespace testkeys;

namespace {

struct Event {
    int open;
    int reason;
};
std::vector<Event> g_events;
int g_hold;
int g_admit = 1;

void Listener(int32_t open, OwnerTrustUMCloseReason reason, void*) { g_events.push_back({open, reason}); }
int32_t Hold(void*) { return g_hold; }
int32_t Admit(void*) { return g_admit; }
int32_t Save(void*, uint8_t* b, int32_t) { b[0] = 7; return 1; }
void Restore(void*, const uint8_t*, int32_t) {}

OwnerTrustModule Module(uint8_t permissive, uint8_t multiOwner) { return enrollapp::Module(permissive, multiOwner, Admit); }

class WindowTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        InstallMaster();
        UseDeviceId();
        ASSERT_EQ(0, OwnerTrust_Initialize());
        g_events.clear();
        g_hold = 0;
        g_admit = 1;
        OwnerTrust_UM_SetListener(Listener, nullptr);
    }
    void TearDown() override
    {
        OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
        OwnerTrust_UM_SetListener(nullptr, nullptr);
        OwnerTrust_UM_SetHoldPredicate(nullptr, nullptr);
        OwnerTrust_UnregisterModule();
        OwnerTrust_Module_ResetRun();  // the pattern and the boot check a test left behind
        OwnerTrust_Dispose();
        DrivenClockTest::TearDown();
    }
    void Register(uint8_t multiOwner)
    {
        OwnerTrustModule m = Module(1, multiOwner);
        ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
        ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(Save, Restore));
    }
    void MakeOwned()
    {
        ComPublicKey* owner = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
        ASSERT_EQ(0, OwnerTrust_SetPendingOwner(owner));
        ComPublicKey_DisposePtr(&owner);
    }
    uint64_t Now() { return SystemMonotonicMS(nullptr); }
    // Runs the window's work every second for ms.
    void Run(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 1000) {
            SystemClock_Advance(1000);
            OwnerTrust_UM_Work(Now());
        }
    }
    TempRoot root;
};

TEST_F(WindowTest, RegistrationRefusals)
{
    OwnerTrustModule noAdmit = Module(1, 1);
    noAdmit.admit = nullptr;
    EXPECT_EQ(-1, OwnerTrust_RegisterModule(&noAdmit));
    EXPECT_EQ(-1, OwnerTrust_RegisterModule(nullptr));
    OwnerTrustModule other = Module(1, 1);
    other.deviceType[15] ^= 1;
    EXPECT_EQ(-3, OwnerTrust_RegisterModule(&other));
    OwnerTrustModule strict = Module(0, 1);
    EXPECT_EQ(-4, OwnerTrust_RegisterModule(&strict));
    EXPECT_EQ(nullptr, OwnerTrust_GetModule());
    EXPECT_EQ(-1, OwnerTrust_Module_SetPersistence(Save, Restore));
    OwnerTrustModule good = Module(1, 0);
    EXPECT_EQ(0, OwnerTrust_RegisterModule(&good));
    EXPECT_EQ(-2, OwnerTrust_RegisterModule(&good));
    EXPECT_EQ(0, OwnerTrust_Module_MultiOwner());

    // The window stays shut until the module is restored.
    EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 0));
    ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(Save, Restore));
    EXPECT_EQ(1, OwnerTrust_Module_IsRestored());
    EXPECT_EQ(0, OwnerTrust_Module_StateChanged());
    uint8_t state[64];
    EXPECT_EQ(1, OwnerTrust_GetModuleState(state));
    EXPECT_EQ(7, state[0]);
    EXPECT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
}

TEST_F(WindowTest, OpensForTheExactPatternAndTimesOut)
{
    Register(1);
    EXPECT_EQ(0, OwnerTrust_UM_OnButton(2, 0));  // two clicks, pattern is one
    g_admit = 0;
    EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 0));
    g_admit = 1;
    EXPECT_EQ(1, OwnerTrust_UM_ButtonTrampoline(nullptr, 1, 0));
    ASSERT_EQ(1u, g_events.size());
    EXPECT_EQ(1, g_events[0].open);
    EXPECT_EQ(OwnerTrustUMCloseReason_Claim, g_events[0].reason);

    Run(60000);
    EXPECT_EQ(1, OwnerTrust_UM_OnButton(1, 0));  // renewed: 120 s from now, silently
    EXPECT_EQ(1u, g_events.size());
    Run(119000);
    EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
    Run(1000);
    EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
    ASSERT_EQ(2u, g_events.size());
    EXPECT_EQ(0, g_events[1].open);
    EXPECT_EQ(OwnerTrustUMCloseReason_Timeout, g_events[1].reason);

    OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);  // closed already: no call
    EXPECT_EQ(2u, g_events.size());

    EXPECT_EQ(0, OwnerTrust_UM_SetButtonPattern(3, 2000));
    EXPECT_EQ(-1, OwnerTrust_UM_SetButtonPattern(0, 0));
    EXPECT_EQ(0, OwnerTrust_UM_OnButton(3, 1999));
    EXPECT_EQ(1, OwnerTrust_UM_OnButton(3, 2000));
}

TEST_F(WindowTest, OwnedUnitOpensOnlyForAMultiOwnerModule)
{
    MakeOwned();
    Register(0);
    EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 0));
    OwnerTrust_UnregisterModule();
    Register(1);
    EXPECT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
}

TEST_F(WindowTest, HoldPredicateKeepsTheWindowOpenUntilItLetsGo)
{
    Register(1);
    OwnerTrust_UM_SetHoldPredicate(Hold, nullptr);
    ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
    g_hold = 1;
    Run(600000);
    EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
    g_hold = 0;
    Run(119000);
    EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
    Run(1000);
    EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
    EXPECT_EQ(OwnerTrustUMCloseReason_Timeout, g_events.back().reason);

    ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
    OwnerTrust_UM_CloseOnClaim();
    EXPECT_EQ(OwnerTrustUMCloseReason_Claim, g_events.back().reason);
    EXPECT_EQ(4u, g_events.size());
}

TEST_F(WindowTest, BootLineOnceTenSecondsAfterTheFirstWork)
{
    testing::internal::CaptureStdout();
    OwnerTrust_UM_Work(5000);
    OwnerTrust_UM_Work(14999);
    std::string early = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    OwnerTrust_UM_Work(15000);
    OwnerTrust_UM_Work(40000);
    std::string late = testing::internal::GetCapturedStdout();
    EXPECT_EQ("", early);
    EXPECT_EQ("❌ OwnerTrust: NO MODULE REGISTERED — UnsafeMode permanently closed, enrollment impossible (PP §18.7)\n",
              late);
}

// The core pumps the registered button, whose press opens the window.
TEST_F(WindowTest, RegisteredButtonOpensTheWindow)
{
    Register(1);
    FakeGpio gpio{root};
    gpio.AddLine(24);
    Button button;
    ASSERT_EQ(0, Button_InitiateLinux(&button, 24, 500, 0));
    ASSERT_EQ(0, TuloCore_RegisterButton(&button));
    EXPECT_EQ(-2, TuloCore_RegisterButton(&button));
    auto run = [&](uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 10) {
            SystemClock_Advance(10);
            Button_Work(&button, Now());
        }
    };
    gpio.SetValue(24, 1);
    run(200);
    gpio.SetValue(24, 0);
    run(800);
    EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
    OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
    ASSERT_EQ(0, TuloCore_UnregisterButton(&button));
    gpio.SetValue(24, 1);
    run(200);
    gpio.SetValue(24, 0);
    run(800);
    EXPECT_EQ(0, OwnerTrust_UM_IsOpen()) << "detached";
    Button_Dispose(&button);
}

}  // namespace
