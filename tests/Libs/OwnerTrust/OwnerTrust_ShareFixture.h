// tests/Libs/OwnerTrust/OwnerTrust_ShareFixture.h
// An Owned unit with its device signer, and share records built byte by byte from their wire
// layout and signed with the test-only keys, for the share tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "Libs/SystemTime.h"
#include "Libs/base64.h"

namespace sharetest {

using namespace testkeys;

inline const char* kRecipientId = kRogueId;  // the "rogue" key stands for the recipient's own

inline void PutLE(Bytes& b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

inline void PutId(Bytes& b, size_t at, const char* text)
{
    if (text) memcpy(&b[at], Id(text).bytes, 16);
}

// label + covered bytes, signed with a fixture key, written at `at`.
inline void Sign(Bytes& b, const char* label, size_t covered, size_t at, const std::string& key)
{
    Bytes body(label, label + strlen(label));
    body.insert(body.end(), b.begin(), b.begin() + long(covered));
    uint8_t sig[256];
    uint32_t n = sizeof sig;
    ASSERT_EQ(0, ComKey_CreateSignature(Private(key), body.data(), uint32_t(body.size()), sig, &n));
    ASSERT_EQ(256u, n);
    memcpy(&b[at], sig, n);
}

struct GrantSpec {
    uint8_t grant = 1;                        // last byte of the grantId
    const char* recipient = kRecipientId;     // null: by mail
    const char* mail = "friend@example.test";
    uint32_t scope = 1;
    uint32_t epoch = 0;
    uint64_t issuedAt = 0;                    // 0: now
    uint64_t expiresAt = 0;
    std::string signer = "owner";
    const char* device = kDeviceId;
    uint8_t sigAlg = 2;
    const uint8_t* pin = nullptr;
};

inline Bytes Grant(const GrantSpec& s)
{
    Bytes g(416, 0);
    g[0] = 1;
    g[16] = s.grant;
    PutLE(g, 17, s.epoch, 4);
    PutId(g, 21, s.device);
    PutId(g, 37, s.recipient);
    memcpy(&g[53], s.mail, strlen(s.mail));
    if (s.pin) memcpy(&g[118], s.pin, 16);
    PutLE(g, 134, s.scope, 4);
    PutLE(g, 138, s.issuedAt ? s.issuedAt : SystemTimeMS(nullptr) / 1000, 8);
    PutLE(g, 146, s.expiresAt, 8);
    g[154] = s.sigAlg;
    Sign(g, OwnerTrust_Share_GRANT_LABEL, 154, 155, s.signer);
    return g;
}

inline Bytes Revoke(uint8_t grant, uint32_t epoch, const std::string& signer = "owner")
{
    Bytes r(302, 0);
    r[0] = 1;
    r[16] = grant;  // 0: all
    if (!grant) r[1] = 0;
    PutId(r, 17, kDeviceId);
    PutLE(r, 33, epoch, 4);
    PutLE(r, 37, SystemTimeMS(nullptr) / 1000, 8);
    r[45] = 2;
    Sign(r, OwnerTrust_Share_REVOKE_LABEL, 45, 46, signer);
    return r;
}

inline Bytes Transfer(uint8_t transfer, const char* newOwner, const char* mail, const Bytes& key,
                      const std::string& signer = "owner")
{
    size_t n = key.size();
    Bytes t(389 + n, 0);
    t[0] = 1;
    t[16] = transfer;
    PutId(t, 17, kDeviceId);
    PutId(t, 33, newOwner);
    memcpy(&t[49], mail, strlen(mail));
    PutLE(t, 114, n, 2);
    if (n) memcpy(&t[116], key.data(), n);
    PutLE(t, 116 + n, SystemTimeMS(nullptr) / 1000, 8);
    t[132 + n] = 2;
    Sign(t, OwnerTrust_Share_TRANSFER_LABEL, 132 + n, 133 + n, signer);
    return t;
}

// The recipient's submitted key record and its possession proof.
struct Submission {
    Bytes key;
    Bytes selfSig;
};

inline Submission Submit(const char* id = kRecipientId, const std::string& keyName = "rogue",
                         const std::string& proofKey = "rogue")
{
    ComPublicKey* k = Cert({keyName, id, "", 0});
    Submission s{ToBytes(k), {}};
    uint8_t der[ComPublicKey_MAX_DER];
    uint32_t n = 0;
    EXPECT_EQ(0, ComKey_ToBytes(k->key, ComKey_KIND_PUBLIC, der, sizeof der, &n));
    uuid recipient = Id(id);
    Bytes input(16 + n);
    memcpy(input.data(), recipient.bytes, 16);
    memcpy(input.data() + 16, der, n);
    uint8_t sig[256];
    uint32_t len = sizeof sig;
    EXPECT_EQ(0, ComKey_CreateSignature(Private(proofKey), input.data(), uint32_t(input.size()), sig, &len));
    s.selfSig.assign(sig, sig + len);
    ComPublicKey_DisposePtr(&k);
    return s;
}

inline std::string B64(const Bytes& b)
{
    std::string out(size_t(base64_length(int(b.size()))) + 1, '\0');
    int n = base64_encode_s(b.data(), int(b.size()), out.data(), int(out.size()));
    out.resize(size_t(n));
    return out;
}

// A unit owned by the "owner" fixture key (master-signed), with the device's key pair on file
// and the wall clock confirmed.
class Fixture : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        g_SystemTimeMS_IsSet = 1;
        InstallMaster();
        UseDeviceId();
        InstallPrivate("device", kDeviceId, OwnerTrustKeyType_Device);
        ComPublicKey* pub = Cert({"device", kDeviceId, "", OwnerTrustKeyType_Device});
        InstallPublic(pub);
        ComPublicKey_DisposePtr(&pub);
        ASSERT_EQ(0, OwnerTrust_Initialize());
        ComPublicKey* pending = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
        ASSERT_EQ(0, OwnerTrust_SetPendingOwner(pending));
        ComPublicKey* cert =
            Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner, 0, "master", kMasterId});
        ASSERT_EQ(0, OwnerTrust_PromotePendingWithCert(cert));
        ComPublicKey_DisposePtr(&pending);
        ComPublicKey_DisposePtr(&cert);
        ASSERT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    }
    void TearDown() override
    {
        OwnerTrust_Share_Dispose();
        OwnerTrust_CloudSync_Dispose();
        OwnerTrust_Attest_Dispose();
        OwnerTrust_Dispose();
        for (ComMessage* m : messages) {
            ComMessage_Dispose(m);
            delete m;
        }
        g_SystemTimeMS_IsSet = 0;
        DrivenClockTest::TearDown();
    }
    // A co-owner (owner2), Pending unless its key is master-signed.
    void AddCoOwner(bool verified)
    {
        ComPublicKey* k = Cert({"owner2", kOwner2Id, "two@example.test", OwnerTrustKeyType_Owner, 0,
                                verified ? "master" : "", verified ? kMasterId : nullptr});
        ASSERT_EQ(0, OwnerTrust_AddOwner(k));
        ComPublicKey_DisposePtr(&k);
    }
    int32_t Install(const GrantSpec& s)
    {
        Bytes g = Grant(s);
        return OwnerTrust_Share_Install(g.data(), int32_t(g.size()));
    }
    int32_t Apply(const Bytes& revoke) { return OwnerTrust_Share_Revoke(revoke.data(), int32_t(revoke.size())); }
    int32_t Enroll(const Submission& s, const char* id = kRecipientId)
    {
        return OwnerTrust_Share_Enroll(Id(id).bytes, s.key.data(), int32_t(s.key.size()), s.selfSig.data(),
                                       int32_t(s.selfSig.size()));
    }
    // A received message of the share session, signed (validated) by that id or unsigned.
    ComMessage* Message(const char* method, const char* signer = nullptr)
    {
        auto* m = new ComMessage;
        EXPECT_EQ(0, ComMessage_Initialize(m, 0, 0));
        ComMessage_SetMethodString(m, method);
        if (signer) memcpy(m->signer, Id(signer).bytes, 16);
        m->cryptography.RSA_Validated = signer != nullptr;
        messages.push_back(m);
        return m;
    }
    std::vector<ComMessage*> messages;
    TempRoot root;
};

}  // namespace sharetest
