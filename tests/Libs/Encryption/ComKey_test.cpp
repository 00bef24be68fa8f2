// tests/Libs/Encryption/ComKey_test.cpp
#include "Libs/Encryption/ComKey.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <vector>

#include "Libs/Encryption/RawRsa.h"

namespace {

// Key generation is the slow part; every test shares one key of each size.
class ComKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, ComKey_InitializePtr(&k1024));
        ASSERT_EQ(0, ComKey_Generate(k1024, ComKey_Size_1024));
        ASSERT_EQ(0, ComKey_InitializePtr(&k2048));
        ASSERT_EQ(0, ComKey_Generate(k2048, ComKey_Size_2048));
    }
    static void TearDownTestSuite()
    {
        ComKey_DisposePtr(&k1024);
        ComKey_DisposePtr(&k2048);
    }
    // A public-only copy made through the public DER, as a peer would hold it.
    static ComKey* PublicOf(ComKey* key)
    {
        uint8_t der[600];
        uint32_t n = 0;
        EXPECT_EQ(0, ComKey_ToBytes(key, ComKey_KIND_PUBLIC, der, sizeof der, &n));
        ComKey* pub = nullptr;
        EXPECT_EQ(0, ComKey_InitializePtr(&pub));
        EXPECT_EQ(0, ComKey_FromBytes(pub, der, n));
        return pub;
    }
    static ComKey* k1024;
    static ComKey* k2048;
};
ComKey* ComKeyTest::k1024 = nullptr;
ComKey* ComKeyTest::k2048 = nullptr;

}  // namespace

TEST_F(ComKeyTest, SignatureIsBareDigestInVersion15Padding)
{
    const char* text = "signed by the unit";
    for (ComKey* key : {k1024, k2048}) {
        int size = ComKey_GetSizeIndex(key);
        SCOPED_TRACE(size);
        uint8_t sig[256];
        uint32_t sigLength = sizeof sig;
        ASSERT_EQ(0, ComKey_CreateSignature(key, (const uint8_t*)text, strlen(text), sig, &sigLength));
        ASSERT_EQ(ComKey_Sign_Size_Value[size], sigLength);

        ComKey* pub = PublicOf(key);
        std::vector<uint8_t> em = ApplyPublicExponent(pub, sig, sigLength);
        // 00 01 FF..FF 00 digest: no DigestInfo between the separator and the digest.
        uint8_t digest[32];
        mbedtls_sha256_ret((const unsigned char*)text, strlen(text), digest, 0);
        std::vector<uint8_t> expected(sigLength, 0xFF);
        expected[0] = 0x00;
        expected[1] = 0x01;
        expected[sigLength - 33] = 0x00;
        memcpy(expected.data() + sigLength - 32, digest, 32);
        EXPECT_EQ(expected, em);

        EXPECT_EQ(0, ComKey_VerifySignature(pub, (const uint8_t*)text, strlen(text), sig, sigLength));
        EXPECT_EQ(-6, ComKey_VerifySignature(pub, (const uint8_t*)text, strlen(text) - 1, sig, sigLength));
        EXPECT_EQ(-6, ComKey_VerifySignature(pub, (const uint8_t*)text, strlen(text), sig, sigLength - 1));
        sig[10] ^= 1;
        EXPECT_EQ(-6, ComKey_VerifySignature(pub, (const uint8_t*)text, strlen(text), sig, sigLength));
        ComKey_DisposePtr(&pub);
    }
}

TEST_F(ComKeyTest, KeyKindGuards)
{
    ComKey* pub = PublicOf(k1024);
    uint8_t sig[128];
    uint32_t sigLength = sizeof sig;
    EXPECT_EQ(-1, ComKey_CreateSignature(pub, (const uint8_t*)"x", 1, sig, &sigLength));
    sigLength = sizeof sig;
    ASSERT_EQ(0, ComKey_CreateSignature(k1024, (const uint8_t*)"x", 1, sig, &sigLength));
    EXPECT_EQ(-1, ComKey_VerifySignature(k1024, (const uint8_t*)"x", 1, sig, sigLength));
    uint8_t tooSmall[64];
    sigLength = sizeof tooSmall;
    EXPECT_EQ(-5, ComKey_CreateSignature(k1024, (const uint8_t*)"x", 1, tooSmall, &sigLength));

    ComKey empty;
    ASSERT_EQ(0, ComKey_Initialize(&empty));
    uint8_t out[300];
    uint32_t n = sizeof out;
    EXPECT_EQ(-1, ComKey_Encrypt(&empty, (const uint8_t*)"x", 1, out, &n));
    EXPECT_EQ(-1, ComKey_Decrypt(&empty, out, 128, out, &n));
    EXPECT_EQ(-2, ComKey_ToBytes(&empty, ComKey_KIND_PUBLIC, out, sizeof out, &n));
    EXPECT_EQ(-1, ComKey_ToBytes(k1024, 3, out, sizeof out, &n));
    EXPECT_EQ(-3, ComKey_ToBytes(k1024, ComKey_KIND_PRIVATE, out, 100, &n));
    EXPECT_EQ(-2, ComKey_Generate(&empty, 0));
    EXPECT_EQ(-1, ComKey_Generate(&empty, 3));
    EXPECT_EQ(-1, ComKey_FromBytes(&empty, out, 10));
    EXPECT_TRUE(ComKey_IsEmpty(&empty));
    ComKey_Dispose(&empty);
    ComKey_DisposePtr(&pub);
}

TEST_F(ComKeyTest, EncryptionRoundTripAndLimits)
{
    ComKey* pub = PublicOf(k1024);
    uint8_t plain[117];
    for (int i = 0; i < 117; i++)
        plain[i] = (uint8_t)(i * 7);
    uint8_t cipher[128];
    uint32_t n = sizeof cipher;
    ASSERT_EQ(0, ComKey_Encrypt(pub, plain, sizeof plain, cipher, &n));
    EXPECT_EQ(128u, n);
    uint8_t back[128];
    uint32_t m = sizeof back;
    ASSERT_EQ(0, ComKey_Decrypt(k1024, cipher, n, back, &m));
    ASSERT_EQ(sizeof plain, m);
    EXPECT_EQ(0, memcmp(plain, back, m));

    uint8_t big[118] = {};
    n = sizeof cipher;
    EXPECT_EQ(-2, ComKey_Encrypt(pub, big, sizeof big, cipher, &n)) << "more than modulus - 11";

    // A ciphertext made with another key decrypts to bad padding (or a library error).
    n = sizeof cipher;
    ASSERT_EQ(0, ComKey_Encrypt(pub, plain, 10, cipher, &n));
    m = sizeof back;
    int r = ComKey_Decrypt(k2048, cipher, n, back, &m);
    EXPECT_TRUE(r == -2 || r == -3) << r;
    ComKey_DisposePtr(&pub);
}

TEST_F(ComKeyTest, DerRoundTripKeepsBothHalves)
{
    uint8_t der[ComKey_MAX_DER];
    uint32_t n = 0;
    ASSERT_EQ(0, ComKey_ToBytes(k2048, ComKey_KIND_PRIVATE, der, sizeof der, &n));
    EXPECT_LE(n, (uint32_t)ComKey_MAX_DER);
    ComKey copy;
    ASSERT_EQ(0, ComKey_Initialize(&copy));
    ASSERT_EQ(0, ComKey_FromBytes(&copy, der, n));
    EXPECT_TRUE(ComKey_IsPrivate(&copy));
    EXPECT_EQ(ComKey_Size_2048, ComKey_GetSizeIndex(&copy));
    uint8_t sig[256];
    uint32_t sigLength = sizeof sig;
    ASSERT_EQ(0, ComKey_CreateSignature(&copy, der, 20, sig, &sigLength));
    ComKey* pub = PublicOf(k2048);
    EXPECT_FALSE(ComKey_IsPrivate(pub));
    EXPECT_EQ(0, ComKey_VerifySignature(pub, der, 20, sig, sigLength));
    ComKey_DisposePtr(&pub);
    ComKey_Dispose(&copy);
}

// Whatever is wrong with a ciphertext, implicit rejection hands back the substitute's length of
// fresh random bytes and success, so that the caller goes on the same way in every case.
TEST_F(ComKeyTest, ImplicitRejectionAnswersEveryBadCiphertextAlike)
{
    ComKey* pub = PublicOf(k1024);
    const uint32_t k = 128, room = 52;
    std::vector<uint8_t> message(room);
    for (uint32_t i = 0; i < room; i++)
        message[i] = (uint8_t)(i + 1);
    auto Raw = [&](uint8_t type, bool separator, uint32_t messageLength) {
        std::vector<uint8_t> m(messageLength);
        for (uint32_t i = 0; i < messageLength; i++)
            m[i] = (uint8_t)(i + 1);
        return RawCiphertext(pub, type, separator, m);
    };
    struct Case { const char* name; std::vector<uint8_t> cipher; bool good; };
    std::vector<uint8_t> shortCipher = Raw(2, true, room);
    shortCipher.pop_back();
    const Case cases[] = {
        {"good", Raw(2, true, room), true},
        {"block type 1", Raw(1, true, room), false},
        {"no separator", Raw(2, false, room), false},
        {"message over the room", Raw(2, true, room + 8), false},
        {"ciphertext a byte short", shortCipher, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t first[room], second[room];
        uint32_t n1 = room, n2 = room;
        ASSERT_EQ(0, ComKey_DecryptImplicit(k1024, c.cipher.data(), (uint32_t)c.cipher.size(), first, &n1, room));
        ASSERT_EQ(0, ComKey_DecryptImplicit(k1024, c.cipher.data(), (uint32_t)c.cipher.size(), second, &n2, room));
        EXPECT_EQ(room, n1);
        EXPECT_EQ(room, n2);
        if (c.good) {
            EXPECT_EQ(0, memcmp(message.data(), first, room));
            EXPECT_EQ(0, memcmp(first, second, room));
        } else {
            EXPECT_NE(0, memcmp(first, second, room)) << "fresh random bytes each time";
            EXPECT_NE(0, memcmp(message.data(), first, room));
        }
    }
    uint8_t out[room];
    uint32_t n = room;
    EXPECT_EQ(-1, ComKey_DecryptImplicit(pub, cases[0].cipher.data(), k, out, &n, room)) << "needs the private key";
    ComKey_DisposePtr(&pub);
}
