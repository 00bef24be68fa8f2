// tests/Libs/OwnerTrust/OwnerTrust_TestKeys.h
// The test-only RSA-2048 keys of tests/fixtures/test-only-keys (made once by
// tests/fixtures/make-test-only-keys.py), and certificates made from them as a test needs them.
// None of these is a product key; the "master" is a stand-in only the tests trust.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/crc.h"
#include "Libs/uuid.h"
#include "TuloCore.h"
#include "support/TestSupport.h"

namespace testkeys {

inline const char* kMasterId = "7e577e57-0000-4000-8000-0000000000aa";
inline const char* kServerId = "3a7f5c2e-91d4-4b8a-a6e3-5d0c8f1b2e47";
inline const char* kOwnerId = "7e577e57-0000-4000-8000-0000000000b1";
inline const char* kOwner2Id = "7e577e57-0000-4000-8000-0000000000b2";
inline const char* kRogueId = "7e577e57-0000-4000-8000-0000000000ee";
inline const char* kDeviceId = "5f3c9a1e-0000-0000-0000-0242ac110002";

using Bytes = std::vector<uint8_t>;

inline Bytes Fixture(const std::string& name)
{
    std::string s = ReadFileText(std::string(TULO_SOURCE_DIR) + "/tests/fixtures/test-only-keys/" + name);
    EXPECT_FALSE(s.empty()) << name;
    return Bytes(s.begin(), s.end());
}

inline uuid Id(const char* text)
{
    uuid u;
    uuid_Parse(&u, text);
    return u;
}

// The private key of a fixture name ("master", "server", "owner", "owner2", "rogue", "device"),
// loaded once per program.
inline ComKey* Private(const std::string& name)
{
    static auto* keys = new std::map<std::string, ComKey*>;  // kept for the program's life
    ComKey*& k = (*keys)[name];
    if (!k) {
        Bytes der = Fixture(name + ".der");
        EXPECT_EQ(0, ComKey_InitializePtr(&k));
        EXPECT_EQ(0, ComKey_FromBytes(k, der.data(), uint32_t(der.size())));
    }
    return k;
}

// A new public key holding the public half of a fixture key.
inline ComKey* PublicHalf(const std::string& name)
{
    uint8_t der[ComPublicKey_MAX_DER];
    uint32_t n = 0;
    EXPECT_EQ(0, ComKey_ToBytes(Private(name), ComKey_KIND_PUBLIC, der, sizeof der, &n));
    ComKey* k = nullptr;
    EXPECT_EQ(0, ComKey_InitializePtr(&k));
    EXPECT_EQ(0, ComKey_FromBytes(k, der, n));
    return k;
}

struct CertSpec {
    std::string key;            // fixture name of the certified key
    const char* id;
    std::string mail;
    uint8_t keyType = 0;
    uint64_t expiry = 0;
    std::string signerKey;      // fixture name of the signing key; "" unsigned
    const char* signerId = nullptr;
    uint8_t version = 3;
};

// A key record built from the fields of s; the caller disposes it (ComPublicKey_DisposePtr).
inline ComPublicKey* Cert(const CertSpec& s)
{
    ComPublicKey* r = nullptr;
    EXPECT_EQ(0, ComPublicKey_InitializePtr(nullptr, 0, &r));
    r->key = PublicHalf(s.key);
    uuid_Parse(&r->id, s.id);
    snprintf(r->mail, sizeof r->mail, "%s", s.mail.c_str());
    r->keyType = s.keyType;
    r->version = s.version;
    r->time = s.expiry;
    if (!s.signerKey.empty()) {
        uuid signer = Id(s.signerId);
        EXPECT_EQ(0, ComPublicKey_Sign(r, s.expiry, signer.bytes, Private(s.signerKey)));
    }
    // What a peer or a file hands over: the record as it reads back from its bytes.
    uint8_t bytes[2048];
    uint32_t n = sizeof bytes;
    EXPECT_GT(ComPublicKey_ToBytes(r, bytes, &n), 0);
    EXPECT_GT(ComPublicKey_FromBytes(r, bytes, &n), 0);
    return r;
}

inline Bytes ToBytes(ComPublicKey* r)
{
    uint8_t bytes[2048];
    uint32_t n = sizeof bytes;
    EXPECT_GT(ComPublicKey_ToBytes(r, bytes, &n), 0);
    return Bytes(bytes, bytes + n);
}

inline ComPublicKey* FromBytes(const Bytes& b)
{
    ComPublicKey* r = nullptr;
    EXPECT_EQ(0, ComPublicKey_InitializePtr(nullptr, 0, &r));
    uint32_t n = uint32_t(b.size());
    EXPECT_GT(ComPublicKey_FromBytes(r, b.data(), &n), 0);
    return r;
}

inline void WriteFile(const std::string& path, const Bytes& b)
{
    ASSERT_TRUE(WriteFileText(path, std::string(b.begin(), b.end()))) << path;
}

inline void CertsFolder() { Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")); }

// The trust anchor under the platform root.
inline void InstallMaster()
{
    Folder_CreateRecursive(Platform_Path("/etc/tulo"));
    WriteFile(Platform_Path("/etc/tulo/master.public"), Fixture("master.public"));
}

// A plain (unlocked) private-key record of a fixture key, in the certificate folder.
inline void InstallPrivate(const std::string& name, const char* id, uint8_t keyType)
{
    CertsFolder();
    ComPrivateKey rec;
    ComPrivateKey_Initialize(&rec, nullptr, 0);
    uuid_Parse(&rec.id, id);
    uint32_t n = 0;
    ASSERT_EQ(0, ComKey_ToBytes(Private(name), ComKey_KIND_PRIVATE, rec.data, sizeof rec.data, &n));
    rec.dataLength = uint16_t(n);
    rec.sizeIndex = ComKey_Size_2048;
    rec.keyType = keyType;
    rec.lockType = ComPrivateKey_LockType_None;
    ASSERT_EQ(0, ComPrivateKey_Save(&rec));
    ComPrivateKey_Dispose(&rec);
}

inline void InstallPublic(ComPublicKey* r)
{
    CertsFolder();
    ASSERT_EQ(0, ComPublicKey_Save(r));
}

// The controller's own id, as the core builds it, set to the fixture device's id.
inline void UseDeviceId()
{
    ASSERT_EQ(1, ComID_Parse(kDeviceId, &g_TuloCore.deviceId));
}

// A record's bytes with its framing recomputed after the body was changed.
inline Bytes Reframe(uint8_t version, const Bytes& body)
{
    Bytes out(3 + body.size() + 2);
    out[0] = version;
    out[1] = uint8_t(body.size() >> 8);
    out[2] = uint8_t(body.size());
    std::copy(body.begin(), body.end(), out.begin() + 3);
    uint16_t c = crc16(ComPublicKey_CRC_SEED, body.data(), uint32_t(body.size()));
    out[3 + body.size()] = uint8_t(c >> 8);
    out[4 + body.size()] = uint8_t(c);
    return out;
}

}  // namespace testkeys
