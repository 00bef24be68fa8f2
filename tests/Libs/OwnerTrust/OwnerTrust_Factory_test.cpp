// The factory console: command words and their replies, the sizes its arguments must have, the
// verifier it writes, a SPAKE2+ exchange against it, and the wipe only a resettable unit takes.
#include "Libs/OwnerTrust/OwnerTrust_Factory.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Communication/ComID.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollLabels.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareFixture.h"
#include "Libs/OwnerTrust/Spake2p.h"
#include "TuloCore.h"

using namespace testkeys;
using sharetest::B64;

namespace {

constexpr const char* kCode = "7K3M9Q2W4X6Z8B1C";

class FactoryTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        InstallMaster();
        UseDeviceId();
        CertsFolder();
        ASSERT_EQ(0, OwnerTrust_Initialize());
        OwnerTrust_Factory_Initialize();
    }
    void TearDown() override
    {
        OwnerTrust_UnregisterModule();
        OwnerTrust_Attest_Dispose();
        OwnerTrust_Dispose();
        DrivenClockTest::TearDown();
    }
    // The reply text; the code in `code`.
    std::string Run(const std::string& line)
    {
        char reply[4096];
        code = OwnerTrust_Factory_Execute(line.c_str(), reply, sizeof reply);
        return reply;
    }
    // The argument of "factory.verifier": version, saltLen, iterations, w0, L, salt.
    Bytes VerifierBlob(uint8_t saltLen = 16, int extra = 0)
    {
        Bytes b(103 + 32, 0);
        b[0] = 1;
        b[1] = saltLen;
        sharetest::PutLE(b, 2, 10000, 4);
        for (int i = 0; i < 32; i++) b[103 + size_t(i)] = uint8_t(0x40 + i);
        EXPECT_EQ(0, OwnerTrust_Passcode_Derive(kCode, &b[103], saltLen > 32 ? 32 : saltLen, 10000, &b[6], &b[38]));
        b.resize(103 + saltLen + size_t(extra));
        return b;
    }
    int32_t code = 0;
    TempRoot root;
};

TEST_F(FactoryTest, WordsArgumentsAndReplies)
{
    struct Case {
        const char* line;
        int32_t code;
        const char* reply;  // a prefix
    };
    const Case cases[] = {
        {"factory.pubkeyx", -2, "ERR -2"},
        {"factory.wipeout", -2, "ERR -2"},
        {"", -2, "ERR -2"},
        {" \tfactory.audit \t\r\n", 0,
         "OK audit secure_boot=0 secure_boot_release=0 flash_enc=0 flash_enc_mode=HOST flash_enc_release=0"},
        {"factory.cert", -1, "ERR -1"},
        {"factory.cert  \t", -1, "ERR -1"},
        {"factory.cert !!!!", -4, "ERR -4"},
        {"factory.pake.step", -1, "ERR -1"},
        {"factory.pake.step ****", -4, "ERR -4"},
        {"factory.verifier", -1, "ERR -1"},
        {"factory.pubkey \t ", -5, "ERR -5"},  // runs: no device key here
        {"factory.pake.begin", -5, "ERR -5"},   // no verifier yet
        {"help", 0, "OK factory console commands (OwnerTrust PRD 08 §6.1):\n  factory.pubkey "},
        {"?", 0, "OK factory console commands (OwnerTrust PRD 08 §6.1):\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string reply = Run(c.line);
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(0u, reply.rfind(c.reply, 0)) << reply;
    }
    std::string help = Run("help");
    EXPECT_NE(std::string::npos, help.find("factory.wipe")) << help;
    EXPECT_EQ(std::string::npos, help.find("ENTIRE")) << "the wipe leaves the file system alone";
    uint8_t master[16];
    ComPublicKey_GetMasterUUID(master);
    char masterText[uuid_TEXT_SIZE];
    uuid_ToString(master, masterText);
    EXPECT_EQ(std::string("OK ") + masterText, Run("factory.root"));

    EXPECT_EQ(-1, OwnerTrust_Factory_Execute(nullptr, nullptr, 0));
    EXPECT_EQ(-1, OwnerTrust_Factory_Execute(("factory.audit" + std::string(2036, ' ')).c_str(), nullptr, 0));
    EXPECT_EQ(0, OwnerTrust_Factory_Execute(("factory.audit" + std::string(2035, ' ')).c_str(), nullptr, 0));
    char small[8] = "unused";
    EXPECT_EQ(0, OwnerTrust_Factory_Execute("factory.audit", small, 0));
    EXPECT_STREQ("unused", small);
    EXPECT_EQ(0, OwnerTrust_Factory_Execute("factory.audit", small, sizeof small));
    EXPECT_STREQ("OK audi", small);
}

TEST_F(FactoryTest, TheDeviceKeyGoesOutAndItsSignedCertificateComesIn)
{
    InstallPrivate("device", kDeviceId, OwnerTrustKeyType_Device);
    ComPublicKey* pub = Cert({"device", kDeviceId, "", OwnerTrustKeyType_Device});
    InstallPublic(pub);  // the unsigned public key, as the unit makes it
    ComPublicKey_DisposePtr(&pub);
    EXPECT_EQ(-4, OwnerTrust_Attest_Initialize()) << "as at the start: no signed certificate yet";
    ComPublicKey* rogue = Cert({"device", kDeviceId, "", OwnerTrustKeyType_Device, 0, "rogue", kRogueId});
    EXPECT_EQ("ERR -5", Run("factory.cert " + B64(ToBytes(rogue))));
    ComPublicKey_DisposePtr(&rogue);
    EXPECT_EQ("OK", Run("factory.cert " + B64(Fixture("device.cert"))));
    EXPECT_EQ(1, OwnerTrust_Attest_IsValid());

    std::string reply = Run("factory.pubkey");
    ASSERT_EQ(0, code) << reply;
    uint8_t key[1024];
    int32_t n = sizeof key;
    ASSERT_EQ(0, OwnerTrust_Attest_GetDevicePublicKey(key, &n));
    EXPECT_EQ("OK " + B64(Bytes(key, key + n)), reply);
}

TEST_F(FactoryTest, TheVerifierIsWrittenOnceAndAnExchangeRunsAgainstIt)
{
    EXPECT_EQ("ERR -4", Run("factory.verifier " + B64(VerifierBlob(16, -1))));  // 118 bytes
    EXPECT_EQ("ERR -4", Run("factory.verifier " + B64(VerifierBlob(16, 1))));   // not 103 + saltLen
    EXPECT_EQ("ERR -4", Run("factory.verifier " + B64(VerifierBlob(33))));
    Bytes good = VerifierBlob(16);
    EXPECT_EQ("OK", Run("factory.verifier " + B64(good)));
    EXPECT_EQ(1, OwnerTrust_Passcode_IsProvisioned());
    EXPECT_EQ("ERR -3", Run("factory.verifier !!!!")) << "refused before decoding";

    // The prover, as the factory's tester runs it.
    EXPECT_EQ("OK", Run("factory.pake.begin"));
    uint8_t ws[80], w0[32], w1[32];
    ASSERT_EQ(0, MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t*>(kCode), 16, &good[103], 16, 10000, ws, 80));
    MatterCrypto_P256_ScalarReduce(ws, 40, w0);
    MatterCrypto_P256_ScalarReduce(ws + 40, 40, w1);
    std::string context = OwnerTrust_PAKE_CONTEXT_LABEL;
    context += ComID_ToShortString(&g_TuloCore.deviceId);
    context.append(reinterpret_cast<const char*>(&good[103]), 16);
    context.append("\x10\x27\x00\x00", 4);
    uint8_t h[32];
    MatterCrypto_SHA256(reinterpret_cast<const uint8_t*>(context.data()), uint32_t(context.size()), h);
    Spake2pProverState prover;
    uint8_t X[65], cA[32];
    ASSERT_EQ(0, Spake2p_Prover_Begin(&prover, h, w0, w1));
    ASSERT_EQ(0, Spake2p_Prover_MakeShare(&prover, nullptr, X));
    std::string answer = Run("factory.pake.step " + B64(Bytes(X, X + 65)));
    ASSERT_EQ(0, code) << answer;
    ASSERT_EQ(3u + 132u, answer.size());
    uint8_t reply[97];
    ASSERT_EQ(97, base64_decode_s(answer.c_str() + 3, 132, reply, sizeof reply));
    ASSERT_EQ(0, Spake2p_Prover_Process(&prover, reply, reply + 65, cA));
    EXPECT_EQ("OK", Run("factory.pake.step " + B64(Bytes(cA, cA + 32))));
    EXPECT_EQ("ERR -5", Run("factory.pake.step " + B64(Bytes(cA, cA + 32)))) << "the session ended";
}

int32_t Allow(void* ctx) { return *static_cast<int*>(ctx); }

TEST_F(FactoryTest, WipeOnlyWhatTheModuleAllows)
{
    ASSERT_EQ("OK", Run("factory.verifier " + B64(VerifierBlob())));
    ComPublicKey* owner = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(owner));
    ComPublicKey_DisposePtr(&owner);
    EXPECT_EQ("ERR -3", Run("factory.wipe")) << "owned, no module";
    int allowed = 0;
    OwnerTrustModule module = {};
    uuid type;
    uuid_Parse(&type, TuloCore_DEVICE_TYPE_UUID);
    memcpy(module.deviceType, type.bytes, 16);
    module.admit = Allow;
    module.resetAllowed = Allow;
    module.ctx = &allowed;
    ASSERT_EQ(0, OwnerTrust_RegisterModule(&module));
    EXPECT_EQ("ERR -3", Run("factory.wipe"));
    EXPECT_EQ(1, OwnerTrust_OwnerCount());
    EXPECT_EQ(0, OwnerTrust_Factory_WipedThisBoot());
    allowed = 1;
    EXPECT_EQ("OK", Run("factory.wipe"));
    EXPECT_EQ(OwnerTrustState_Unowned, OwnerTrust_GetState());
    EXPECT_FALSE(File_Exist(Platform_Path(OwnerTrust_VERIFIER_PATH)));
    EXPECT_EQ(1, OwnerTrust_Factory_WipedThisBoot());
    allowed = 0;
    EXPECT_EQ("OK", Run("factory.wipe")) << "an unowned unit may always be wiped";
    OwnerTrust_Factory_Initialize();
    EXPECT_EQ(0, OwnerTrust_Factory_WipedThisBoot());
}

}  // namespace
