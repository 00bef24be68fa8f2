// tests/Libs/OwnerTrust/OwnerTrust_Enrollment_test.cpp
// The enrollment protocol driven by the app of EnrollApp.h: the PAKE, the back-off, the sealed
// channel's nonce, name binding, counters and replay refusal, and the owner, info and network
// requests with the codes they answer.
#include <gtest/gtest.h>

#include "EnrollApp.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/SystemTime.h"
#include "OwnerTrust_TestKeys.h"
#include "TuloCore.h"

using namespace testkeys;
using enrollapp::Reply;

namespace {

const char* kCode = "C0DE5AFE7K3MQ9ZT";
int g_closes;
int32_t g_transportOpen = 1;

void Listener(int32_t open, OwnerTrustUMCloseReason, void*) { g_closes += open ? 0 : 1; }
int32_t Transport(void*) { return g_transportOpen; }

class EnrollmentTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        InstallMaster();
        UseDeviceId();
        CertsFolder();
        g_SystemTimeMS_IsSet = 1;
        g_closes = 0;
        ASSERT_EQ(0, OwnerTrust_Initialize());
        OwnerTrust_UM_SetListener(Listener, nullptr);
        app.code = kCode;
        // The channel's reply size: a master-signed key does not fit the smallest one.
        ASSERT_EQ(0, OwnerTrust_Enrollment_SetMtu(2048));
        app.send = [this](const std::string& name, const enrollapp::Bytes& body) {
            ComMessage m;
            ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
            ComMessage_SetMethodString(&m, name.c_str());
            enrollapp::SetReceivedBody(&m, body);
            int32_t r = OwnerTrust_Enrollment_MessageReceived(&m, now);
            ComMessage_Dispose(&m);
            return r;
        };
        app.poll = [this]() {
            ComMessage m;
            ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
            Reply r;
            if (OwnerTrust_Enrollment_NextMessage(&m, now) == 1) {
                r.name = m.method.value.STRING;
                EXPECT_EQ(1, m.body.data[0]) << "version";
                r.payload.assign(m.body.data + 1, m.body.data + m.body.length);
            }
            ComMessage_Dispose(&m);
            return r;
        };
    }
    void TearDown() override
    {
        OwnerTrust_Enrollment_Reset();
        OwnerTrust_Enrollment_SetTransportPredicate(nullptr, nullptr);
        OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
        OwnerTrust_UM_SetListener(nullptr, nullptr);
        OwnerTrust_UnregisterModule();
        OwnerTrust_Passcode_DisarmSessionVerifier();
        OwnerTrust_Dispose();
        g_SystemTimeMS_IsSet = 0;
        DrivenClockTest::TearDown();
    }
    // A unit whose window is open with kCode armed; multiOwner as the module says.
    void Open(uint8_t multiOwner = 1)
    {
        enrollapp::RegisterModule(multiOwner);
        ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
        ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode(kCode, 10000));
    }
    void Secure()
    {
        ASSERT_EQ(0, app.Handshake());
        Reply attest = app.PollSealed();
        ASSERT_EQ("OtAttest", attest.name);
        EXPECT_EQ(enrollapp::Bytes(4, 0), attest.payload);
    }
    enrollapp::Bytes Key(const char* fixture, const char* id, bool masterSigned = false)
    {
        ComPublicKey* k = masterSigned
                              ? Cert({fixture, id, "owner@example.test", OwnerTrustKeyType_Owner, 0, "master", kMasterId})
                              : Cert({fixture, id, "owner@example.test", OwnerTrustKeyType_Owner});
        enrollapp::Bytes b = ToBytes(k);
        ComPublicKey_DisposePtr(&k);
        return b;
    }
    static enrollapp::Bytes IdBytes(const char* text)
    {
        uuid u = Id(text);
        return enrollapp::Bytes(u.bytes, u.bytes + 16);
    }
    // The status byte and uuid of an acknowledgement.
    static std::pair<int, enrollapp::Bytes> Ack(const Reply& r)
    {
        if (r.payload.size() != 17) return {-1, {}};
        return {r.payload[0], enrollapp::Bytes(r.payload.begin() + 1, r.payload.end())};
    }

    TempRoot root;
    enrollapp::App app;
    uint64_t now = kMonoStart;
};

TEST_F(EnrollmentTest, MultiOwnerClaimAddInfoAndRemove)
{
    Open(1);
    Secure();
    EXPECT_EQ(1, app.SendSealed("OtClaim", Key("owner", kOwnerId)));
    auto claim = Ack(app.PollSealed());
    EXPECT_EQ(OtClaim_Claimed, claim.first);
    EXPECT_EQ(IdBytes(kOwnerId), claim.second);
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState()) << "a self-signed key lands Pending";
    EXPECT_EQ(1, OwnerTrust_UM_IsOpen()) << "a multi-owner claim leaves the window open";

    // A second claim in the same session is taken, whatever the first did.
    EXPECT_EQ(1, app.SendSealed("OtClaim", Key("owner2", kOwner2Id)));
    EXPECT_EQ(std::make_pair(int(OtClaim_Taken), enrollapp::Bytes(16, 0)), Ack(app.PollSealed()));

    EXPECT_EQ(1, app.SendSealed("OtOwnerAdd", Key("owner2", kOwner2Id, true)));
    EXPECT_EQ(std::make_pair(int(OtOwner_AddedVerified), IdBytes(kOwner2Id)), Ack(app.PollSealed()));
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    EXPECT_EQ(1, app.SendSealed("OtOwnerAdd", Key("owner2", kOwner2Id, true)));
    EXPECT_EQ(OtOwner_AlreadyOwner, Ack(app.PollSealed()).first);
    EXPECT_EQ(1, app.SendSealed("OtOwnerAdd", {1, 2, 3}));
    EXPECT_EQ(std::make_pair(int(OtOwner_KeyRefused), enrollapp::Bytes(16, 0)), Ack(app.PollSealed()));

    EXPECT_EQ(1, app.SendSealed("OtInfo", {}));
    Reply info = app.PollSealed();
    ASSERT_EQ("OtInfoRsp", info.name);
    const enrollapp::Bytes& p = info.payload;
    uuid device;
    ComID_ToUUID(&g_TuloCore.deviceId, &device);
    ASSERT_GE(p.size(), 35u);
    EXPECT_EQ(0, memcmp(p.data(), device.bytes, 16));
    EXPECT_EQ(OwnerTrustState_Owned, p[32]);
    size_t at = 34 + p[33];
    ASSERT_EQ(2, p[at]);
    at++;
    EXPECT_EQ(IdBytes(kOwnerId), enrollapp::Bytes(p.begin() + long(at), p.begin() + long(at) + 16));
    EXPECT_EQ(OwnerTrustKeyType_Owner, p[at + 16]);
    EXPECT_EQ(OwnerTrustOwnerState_Pending, p[at + 17]);
    EXPECT_EQ(std::string("owner@example.test"), std::string(p.begin() + long(at) + 19, p.begin() + long(at) + 19 + p[at + 18]));
    at += 19 + p[at + 18];
    EXPECT_EQ(OwnerTrustOwnerState_Verified, p[at + 17]);
    EXPECT_EQ(p.size(), at + 19 + p[at + 18]);

    EXPECT_EQ(1, app.SendSealed("OtOwnerRemove", IdBytes(kRogueId)));
    EXPECT_EQ(std::make_pair(int(OtOwner_NotOwner), IdBytes(kRogueId)), Ack(app.PollSealed()));
    EXPECT_EQ(1, app.SendSealed("OtOwnerRemove", IdBytes(kOwnerId)));
    EXPECT_EQ(OtOwner_AddedVerified, Ack(app.PollSealed()).first);
    EXPECT_EQ(1, OwnerTrust_OwnerCount());

    EXPECT_EQ(1, app.SendSealed("OtWifiConnect", {2, 'a', 'b', 3, 'p', 'w', 'd'}));
    Reply wifi = app.PollSealed();
    EXPECT_EQ("OtWifiAck", wifi.name);
    EXPECT_EQ(enrollapp::Bytes{2}, wifi.payload);
    EXPECT_EQ(-1, app.SendSealed("OtWifiConnect", {2, 'a', 'b', 3, 'p', 'w'})) << "malformed fails the session";
    EXPECT_EQ(0, OwnerTrust_Enrollment_SessionActive());
}

TEST_F(EnrollmentTest, SingleOwnerClaimClosesTheWindowAndRefusesOwnerChanges)
{
    Open(0);
    ASSERT_EQ(0, app.Handshake());
    // The claim comes before the attestation was fetched: it is answered, and no OtAttest follows.
    EXPECT_EQ(1, app.SendSealed("OtClaim", Key("owner", kOwnerId)));
    EXPECT_EQ(OtClaim_Claimed, Ack(app.PollSealed()).first);
    EXPECT_EQ(EnrollmentPhase_SecureClaimed, OwnerTrust_Enrollment_State()->phase);
    EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
    EXPECT_EQ(1, g_closes);
    EXPECT_EQ("", app.poll().name);
    EXPECT_EQ(1, app.SendSealed("OtOwnerAdd", Key("owner2", kOwner2Id, true)));
    EXPECT_EQ(std::make_pair(int(OtOwner_SingleOwner), enrollapp::Bytes(16, 0)), Ack(app.PollSealed()));
    // The window is closed, but this session claimed: it may still set the network.
    uint8_t net[16] = {0x11, 0x22};
    EXPECT_EQ(1, app.SendSealed("OtSetNetwork", enrollapp::Bytes(net, net + 16)));
    EXPECT_EQ(enrollapp::Bytes{OtSetNetwork_Set}, app.PollSealed().payload);
    EXPECT_EQ(0, memcmp(net, g_TuloCore.networkId.value.UUID, 16));
    EXPECT_EQ(SystemMonotonicMS(nullptr) + 3000, g_TuloCore.restartDeadline);
}

TEST_F(EnrollmentTest, SetNetworkNeedsTheWindowOrAnOwnerChange)
{
    Open(1);
    Secure();
    g_TuloCore.restartDeadline = 0;
    struct Case {
        enrollapp::Bytes plain;
        int status;
    } cases[] = {
        {enrollapp::Bytes(15, 7), OtSetNetwork_BadId},
        {enrollapp::Bytes(16, 0), OtSetNetwork_BadId},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(1, app.SendSealed("OtSetNetwork", c.plain));
        EXPECT_EQ(enrollapp::Bytes{uint8_t(c.status)}, app.PollSealed().payload);
    }
    EXPECT_EQ(0u, g_TuloCore.restartDeadline) << "no restart";
    OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
    EXPECT_EQ(1, app.SendSealed("OtSetNetwork", enrollapp::Bytes(16, 7)));
    EXPECT_EQ(enrollapp::Bytes{OtSetNetwork_NotAllowed}, app.PollSealed().payload);
    EXPECT_EQ(1, app.SendSealed("OtClaim", Key("owner", kOwnerId)));
    EXPECT_EQ(OtClaim_WindowClosed, Ack(app.PollSealed()).first);
    EXPECT_EQ(1, app.SendSealed("OtOwnerRemove", IdBytes(kOwnerId)));
    EXPECT_EQ(OtOwner_WindowClosed, Ack(app.PollSealed()).first);
}

TEST_F(EnrollmentTest, SealedChannelCountersNamesAndReplays)
{
    Open(1);
    Secure();
    // Replies count up from 0 (OtAttest was 0) and open only as unit-to-app messages.
    EXPECT_EQ(1, app.SendSealed("OtInfo", {}));
    EXPECT_EQ("OtInfoRsp", app.PollSealed().name);
    EXPECT_EQ(2u, OwnerTrust_Enrollment_State()->txCounter);
    // Counters may skip ahead.
    app.txCounter = 9;
    EXPECT_EQ(1, app.SendSealed("OtInfo", {}));
    EXPECT_EQ("OtInfoRsp", app.PollSealed().name);
    EXPECT_EQ(10u, OwnerTrust_Enrollment_State()->rxCounter);
    // The same counter again is a replay.
    EXPECT_EQ(-1, app.Send("OtInfo", app.Seal("OtInfo", {}, 9)));
    EXPECT_EQ(EnrollmentPhase_Failed, OwnerTrust_Enrollment_State()->phase);
    EXPECT_EQ("", app.poll().name);
    uint8_t zero[32] = {};
    EXPECT_EQ(0, memcmp(zero, OwnerTrust_Enrollment_State()->sessionKey, 32)) << "key wiped";

    // The name is authenticated: a seal made for another request does not open.
    Secure();
    EXPECT_EQ(-1, app.Send("OtInfo", app.Seal("OtInfo", {}, 0, "OtClaim")));
    Secure();
    enrollapp::Bytes sealed = app.Seal("OtInfo", {}, 0);
    sealed[8] ^= 1;  // the tag
    EXPECT_EQ(-1, app.Send("OtInfo", sealed));
    Secure();
    EXPECT_EQ(-1, app.send("OtInfo", enrollapp::Body(app.Seal("OtInfo", {}, 0), 2))) << "version";
    EXPECT_EQ(-1, app.Send("OtInfo", enrollapp::Bytes(23, 0))) << "shorter than the overhead";
    // The counter does not wrap: its last value is refused, so that 0 cannot follow it.
    Secure();
    app.txCounter = UINT64_MAX - 1;
    EXPECT_EQ(1, app.SendSealed("OtInfo", {}));
    EXPECT_EQ("OtInfoRsp", app.PollSealed().name);
    EXPECT_EQ(UINT64_MAX, OwnerTrust_Enrollment_State()->rxCounter);
    EXPECT_EQ(-1, app.Send("OtInfo", app.Seal("OtInfo", {}, UINT64_MAX)));
    EXPECT_EQ(EnrollmentPhase_Failed, OwnerTrust_Enrollment_State()->phase);
    // Sealed requests before the channel is sealed fail.
    EXPECT_EQ(-1, app.Send("OtClaim", app.Seal("OtClaim", {}, 0)));
    EXPECT_EQ(0, app.Send("NotOurs", {}));
}

TEST_F(EnrollmentTest, WrongCodeBacksOffWithoutOverflow)
{
    Open(1);
    const uint64_t expected[] = {10, 20, 40, 80, 160, 300, 300};
    app.code = "C0DE5AFE7K3MQ9ZV";
    for (uint64_t seconds : expected) {
        EXPECT_EQ(1, app.Handshake());
        EXPECT_EQ(now + seconds * 1000, OwnerTrust_Enrollment_BackoffTill());
        EXPECT_EQ(EnrollmentPhase_Failed, OwnerTrust_Enrollment_State()->phase);
        EXPECT_EQ(2, app.Handshake()) << "backing off";
        now += seconds * 1000;
    }
    // On to the cap of 31 failures: the deadline stays 300 s out.
    while (OwnerTrust_Enrollment_PakeFails() < 31) {
        EXPECT_EQ(1, app.Handshake());
        now += 300000;
    }
    EXPECT_EQ(1, app.Handshake());
    EXPECT_EQ(31u, OwnerTrust_Enrollment_PakeFails());
    EXPECT_EQ(now + 300000, OwnerTrust_Enrollment_BackoffTill());
    now += 300000;
    // A rejected share is no confirmation failure; a success clears the back-off.
    EXPECT_EQ(1, app.Send("OtParams", {}));
    app.poll();
    uint8_t notAPoint[65] = {4};
    EXPECT_EQ(-1, app.Send("OtPake1", enrollapp::Bytes(notAPoint, notAPoint + 65)));
    EXPECT_EQ(31u, OwnerTrust_Enrollment_PakeFails());
    app.code = kCode;
    EXPECT_EQ(0, app.Handshake());
    EXPECT_EQ(0u, OwnerTrust_Enrollment_PakeFails());
    EXPECT_EQ(0u, OwnerTrust_Enrollment_BackoffTill());
}

TEST_F(EnrollmentTest, OutOfOrderSilenceAndMissingVerifier)
{
    // No verifier yet: status 3.
    EXPECT_EQ(3, app.Handshake());
    Open(1);
    EXPECT_EQ(-1, app.Send("OtPake1", enrollapp::Bytes(65, 4)));
    EXPECT_EQ(-1, app.Send("OtPake3", enrollapp::Bytes(32, 0)));
    EXPECT_EQ(1, app.Send("OtParams", {}));
    EXPECT_EQ("OtParamsRsp", app.poll().name);
    EXPECT_EQ(-1, app.Send("OtPake1", enrollapp::Bytes(64, 4))) << "a share of 64 bytes";

    // 61 s of silence after OtPake1: the next OtPake3 meets an idle state.
    ASSERT_EQ(1, app.Send("OtParams", {}));
    app.poll();
    uint8_t X[65];
    Spake2pProverState p;
    uint8_t w[32] = {1};
    Spake2p_Prover_Begin(&p, w, w, w);
    Spake2p_Prover_MakeShare(&p, nullptr, X);
    ASSERT_EQ(1, app.Send("OtPake1", enrollapp::Bytes(X, X + 65)));
    EXPECT_EQ(1, OwnerTrust_Enrollment_SessionActive());
    now += 61000;
    EXPECT_EQ(-1, app.Send("OtPake3", enrollapp::Bytes(32, 0)));
    EXPECT_EQ(0u, OwnerTrust_Enrollment_PakeFails()) << "no confirmation was judged";

    // A transport that says no fails OtParams.
    OwnerTrust_Enrollment_SetTransportPredicate(Transport, nullptr);
    g_transportOpen = 0;
    EXPECT_EQ(-1, app.Send("OtParams", {}));
    g_transportOpen = 1;
    EXPECT_EQ(1, app.Send("OtParams", {}));
}

TEST_F(EnrollmentTest, MtuRulesAndBluetoothRoles)
{
    EXPECT_EQ(-1, OwnerTrust_Enrollment_SetMtu(447));
    EXPECT_EQ(-1, OwnerTrust_Enrollment_SetMtu(4097));
    EXPECT_EQ(0, OwnerTrust_Enrollment_SetMtu(448));
    EXPECT_EQ(0, OwnerTrust_Enrollment_SetMtu(2048));
    EXPECT_EQ(2048, OwnerTrust_Enrollment_GetMtu());
    Open(1);
    ASSERT_EQ(1, app.Send("OtParams", {}));
    EXPECT_EQ(-2, OwnerTrust_Enrollment_SetMtu(1024));
    app.poll();
    OwnerTrust_Enrollment_Reset();
    // With the larger slot, a whole exchange still works (the heap scratch path).
    Secure();
    EXPECT_EQ(1, app.SendSealed("OtInfo", {}));
    EXPECT_EQ("OtInfoRsp", app.PollSealed().name);

    EXPECT_EQ(0, TuloCore_BleRoleHolder());
    EXPECT_EQ(-1, TuloCore_BleRoleAcquire(3));
    EXPECT_EQ(0, TuloCore_BleRoleAcquire(1));
    EXPECT_EQ(0, TuloCore_BleRoleAcquire(1));
    EXPECT_EQ(-1, TuloCore_BleRoleAcquire(2));
    TuloCore_BleRoleRelease(2);
    EXPECT_EQ(1, TuloCore_BleRoleHolder());
    TuloCore_BleRoleRelease(1);
    EXPECT_EQ(0, TuloCore_BleRoleAcquire(2));
}

}  // namespace
