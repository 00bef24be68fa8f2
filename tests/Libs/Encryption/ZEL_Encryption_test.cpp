// tests/Libs/Encryption/ZEL_Encryption_test.cpp
#include "Libs/Encryption/ZEL_Encryption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        out.push_back((uint8_t)std::stoi(std::string(text + i, 2), nullptr, 16));
    return out;
}

ZEL_AESKey VectorKey()
{
    ZEL_AESKey key = {};
    auto k = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    memcpy(key.key, k.data(), 32);
    key.keyLength = 32;
    for (int i = 0; i < 16; i++)
        key.iv[i] = (uint8_t)i;
    return key;
}

}  // namespace

TEST(ZELAes, KnownBlockWithPaddingRoundTrips)
{
    ZEL_AESKey key = VectorKey();
    auto plain = Hex("6bc1bee22e409f96e93d7e117393172a");
    uint8_t out[64];
    uint32_t length = sizeof out;
    ASSERT_EQ(0, ZEL_AESEncryption_QuickEncrypt(&key, plain.data(), 16, out, &length));
    ASSERT_EQ(32u, length);
    EXPECT_EQ(Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc0"),
              std::vector<uint8_t>(out, out + 32));
    // The one-shot call leaves the caller's IV alone.
    EXPECT_EQ(0, key.iv[0]);
    EXPECT_EQ(15, key.iv[15]);

    uint8_t back[64];
    uint32_t backLength = sizeof back;
    ASSERT_EQ(0, ZEL_AESEncryption_QuickDecrypt(&key, out, 32, back, &backLength));
    EXPECT_EQ(plain, std::vector<uint8_t>(back, back + backLength));
}

TEST(ZELAes, OutputLengthIsNextWholeBlock)
{
    ZEL_AESKey key = VectorKey();
    uint8_t data[100] = {};
    for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 47u, 48u, 100u}) {
        SCOPED_TRACE(n);
        uint8_t out[128];
        uint32_t length = sizeof out;
        ASSERT_EQ(0, ZEL_AESEncryption_QuickEncrypt(&key, data, n, out, &length));
        EXPECT_EQ((n / 16 + 1) * 16, length);
        uint8_t back[128];
        uint32_t backLength = sizeof back;
        ASSERT_EQ(0, ZEL_AESEncryption_QuickDecrypt(&key, out, length, back, &backLength));
        EXPECT_EQ(n, backLength);
    }
}

TEST(ZELAes, BadInputAndRoomFail)
{
    ZEL_AESKey key = VectorKey();
    uint8_t data[32] = {};
    uint8_t cipher[48];
    uint32_t cipherLength = sizeof cipher;
    ASSERT_EQ(0, ZEL_AESEncryption_QuickEncrypt(&key, data, 20, cipher, &cipherLength));

    uint8_t out[64];
    uint32_t length = sizeof out;
    EXPECT_EQ(-2, ZEL_AESEncryption_QuickDecrypt(&key, cipher, 0, out, &length)) << "empty";
    length = sizeof out;
    EXPECT_EQ(-3, ZEL_AESEncryption_QuickDecrypt(&key, cipher, 31, out, &length)) << "not whole blocks";
    cipher[cipherLength - 1] ^= 0x55;  // the last block decrypts to garbage padding
    length = sizeof out;
    EXPECT_EQ(-3, ZEL_AESEncryption_QuickDecrypt(&key, cipher, cipherLength, out, &length)) << "padding";

    length = 31;
    EXPECT_EQ(-2, ZEL_AESEncryption_QuickEncrypt(&key, data, 32, out, &length)) << "no room for blocks";
    length = 32;
    EXPECT_EQ(-3, ZEL_AESEncryption_QuickEncrypt(&key, data, 32, out, &length)) << "no room for padding";
}

TEST(ZELAes, StreamingHoldsBackTheLastBlock)
{
    ZEL_AESKey key = VectorKey();
    ZEL_AESEncrypt* ctx = nullptr;
    ASSERT_EQ(0, ZEL_AESEncrypt_Initialize(&ctx, &key));
    uint8_t plain[40];
    for (int i = 0; i < 40; i++)
        plain[i] = (uint8_t)i;
    uint8_t cipher[64];
    uint32_t n1 = sizeof cipher;
    ASSERT_EQ(0, ZEL_AESEncrypt_EncryptBytes(ctx, plain, 10, cipher, &n1));
    EXPECT_EQ(0u, n1);
    uint32_t n2 = sizeof cipher;
    ASSERT_EQ(0, ZEL_AESEncrypt_EncryptBytes(ctx, plain + 10, 30, cipher, &n2));
    EXPECT_EQ(32u, n2);
    uint32_t n3 = sizeof cipher - n2;
    ASSERT_EQ(0, ZEL_AESEncrypt_FinishEncryption(ctx, cipher + n2, &n3));
    EXPECT_EQ(16u, n3);
    EXPECT_EQ(0, ZEL_AESEncrypt_Dispose(&ctx));
    EXPECT_EQ(1, ZEL_AESEncrypt_Dispose(&ctx));

    ASSERT_EQ(0, ZEL_AESEncrypt_Initialize(&ctx, &key));
    uint8_t back[64];
    uint32_t d1 = sizeof back;
    ASSERT_EQ(0, ZEL_AESEncrypt_DecryptBytes(ctx, cipher, 32, back, &d1));
    EXPECT_EQ(16u, d1) << "the second full block waits for more input";
    uint32_t d2 = sizeof back - d1;
    ASSERT_EQ(0, ZEL_AESEncrypt_DecryptBytes(ctx, cipher + 32, 16, back + d1, &d2));
    EXPECT_EQ(16u, d2);
    uint32_t d3 = sizeof back - d1 - d2;
    ASSERT_EQ(0, ZEL_AESEncrypt_FinishDecryption(ctx, back + d1 + d2, &d3));
    EXPECT_EQ(8u, d3);
    EXPECT_EQ(0, memcmp(plain, back, 40));
    uint32_t none = 16;
    EXPECT_EQ(1, ZEL_AESEncrypt_DecryptBytes(ctx, cipher, 0, back, &none));
    ZEL_AESEncrypt_Dispose(&ctx);
}

TEST(ZELKeyDerivation, Pbkdf2HmacMd5Vector)
{
    const uint8_t salt[] = {'s', 'a', 'l', 't'};
    ZEL_AESKey key = {};
    memset(key.iv, 0xA5, sizeof key.iv);
    ASSERT_EQ(0, ZEL_AESKeyGenerateKeyFromPassphrase("password", salt, 4, 1, &key));
    EXPECT_EQ(Hex("f31afb6d931392daa5e3130f47f9a9b6e8e72029d8350b9fb27a9e0e00b9d991"),
              std::vector<uint8_t>(key.key, key.key + 32));
    EXPECT_EQ(32u, key.keyLength);
    EXPECT_EQ(0xA5, key.iv[7]) << "derivation leaves the IV alone";

    // The raw 32-byte form is the same derivation over those bytes.
    uint8_t password[32];
    memset(password, 'p', sizeof password);
    ZEL_AESKey a = {}, b = {};
    ASSERT_EQ(0, ZEL_AESKeyGenerateKey(password, salt, 4, 3, &a));
    ASSERT_EQ(0, ZEL_AESKeyGenerateKeyFromPassphrase(std::string(32, 'p').c_str(), salt, 4, 3, &b));
    EXPECT_EQ(0, memcmp(a.key, b.key, 32));

    EXPECT_EQ(1, ZEL_AESKeyGenerateKeyFromPassphrase(nullptr, salt, 4, 1, &key));
    EXPECT_EQ(1, ZEL_AESKeyGenerateKeyFromPassphrase("x", salt, 4, 1, nullptr));
    ZEL_AESKey_Clear(&key);
    EXPECT_EQ(0u, key.keyLength);
    EXPECT_EQ(0, key.key[0] | key.iv[0]);
}

TEST(ZELLibrary, RegistersEverythingOnce)
{
    ASSERT_EQ(0, ZEL_RSA_InitializeLib());
    ASSERT_EQ(0, ZEL_RSA_InitializeLib());
    EXPECT_GE(find_cipher("aes"), 0);
    EXPECT_GE(find_hash("md5"), 0);
    EXPECT_GE(find_hash("sha1"), 0);
    EXPECT_GE(find_hash("sha256"), 0);
    EXPECT_EQ(find_hash("sha1"), g_ZEL_RSA.hashIndex);

    uint8_t a[32] = {}, b[32] = {};
    EXPECT_EQ(0, s_read_ZEL_ChosenRandomFunc(a, sizeof a));
    EXPECT_EQ(0, s_read_ZEL_ChosenRandomFunc(b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
}
