// tests/Libs/OwnerTrust/Spake2p_test.cpp
// The ownership protocol's crypto: the SPAKE2+ steps against the published P-256 vectors, a full
// exchange between verifier and prover, and the primitives where a wrong result code would let
// a fault pass (a forged CCM tag, an invalid point, a reduction of n).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/Spake2p.h"
#include "Libs/hex.h"

namespace {

std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> out(strlen(text) / 2);
    EXPECT_EQ(int(out.size()), hex_parse(text, 0, out.data(), int(out.size())));
    return out;
}

std::string ToHex(const uint8_t* b, size_t n) { return hex_toString(b, uint32_t(n)); }

// The SPAKE2+ P-256 test vectors (RFC 9383, appendix C): the scalars and the points they give.
const char* kW0 = "bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3";
const char* kW1 = "7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba";
const char* kX = "d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539";
const char* kY = "717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3";
const char* kL =
    "04eb7c9db3d9a9eb1f8adab81b5794c1f13ae3e225efbe91ea487425854c7fc00f00bfedcbd09b2400142d40a14f2064ef31dfaa903b91"
    "d1faea7093d835966efd";
const char* kShareP =
    "04ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1de127727f418b5966afadfdd95a6e4591d171056b333"
    "dab97a79c7193e341727";
const char* kShareV =
    "04c0f65da0d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea75810fb5cc1ca7494db39e82ff2f50665255d76173e09986ab4"
    "6742c798a9a68437b048";
const char* kZ =
    "04bbfce7dd7f277819c8da21544afb7964705569bdf12fb92aa388059408d50091a0c5f1d3127f56813b5337f9e4e67e2ca633117a4fbd"
    "559946ab474356c41839";
const char* kV =
    "0458bf27c6bca011c9ce1930e8984a797a3419797b936629a5a937cf2f11c8b9514b82b993da8a46e664f23db7c01edc87faa530db01c2"
    "ee405230b18997f16b68";

const uint8_t kContext[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(Spake2pVectors, SharesAndSecretsMatchThePublishedOnes)
{
    auto w0 = Hex(kW0), w1 = Hex(kW1), x = Hex(kX), y = Hex(kY);
    uint8_t L[65], X[65], Y[65], cB[32];
    ASSERT_EQ(0, MatterCrypto_P256_MulG(w1.data(), L));
    EXPECT_EQ(kL, ToHex(L, 65));

    Spake2pProverState p;
    ASSERT_EQ(0, Spake2p_Prover_Begin(&p, kContext, w0.data(), w1.data()));
    ASSERT_EQ(0, Spake2p_Prover_MakeShare(&p, x.data(), X));
    EXPECT_EQ(kShareP, ToHex(X, 65));

    Spake2pVerifierState v;
    ASSERT_EQ(0, Spake2p_Verifier_Begin(&v, kContext, w0.data(), L));
    ASSERT_EQ(0, Spake2p_Verifier_Process(&v, X, y.data(), Y, cB));
    EXPECT_EQ(kShareV, ToHex(Y, 65));

    // Z and V as each side forms them from the primitives: x·(Y − w0·N), y·(X − w0·M), y·L, w1·(Y − w0·N).
    uint8_t t[65], u[65], z[65], vv[65];
    ASSERT_EQ(0, MatterCrypto_P256_Mul(w0.data(), Spake2p_N, t));
    ASSERT_EQ(0, MatterCrypto_P256_PointSub(Y, t, u));
    ASSERT_EQ(0, MatterCrypto_P256_Mul(x.data(), u, z));
    EXPECT_EQ(kZ, ToHex(z, 65));
    ASSERT_EQ(0, MatterCrypto_P256_Mul(w1.data(), u, vv));
    EXPECT_EQ(kV, ToHex(vv, 65));
    ASSERT_EQ(0, MatterCrypto_P256_Mul(w0.data(), Spake2p_M, t));
    ASSERT_EQ(0, MatterCrypto_P256_PointSub(X, t, u));
    ASSERT_EQ(0, MatterCrypto_P256_Mul(y.data(), u, z));
    EXPECT_EQ(kZ, ToHex(z, 65));
    ASSERT_EQ(0, MatterCrypto_P256_Mul(y.data(), L, vv));
    EXPECT_EQ(kV, ToHex(vv, 65));
}

class Spake2pExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        w0 = Hex(kW0);
        w1 = Hex(kW1);
        ASSERT_EQ(0, MatterCrypto_P256_MulG(w1.data(), L));
    }
    std::vector<uint8_t> w0, w1;
    uint8_t L[65];
};

TEST_F(Spake2pExchange, BothSidesConfirmAndShareTheSecret)
{
    Spake2pProverState p;
    Spake2pVerifierState v;
    uint8_t X[65], Y[65], cA[32], cB[32];
    ASSERT_EQ(0, Spake2p_Prover_Begin(&p, kContext, w0.data(), w1.data()));
    ASSERT_EQ(0, Spake2p_Prover_MakeShare(&p, nullptr, X));
    ASSERT_EQ(0, Spake2p_Verifier_Begin(&v, kContext, w0.data(), L));
    ASSERT_EQ(0, Spake2p_Verifier_Process(&v, X, nullptr, Y, cB));
    ASSERT_EQ(0, Spake2p_Prover_Process(&p, Y, cB, cA));
    EXPECT_EQ(0, Spake2p_Verifier_Confirm(&v, cA));
    EXPECT_EQ(0, memcmp(p.Ke, v.Ke, 16));
    uint8_t kp[48], kv[48];
    ASSERT_EQ(0, Spake2p_Prover_SessionKeys(&p, kp));
    ASSERT_EQ(0, Spake2p_Verifier_SessionKeys(&v, kv));
    EXPECT_EQ(0, memcmp(kp, kv, 48));

    // Only the last byte differs: the comparison still sees it.
    cA[31] ^= 1;
    EXPECT_EQ(-3, Spake2p_Verifier_Confirm(&v, cA));
}

TEST_F(Spake2pExchange, AnotherPasswordOrContextIsRefused)
{
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which ? "context" : "w0");
        Spake2pProverState p;
        Spake2pVerifierState v;
        uint8_t X[65], Y[65], cA[32], cB[32];
        std::vector<uint8_t> pw0 = w0;
        uint8_t ctx[32];
        memcpy(ctx, kContext, 32);
        (which ? ctx[0] : pw0[5]) ^= 0x40;
        ASSERT_EQ(0, Spake2p_Prover_Begin(&p, ctx, pw0.data(), w1.data()));
        ASSERT_EQ(0, Spake2p_Prover_MakeShare(&p, nullptr, X));
        ASSERT_EQ(0, Spake2p_Verifier_Begin(&v, kContext, w0.data(), L));
        ASSERT_EQ(0, Spake2p_Verifier_Process(&v, X, nullptr, Y, cB));
        EXPECT_EQ(-3, Spake2p_Prover_Process(&p, Y, cB, cA));
        // A prover that ignores cB and answers anyway is refused by the verifier.
        EXPECT_EQ(-3, Spake2p_Verifier_Confirm(&v, p.cA));
    }
}

TEST_F(Spake2pExchange, BadSharesAndOutOfOrderStepsAreRefused)
{
    Spake2pVerifierState v;
    uint8_t Y[65], cB[32], cA[32] = {};
    ASSERT_EQ(0, Spake2p_Verifier_Begin(&v, kContext, w0.data(), L));
    EXPECT_EQ(-4, Spake2p_Verifier_Confirm(&v, cA));

    uint8_t offCurve[65];
    memcpy(offCurve, L, 65);
    offCurve[64] ^= 1;
    uint8_t identity[65] = {0x04};
    uint8_t compressed[65] = {};
    memcpy(compressed, L, 33);
    compressed[0] = 0x02 | (L[64] & 1);
    for (const uint8_t* bad : {offCurve, identity, compressed}) {
        EXPECT_EQ(-1, Spake2p_Verifier_Process(&v, bad, nullptr, Y, cB));
        EXPECT_EQ(0, v.processed);
    }
    EXPECT_EQ(-1, Spake2p_Verifier_Process(&v, nullptr, nullptr, Y, cB));

    Spake2pProverState p;
    ASSERT_EQ(0, Spake2p_Prover_Begin(&p, kContext, w0.data(), w1.data()));
    EXPECT_EQ(-4, Spake2p_Prover_Process(&p, L, cB, cA));
}

TEST(Spake2pDerive, PinDerivationGivesAMatchingVerifier)
{
    const uint8_t salt[16] = {'S', 'P', 'A', 'K', 'E', '2', 'P', ' ', 'K', 'e', 'y', ' ', 'S', 'a', 'l', 't'};
    uint8_t w0[32], w1[32], w0b[32], L[65], L2[65];
    ASSERT_EQ(0, Spake2p_DeriveW0W1(20202021, salt, 16, 1000, w0, w1));
    ASSERT_EQ(0, Spake2p_DeriveW0L(20202021, salt, 16, 1000, w0b, L));
    EXPECT_EQ(0, memcmp(w0, w0b, 32));
    ASSERT_EQ(0, MatterCrypto_P256_MulG(w1, L2));
    EXPECT_EQ(0, memcmp(L, L2, 65));
    EXPECT_EQ(-1, Spake2p_DeriveW0W1(1, salt, 16, 0, w0, w1));
    EXPECT_EQ(-1, Spake2p_DeriveW0W1(1, nullptr, 16, 1000, w0, w1));

    uint8_t h[32];
    std::vector<uint8_t> big(743);
    EXPECT_EQ(-1, Spake2p_Context(big.data(), 400, big.data(), 343, h));
    EXPECT_EQ(0, Spake2p_Context(big.data(), 400, big.data(), 342, h));
}

// ---- Primitives.

TEST(MatterCryptoCcm, FlippedBitsAreAnAuthenticationFailure)
{
    const uint8_t key[16] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                             0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f};
    const uint8_t nonce[13] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c};
    const uint8_t aad[] = {'O', 't', 'C', 'l', 'a', 'i', 'm'};
    const uint8_t plain[24] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b,
                               0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37};
    uint8_t ct[24], tag[16], back[24];
    ASSERT_EQ(0, MatterCrypto_AES128CCM_Encrypt(key, nonce, 13, aad, 7, plain, 24, ct, tag, 16));
    ASSERT_EQ(0, MatterCrypto_AES128CCM_Decrypt(key, nonce, 13, aad, 7, ct, 24, tag, 16, back));
    EXPECT_EQ(0, memcmp(plain, back, 24));
    ct[3] ^= 0x01;
    EXPECT_EQ(-4, MatterCrypto_AES128CCM_Decrypt(key, nonce, 13, aad, 7, ct, 24, tag, 16, back));
    ct[3] ^= 0x01;
    tag[15] ^= 0x80;
    EXPECT_EQ(-4, MatterCrypto_AES128CCM_Decrypt(key, nonce, 13, aad, 7, ct, 24, tag, 16, back));
    tag[15] ^= 0x80;
    EXPECT_EQ(-4, MatterCrypto_AES128CCM_Decrypt(key, nonce, 13, aad, 6, ct, 24, tag, 16, back));
    // A bad nonce length is the library refusing, not a forgery.
    EXPECT_EQ(-2, MatterCrypto_AES128CCM_Decrypt(key, nonce, 3, aad, 7, ct, 24, tag, 16, back));
    EXPECT_EQ(-1, MatterCrypto_AES128CCM_Encrypt(nullptr, nonce, 13, aad, 7, plain, 24, ct, tag, 16));
}

TEST(MatterCryptoKdf, KnownAnswers)
{
    // RFC 5869 test case 1.
    auto ikm = Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    auto salt = Hex("000102030405060708090a0b0c");
    auto info = Hex("f0f1f2f3f4f5f6f7f8f9");
    uint8_t okm[42];
    ASSERT_EQ(0, MatterCrypto_HKDF_SHA256(ikm.data(), 22, salt.data(), 13, info.data(), 10, okm, 42));
    EXPECT_EQ("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865", ToHex(okm, 42));
    EXPECT_EQ(-1, MatterCrypto_HKDF_SHA256(ikm.data(), 22, nullptr, 0, nullptr, 0, okm, 0));
    // PBKDF2-HMAC-SHA256, "password" / "salt", 1 iteration.
    uint8_t dk[32];
    ASSERT_EQ(0, MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t*>("password"), 8,
                                                 reinterpret_cast<const uint8_t*>("salt"), 4, 1, dk, 32));
    EXPECT_EQ("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b", ToHex(dk, 32));
    EXPECT_EQ(-1, MatterCrypto_PBKDF2_HMAC_SHA256(dk, 1, dk, 1, 0, dk, 32));
    // RFC 4231 test case 2.
    uint8_t mac[32];
    ASSERT_EQ(0, MatterCrypto_HMAC_SHA256(reinterpret_cast<const uint8_t*>("Jefe"), 4,
                                          reinterpret_cast<const uint8_t*>("what do ya want for nothing?"), 28, mac));
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", ToHex(mac, 32));
}

TEST(MatterCryptoP256, ReductionRandomnessAndSignatures)
{
    // n itself, as 40 bytes, reduces to zero.
    auto n = Hex("0000000000000000ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    uint8_t r[32];
    ASSERT_EQ(0, MatterCrypto_P256_ScalarReduce(n.data(), 40, r));
    EXPECT_EQ(std::string(64, '0'), ToHex(r, 32));

    EXPECT_EQ(0, MatterCrypto_RandomBytes(nullptr, 0));
    EXPECT_EQ(-1, MatterCrypto_RandomBytes(nullptr, 1));

    uint8_t kp[97], sig[64], sig2[64], secretA[32], secretB[32], other[97];
    ASSERT_EQ(0, MatterCrypto_P256_GenerateKeypair(kp));
    ASSERT_EQ(0, MatterCrypto_P256_GenerateKeypair(other));
    const uint8_t msg[] = "owner";
    ASSERT_EQ(0, MatterCrypto_P256_ECDSA_Sign(kp, msg, 5, sig));
    ASSERT_EQ(0, MatterCrypto_P256_ECDSA_Sign(kp, msg, 5, sig2));
    EXPECT_EQ(0, memcmp(sig, sig2, 64));  // deterministic
    EXPECT_EQ(0, MatterCrypto_P256_ECDSA_Verify(kp + 32, msg, 5, sig));
    EXPECT_EQ(-4, MatterCrypto_P256_ECDSA_Verify(other + 32, msg, 5, sig));
    uint8_t bad[65] = {0x04};
    EXPECT_EQ(-1, MatterCrypto_P256_ECDSA_Verify(bad, msg, 5, sig));
    ASSERT_EQ(0, MatterCrypto_P256_ECDH(kp, other + 32, secretA));
    ASSERT_EQ(0, MatterCrypto_P256_ECDH(other, kp + 32, secretB));
    EXPECT_EQ(0, memcmp(secretA, secretB, 32));
    EXPECT_EQ(-1, MatterCrypto_P256_ECDH(kp, bad, secretA));

    // P − P is the identity, which no operation hands out.
    uint8_t out[65];
    EXPECT_EQ(-2, MatterCrypto_P256_PointSub(kp + 32, kp + 32, out));
    EXPECT_EQ(-1, MatterCrypto_P256_PointAdd(bad, kp + 32, out));
    EXPECT_EQ(-1, MatterCrypto_P256_PointValid(bad));
    EXPECT_EQ(0, MatterCrypto_P256_PointValid(kp + 32));
}

}  // namespace
