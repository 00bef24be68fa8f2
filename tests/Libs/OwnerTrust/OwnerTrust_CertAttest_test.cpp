// Certificate predicates, owner-key intake, the record peek and the device attestation, against
// the test-only fixture keys.
#include <gtest/gtest.h>

#include <string>

#include "Libs/Communication/ComKeyRecord.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "Libs/SystemTime.h"

using namespace testkeys;

namespace {

class CertTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        InstallMaster();
        UseDeviceId();
        g_SystemTimeMS_IsSet = 1;
    }
    void TearDown() override
    {
        OwnerTrust_Attest_Dispose();
        g_SystemTimeMS_IsSet = 0;
        DrivenClockTest::TearDown();
    }
    TempRoot root;
};

CertSpec OwnerCert()
{
    return {"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner, 0, "master", kMasterId};
}

int32_t Owner(const CertSpec& s)
{
    ComPublicKey* c = Cert(s);
    int32_t r = OwnerTrust_VerifyOwnerCert(c);
    ComPublicKey_DisposePtr(&c);
    return r;
}

TEST_F(CertTest, OwnerPredicateGivesEachCode)
{
    struct Case {
        const char* what;
        CertSpec spec;
        int32_t code;
    };
    CertSpec wrongType = OwnerCert(), noMail = OwnerCert(), v2 = OwnerCert(), unsignedCert = OwnerCert(),
             otherSigner = OwnerCert(), forged = OwnerCert(), account = OwnerCert(), team = OwnerCert();
    wrongType.keyType = OwnerTrustKeyType_Share;
    noMail.mail = "";
    v2.version = 2;
    unsignedCert.signerKey = "";
    otherSigner.signerKey = "rogue";
    otherSigner.signerId = kRogueId;
    forged.signerKey = "rogue";  // claims the master as signer
    account.keyType = OwnerTrustKeyType_Account;
    team.keyType = OwnerTrustKeyType_Team;
    const Case cases[] = {
        {"owner", OwnerCert(), 0},
        {"account", account, 0},
        {"team", team, 0},
        {"unsigned", unsignedCert, -2},
        {"signed by another key", otherSigner, -3},
        {"claims the master, signed by another key", forged, -5},
        {"version 2", v2, -6},
        {"no mail", noMail, -7},
        {"a Share key", wrongType, -11},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, Owner(c.spec)) << c.what;
    EXPECT_EQ(-1, OwnerTrust_VerifyOwnerCert(nullptr));
}

TEST_F(CertTest, TheScriptsHandSignedRecordsVerify)
{
    // Signed outside the program: the signature form of the records matches the program's.
    ComPublicKey* owner = FromBytes(Fixture("owner.cert"));
    EXPECT_EQ(0, OwnerTrust_VerifyOwnerCert(owner));
    ComPublicKey* device = FromBytes(Fixture("device.cert"));
    EXPECT_EQ(0, OwnerTrust_VerifyDeviceCert(device));
    EXPECT_EQ(-7, OwnerTrust_VerifyShareMailCert(device));
    ComPublicKey_DisposePtr(&owner);
    ComPublicKey_DisposePtr(&device);
}

TEST_F(CertTest, WithoutTheMasterRecordNothingVerifies)
{
    ASSERT_EQ(0, remove(Platform_Path("/etc/tulo/master.public")));
    EXPECT_EQ(-4, Owner(OwnerCert()));
}

TEST_F(CertTest, DeviceAndShareMailPredicates)
{
    ComPublicKey* device = Cert({"device", kDeviceId, "", OwnerTrustKeyType_Device, 0, "master", kMasterId});
    ComPublicKey* withMail = Cert({"device", kDeviceId, "d@example.test", OwnerTrustKeyType_Device, 0, "master", kMasterId});
    ComPublicKey* mail = Cert({"owner2", kOwner2Id, "friend@example.test", OwnerTrustKeyType_Share, 0, "master", kMasterId});
    EXPECT_EQ(0, OwnerTrust_VerifyDeviceCert(device));
    EXPECT_EQ(-10, OwnerTrust_VerifyDeviceCert(withMail));
    EXPECT_EQ(-11, OwnerTrust_VerifyOwnerCert(withMail));
    EXPECT_EQ(0, OwnerTrust_VerifyShareMailCert(mail));
    EXPECT_EQ(-11, OwnerTrust_VerifyOwnerCert(mail));
    for (ComPublicKey* c : {device, withMail, mail}) ComPublicKey_DisposePtr(&c);
}

TEST_F(CertTest, MasterExpiryIsValidAtItsMillisecond)
{
    CertSpec s = OwnerCert();
    s.expiry = kWallStart + 5000;
    SystemClock_SetWall(kWallStart + 5000);
    EXPECT_EQ(0, Owner(s));
    SystemClock_SetWall(kWallStart + 5001);
    EXPECT_EQ(-8, Owner(s));
}

TEST_F(CertTest, AnUnknownClockFailsOnlyExpiringCertificates)
{
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(0, Owner(OwnerCert()));
    CertSpec s = OwnerCert();
    s.expiry = kWallStart + 86400000;
    EXPECT_EQ(-9, Owner(s));
}

TEST_F(CertTest, DeviceSignedShareExpiresFromItsSecond)
{
    InstallPrivate("device", kDeviceId, OwnerTrustKeyType_Device);
    ComPublicKey* pub = Cert({"device", kDeviceId, "", OwnerTrustKeyType_Device});
    InstallPublic(pub);
    ComPublicKey_DisposePtr(&pub);
    auto share = [](uint64_t expiry, const char* signerKey = "device", const char* signerId = kDeviceId,
                    uint8_t type = OwnerTrustKeyType_Share) {
        ComPublicKey* c = Cert({"owner2", kOwner2Id, "friend@example.test", type, expiry, signerKey, signerId});
        int32_t r = OwnerTrust_VerifyShareCert(c);
        ComPublicKey_DisposePtr(&c);
        return r;
    };
    uint64_t second = kWallStart / 1000;
    SystemClock_SetWall(kWallStart + 999);  // still within that second
    EXPECT_EQ(-8, share(second));
    EXPECT_EQ(0, share(second + 1));
    EXPECT_EQ(0, share(0));
    EXPECT_EQ(-3, share(0, "master", kMasterId));
    EXPECT_EQ(-5, share(0, "rogue", kDeviceId));
    EXPECT_EQ(-11, share(0, "device", kDeviceId, OwnerTrustKeyType_Owner));
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(-9, share(second + 1));
}

TEST_F(CertTest, ShareCertWithoutADeviceKeyFailsClosed)
{
    ComPublicKey* c = Cert({"owner2", kOwner2Id, "friend@example.test", OwnerTrustKeyType_Share, 0, "device", kDeviceId});
    EXPECT_EQ(-4, OwnerTrust_VerifyShareCert(c));
    ComPublicKey_DisposePtr(&c);
}

TEST_F(CertTest, CertMatchesPendingNeedsIdMailAndKey)
{
    ComPublicKey* pending = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ComPublicKey* cert = Cert(OwnerCert());
    ComPublicKey* otherKey = Cert({"owner2", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner, 0, "master", kMasterId});
    ComPublicKey* otherMail = Cert({"owner", kOwnerId, "Owner@example.test", OwnerTrustKeyType_Owner, 0, "master", kMasterId});
    EXPECT_EQ(1, OwnerTrust_CertMatchesPending(cert, pending));
    EXPECT_EQ(0, OwnerTrust_CertMatchesPending(otherKey, pending));
    EXPECT_EQ(0, OwnerTrust_CertMatchesPending(otherMail, pending));
    EXPECT_EQ(0, OwnerTrust_CertMatchesPending(cert, nullptr));
    for (ComPublicKey* c : {pending, cert, otherKey, otherMail}) ComPublicKey_DisposePtr(&c);
}

TEST_F(CertTest, OwnerKeyIntake)
{
    auto intake = [](ComPublicKey* offered, int32_t allowSigned) {
        Bytes b = ToBytes(offered);
        ComPublicKey* out = nullptr;
        ComPublicKey_InitializePtr(nullptr, 0, &out);
        int32_t r = OwnerTrust_Key_ParseOwnerKey(out, b.data(), int32_t(b.size()), allowSigned);
        ComPublicKey_DisposePtr(&out);
        return r;
    };
    ComPublicKey* good = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ComPublicKey* signedKey = Cert(OwnerCert());
    ComPublicKey* device = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Device});
    ComPublicKey* noMail = Cert({"owner", kOwnerId, "", OwnerTrustKeyType_Owner});
    ComPublicKey* master = Cert({"owner", kMasterId, "owner@example.test", OwnerTrustKeyType_Owner});
    ComPublicKey* v2 = Cert({"owner", kOwnerId, "owner@example.test", 0, 0, "", nullptr, 2});
    ComPublicKey* small = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ComKey_Generate(small->key, ComKey_Size_1024);
    EXPECT_EQ(0, intake(good, 0));
    EXPECT_EQ(-4, intake(signedKey, 0));
    EXPECT_EQ(0, intake(signedKey, 1));
    EXPECT_EQ(-8, intake(device, 0));
    EXPECT_EQ(-5, intake(noMail, 0));
    EXPECT_EQ(-7, intake(master, 0));
    EXPECT_EQ(-3, intake(v2, 0));
    EXPECT_EQ(-6, intake(small, 0));
    uint8_t junk[8] = {3, 0, 1, 2, 3, 4, 5, 6};
    ComPublicKey out;
    ComPublicKey_Initialize(&out, nullptr, 0);
    EXPECT_EQ(-2, OwnerTrust_Key_ParseOwnerKey(&out, junk, sizeof junk, 0));
    EXPECT_EQ(-1, OwnerTrust_Key_ParseOwnerKey(&out, junk, 0, 0));
    ComPublicKey_Dispose(&out);
    for (ComPublicKey* c : {good, signedKey, device, noMail, master, v2, small}) ComPublicKey_DisposePtr(&c);
}

TEST_F(CertTest, PeekReadsTheFieldsAndRefusesDamage)
{
    ComPublicKey* c = Cert(OwnerCert());
    Bytes b = ToBytes(c);
    OwnerTrustKeySummary s;
    ASSERT_EQ(0, OwnerTrust_Key_Peek(b.data(), uint32_t(b.size()), &s));
    EXPECT_EQ(3, s.version);
    EXPECT_STREQ(kOwnerId, s.id.text);
    EXPECT_STREQ("owner@example.test", s.mail);
    EXPECT_EQ(OwnerTrustKeyType_Owner, s.keyType);
    EXPECT_EQ(1, s.isSigned);

    Bytes badCrc = b, badVersion = b, cut = b;
    badCrc[20] ^= 1;
    badVersion[0] = 4;
    cut.resize(40);
    EXPECT_EQ(-1, OwnerTrust_Key_Peek(b.data(), 4, &s));
    EXPECT_EQ(-2, OwnerTrust_Key_Peek(badVersion.data(), uint32_t(b.size()), &s));
    EXPECT_EQ(-3, OwnerTrust_Key_Peek(cut.data(), uint32_t(cut.size()), &s));
    EXPECT_EQ(-4, OwnerTrust_Key_Peek(badCrc.data(), uint32_t(b.size()), &s));
    // A body that ends inside the DER.
    Bytes shortBody(b.begin() + 3, b.begin() + 3 + 60);
    Bytes truncated = Reframe(3, shortBody);
    EXPECT_EQ(-10, OwnerTrust_Key_Peek(truncated.data(), uint32_t(truncated.size()), &s));
    ComPublicKey_DisposePtr(&c);
}

TEST_F(CertTest, PeekOfALongMailDependsOnTheVersion)
{
    for (uint8_t version : {2, 3}) {
        ComPublicKey* c = Cert({"owner", kOwnerId, "", OwnerTrustKeyType_Owner, 0, "", nullptr, version});
        Bytes b = ToBytes(c);
        Bytes body(b.begin() + 3, b.end() - 2);
        Bytes longMail(70, 'm');
        body[16] = 70;  // the mail length, 0 before
        body.insert(body.begin() + 17, longMail.begin(), longMail.end());
        Bytes framed = Reframe(version, body);
        OwnerTrustKeySummary s;
        if (version == 2) {
            ASSERT_EQ(0, OwnerTrust_Key_Peek(framed.data(), uint32_t(framed.size()), &s));
            EXPECT_STREQ("", s.mail);
            EXPECT_STREQ(kOwnerId, s.id.text);
        } else {
            EXPECT_EQ(-11, OwnerTrust_Key_Peek(framed.data(), uint32_t(framed.size()), &s));
        }
        ComPublicKey_DisposePtr(&c);
    }
}

// ---- attestation

class AttestTest : public CertTest {
protected:
    void InstallDeviceCert(const CertSpec& s)
    {
        ComPublicKey* c = Cert(s);
        Bytes b = ToBytes(c);
        CertsFolder();
        WriteFile(ComPublicKey_GetPath(kDeviceId), b);
        ComPublicKey_DisposePtr(&c);
    }
    CertSpec DeviceCert() { return {"device", kDeviceId, "", OwnerTrustKeyType_Device, 0, "master", kMasterId}; }
};

TEST_F(AttestTest, SelfCheckCodes)
{
    InstallPrivate("device", kDeviceId, OwnerTrustKeyType_Device);
    struct Case {
        const char* what;
        CertSpec spec;
        bool install;
        int32_t code;
    };
    CertSpec otherPair = DeviceCert(), otherId = DeviceCert(), unsignedCert = DeviceCert();
    otherPair.key = "rogue";
    otherId.id = kRogueId;
    unsignedCert.signerKey = "";
    const Case cases[] = {
        {"good", DeviceCert(), true, 0},
        {"missing", DeviceCert(), false, -2},
        {"unsigned", unsignedCert, true, -4},
        {"names another device", otherId, true, -5},
        {"another key pair", otherPair, true, -6},
    };
    for (const Case& c : cases) {
        remove(ComPublicKey_GetPath(kDeviceId));
        if (c.install) InstallDeviceCert(c.spec);
        EXPECT_EQ(c.code, OwnerTrust_Attest_Initialize()) << c.what;
        EXPECT_EQ(c.code, OwnerTrust_Attest_SelfCheckResult()) << c.what;
        EXPECT_EQ(c.code == 0, OwnerTrust_Attest_IsValid() == 1) << c.what;
    }
    WriteFileText(ComPublicKey_GetPath(kDeviceId), "not a record");
    EXPECT_EQ(-3, OwnerTrust_Attest_Initialize());
}

TEST_F(AttestTest, NoDeviceKeyIsReportedAndTheUnitGoesOn)
{
    EXPECT_EQ(-2, OwnerTrust_Attest_SelfCheckResult());
    EXPECT_EQ(-7, OwnerTrust_Attest_Initialize());
    EXPECT_EQ(0, OwnerTrust_Attest_IsValid());
    ComKey* key = nullptr;
    EXPECT_EQ(-7, OwnerTrust_Attest_GetDeviceSigner(&key, nullptr));
    EXPECT_EQ(-1, OwnerTrust_Attest_GetDeviceSigner(nullptr, nullptr));
}

TEST_F(AttestTest, StoreCertChecksThenReplacesTheFile)
{
    InstallPrivate("device", kDeviceId, OwnerTrustKeyType_Device);
    InstallDeviceCert({"device", kDeviceId, "", OwnerTrustKeyType_Device});  // the unsigned public key
    EXPECT_EQ(-4, OwnerTrust_Attest_Initialize());
    std::string before = ReadFileText(ComPublicKey_GetPath(kDeviceId));

    CertSpec wrong = DeviceCert();
    wrong.key = "rogue";
    ComPublicKey* bad = Cert(wrong);
    Bytes badBytes = ToBytes(bad);
    EXPECT_EQ(-6, OwnerTrust_Attest_StoreCert(badBytes.data(), int32_t(badBytes.size())));
    EXPECT_EQ(before, ReadFileText(ComPublicKey_GetPath(kDeviceId)));
    EXPECT_EQ(-1, OwnerTrust_Attest_StoreCert(badBytes.data(), 1025));

    Bytes good = Fixture("device.cert");
    EXPECT_EQ(0, OwnerTrust_Attest_StoreCert(good.data(), int32_t(good.size())));
    EXPECT_EQ(std::string(good.begin(), good.end()), ReadFileText(ComPublicKey_GetPath(kDeviceId)));
    EXPECT_FALSE(File_Exist((std::string(ComPublicKey_GetPath(kDeviceId)) + ".tmp").c_str()));
    EXPECT_EQ(1, OwnerTrust_Attest_IsValid());
    ComPublicKey loaded;
    ComPublicKey_Initialize(&loaded, nullptr, 0);
    EXPECT_EQ(0, OwnerTrust_Attest_LoadCert(&loaded));
    EXPECT_STREQ(kDeviceId, loaded.id.text);
    ComPublicKey_Dispose(&loaded);
    ComPublicKey_DisposePtr(&bad);
}

TEST_F(AttestTest, ChallengeSignatureIsBoundToTheDevice)
{
    InstallPrivate("device", kDeviceId, OwnerTrustKeyType_Device);
    OwnerTrust_Attest_Initialize();
    uint8_t challenge[32];
    for (int i = 0; i < 32; i++) challenge[i] = uint8_t(i * 7);
    uint8_t signature[256];
    int32_t size = sizeof signature;
    ASSERT_EQ(0, OwnerTrust_Attest_SignChallenge(challenge, 32, signature, &size));
    EXPECT_EQ(256, size);
    ComPublicKey* pub = Cert({"device", kDeviceId, "", OwnerTrustKeyType_Device});
    uuid device = Id(kDeviceId), other = Id(kRogueId);
    EXPECT_EQ(0, OwnerTrust_Attest_VerifyChallenge(pub, device.bytes, challenge, 32, signature, size));
    EXPECT_EQ(-8, OwnerTrust_Attest_VerifyChallenge(pub, other.bytes, challenge, 32, signature, size));
    challenge[0] ^= 1;
    EXPECT_EQ(-8, OwnerTrust_Attest_VerifyChallenge(pub, device.bytes, challenge, 32, signature, size));
    EXPECT_EQ(-1, OwnerTrust_Attest_SignChallenge(challenge, 15, signature, &size));
    EXPECT_EQ(-1, OwnerTrust_Attest_VerifyChallenge(pub, device.bytes, challenge, 65, signature, size));
    ComPublicKey_DisposePtr(&pub);
}

}  // namespace
