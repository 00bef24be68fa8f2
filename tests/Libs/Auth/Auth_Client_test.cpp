// tests/Libs/Auth/Auth_Client_test.cpp
#include "Libs/Auth/Auth_Client.h"

#include <gtest/gtest.h>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/wrap_key.h"
#include "support/TestSupport.h"

namespace {

const char* kId = "d4d4d4d4-0000-4000-8000-00000000000d";

class AuthClientTest : public DrivenClockTest {
protected:
    void TearDown() override
    {
        Auth_Client_DisposeGlobal();
        DrivenClockTest::TearDown();
    }
    // A new key pair of kId in the certificate folder, the private record locked with the wrap key.
    static void WriteKeyFiles(ComPrivateKey* key)
    {
        ASSERT_EQ(0, ComPrivateKey_Initialize(key, nullptr, 1));
        ASSERT_EQ(0, ComPrivateKey_Generate(key, ComKey_Size_1024, kId, 1));
        ComPublicKey pub;
        ComPublicKey_Initialize(&pub, nullptr, 0);
        ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(key, &pub));
        ASSERT_EQ(0, ComPublicKey_Save(&pub));
        ComPublicKey_Dispose(&pub);
        ASSERT_EQ(0, ComPrivateKey_Lock(key));
        ASSERT_EQ(0, ComPrivateKey_Save(key));
    }
    static bool Signs(ComKey* key, const char* uuidText)
    {
        ComPublicKey pub;
        ComPublicKey_Initialize(&pub, uuidText, 0);
        uint8_t sig[256];
        uint32_t n = sizeof sig;
        bool ok = ComKey_CreateSignature(key, (const uint8_t*)"probe", 5, sig, &n) == 0 &&
                  ComKey_VerifySignature(ComPublicKey_GetKey(&pub), (const uint8_t*)"probe", 5, sig, n) == 0;
        ComPublicKey_Dispose(&pub);
        return ok;
    }
    TempRoot root;
};

}  // namespace

TEST_F(AuthClientTest, UnlockedKeyStaysInMemoryUntilItsFilesChange)
{
    ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
    uint8_t wrap[wrap_key_SIZE];
    memset(wrap, 0x3C, sizeof wrap);
    ASSERT_EQ(0, wrap_key_write(kId, wrap));
    ComPrivateKey first;
    WriteKeyFiles(&first);

    ComKey* key = Auth_Client_AddAndUnlockKey(kId, 0);
    ASSERT_NE(nullptr, key);
    EXPECT_TRUE(Signs(key, kId));
    // Without the wrap key no unlocking is possible: the key must come from memory.
    ASSERT_EQ(0, File_Remove(Platform_Path("/etc/wrap.key")));
    EXPECT_EQ(key, Auth_Client_AddAndUnlockKey(kId, 0));
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(kId, 1, &entry));
    EXPECT_TRUE(ComPrivateKey_IsUnlocked(entry->privateKey));

    // New key files (a new pair, the wrap key back) are read again.
    ASSERT_EQ(0, wrap_key_write(kId, wrap));
    ComPrivateKey second;
    WriteKeyFiles(&second);
    ComKey* again = Auth_Client_AddAndUnlockKey(kId, 0);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(Signs(again, kId)) << "the key of the new files";
    ComPrivateKey_Dispose(&first);
    ComPrivateKey_Dispose(&second);
}

TEST_F(AuthClientTest, PeerKeyUsesHaveABudgetPerSecond)
{
    for (int i = 0; i < Auth_Client_PEER_KEY_USES_PER_SECOND; i++)
        ASSERT_EQ(0, Auth_Client_TakePeerKeyUse("Sign", "peer")) << i;
    EXPECT_EQ(-1, Auth_Client_TakePeerKeyUse("Sign", "peer"));
    SystemClock_Advance(999);
    EXPECT_EQ(-1, Auth_Client_TakePeerKeyUse("Encrypt", "peer"));
    EXPECT_EQ(1u, g_AuthClient->budgetRefused) << "the first refusal is logged at once, the next counted";
    SystemClock_Advance(1);
    EXPECT_EQ(0, Auth_Client_TakePeerKeyUse("Sign", "peer"));
}
