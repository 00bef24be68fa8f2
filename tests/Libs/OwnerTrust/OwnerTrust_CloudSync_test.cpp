// The boot check of stored owner certificates: kept when they verify, a downgrade when they do
// not, and a deferral while the wall clock is unknown.
#include <gtest/gtest.h>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "Libs/SystemTime.h"

using namespace testkeys;

namespace {

class BootVerifyTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        g_SystemTimeMS_IsSet = 1;
        InstallMaster();
        UseDeviceId();
        ASSERT_EQ(0, OwnerTrust_Initialize());
    }
    void TearDown() override
    {
        OwnerTrust_CloudSync_Dispose();
        OwnerTrust_Dispose();
        g_SystemTimeMS_IsSet = 0;
        DrivenClockTest::TearDown();
    }
    // An Owned unit whose owner holds a master-signed certificate with that expiry.
    void Own(uint64_t expiry)
    {
        ComPublicKey* pending = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
        ASSERT_EQ(0, OwnerTrust_SetPendingOwner(pending));
        ComPublicKey* cert =
            Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner, expiry, "master", kMasterId});
        ASSERT_EQ(0, OwnerTrust_PromotePendingWithCert(cert));
        ASSERT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
        ComPublicKey_DisposePtr(&pending);
        ComPublicKey_DisposePtr(&cert);
    }
    TempRoot root;
};

TEST_F(BootVerifyTest, NothingToCheckWhileNotOwned)
{
    EXPECT_EQ(0, OwnerTrust_CloudSync_BootVerify());
    ComPublicKey* pending = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(pending));
    EXPECT_EQ(0, OwnerTrust_CloudSync_BootVerify());
    EXPECT_EQ(0u, OwnerTrust_CloudSync_Work(kMonoStart));  // the auth session is offline
    ComPublicKey_DisposePtr(&pending);
}

TEST_F(BootVerifyTest, AGoodCertificateStays)
{
    Own(0);
    EXPECT_EQ(1, OwnerTrust_CloudSync_BootVerify());
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
}

TEST_F(BootVerifyTest, ACertificateThatNoLongerVerifiesIsDowngraded)
{
    Own(0);
    ASSERT_EQ(0, remove(Platform_Path("/etc/tulo/master.public")));  // the anchor is gone: fail closed
    EXPECT_EQ(-1, OwnerTrust_CloudSync_BootVerify());
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    EXPECT_EQ(1, OwnerTrust_OwnerCount());
}

TEST_F(BootVerifyTest, AnExpiredCertificateIsDowngraded)
{
    Own(kWallStart + 1000);
    SystemClock_SetWall(kWallStart + 1001);
    EXPECT_EQ(-1, OwnerTrust_CloudSync_BootVerify());
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
}

TEST_F(BootVerifyTest, AnUnknownClockDefersTheCheckToTheFirstPassAfterItIsSet)
{
    Own(kWallStart + 1000);
    g_SystemTimeMS_IsSet = 0;
    SystemClock_SetWall(kWallStart + 5000);  // expired, but nobody knows yet
    EXPECT_EQ(-2, OwnerTrust_CloudSync_BootVerify());
    OwnerTrust_CloudSync_Work(kMonoStart);
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    g_SystemTimeMS_IsSet = 1;
    OwnerTrust_CloudSync_Work(kMonoStart + 100);
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
}

TEST_F(BootVerifyTest, PromotionRefusals)
{
    ComPublicKey* cert = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner, 0, "master", kMasterId});
    EXPECT_EQ(-2, OwnerTrust_PromotePendingWithCert(nullptr));
    EXPECT_EQ(-1, OwnerTrust_PromotePendingWithCert(cert));  // Unowned
    ComPublicKey* pending = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(pending));
    ComPublicKey* selfSigned = Cert({"owner", kOwnerId, "owner@example.test", 2, 0, "owner", kOwnerId});
    EXPECT_EQ(-2, OwnerTrust_PromotePendingWithCert(selfSigned));
    EXPECT_EQ(0u, OwnerTrust_CloudSync_GetDeniedCerts());
    EXPECT_EQ(0, OwnerTrust_PromotePendingWithCert(cert));
    EXPECT_EQ(-1, OwnerTrust_PromotePendingWithCert(cert));  // no longer Pending
    for (ComPublicKey* k : {cert, pending, selfSigned}) ComPublicKey_DisposePtr(&k);
}

}  // namespace
