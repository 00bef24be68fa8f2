// tests/Libs/OwnerTrust/OwnerTrust_Passcode_test.cpp
// The passcode rules, the verifier file (layout, check, refusals, mode) and one PAKE exchange
// against the prover, with the session verifier taking precedence over the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Libs/Linux/Platform.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollLabels.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/crc.h"
#include "OwnerTrust_TestKeys.h"
#include "support/TestSupport.h"

using namespace testkeys;

namespace {

TEST(PasscodeText, NormalisingAndCanonicalForm)
{
    struct Case {
        const char* in;
        int result;
        const char* prefix;  // of the canonical code
    };
    const Case cases[] = {
        {"abcd-efgh jkmn-pqrs", 0, "ABCDEFGHJKMNPQRS"},
        {"o0il- 2345-6789-ABCD", 0, "0011"},
        {"\tABCD\r\nEFGH-JKMN-PQRS ", 0, "ABCDEFGHJKMNPQRS"},
        {"ABCD-EFGH-JKMN-PQRU", -1, ""},    // U is not in the alphabet
        {"ABCD-EFGH-JKMN-PQRST", -1, ""},   // 17 characters
        {"ABCD-EFGH-JKMN-PQR", -1, ""},     // 15
        {"ABCD_EFGH-JKMN-PQRS", -1, ""},
        {nullptr, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "null");
        char out[17] = "xxxxxxxxxxxxxxxx";
        EXPECT_EQ(c.result, OwnerTrust_Passcode_Normalize(c.in, out));
        if (c.result == 0) {
            EXPECT_EQ(0, strncmp(c.prefix, out, strlen(c.prefix)));
            EXPECT_EQ(1, OwnerTrust_Passcode_IsCanonical(out));
        } else if (c.in) {
            EXPECT_EQ(std::string(17, '\0'), std::string(out, 17)) << "wiped";
        }
    }
    EXPECT_EQ(1, OwnerTrust_Passcode_IsCanonical("ABCDEFGHJKMNPQRS"));
    EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical("abcdefghjkmnpqrs"));
    EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical("ABCD-EFGH-JKMN-PQ"));
    EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical("ABCDEFGHJKMNPQRSX"));
    EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical(nullptr));
}

const char* kCode = "7K3MQ9ZT0VWX1ABC";

class PasscodeTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        InstallMaster();
        UseDeviceId();
        CertsFolder();
        ASSERT_EQ(0, OwnerTrust_Initialize());
    }
    void TearDown() override
    {
        OwnerTrust_Passcode_DisarmSessionVerifier();
        OwnerTrust_Dispose();
        DrivenClockTest::TearDown();
    }
    CommissioningVerifier Make(const char* code, uint8_t saltLen = 16)
    {
        CommissioningVerifier v = {};
        v.format = 1;
        v.version = 1;
        v.saltLen = saltLen;
        v.iterations = 10000;
        for (int i = 0; i < saltLen; i++) v.salt[i] = uint8_t(0x30 + i);
        EXPECT_EQ(0, OwnerTrust_Passcode_Derive(code, v.salt, saltLen, v.iterations, v.w0, v.L));
        return v;
    }
    std::string Path() { return Platform_Path(OwnerTrust_VERIFIER_PATH); }
    // The prover side of an exchange as an app runs it: w0/w1 from the code, context from the
    // device id, salt and iterations. Returns the Step result of the confirmation.
    int32_t RunExchange(PasscodePakeSession* s, const char* appCode, const CommissioningVerifier& used)
    {
        uint8_t ws[80], w0[32], w1[32];
        EXPECT_EQ(0, MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t*>(appCode), 16, used.salt,
                                                     used.saltLen, used.iterations, ws, 80));
        MatterCrypto_P256_ScalarReduce(ws, 40, w0);
        MatterCrypto_P256_ScalarReduce(ws + 40, 40, w1);
        std::string ctx = OwnerTrust_PAKE_CONTEXT_LABEL;
        ctx += ComID_ToShortString(&g_TuloCore.deviceId);
        ctx.append(reinterpret_cast<const char*>(used.salt), used.saltLen);
        for (int i = 0; i < 4; i++) ctx += char(used.iterations >> (8 * i));
        uint8_t h[32];
        MatterCrypto_SHA256(reinterpret_cast<const uint8_t*>(ctx.data()), uint32_t(ctx.size()), h);
        EXPECT_EQ(0, memcmp(h, s->contextHash, 32)) << "context hash as the app forms it";
        Spake2pProverState p;
        uint8_t X[65], out[97], cA[32];
        int32_t n = -1;
        Spake2p_Prover_Begin(&p, h, w0, w1);
        Spake2p_Prover_MakeShare(&p, nullptr, X);
        EXPECT_EQ(0, OwnerTrust_Passcode_Step(s, X, 65, out, &n));
        EXPECT_EQ(97, n);
        int32_t pr = Spake2p_Prover_Process(&p, out, out + 65, cA);
        if (pr != 0) memset(cA, 0x5a, 32);  // a prover with the wrong code still answers
        int32_t r = OwnerTrust_Passcode_Step(s, cA, 32, out, &n);
        if (r == 0) {
            uint8_t key[32], appKey[32];
            EXPECT_EQ(0, OwnerTrust_Passcode_SessionKey(s, key));
            MatterCrypto_HKDF_SHA256(p.Ke, 16, h, 32, reinterpret_cast<const uint8_t*>(OwnerTrust_SESSION_KEY_LABEL), 34,
                                     appKey, 32);
            EXPECT_EQ(0, memcmp(key, appKey, 32));
        }
        return r;
    }
    TempRoot root;
};

TEST_F(PasscodeTest, VerifierFileLayoutRoundTripsWithModeAndCheck)
{
    CommissioningVerifier v = Make(kCode, 20);
    ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&v));
    std::string bytes = ReadFileText(Path());
    ASSERT_EQ(size_t(107 + 20), bytes.size());
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(1, b[0]);
    EXPECT_EQ(1, b[1]);
    EXPECT_EQ(20, b[2]);
    EXPECT_EQ(0x10, b[4]);  // 10000 little-endian
    EXPECT_EQ(0x27, b[5]);
    EXPECT_EQ(0, memcmp(b + 8, v.w0, 32));
    EXPECT_EQ(0, memcmp(b + 40, v.L, 65));
    EXPECT_EQ(0, memcmp(b + 105, v.salt, 20));
    EXPECT_EQ(crc16(0x5AC3, b, 125), uint16_t(b[125] | b[126] << 8));
    struct stat st;
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    CommissioningVerifier back;
    ASSERT_EQ(0, OwnerTrust_Passcode_LoadVerifier(&back));
    EXPECT_EQ(0, memcmp(&v, &back, sizeof v));
    EXPECT_EQ(1, OwnerTrust_Passcode_IsProvisioned());

    // The reserved byte is ignored once the check matches.
    bytes[3] = 7;
    uint16_t c = crc16(0x5AC3, reinterpret_cast<const uint8_t*>(bytes.data()), 125);
    bytes[125] = char(c);
    bytes[126] = char(c >> 8);
    ASSERT_TRUE(WriteFileText(Path(), bytes));
    EXPECT_EQ(0, OwnerTrust_Passcode_LoadVerifier(&back));
}

TEST_F(PasscodeTest, DamagedFilesAreRefused)
{
    CommissioningVerifier v = Make(kCode, 16);
    ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&v));
    const std::string good = ReadFileText(Path());
    auto withCheck = [](std::string s) {
        size_t n = s.size() - 2;
        uint16_t c = crc16(0x5AC3, reinterpret_cast<const uint8_t*>(s.data()), uint32_t(n));
        s[n] = char(c);
        s[n + 1] = char(c >> 8);
        return s;
    };
    std::string saltSays20 = good;
    saltSays20[2] = 20;
    std::string badCheck = good;
    badCheck[50] ^= 1;
    std::string lowIterations = good;
    lowIterations[5] = 0;
    std::string offCurve = good;
    offCurve[104] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"122 bytes", std::string(122, '\1')},
        {"140 bytes", std::string(140, '\1')},
        {"salt length says 20 in 123 bytes", saltSays20},
        {"check", badCheck},
        {"iterations", withCheck(lowIterations)},
        {"L", withCheck(offCurve)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFileText(Path(), c.bytes));
        CommissioningVerifier out;
        EXPECT_EQ(-3, OwnerTrust_Passcode_LoadVerifier(&out));
        EXPECT_EQ(0, OwnerTrust_Passcode_IsProvisioned());
    }
    remove(Path().c_str());
    CommissioningVerifier out;
    EXPECT_EQ(-2, OwnerTrust_Passcode_LoadVerifier(&out));
}

TEST_F(PasscodeTest, ValidationCodesInOrder)
{
    CommissioningVerifier good = Make(kCode);
    struct Case {
        int result;
        void (*spoil)(CommissioningVerifier*);
    } cases[] = {
        {-2, [](CommissioningVerifier* v) { v->format = 2; }},
        {-3, [](CommissioningVerifier* v) { v->version = 0; }},
        {-4, [](CommissioningVerifier* v) { v->saltLen = 33; }},
        {-5, [](CommissioningVerifier* v) { v->iterations = 9999; }},
        {-6, [](CommissioningVerifier* v) { memset(v->w0, 0, 32); }},
        {-7, [](CommissioningVerifier* v) { v->L[0] = 2; }},
    };
    for (const Case& c : cases) {
        CommissioningVerifier v = good;
        c.spoil(&v);
        EXPECT_EQ(c.result, OwnerTrust_Passcode_Validate(&v));
        EXPECT_EQ(-1, OwnerTrust_Passcode_WriteVerifier(&v));
        EXPECT_EQ(-1, OwnerTrust_Passcode_ArmSessionVerifier(&v));
    }
    EXPECT_EQ(-1, OwnerTrust_Passcode_Validate(nullptr));
}

TEST_F(PasscodeTest, OwnedUnitKeepsItsFileButAnOpenWindowDoesNotBlockProvisioning)
{
    CommissioningVerifier v = Make(kCode);
    ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode("ZZZZ-ZZZZ-ZZZZ-ZZZZ", 10000));
    // A session verifier alone does not make the file "provisioned", even for an owned unit.
    ComPublicKey* owner = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(owner));
    ComPublicKey_DisposePtr(&owner);
    EXPECT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&v));
    EXPECT_EQ(-7, OwnerTrust_Passcode_WriteVerifier(&v));
    OwnerTrust_Reset();
    EXPECT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&v));  // unowned: may be re-provisioned
}

TEST_F(PasscodeTest, ExchangeWithTheRightCodeConfirmsAndAWrongOnePoisons)
{
    CommissioningVerifier file = Make(kCode);
    ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&file));
    PasscodePakeSession s;
    ASSERT_EQ(0, OwnerTrust_Passcode_BeginSession(&s));
    EXPECT_EQ(0, RunExchange(&s, kCode, file));
    EXPECT_EQ(PasscodePakeState_Confirmed, s.state);

    ASSERT_EQ(0, OwnerTrust_Passcode_BeginSession(&s));
    EXPECT_EQ(-6, RunExchange(&s, "7K3MQ9ZT0VWX1ABD", file));
    EXPECT_EQ(PasscodePakeState_Poisoned, s.state);
    uint8_t key[32];
    EXPECT_EQ(-4, OwnerTrust_Passcode_SessionKey(&s, key));
    uint8_t none[32] = {};
    EXPECT_EQ(0, memcmp(s.engine.Ke, none, 16)) << "secrets wiped";
    EXPECT_EQ(0, memcmp(s.verifier.w0, none, 32));
}

TEST_F(PasscodeTest, SessionVerifierTakesPrecedenceOverTheFile)
{
    CommissioningVerifier file = Make(kCode);
    ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&file));
    ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode("hjkm-npqr-stvw-xyz0", 10000));
    PasscodePakeSession s;
    ASSERT_EQ(0, OwnerTrust_Passcode_BeginSession(&s));
    EXPECT_EQ(0, RunExchange(&s, "HJKMNPQRSTVWXYZ0", s.verifier));
    OwnerTrust_Passcode_DisarmSessionVerifier();
    ASSERT_EQ(0, OwnerTrust_Passcode_BeginSession(&s));
    EXPECT_EQ(0, RunExchange(&s, kCode, file));
}

TEST_F(PasscodeTest, StepsOutOfOrderPoisonTheSession)
{
    ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode(kCode, 10000));
    PasscodePakeSession s;
    ASSERT_EQ(0, OwnerTrust_Passcode_BeginSession(&s));
    uint8_t key[32], in[65] = {}, out[97];
    int32_t n = 5;
    EXPECT_EQ(-4, OwnerTrust_Passcode_SessionKey(&s, key));
    EXPECT_EQ(-4, OwnerTrust_Passcode_Step(&s, in, 32, out, &n));  // a confirmation while Begun
    EXPECT_EQ(0, n);
    EXPECT_EQ(PasscodePakeState_Poisoned, s.state);
    memcpy(in, s.verifier.L, 65);
    EXPECT_EQ(-4, OwnerTrust_Passcode_Step(&s, in, 65, out, &n));
    EXPECT_EQ(-1, OwnerTrust_Passcode_Step(&s, in, -1, out, &n));

    // A share that is no point is refused and poisons.
    ASSERT_EQ(0, OwnerTrust_Passcode_BeginSession(&s));
    in[0] = 3;
    EXPECT_EQ(-5, OwnerTrust_Passcode_Step(&s, in, 65, out, &n));
    EXPECT_EQ(PasscodePakeState_Poisoned, s.state);

    OwnerTrust_Passcode_DisarmSessionVerifier();
    EXPECT_EQ(-2, OwnerTrust_Passcode_BeginSession(&s));  // neither verifier nor file
    EXPECT_EQ(-1, OwnerTrust_Passcode_ArmFromCode("short", 10000));
    EXPECT_EQ(-1, OwnerTrust_Passcode_ArmFromCode(kCode, 9999));
}

}  // namespace
