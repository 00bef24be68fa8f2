// tests/ControllerEnroll_test.cpp
// The controller's enrollment window on a driven clock, with the remote channel on a cloud
// client whose router never answers: the code it shows, the channel it opens and closes, the
// deferred close that still delivers a claim's acknowledgement, and the status LEDs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "ControllerEnroll.h"
#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Folder.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/Varnel/Oled/OledService.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "Libs/OwnerTrust/EnrollApp.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "TuloCore.h"
#include "support/FakeGpio.h"
#include "support/Network.h"

using namespace testkeys;

namespace {

int32_t Refuse(void*) { return 0; }

std::string Undash(const char* display)
{
    std::string s;
    for (const char* p = display; *p; p++)
        if (*p != '-') s += *p;
    return s;
}

class ControllerEnrollTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        InstallMaster();
        UseDeviceId();
        CertsFolder();
        g_SystemTimeMS_IsSet = 1;
        for (int n : {22, 18, 23}) gpio.AddLine(n);
        ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, BridgeHandler_Initialize());
        ComValue id;
        ComValue_Parse("UUID(5f3c9a1e-0000-0000-0000-0242ac110002)", &id);
        ASSERT_EQ(0, CloudClient_InitializeGlobal("127.0.0.1", FreeLoopbackPort(SOCK_STREAM), &id));
        ASSERT_EQ(0, OwnerTrust_Initialize());
    }
    void TearDown() override
    {
        ControllerEnroll_Dispose();
        OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
        OwnerTrust_UnregisterModule();
        OwnerTrust_Dispose();
        CloudClient_DisposeGlobal();
        StateMachineWorker_Dispose();
        StatusLed_Dispose();
        g_SystemTimeMS_IsSet = 0;
        DrivenClockTest::TearDown();
    }
    void Register(uint8_t multiOwner, int32_t (*resetAllowed)(void*) = enrollapp::Yes)
    {
        enrollapp::RegisterModule(multiOwner, resetAllowed);
        ASSERT_EQ(0, ControllerEnroll_Initialize());
    }
    uint64_t Now() { return SystemMonotonicMS(nullptr); }
    void Turn(uint64_t ms = 10)
    {
        SystemClock_Advance(ms);
        OwnerTrust_UM_Work(Now());
        ControllerEnroll_Work(Now());
    }
    std::string Shown() { return OledService_GetSystemCode() ? OledService_GetSystemCode() : ""; }
    int Networks() { return int(g_CloudClient->networks.count); }
    vUzuSession* ChannelSession()
    {
        uuid id;
        if (OwnerTrust_EnrollSession_GetNetworkId(&id) != 0) return nullptr;
        ComValue v;
        ComValue_Clear(&v);
        v.type = ComValue_Type_UUID;
        v.size = 16;
        memcpy(v.value.UUID, id.bytes, 16);
        CloudClientNetwork* n = nullptr;
        if (CloudClient_GetNetwork(g_CloudClient, &v, &n) != 0 || !n->sessions.first) return nullptr;
        return static_cast<CloudClientSession*>(n->sessions.first->item)->session;
    }
    // An app on the temporary network with the given source id.
    void Attach(enrollapp::App& app, const char* appId, const char* networkOverride = nullptr)
    {
        app.code = Undash(Shown().c_str());
        std::string net = networkOverride ? networkOverride : "";
        app.send = [this, appId, net](const std::string& name, const enrollapp::Bytes& body) {
            ComMessage m;
            ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
            ComMessage_SetMethodString(&m, name.c_str());
            enrollapp::SetReceivedBody(&m, body);
            ComValue_Parse((std::string("UUID(") + appId + ")").c_str(), &m.src);
            uuid id;
            OwnerTrust_EnrollSession_GetNetworkId(&id);
            ComValue_Parse(("UUID(" + (net.empty() ? std::string(id.text) : net) + ")").c_str(), &m.network);
            int32_t r = OwnerTrust_EnrollSession_Received(ChannelSession(), &m, Now());
            ComMessage_Dispose(&m);
            return r;
        };
        app.poll = [this, appId]() {
            OwnerTrust_EnrollSession_Work(Now());
            ComValue dst;
            ComValue_Parse((std::string("UUID(") + appId + ")").c_str(), &dst);
            for (LinkedListNode* n = g_BusHandler->mainBus->transport->queue.first; n; n = n->next) {
                auto* m = static_cast<ComMessage*>(n->item);
                if (seen.count(m) || ComValue_Compare(&m->dst, &dst) != 0) continue;
                seen.insert(m);
                enrollapp::Reply r{m->method.value.STRING, {}};
                r.payload.assign(m->body.data + 1, m->body.data + m->body.length);
                return r;
            }
            return enrollapp::Reply{};
        };
    }
    TempRoot root;
    FakeGpio gpio{root};
    std::set<ComMessage*> seen;
};

TEST_F(ControllerEnrollTest, OpeningShowsAFreshCodeAndOpensItsChannel)
{
    Register(1);
    ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
    std::string code = Shown();
    ASSERT_EQ(19u, code.size());
    for (size_t i = 0; i < code.size(); i++) {
        if (i == 4 || i == 9 || i == 14) EXPECT_EQ('-', code[i]);
        else EXPECT_EQ(nullptr, strchr("ILOU-", code[i])) << code;
    }
    EXPECT_EQ(1, OwnerTrust_EnrollSession_IsOpen());
    EXPECT_EQ(1, OwnerTrust_Passcode_SessionVerifierArmed());
    uuid expected, open;
    ASSERT_EQ(0, OwnerTrust_EnrollSession_NetworkIdFromCode(Undash(code.c_str()).c_str(), &expected));
    ASSERT_EQ(0, OwnerTrust_EnrollSession_GetNetworkId(&open));
    EXPECT_STREQ(expected.text, open.text);
    EXPECT_EQ(std::string(17, '\0'), std::string(m_Enroll.passcode, 17)) << "the code is only on the display";
    Turn();
    EXPECT_EQ(StatusLed_Blink500, StatusLed_GetMode(0));

    // Opening again while armed rebuilds it with another code and another network.
    ControllerEnroll_OnUM(1, OwnerTrustUMCloseReason_Claim, nullptr);
    EXPECT_NE(code, Shown());
    EXPECT_EQ(2, Networks()) << "the controller's network and the new temporary one";

    // The window times out: everything goes.
    for (int i = 0; i < 121; i++) Turn(1000);
    EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
    EXPECT_EQ("", Shown());
    EXPECT_EQ(0, OwnerTrust_EnrollSession_IsOpen());
    EXPECT_EQ(0, OwnerTrust_Passcode_SessionVerifierArmed());
    EXPECT_EQ(1, Networks());
    EXPECT_EQ(StatusLed_Off, StatusLed_GetMode(0));
}

TEST_F(ControllerEnrollTest, LostChannelClosesTheWindowTwoSecondsAfterItWasSeen)
{
    Register(1);
    ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
    OwnerTrust_EnrollSession_Close();
    Turn(10);  // first turn that sees it closed
    Turn(1999);
    EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
    Turn(1);
    EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
    EXPECT_EQ("", Shown());

    // A code left on the display while the window is closed goes at the next turn.
    OledService_ShowSystemCode("ABCD-EFGH", 120000);
    Turn();
    EXPECT_EQ(0, OledService_SystemCodeActive());
}

TEST_F(ControllerEnrollTest, ChannelBindsTheFirstAppAndIgnoresStrangers)
{
    Register(1);
    ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
    enrollapp::App first, second, elsewhere;
    Attach(first, "aaaaaaaa-0000-4000-8000-000000000001");
    Attach(second, "bbbbbbbb-0000-4000-8000-000000000002");
    Attach(elsewhere, "cccccccc-0000-4000-8000-000000000003", "12345678-0000-4000-8000-000000000000");
    EXPECT_EQ(0, elsewhere.Send("OtParams", {})) << "another network";
    EXPECT_EQ(1, first.Send("OtParams", {}));
    EXPECT_EQ("OtParamsRsp", first.poll().name);
    EXPECT_EQ(0, second.Send("OtParams", {})) << "bound to the first app";
    first.Send("OtParams", {});
    first.poll();
    EXPECT_EQ(0, first.Handshake());
    // The window slides while the exchange is active.
    for (int i = 0; i < 130; i++) {
        Turn(1000);
        if (i % 50 == 0) first.SendSealed("OtInfo", {});
    }
    EXPECT_EQ(1, OwnerTrust_UM_IsOpen());

    uuid a, b, a2;
    OwnerTrust_EnrollSession_NetworkIdFromCode("0123456789ABCDEF", &a);
    OwnerTrust_EnrollSession_NetworkIdFromCode("0123456789ABCDEG", &b);
    OwnerTrust_EnrollSession_NetworkIdFromCode("0123456789ABCDEF", &a2);
    EXPECT_STREQ(a.text, a2.text);
    EXPECT_STRNE(a.text, b.text);
    EXPECT_EQ(-1, OwnerTrust_EnrollSession_NetworkIdFromCode("0123456789abcdef", &a));

    OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
    EXPECT_EQ(0, first.Send("OtParams", {})) << "window closed";
}

// A single-owner claim closes the window from inside the receive path; the channel closes at
// the next turn, after the acknowledgement went out.
TEST_F(ControllerEnrollTest, SingleOwnerClaimIsAcknowledgedBeforeTheChannelCloses)
{
    Register(0);
    ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
    enrollapp::App app;
    Attach(app, "aaaaaaaa-0000-4000-8000-000000000001");
    ASSERT_EQ(0, app.Handshake());
    EXPECT_EQ("OtAttest", app.PollSealed().name);
    ComPublicKey* k = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    EXPECT_EQ(1, app.SendSealed("OtClaim", ToBytes(k)));
    ComPublicKey_DisposePtr(&k);
    EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
    EXPECT_EQ(1, OwnerTrust_EnrollSession_IsOpen()) << "deferred";
    enrollapp::Reply ack = app.PollSealed();
    EXPECT_EQ("OtClaimAck", ack.name);
    ASSERT_EQ(17u, ack.payload.size());
    EXPECT_EQ(OtClaim_Claimed, ack.payload[0]);
    EXPECT_EQ(0, OwnerTrust_EnrollSession_IsOpen());
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    Turn();
    EXPECT_EQ("", Shown());
}

TEST_F(ControllerEnrollTest, LedsFollowTheWindowOwnershipAndReset)
{
    Register(1, Refuse);
    Turn(300);
    EXPECT_EQ(StatusLed_Off, StatusLed_GetMode(1));
    // A refused factory reset blinks fast, and the LED update leaves that alone.
    StatusLed_Set(0, StatusLed_Blink100);
    Turn(300);
    EXPECT_EQ(StatusLed_Blink100, StatusLed_GetMode(0));
    ComPublicKey* k = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(k));
    ComPublicKey_DisposePtr(&k);
    Turn(300);
    EXPECT_EQ(StatusLed_Blink500, StatusLed_GetMode(1));
    ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
    Turn(300);
    EXPECT_EQ(StatusLed_Blink500, StatusLed_GetMode(0));
    EXPECT_EQ(StatusLed_Off, StatusLed_GetMode(1));
    ControllerEnroll_SetResetInProgress();
    for (int i = 0; i < 3; i++) {
        Turn(300);
        EXPECT_EQ(StatusLed_On, StatusLed_GetMode(0));
        EXPECT_EQ(StatusLed_Off, StatusLed_GetMode(1));
        EXPECT_EQ(StatusLed_Off, StatusLed_GetMode(2));
    }
    // A default route shows once the reset is over (here: a fresh window record).
    ControllerEnroll_Dispose();
    ASSERT_EQ(0, Folder_CreateRecursive(root.file("proc/net").c_str()));
    ASSERT_TRUE(WriteFileText(root.file("proc/net/route"),
                              "Iface\tDestination\tGateway\nweth0\t00000000\t0101A8C0\n"));
    ASSERT_EQ(0, ControllerEnroll_Initialize());
    OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
    Turn(300);
    EXPECT_EQ(StatusLed_Blink500, StatusLed_GetMode(2));
}

}  // namespace
