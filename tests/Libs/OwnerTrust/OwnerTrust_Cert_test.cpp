// tests/Libs/OwnerTrust/OwnerTrust_Cert_test.cpp
// The light reader of public-key records that the trust record relies on to tell what an
// owner's blob is, and the master-key predicate for owner certificates.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/crc.h"
#include "OwnerTrustKeys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Rewrites a record's body length and check after an edit.
void Reseal(Bytes& b)
{
    uint16_t n = uint16_t(b.size() - 5);
    b[1] = uint8_t(n >> 8);
    b[2] = uint8_t(n);
    uint16_t c = crc16(0xAFAF, b.data() + 3, n);
    b[3 + n] = uint8_t(c >> 8);
    b[4 + n] = uint8_t(c);
}

class CertTest : public otk::Fixture {};

}  // namespace

TEST_F(CertTest, PeekReadsTheFieldsOrSaysWhyNot)
{
    ComPublicKey* k = otk::OwnerKey(1, OwnerTrustKeyType_Team, true, "team@example.com");
    Bytes v3 = otk::Bytes(k);
    ComPublicKey_SetVersion(k, 2);  // still signed: the signature field is what is read
    ComPublicKey_SetMail(k, "");
    Bytes v2 = otk::Bytes(k);
    otk::Dispose(k);
    const size_t mailAt = 3 + 16;  // the mail length byte
    const std::string longMail(70, 'm');
    struct Case {
        const char* what;
        const Bytes* base;
        std::function<void(Bytes&)> edit;
        int32_t result;
        const char* mail;
        uint8_t keyType;
        uint8_t isSigned;
    };
    const Case cases[] = {
        {"version 3", &v3, [](Bytes&) {}, 0, "team@example.com", OwnerTrustKeyType_Team, 1},
        {"version 2", &v2, [](Bytes&) {}, 0, "", 0, 1},
        {"four bytes", &v3, [](Bytes& b) { b.resize(4); }, -1, "", 0, 0},
        {"version 4", &v3, [](Bytes& b) { b[0] = 4; }, -2, "", 0, 0},
        {"body longer than the bytes", &v3, [](Bytes& b) { b.pop_back(); }, -3, "", 0, 0},
        {"check", &v3, [](Bytes& b) { b[10] ^= 1; }, -4, "", 0, 0},
        {"field past the body", &v3, [](Bytes& b) { b.resize(3 + 20); b.resize(b.size() + 2); Reseal(b); }, -10, "", 0, 0},
        {"version 3 mail of 70", &v3, [&](Bytes& b) {
             b.erase(b.begin() + mailAt + 1, b.begin() + mailAt + 1 + 16);
             b[mailAt] = 70;
             b.insert(b.begin() + mailAt + 1, longMail.begin(), longMail.end());
             Reseal(b);
         }, -11, "", 0, 0},
        {"version 2 mail of 70 reads empty", &v2, [&](Bytes& b) {
             b[mailAt] = 70;
             b.insert(b.begin() + mailAt + 1, longMail.begin(), longMail.end());
             Reseal(b);
         }, 0, "", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = *c.base;
        c.edit(b);
        OwnerTrustKeySummary s;
        ASSERT_EQ(c.result, OwnerTrust_Key_Peek(b.data(), uint32_t(b.size()), &s));
        if (c.result != 0) continue;
        EXPECT_STREQ(c.mail, s.mail);
        EXPECT_EQ(c.keyType, s.keyType);
        EXPECT_EQ(c.isSigned, s.isSigned);
        EXPECT_EQ(0, memcmp(s.id.bytes, Id(1), 16));
    }
    EXPECT_EQ(-1, OwnerTrust_Key_Peek(nullptr, 10, nullptr));
}

TEST_F(CertTest, OwnerCertificatesChainToTheMasterKeyAndExpireAfterTheirMillisecond)
{
    SystemTimeMS(nullptr);
    struct Case {
        const char* what;
        std::function<ComPublicKey*()> make;
        bool clockSet;
        int32_t result;
    };
    const uint64_t now = kWallStart;
    const Case cases[] = {
        {"master-signed, no expiry", [] { return otk::OwnerKey(1, OwnerTrustKeyType_Owner, true); }, false, 0},
        {"unsigned", [] { return otk::OwnerKey(1); }, true, -2},
        {"signed by another key", [] { return otk::OwnerKey(1, 2, false, "a@b.c", 0, 3); }, true, -3},
        {"no mail", [] { return otk::OwnerKey(1, OwnerTrustKeyType_Owner, true, ""); }, true, -7},
        {"a Share key", [] { return otk::OwnerKey(1, OwnerTrustKeyType_Share, true); }, true, -11},
        {"expires this millisecond", [&] { return otk::OwnerKey(1, 2, true, "a@b.c", now); }, true, 0},
        {"expired a millisecond ago", [&] { return otk::OwnerKey(1, 2, true, "a@b.c", now - 1); }, true, -8},
        {"expiring, clock unknown", [&] { return otk::OwnerKey(1, 2, true, "a@b.c", now + 1000); }, false, -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_SystemTimeMS_IsSet = c.clockSet;
        ComPublicKey* k = c.make();
        EXPECT_EQ(c.result, OwnerTrust_VerifyOwnerCert(k));
        otk::Dispose(k);
    }
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(-1, OwnerTrust_VerifyOwnerCert(nullptr));
}
