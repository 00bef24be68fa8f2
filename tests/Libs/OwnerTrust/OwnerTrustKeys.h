// tests/Libs/OwnerTrust/OwnerTrustKeys.h
// Key records for the ownership tests: a test master key (written as the unit's trust anchor
// under the temporary root) and owner keys made once per test program, plus a recorded log.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Folder.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "TuloCore.h"
#include "support/TestSupport.h"

namespace otk {

constexpr int kKeys = 10;

// 1024-bit keys: the checks under test do not depend on the size, and they are quick to make.
struct Keys {
    ComPrivateKey master;
    ComPrivateKey owner[kKeys];
    Keys()
    {
        ComPrivateKey_Initialize(&master, nullptr, 0);
        ComPrivateKey_Generate(&master, ComKey_Size_1024, "a0000000-0000-4000-8000-00000000000a", 2);
        for (int i = 0; i < kKeys; i++) {
            char id[37];
            snprintf(id, sizeof id, "%08x-1111-4111-8111-%012x", 0xb0 + i, i + 1);
            ComPrivateKey_Initialize(&owner[i], nullptr, 0);
            ComPrivateKey_Generate(&owner[i], ComKey_Size_1024, id, 2);
        }
    }
};

inline Keys& AllKeys()
{
    static Keys* keys = new Keys;  // lives for the whole program
    return *keys;
}

// A public record of owner key i: version 3, the key type and mail given, signed by the master
// key when asked (with that expiry in ms, 0 none), or by another owner key (signer >= 0).
inline ComPublicKey* OwnerKey(int i, uint8_t keyType = OwnerTrustKeyType_Owner, bool masterSigned = false,
                              const char* mail = "owner@example.com", uint64_t expiry = 0, int signer = -1)
{
    auto* pub = new ComPublicKey;
    EXPECT_EQ(0, ComPublicKey_Initialize(pub, nullptr, 0));
    EXPECT_EQ(0, ComPrivateKey_ExportPublicKey(&AllKeys().owner[i], pub));
    pub->id = AllKeys().owner[i].id;
    ComPublicKey_SetVersion(pub, 3);
    ComPublicKey_SetMail(pub, mail);
    pub->keyType = keyType;
    if (masterSigned) {
        EXPECT_EQ(0, ComPublicKey_Sign(pub, expiry, AllKeys().master.id.bytes, AllKeys().master.key));
    }
    if (signer >= 0) {
        EXPECT_EQ(0, ComPublicKey_Sign(pub, expiry, AllKeys().owner[signer].id.bytes, AllKeys().owner[signer].key));
    }
    return pub;
}

inline void Dispose(ComPublicKey* pub)
{
    ComPublicKey_Dispose(pub);
    delete pub;
}

inline std::vector<uint8_t> Bytes(ComPublicKey* pub)
{
    std::vector<uint8_t> out(2048);
    uint32_t n = uint32_t(out.size());
    EXPECT_GT(ComPublicKey_ToBytes(pub, out.data(), &n), 0);
    out.resize(n);
    return out;
}

inline std::vector<uint8_t> OwnerBlob(int i, uint8_t keyType = OwnerTrustKeyType_Owner, bool masterSigned = false)
{
    ComPublicKey* k = OwnerKey(i, keyType, masterSigned);
    std::vector<uint8_t> b = Bytes(k);
    Dispose(k);
    return b;
}

// The master key's self-signed record as the unit's trust anchor.
inline void WriteMaster()
{
    ComPublicKey master;
    ASSERT_EQ(0, ComPublicKey_Initialize(&master, nullptr, 0));
    ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(&AllKeys().master, &master));
    master.id = AllKeys().master.id;
    ComPublicKey_SetVersion(&master, 3);
    ASSERT_EQ(0, ComPublicKey_Sign(&master, 0, AllKeys().master.id.bytes, AllKeys().master.key));
    ASSERT_EQ(0, ComPublicKey_SaveToFile(&master, Platform_Path("/etc/tulo/master.public")));
    ComPublicKey_Dispose(&master);
}

}  // namespace otk

namespace otk {

// The lines the ownership module logs, for tests that pin a message.
inline std::vector<std::string>& Lines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void CaptureLog()
{
    static NLogSink sink = {"capture", 0,
                            [](NLogSink*, const NLogEntry* e) {
                                if (e->tag && strcmp(e->tag, "OwnerTrust") == 0) Lines().emplace_back(e->message);
                            },
                            nullptr, nullptr};
    static bool added = false;
    NLog_Initialize();
    if (!added) NLog_AddSink(&sink);
    added = true;
    Lines().clear();
}

inline int CountLines(const std::string& part)
{
    int n = 0;
    for (const std::string& l : Lines())
        if (l.find(part) != std::string::npos) n++;
    return n;
}

}  // namespace otk

namespace otk {

constexpr const char* kDevice = "01020304-0005-0100-0000-112233445566";

// A unit with its certificates folder, a device id, the test master key as trust anchor and a
// driven clock, under a temporary root; the ownership state is cleared afterwards.
class Fixture : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
        ASSERT_EQ(1, ComID_Parse(kDevice, &g_TuloCore.deviceId));
        WriteMaster();
        CaptureLog();
    }
    void TearDown() override
    {
        OwnerTrust_Dispose();
        DrivenClockTest::TearDown();
    }
    const uint8_t* Id(int i) { return AllKeys().owner[i].id.bytes; }

    TempRoot root;
};

}  // namespace otk
