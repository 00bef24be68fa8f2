// Share grants, revocations and owner transfers: the records as they travel, every install,
// revoke and transfer code, the table's bounds and epochs, and a transfer that cannot replay.
#include "Libs/OwnerTrust/OwnerTrust_ShareFixture.h"

using namespace sharetest;

namespace {

class ShareTest : public sharetest::Fixture {};

TEST_F(ShareTest, RecordsDecodeAsLaidOutAndSignTheirLabelledBodies)
{
    const uint8_t pin[16] = {9, 8, 7};
    Bytes g = Grant({.grant = 7, .scope = 3, .epoch = 0x01020304, .issuedAt = 0x1122334455ull,
                     .expiresAt = 0x66778899aaull, .pin = pin});
    OwnerTrustShareGrant d;
    ASSERT_EQ(0, OwnerTrust_Share_ParseGrant(g.data(), 416, &d));
    EXPECT_EQ(7, d.grantId.bytes[15]);
    EXPECT_EQ(0x01020304u, d.epoch);
    EXPECT_STREQ(kDeviceId, d.deviceId.text);
    EXPECT_STREQ(kRecipientId, d.recipientId.text);
    EXPECT_STREQ("friend@example.test", d.mail);
    EXPECT_EQ(0, memcmp(pin, d.keyPin, 16));
    EXPECT_EQ(3u, d.scope);
    EXPECT_EQ(0x1122334455ull, d.issuedAt);
    EXPECT_EQ(0x66778899aaull, d.expiresAt);
    EXPECT_EQ(2, d.sigAlg);
    Bytes again(416);
    EXPECT_EQ(416, OwnerTrust_Share_SerializeGrant(&d, again.data(), 416));
    EXPECT_EQ(g, again);
    uint8_t body[200];
    ASSERT_EQ(169, OwnerTrust_Share_GrantSignBody(&d, body, sizeof body));
    EXPECT_EQ(0, memcmp(body, "TuloShareGrant1", 15));
    EXPECT_EQ(0, memcmp(body + 15, g.data(), 154));
    EXPECT_EQ(-2, OwnerTrust_Share_GrantSignBody(&d, body, 168));
    EXPECT_EQ(-1, OwnerTrust_Share_ParseGrant(g.data(), 415, &d));

    Bytes r = Revoke(5, 9);
    OwnerTrustShareRevoke rv;
    ASSERT_EQ(0, OwnerTrust_Share_ParseRevoke(r.data(), 302, &rv));
    EXPECT_EQ(5, rv.grantId.bytes[15]);
    EXPECT_EQ(9u, rv.epoch);
    Bytes rAgain(302);
    EXPECT_EQ(302, OwnerTrust_Share_SerializeRevoke(&rv, rAgain.data(), 302));
    EXPECT_EQ(r, rAgain);
    ASSERT_EQ(61, OwnerTrust_Share_RevokeSignBody(&rv, body, sizeof body));
    EXPECT_EQ(0, memcmp(body + 16, r.data(), 45));

    Bytes key = {1, 2, 3, 4, 5};
    Bytes t = Transfer(3, kOwner2Id, "new@example.test", key);
    OwnerTrustShareTransfer tr;
    ASSERT_EQ(0, OwnerTrust_Share_ParseTransfer(t.data(), int32_t(t.size()), &tr));
    EXPECT_EQ(5, tr.keyLength);
    EXPECT_EQ(t.data() + 116, tr.key);
    EXPECT_STREQ("new@example.test", tr.newOwnerMail);
    Bytes tAgain(t.size());
    EXPECT_EQ(394, OwnerTrust_Share_SerializeTransfer(&tr, tAgain.data(), int32_t(tAgain.size())));
    EXPECT_EQ(t, tAgain);
    EXPECT_EQ(-4, OwnerTrust_Share_SerializeTransfer(&tr, tAgain.data(), 393));
    uint8_t tbody[300];
    ASSERT_EQ(151, OwnerTrust_Share_TransferSignBody(&tr, tbody, sizeof tbody));
    EXPECT_EQ(0, memcmp(tbody + 14, t.data(), 137));
    EXPECT_EQ(-3, OwnerTrust_Share_ParseTransfer(t.data(), int32_t(t.size()) - 1, &tr));
    EXPECT_EQ(-1, OwnerTrust_Share_ParseTransfer(t.data(), 388, &tr));
    Bytes big(389 + 1025, 0);
    PutLE(big, 114, 1025, 2);
    EXPECT_EQ(-2, OwnerTrust_Share_ParseTransfer(big.data(), int32_t(big.size()), &tr));
}

TEST_F(ShareTest, InstallCodes)
{
    AddCoOwner(false);
    const uint64_t now = kWallStart / 1000;
    struct Case {
        const char* what;
        GrantSpec spec;
        int32_t result;
    };
    const Case cases[] = {
        {"other device", {.device = kOwnerId}, -2},
        {"scope 4", {.scope = 4}, -3},
        {"scope 0", {.scope = 0}, -3},
        {"no mail", {.mail = ""}, -1},
        {"sigAlg 3", {.sigAlg = 3}, -1},
        {"expired this second", {.expiresAt = now}, -8},
        {"signed by no owner", {.signer = "rogue"}, -4},
        {"signed by a Pending co-owner", {.signer = "owner2"}, -5},
        {"stale epoch", {.epoch = 1}, -7},
        {"good", {.expiresAt = now + 1}, 0},
        {"the same again", {.expiresAt = now + 1}, 0},
        {"scope 2", {.grant = 2, .scope = 2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, Install(c.spec));
    }
    EXPECT_EQ(2, OwnerTrust_Share_Count());
    EXPECT_EQ(-1, OwnerTrust_Share_Install(Grant({}).data(), 415));
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(-9, Install({.grant = 3, .expiresAt = now + 100}));
    EXPECT_EQ(0, Install({.grant = 3}));  // no expiry needs no clock
    g_SystemTimeMS_IsSet = 1;

    // Live to the second: the grant expiring at now + 1 stops one second later; scope 2 never is.
    OwnerTrustShareGrant g;
    const OwnerTrustShareTable* table = OwnerTrust_Share_GetTable();
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(0, &g));
    EXPECT_EQ(1, OwnerTrust_Share_IsLive(table, &g));
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(1, &g));
    EXPECT_EQ(0, OwnerTrust_Share_IsLive(table, &g));
    SystemClock_Advance(1000);
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(0, &g));
    EXPECT_EQ(0, OwnerTrust_Share_IsLive(OwnerTrust_Share_GetTable(), &g));
}

TEST_F(ShareTest, AnUnverifiedUnitInstallsNothingButTakesRevocations)
{
    ASSERT_EQ(0, OwnerTrust_DowngradeOwner(Id(kOwnerId).bytes));
    EXPECT_EQ(-5, Install({}));
    EXPECT_EQ(0, Apply(Revoke(4, 0)));
    EXPECT_EQ(-4, Apply(Revoke(5, 0, "rogue")));
    ASSERT_EQ(0, OwnerTrust_Reset());
    EXPECT_EQ(-5, Apply(Revoke(6, 0)));
}

TEST_F(ShareTest, TheTableNeverEvictsAndTombstonesBarReinstalls)
{
    for (uint8_t i = 1; i <= 8; i++) ASSERT_EQ(0, Install({.grant = i}));
    EXPECT_EQ(-10, Install({.grant = 9}));
    EXPECT_EQ(8, OwnerTrust_Share_Count());

    EXPECT_EQ(0, Apply(Revoke(3, 0)));
    EXPECT_EQ(0, Apply(Revoke(3, 0)));  // already a tombstone
    EXPECT_EQ(7, OwnerTrust_Share_Count());
    EXPECT_EQ(4, OwnerTrust_Share_GetTable()->grants[2].grantId.bytes[15]) << "the grants behind move down";
    EXPECT_EQ(-6, Install({.grant = 3}));
    EXPECT_EQ(0, Apply(Revoke(50, 0)));  // never installed: barred all the same
    EXPECT_EQ(-6, Install({.grant = 50}));
    EXPECT_EQ(-4, Apply(Revoke(51, 0, "rogue")));

    for (uint8_t i = 52; i < 66; i++) ASSERT_EQ(0, Apply(Revoke(i, 0)));
    EXPECT_EQ(16, OwnerTrust_Share_GetTable()->tombstoneCount);
    EXPECT_EQ(-11, Apply(Revoke(66, 0)));

    EXPECT_EQ(-7, Apply(Revoke(0, 0))) << "revoke-all at the current epoch with grants";
    EXPECT_EQ(0, Apply(Revoke(0, 4)));
    EXPECT_EQ(0, OwnerTrust_Share_Count());
    EXPECT_EQ(0, OwnerTrust_Share_GetTable()->tombstoneCount);
    EXPECT_EQ(4u, OwnerTrust_Share_GetEpoch());
    EXPECT_EQ(0, Apply(Revoke(0, 4))) << "the current epoch on an empty table";
    EXPECT_EQ(-7, Apply(Revoke(0, 3)));
    EXPECT_EQ(-7, Install({.grant = 1}));
    EXPECT_EQ(0, Install({.grant = 3, .epoch = 4}));
}

TEST_F(ShareTest, ARegionThatDoesNotAddUpReadsAsAnEmptyTable)
{
    ASSERT_EQ(0, Install({.epoch = 0}));
    Bytes seventeen(17, 0);
    seventeen[0] = 1;
    seventeen[1] = 5;
    Bytes miscounted(16 + 416, 0);
    miscounted[0] = 1;
    miscounted[1] = 5;
    miscounted[5] = 2;
    for (const Bytes& region : {seventeen, miscounted}) {
        ASSERT_EQ(0, OwnerTrust_SetSharesRegion(region.data(), uint16_t(region.size())));
        EXPECT_EQ(0, OwnerTrust_Share_Count());
        EXPECT_EQ(0u, OwnerTrust_Share_GetEpoch());
    }
    EXPECT_EQ(0, Install({}));  // the next commit replaces it whole
    EXPECT_EQ(1, OwnerTrust_Share_Count());
}

class TransferTest : public sharetest::Fixture {
protected:
    Bytes NewOwnerKey(bool masterSigned, const char* id = kOwner2Id, const std::string& key = "owner2",
                      uint8_t type = OwnerTrustKeyType_Owner)
    {
        ComPublicKey* k = Cert({key, id, "new@example.test", type, 0, masterSigned ? "master" : "",
                                masterSigned ? kMasterId : nullptr});
        Bytes b = ToBytes(k);
        ComPublicKey_DisposePtr(&k);
        return b;
    }
    int32_t Apply(const Bytes& t) { return OwnerTrust_Share_Transfer(t.data(), int32_t(t.size())); }
};

TEST_F(TransferTest, TheSoleOwnerHandsOverAndTheRecordCannotReplay)
{
    ASSERT_EQ(0, Install({}));
    ASSERT_EQ(0, OwnerTrust_Rights_SetString("00000000-0000-0000-0000-000000000000#LR!!!;"));
    Bytes t = Transfer(1, kOwner2Id, "NEW@example.test", NewOwnerKey(false));
    EXPECT_EQ(0, Apply(t));
    EXPECT_EQ(1, OwnerTrust_OwnerCount());
    EXPECT_EQ(0, OwnerTrust_FindOwner(Id(kOwner2Id).bytes));
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState()) << "an unsigned key lands Pending";
    EXPECT_EQ(0, OwnerTrust_Share_Count());
    const char* rights = nullptr;
    uint16_t length = 0;
    OwnerTrust_GetRights(&rights, &length);
    EXPECT_EQ(0, length);

    // Ownership comes back to the first key; the old record must not hand it over again, also
    // after a restart.
    OwnerTrust_Dispose();
    ASSERT_EQ(0, OwnerTrust_Reset());
    ComPublicKey* cert = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner, 0, "master", kMasterId});
    ASSERT_EQ(0, OwnerTrust_AddOwner(cert));
    ComPublicKey_DisposePtr(&cert);
    OwnerTrust_Dispose();
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ASSERT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    EXPECT_EQ(-20, Apply(t));
    EXPECT_EQ(0, OwnerTrust_FindOwner(Id(kOwnerId).bytes));
    EXPECT_EQ(0, Apply(Transfer(2, kOwner2Id, "new@example.test", NewOwnerKey(true))));
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState()) << "a master-signed key stays Owned";
}

TEST_F(TransferTest, Refusals)
{
    AddCoOwner(true);
    struct Case {
        const char* what;
        Bytes record;
        int32_t result;
    };
    const Case cases[] = {
        {"signed by no owner", Transfer(1, kRecipientId, "new@example.test", NewOwnerKey(false, kRecipientId, "rogue"), "rogue"), -4},
        {"key of another id", Transfer(2, kRecipientId, "new@example.test", NewOwnerKey(false)), -13},
        {"mail differs", Transfer(3, kRecipientId, "old@example.test", NewOwnerKey(false, kRecipientId, "rogue")), -13},
        {"not owner-class", Transfer(4, kRecipientId, "new@example.test", NewOwnerKey(false, kRecipientId, "rogue", OwnerTrustKeyType_Share)), -13},
        {"no key", Transfer(5, kOwner2Id, "new@example.test", {}), -13},
        {"garbage key", Transfer(6, kOwner2Id, "new@example.test", {1, 2, 3}), -13},
        {"a co-owner's identity by another owner", Transfer(7, kOwner2Id, "new@example.test", NewOwnerKey(false, kOwner2Id, "rogue")), -14},
        {"a co-owner's own key again", Transfer(8, kOwner2Id, "two@example.test", NewOwnerKey(true), "owner2"), -14},
        {"empty mail", Transfer(9, kOwner2Id, "", NewOwnerKey(false)), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, Apply(c.record));
        EXPECT_EQ(2, OwnerTrust_OwnerCount());
    }
    // A co-owner transfers its own identity to a new key: flags 2, the other owner stays.
    EXPECT_EQ(0, Apply(Transfer(10, kOwner2Id, "new@example.test", NewOwnerKey(true, kOwner2Id, "rogue"), "owner2")));
    EXPECT_EQ(2, OwnerTrust_OwnerCount());
    EXPECT_EQ(0, OwnerTrust_FindOwner(Id(kOwnerId).bytes));
}

}  // namespace
