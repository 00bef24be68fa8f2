// tests/Libs/OwnerTrust/OwnerTrust_State_test.cpp
// The owner list: adoption of the stored record (and the locked state when it cannot be read),
// the changes with their admission rules, rollback on a failed save, retries, and the purge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "OwnerTrustKeys.h"
#include "TuloCore.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

class OwnerListTest : public otk::Fixture {
protected:
    void TearDown() override
    {
        for (ComPublicKey* k : keys) otk::Dispose(k);
        otk::Fixture::TearDown();
    }
    ComPublicKey* Key(int i, uint8_t type = OwnerTrustKeyType_Owner, bool masterSigned = false, uint64_t expiry = 0)
    {
        keys.push_back(otk::OwnerKey(i, type, masterSigned, "owner@example.com", expiry));
        return keys.back();
    }
    std::string Read(const std::string& p) { return ReadFileText(p); }
    // Saves fail while a non-empty folder stands where the scratch file goes.
    void BreakSaves(bool broken)
    {
        std::string tmp = OwnerTrust_Store_TmpPath();
        if (broken) {
            ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
            ASSERT_TRUE(WriteFileText(tmp + "/x", "x"));
        } else {
            unlink((tmp + "/x").c_str());
            rmdir(tmp.c_str());
        }
    }
    // The owner list as it reads back from disk.
    int StoredOwners(uint32_t* state = nullptr)
    {
        Bytes b;
        std::string s = Read(OwnerTrust_Store_Path());
        b.assign(s.begin(), s.end());
        OwnerTrustRecord r;
        if (OwnerTrust_Store_Deserialize(&r, b.data(), int32_t(b.size())) != 0) return -1;
        if (state) *state = r.state;
        return r.ownerCount;
    }

    std::vector<ComPublicKey*> keys;
};

}  // namespace

TEST_F(OwnerListTest, FirstStartWritesAFreshRecordAndRunsUnowned)
{
    // A fresh record that cannot be written runs from memory and is written by the retry.
    BreakSaves(true);
    EXPECT_EQ(-2, OwnerTrust_Initialize());
    EXPECT_EQ(0, OwnerTrust_IsLocked());
    EXPECT_EQ(kMonoStart + 5000, OwnerTrust_Work(kMonoStart));
    BreakSaves(false);
    EXPECT_EQ(0u, OwnerTrust_Work(kMonoStart + 5000));
    EXPECT_EQ(0, StoredOwners());
    OwnerTrust_Dispose();
    unlink(OwnerTrust_Store_Path());

    EXPECT_EQ(0, OwnerTrust_Initialize());
    EXPECT_EQ(OwnerTrustState_Unowned, OwnerTrust_GetState());
    EXPECT_EQ(0, OwnerTrust_IsLocked());
    EXPECT_EQ(1u, g_OwnerTrust.lastSequence);
    EXPECT_EQ(0, StoredOwners());
    EXPECT_EQ(0u, OwnerTrust_Work(kMonoStart));
    uint8_t state[64];
    EXPECT_EQ(0, OwnerTrust_GetModuleState(state)) << "no record was adopted";
}

TEST_F(OwnerListTest, StoredRecordIsAdoptedWithKeyTypesAndMails)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(Key(0, 0)));
    ASSERT_EQ(0, OwnerTrust_AddOwner(Key(1, OwnerTrustKeyType_Account, true)));
    uint8_t module[64] = {7};
    ASSERT_EQ(0, OwnerTrust_SetModuleState(module));
    const uint8_t rights[] = "r";
    ASSERT_EQ(0, OwnerTrust_SetRightsRegion(rights, 2));
    uint64_t sequence = g_OwnerTrust.lastSequence;

    OwnerTrust_Dispose();
    ASSERT_EQ(0, OwnerTrust_Initialize());
    EXPECT_EQ(sequence, g_OwnerTrust.lastSequence);
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    ASSERT_EQ(2, OwnerTrust_OwnerCount());
    OwnerTrustOwnerInfo info;
    ASSERT_EQ(0, OwnerTrust_GetOwner(1, &info));
    EXPECT_EQ(0, memcmp(info.uuid, Id(1), 16));
    EXPECT_EQ(OwnerTrustOwnerState_Verified, info.state);
    EXPECT_EQ(OwnerTrustKeyType_Account, info.keyType);
    EXPECT_STREQ("owner@example.com", info.mail);
    ASSERT_EQ(0, OwnerTrust_GetOwner(0, &info));
    EXPECT_EQ(OwnerTrustOwnerState_Pending, info.state);
    EXPECT_EQ(-1, OwnerTrust_GetOwner(2, &info));
    uint8_t back[64];
    EXPECT_EQ(1, OwnerTrust_GetModuleState(back));
    EXPECT_EQ(7, back[0]);
    const char* text = nullptr;
    uint16_t length = 0;
    OwnerTrust_GetRights(&text, &length);
    EXPECT_STREQ("r", text);
    ComPublicKey* k = nullptr;
    ASSERT_EQ(0, OwnerTrust_GetOwnerKey(1, &k));
    EXPECT_TRUE(k->isSigned);
    ComPublicKey_DisposePtr(&k);
    EXPECT_EQ(-1, OwnerTrust_GetOwnerCert(&k)) << "owner 0 is Pending";
}

// A record on disk that cannot be read might hold owners: the unit admits nobody and writes
// nothing over it. A lone scratch file is an interrupted first save and does not count.
TEST_F(OwnerListTest, UnreadableRecordRunsLockedAndTouchesNothing)
{
    const std::string primary = OwnerTrust_Store_Path(), bak = OwnerTrust_Store_BakPath(), tmp = OwnerTrust_Store_TmpPath();
    ASSERT_TRUE(WriteFileText(primary, "OTR1 damaged beyond repair, but a record was here......."));
    ASSERT_TRUE(WriteFileText(bak, "short"));
    EXPECT_EQ(-3, OwnerTrust_Initialize());
    EXPECT_EQ(1, OwnerTrust_IsLocked());
    EXPECT_EQ(OwnerTrustState_Unowned, OwnerTrust_GetState());
    EXPECT_EQ(0, OwnerTrust_Authorize(nullptr, OwnerTrustScope_Access));
    EXPECT_EQ(-9, OwnerTrust_SetPendingOwner(Key(0, 0)));
    EXPECT_EQ(-9, OwnerTrust_AddOwner(Key(1, OwnerTrustKeyType_Owner, true)));
    uint8_t module[64] = {1};
    EXPECT_EQ(-9, OwnerTrust_SetModuleState(module));
    EXPECT_EQ(-3, OwnerTrust_Rights_SetString("00000000-0000-0000-0000-000000000000#L!!!!;"));
    EXPECT_EQ(0u, OwnerTrust_Work(kMonoStart + 100000));
    EXPECT_EQ("OTR1 damaged beyond repair, but a record was here.......", Read(primary));
    EXPECT_EQ("short", Read(bak));
    EXPECT_NE(0, access(tmp.c_str(), F_OK));
    EXPECT_EQ(1, otk::CountLines("running locked"));

    // Only the factory reset (or a good record) ends it.
    EXPECT_EQ(0, OwnerTrust_Reset());
    EXPECT_EQ(0, OwnerTrust_IsLocked());
    EXPECT_EQ(1, OwnerTrust_Authorize(nullptr, OwnerTrustScope_Access));

    // A lone damaged scratch file: first start.
    OwnerTrust_Dispose();
    unlink(primary.c_str());
    unlink(bak.c_str());
    ASSERT_TRUE(WriteFileText(tmp, "OTR1 half"));
    EXPECT_EQ(0, OwnerTrust_Initialize());
    EXPECT_EQ(0, OwnerTrust_IsLocked());
    EXPECT_EQ(0, StoredOwners());
}

TEST_F(OwnerListTest, RecordThatCannotBeAdoptedForMemoryIsRetriedUntilItIs)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ASSERT_EQ(0, OwnerTrust_AddOwner(Key(1, OwnerTrustKeyType_Owner, true)));
    std::string stored = Read(OwnerTrust_Store_Path());
    OwnerTrust_Dispose();

    uint64_t budget = WAllocator_BeginBudget(20000);  // one load buffer, not two
    EXPECT_EQ(-3, OwnerTrust_Initialize());
    EXPECT_EQ(1, OwnerTrust_IsLocked());
    EXPECT_EQ(kMonoStart + 5000, OwnerTrust_Work(kMonoStart)) << "still short of memory";
    WAllocator_EndBudget(budget);
    EXPECT_EQ(kMonoStart + 5000, OwnerTrust_Work(kMonoStart + 4999));
    EXPECT_EQ(stored, Read(OwnerTrust_Store_Path()));
    EXPECT_EQ(0u, OwnerTrust_Work(kMonoStart + 5000));
    EXPECT_EQ(0, OwnerTrust_IsLocked());
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
}

TEST_F(OwnerListTest, AdmissionOfOwnerKeys)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ComPublicKey* foreignSigned = otk::OwnerKey(3, OwnerTrustKeyType_Owner, false, "owner@example.com", 0, 4);
    keys.push_back(foreignSigned);
    ComPublicKey* expired = Key(5, OwnerTrustKeyType_Owner, true, 1);  // signed, long expired
    SystemTimeMS(nullptr);
    g_SystemTimeMS_IsSet = 1;
    struct Case {
        const char* what;
        ComPublicKey* key;
        int32_t result;
    };
    const Case cases[] = {
        {"no key", nullptr, -1},
        {"key type 0 outside a first claim", Key(2, 0), -4},
        {"a Share key", Key(2, OwnerTrustKeyType_Share), -4},
        {"a Device key", Key(2, OwnerTrustKeyType_Device), -4},
        {"signed by another owner key", foreignSigned, -6},
        {"master-signed but expired", expired, -6},
        {"unsigned Team key: Pending", Key(2, OwnerTrustKeyType_Team), 0},
        {"the same again", Key(2, OwnerTrustKeyType_Team), -3},
        {"master-signed: Verified", Key(6, OwnerTrustKeyType_Owner, true), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, OwnerTrust_AddOwner(c.key));
    }
    EXPECT_EQ(2, OwnerTrust_OwnerCount());
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    EXPECT_EQ(2, StoredOwners());
    g_SystemTimeMS_IsSet = 0;
}

TEST_F(OwnerListTest, ListHoldsEightOwnersAndAFirstClaimOnlyOnAnUnownedUnit)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    EXPECT_EQ(-4, OwnerTrust_SetPendingOwner(Key(0, 0, true))) << "a claimed key carries no signature";
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(Key(0, 0)));
    EXPECT_EQ(1, OwnerTrust_IsOwned());
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    EXPECT_EQ(-2, OwnerTrust_SetPendingOwner(Key(1, 0)));
    for (int i = 1; i < 8; i++) ASSERT_EQ(0, OwnerTrust_AddOwner(Key(i))) << i;
    std::string before = Read(OwnerTrust_Store_Path());
    EXPECT_EQ(-7, OwnerTrust_AddOwner(Key(8)));
    EXPECT_EQ(8, OwnerTrust_OwnerCount());
    EXPECT_EQ(before, Read(OwnerTrust_Store_Path()));
    EXPECT_EQ(8, StoredOwners());
}

TEST_F(OwnerListTest, PromotionAndDemotion)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    EXPECT_EQ(-2, OwnerTrust_SetVerifiedOwner(Key(0, OwnerTrustKeyType_Owner, true))) << "no owners";
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(Key(0, 0)));
    ASSERT_EQ(0, OwnerTrust_AddOwner(Key(1)));
    EXPECT_EQ(-4, OwnerTrust_SetVerifiedOwner(Key(0))) << "unsigned";
    EXPECT_EQ(-3, OwnerTrust_SetVerifiedOwner(Key(2, OwnerTrustKeyType_Owner, true)));
    ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(Key(0, OwnerTrustKeyType_Account, true)));
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    EXPECT_EQ(-2, OwnerTrust_SetVerifiedOwner(Key(0, OwnerTrustKeyType_Owner, true))) << "already Verified";
    OwnerTrustOwnerInfo info;
    OwnerTrust_GetOwner(0, &info);
    EXPECT_EQ(OwnerTrustKeyType_Account, info.keyType);
    ComPublicKey* cert = nullptr;
    ASSERT_EQ(0, OwnerTrust_GetOwnerCert(&cert));
    EXPECT_TRUE(cert->isSigned);
    ComPublicKey_DisposePtr(&cert);
    ASSERT_EQ(0, OwnerTrust_GetPendingKey(&cert));
    EXPECT_FALSE(cert->isSigned) << "owner 0 keeps its claimed key";
    ComPublicKey_DisposePtr(&cert);
    // Owner 1 is promoted by replacing its key blob with the cert.
    ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(Key(1, OwnerTrustKeyType_Owner, true)));
    EXPECT_EQ(2, g_OwnerTrust.owners[1].state);
    EXPECT_EQ(nullptr, g_OwnerTrust.owners[1].cert);

    // A demotion that cannot be saved stays in memory and is retried at once, then every 5 s.
    EXPECT_EQ(-1, OwnerTrust_DowngradeOwner(Id(5)));
    BreakSaves(true);
    EXPECT_EQ(-5, OwnerTrust_DowngradeOwner(Id(0)));
    EXPECT_EQ(OwnerTrustOwnerState_Pending, g_OwnerTrust.owners[0].state);
    EXPECT_EQ(nullptr, g_OwnerTrust.owners[0].cert);
    EXPECT_EQ(kMonoStart + 5000, OwnerTrust_Work(kMonoStart));
    EXPECT_EQ(kMonoStart + 5000, OwnerTrust_Work(kMonoStart + 4999));
    BreakSaves(false);
    EXPECT_EQ(0u, OwnerTrust_Work(kMonoStart + 5000));
    EXPECT_EQ(0, g_OwnerTrust.persistError);
    ASSERT_EQ(0, OwnerTrust_DowngradeOwner(Id(1)));
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    uint32_t state = 0;
    EXPECT_EQ(2, StoredOwners(&state));
    EXPECT_EQ(1u, state);
}

TEST_F(OwnerListTest, ChangeThatCannotBeSavedIsRolledBackExactly)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ASSERT_EQ(0, OwnerTrust_AddOwner(Key(0, OwnerTrustKeyType_Owner, true)));
    const uint8_t rights[] = "r";
    ASSERT_EQ(0, OwnerTrust_SetRightsRegion(rights, 2));
    // A failed save left pending before the change: the rollback keeps it pending.
    BreakSaves(true);
    uint8_t module[64] = {3};
    EXPECT_EQ(-5, OwnerTrust_SetModuleState(module));
    OwnerTrust_Work(kMonoStart);
    const OwnerTrustData before = g_OwnerTrust;
    EXPECT_EQ(-8, OwnerTrust_AddOwner(Key(1)));
    EXPECT_EQ(-8, OwnerTrust_RemoveOwner(Id(0)));
    EXPECT_EQ(-8, OwnerTrust_ReplaceOwnerKeyEx(Id(0), Key(2), OwnerTrust_REPLACE_CLEAR_REGIONS));
    EXPECT_EQ(-6, OwnerTrust_SetRightsRegion(rights, 0));
    EXPECT_EQ(-6, OwnerTrust_SetSharesRegion(rights, 2));
    EXPECT_EQ(0, memcmp(&before, &g_OwnerTrust, sizeof before));
    EXPECT_EQ(1, otk::CountLines("AddOwner could not be persisted: -5 — rolled back"));
    BreakSaves(false);
    EXPECT_EQ(0u, OwnerTrust_Work(kMonoStart + 5000));
    EXPECT_EQ(1, StoredOwners());
}

TEST_F(OwnerListTest, RemovalMovesOwnersDownAndTheLastOnePurgesForeignCerts)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(Key(0, 0)));
    ASSERT_EQ(0, OwnerTrust_AddOwner(Key(1, OwnerTrustKeyType_Owner, true)));
    ASSERT_EQ(0, OwnerTrust_AddOwner(Key(2)));
    ASSERT_EQ(0, OwnerTrust_Rights_SetString(nullptr));
    const uint8_t rights[] = "r";
    ASSERT_EQ(0, OwnerTrust_SetRightsRegion(rights, 2));
    const std::string certs = Platform_Path("/etc/tulo/certs");
    for (const char* name : {"000000b0-1111-4111-8111-000000000001.public", "someone.public", "01020304-0005-0100-0000-112233445566.private",
                             "01020304-0005-0100-0000-112233445566", "COMMISSIONING.verifier", "01020304-0005-0100-0000-1122334455667.public"})
        ASSERT_TRUE(WriteFileText(certs + "/" + name, "x"));

    ASSERT_EQ(0, OwnerTrust_RemoveOwner(Id(0)));
    ASSERT_EQ(2, OwnerTrust_OwnerCount());
    EXPECT_EQ(0, memcmp(g_OwnerTrust.owners[0].id.bytes, Id(1), 16));
    ASSERT_NE(nullptr, g_OwnerTrust.owners[0].cert);
    EXPECT_EQ(0, memcmp(g_OwnerTrust.owners[0].cert, g_OwnerTrust.owners[0].key, g_OwnerTrust.owners[0].keyLen));
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    EXPECT_NE(0, access((certs + "/000000b0-1111-4111-8111-000000000001.public").c_str(), F_OK)) << "removed owner's key file";
    EXPECT_EQ(0, access((certs + "/someone.public").c_str(), F_OK));

    ASSERT_EQ(0, OwnerTrust_RemoveOwner(Id(2)));
    ASSERT_EQ(0, OwnerTrust_RemoveOwner(Id(1)));
    EXPECT_EQ(OwnerTrustState_Unowned, OwnerTrust_GetState());
    EXPECT_EQ(0, g_OwnerTrust.rightsLen);
    EXPECT_EQ(nullptr, g_OwnerTrust.rights);
    std::vector<std::string> left;
    for (const char* name : {"someone.public", "01020304-0005-0100-0000-112233445566.private", "01020304-0005-0100-0000-112233445566",
                             "COMMISSIONING.verifier", "01020304-0005-0100-0000-1122334455667.public"})
        if (access((certs + "/" + name).c_str(), F_OK) == 0) left.push_back(name);
    EXPECT_EQ((std::vector<std::string>{"01020304-0005-0100-0000-112233445566.private", "01020304-0005-0100-0000-112233445566",
                                        "COMMISSIONING.verifier"}),
              left);
    EXPECT_EQ(0, StoredOwners());
    EXPECT_EQ(-1, OwnerTrust_RemoveOwner(Id(1)));
}

TEST_F(OwnerListTest, ReplacingAnOwnersKey)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ASSERT_EQ(0, OwnerTrust_AddOwner(Key(0, OwnerTrustKeyType_Owner, true)));
    ASSERT_EQ(0, OwnerTrust_AddOwner(Key(1)));
    const uint8_t rights[] = "r";
    ASSERT_EQ(0, OwnerTrust_SetRightsRegion(rights, 2));
    ASSERT_TRUE(WriteFileText(Platform_Path("/etc/tulo/certs/000000b0-1111-4111-8111-000000000001.public"), "x"));
    ComPublicKey* badSig = otk::OwnerKey(2, OwnerTrustKeyType_Owner, false, "owner@example.com", 0, 4);
    keys.push_back(badSig);
    EXPECT_EQ(-1, OwnerTrust_ReplaceOwnerKeyEx(Id(5), Key(2), 0));
    EXPECT_EQ(-3, OwnerTrust_ReplaceOwnerKeyEx(Id(0), Key(1), 0));
    EXPECT_EQ(-4, OwnerTrust_ReplaceOwnerKeyEx(Id(0), Key(2, 0), 0));
    EXPECT_EQ(-6, OwnerTrust_ReplaceOwnerKeyEx(Id(0), badSig, 0));
    ASSERT_EQ(0, OwnerTrust_ReplaceOwnerKeyEx(Id(0), badSig, OwnerTrust_REPLACE_ALLOW_PENDING));
    EXPECT_EQ(0, memcmp(g_OwnerTrust.owners[0].id.bytes, Id(2), 16));
    EXPECT_EQ(OwnerTrustOwnerState_Pending, g_OwnerTrust.owners[0].state);
    EXPECT_EQ(nullptr, g_OwnerTrust.owners[0].cert);
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    EXPECT_NE(0, access(Platform_Path("/etc/tulo/certs/000000b0-1111-4111-8111-000000000001.public"), F_OK));
    EXPECT_EQ(2, g_OwnerTrust.rightsLen);
    ASSERT_EQ(0, OwnerTrust_ReplaceOwnerKeyEx(Id(1), Key(3, OwnerTrustKeyType_Owner, true), OwnerTrust_REPLACE_CLEAR_REGIONS));
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    EXPECT_EQ(0, g_OwnerTrust.rightsLen);
    EXPECT_EQ(2, StoredOwners());
}

TEST_F(OwnerListTest, PurgeStopsAfter256Files)
{
    const std::string certs = Platform_Path("/etc/tulo/certs");
    for (int i = 0; i < 300; i++) ASSERT_TRUE(WriteFileText(certs + "/f" + std::to_string(i), "x"));
    EXPECT_EQ(256, OwnerTrust_PurgeForeignCerts());
    EXPECT_EQ(1, otk::CountLines("Reset: stopped after 256 certs"));
    EXPECT_EQ(44, OwnerTrust_PurgeForeignCerts());
    EXPECT_EQ(0, OwnerTrust_PurgeForeignCerts());
    ASSERT_EQ(0, rmdir(certs.c_str()));
    EXPECT_EQ(-2, OwnerTrust_PurgeForeignCerts());
}

TEST_F(OwnerListTest, ResetWritesAnEmptyRecordFirst)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ASSERT_EQ(0, OwnerTrust_AddOwner(Key(0, OwnerTrustKeyType_Owner, true)));
    BreakSaves(true);
    EXPECT_EQ(-5, OwnerTrust_Reset());
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    BreakSaves(false);
    EXPECT_EQ(0, OwnerTrust_Reset());
    EXPECT_EQ(OwnerTrustState_Unowned, OwnerTrust_GetState());
    EXPECT_EQ(0, StoredOwners());
    uint8_t module[64];
    EXPECT_EQ(0, OwnerTrust_GetModuleState(module));
}
