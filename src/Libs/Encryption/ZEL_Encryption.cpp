// Libs/Encryption/ZEL_Encryption.cpp
#include "Libs/Encryption/ZEL_Encryption.h"

#include <bsd/stdlib.h>
#include <cstring>
#include <new>

ZEL_RSA_Library g_ZEL_RSA = {};

int ZEL_RSA_InitializeLib()
{
    ZEL_RSA_Library& lib = g_ZEL_RSA;
    if (lib.initialized)
        return 0;
    ltc_mp = ltm_desc;
    lib.yarrowIndex = register_prng(&yarrow_desc);
    if (lib.yarrowIndex < 0)
        return -1;
    // Every cipher and hash a lock, unlock or signature may need is registered up front, so
    // that none of them can fail later for want of a registration.
    lib.aesIndex = register_cipher(&aes_desc);
    lib.md5Index = register_hash(&md5_desc);
    lib.hashIndex = register_hash(&sha1_desc);
    lib.sha256Index = register_hash(&sha256_desc);
    if (lib.aesIndex < 0 || lib.md5Index < 0 || lib.hashIndex < 0 || lib.sha256Index < 0)
        return -2;
    if (yarrow_start(&lib.yarrow) != CRYPT_OK)
        return -1;
    uint8_t seed[16];
    arc4random_buf(seed, sizeof seed);
    int err = yarrow_add_entropy(seed, sizeof seed, &lib.yarrow);
    explicit_bzero(seed, sizeof seed);
    if (err != CRYPT_OK || yarrow_ready(&lib.yarrow) != CRYPT_OK)
        return -1;
    lib.initialized = 1;
    return 0;
}

int s_read_ZEL_ChosenRandomFunc(uint8_t* out, uint32_t length)
{
    if (out && length)
        arc4random_buf(out, length);
    return 0;
}

void ZEL_AESKey_Clear(ZEL_AESKey* key)
{
    if (key)
        explicit_bzero(key, sizeof *key);
}

int ZEL_AESEncrypt_Initialize(ZEL_AESEncrypt** out, const ZEL_AESKey* key)
{
    if (!out || !key)
        return 1;
    *out = nullptr;
    if (ZEL_RSA_InitializeLib() != 0)
        return 2;
    ZEL_AESEncrypt* ctx = new (std::nothrow) ZEL_AESEncrypt;
    if (!ctx)
        return 1;
    memset(ctx, 0, sizeof *ctx);
    uint32_t keyLength = key->keyLength ? key->keyLength : uint32_t(ZEL_AES_KEY_SIZE);
    if (keyLength > ZEL_AES_KEY_SIZE ||
        cbc_start(g_ZEL_RSA.aesIndex, key->iv, key->key, (int)keyLength, 0, &ctx->cbc) != CRYPT_OK) {
        explicit_bzero(ctx, sizeof *ctx);
        delete ctx;
        return 2;
    }
    *out = ctx;
    return 0;
}

int ZEL_AESEncrypt_Dispose(ZEL_AESEncrypt** ctx)
{
    if (!ctx || !*ctx)
        return 1;
    cbc_done(&(*ctx)->cbc);
    explicit_bzero(*ctx, sizeof **ctx);
    delete *ctx;
    *ctx = nullptr;
    return 0;
}

int ZEL_AESEncrypt_EncryptBytes(ZEL_AESEncrypt* ctx, const uint8_t* data, uint32_t length,
                                uint8_t* out, uint32_t* inOutLength)
{
    if (!ctx || !inOutLength || (length && !data))
        return 1;
    uint32_t room = *inOutLength, written = 0;
    *inOutLength = 0;
    for (uint32_t i = 0; i < length; i++) {
        ctx->block[ctx->blockLength++] = data[i];
        if (ctx->blockLength < ZEL_AES_BLOCK_SIZE)
            continue;
        if (room - written < ZEL_AES_BLOCK_SIZE || !out) {
            *inOutLength = written;
            return 3;
        }
        if (cbc_encrypt(ctx->block, out + written, ZEL_AES_BLOCK_SIZE, &ctx->cbc) != CRYPT_OK) {
            *inOutLength = written;
            return 1;
        }
        written += ZEL_AES_BLOCK_SIZE;
        ctx->blockLength = 0;
    }
    *inOutLength = written;
    return 0;
}

int ZEL_AESEncrypt_FinishEncryption(ZEL_AESEncrypt* ctx, uint8_t* out, uint32_t* inOutLength)
{
    if (!ctx || !inOutLength)
        return 1;
    uint32_t room = *inOutLength;
    *inOutLength = 0;
    if (ctx->blockLength >= ZEL_AES_BLOCK_SIZE)
        return 1;
    uint8_t pad = (uint8_t)(ZEL_AES_BLOCK_SIZE - ctx->blockLength);
    memset(ctx->block + ctx->blockLength, pad, pad);
    if (room < ZEL_AES_BLOCK_SIZE || !out)
        return 3;
    if (cbc_encrypt(ctx->block, out, ZEL_AES_BLOCK_SIZE, &ctx->cbc) != CRYPT_OK)
        return 2;
    ctx->blockLength = 0;
    explicit_bzero(ctx->block, sizeof ctx->block);
    *inOutLength = ZEL_AES_BLOCK_SIZE;
    return 0;
}

int ZEL_AESEncrypt_DecryptBytes(ZEL_AESEncrypt* ctx, const uint8_t* data, uint32_t length,
                                uint8_t* out, uint32_t* inOutLength)
{
    if (!ctx || !inOutLength || !length || !data)
        return 1;
    uint32_t room = *inOutLength, written = 0;
    *inOutLength = 0;
    for (uint32_t i = 0; i < length; i++) {
        // A full block is released only once more input follows it: the last block holds
        // the padding and belongs to the finish.
        if (ctx->blockLength == ZEL_AES_BLOCK_SIZE) {
            if (room - written < ZEL_AES_BLOCK_SIZE || !out) {
                *inOutLength = written;
                return 3;
            }
            if (cbc_decrypt(ctx->block, out + written, ZEL_AES_BLOCK_SIZE, &ctx->cbc) != CRYPT_OK) {
                *inOutLength = written;
                return 1;
            }
            written += ZEL_AES_BLOCK_SIZE;
            ctx->blockLength = 0;
        }
        ctx->block[ctx->blockLength++] = data[i];
    }
    *inOutLength = written;
    return 0;
}

int ZEL_AESEncrypt_FinishDecryption(ZEL_AESEncrypt* ctx, uint8_t* out, uint32_t* inOutLength)
{
    if (!ctx || !inOutLength)
        return 1;
    uint32_t room = *inOutLength;
    *inOutLength = 0;
    if (ctx->blockLength != ZEL_AES_BLOCK_SIZE)
        return 2;
    if (cbc_decrypt(ctx->block, ctx->staging, ZEL_AES_BLOCK_SIZE, &ctx->cbc) != CRYPT_OK)
        return 1;
    ctx->blockLength = 0;
    uint8_t pad = ctx->staging[ZEL_AES_BLOCK_SIZE - 1];
    uint8_t bad = (uint8_t)(pad == 0 || pad > ZEL_AES_BLOCK_SIZE);
    for (uint32_t i = 0; i < ZEL_AES_BLOCK_SIZE && !bad; i++)
        if (i + pad >= ZEL_AES_BLOCK_SIZE && ctx->staging[i] != pad)
            bad = 1;
    if (bad) {
        explicit_bzero(ctx->staging, sizeof ctx->staging);
        return 2;
    }
    uint32_t n = ZEL_AES_BLOCK_SIZE - pad;
    if (n > room || (n && !out)) {
        explicit_bzero(ctx->staging, sizeof ctx->staging);
        return 3;
    }
    memcpy(out, ctx->staging, n);
    explicit_bzero(ctx->staging, sizeof ctx->staging);
    *inOutLength = n;
    return 0;
}

typedef int (*BlockStep)(ZEL_AESEncrypt*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
typedef int (*FinalStep)(ZEL_AESEncrypt*, uint8_t*, uint32_t*);

// A one-shot operation: a context of its own, the block step and the final step into the
// caller's buffer, then the context released.
static int OneShot(const ZEL_AESKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                   uint32_t* inOutLength, BlockStep block, FinalStep final)
{
    if (!inOutLength)
        return -1;
    ZEL_AESEncrypt* ctx = nullptr;
    if (ZEL_AESEncrypt_Initialize(&ctx, key) != 0)
        return -1;
    uint32_t room = *inOutLength;
    uint32_t first = room;
    int result = 0;
    if (block(ctx, data, length, out, &first) != 0) {
        result = -2;
    } else {
        uint32_t last = room - first;
        if (final(ctx, out ? out + first : nullptr, &last) != 0)
            result = -3;
        else
            *inOutLength = first + last;
    }
    if (ZEL_AESEncrypt_Dispose(&ctx) != 0 && result == 0)
        result = -4;
    return result;
}

int ZEL_AESEncryption_QuickEncrypt(const ZEL_AESKey* key, const uint8_t* data, uint32_t length,
                                   uint8_t* out, uint32_t* inOutLength)
{
    return OneShot(key, data, length, out, inOutLength, ZEL_AESEncrypt_EncryptBytes,
                   ZEL_AESEncrypt_FinishEncryption);
}

int ZEL_AESEncryption_QuickDecrypt(const ZEL_AESKey* key, const uint8_t* data, uint32_t length,
                                   uint8_t* out, uint32_t* inOutLength)
{
    return OneShot(key, data, length, out, inOutLength, ZEL_AESEncrypt_DecryptBytes,
                   ZEL_AESEncrypt_FinishDecryption);
}

static int Derive(const uint8_t* password, uint32_t passwordLength, const uint8_t* salt,
                  uint32_t saltLength, uint32_t iterations, ZEL_AESKey* out)
{
    if (!out || !salt || !iterations || ZEL_RSA_InitializeLib() != 0 || g_ZEL_RSA.md5Index < 0)
        return 1;
    unsigned long outLength = ZEL_AES_KEY_SIZE;
    if (pkcs_5_alg2(password, passwordLength, salt, saltLength, (int)iterations, g_ZEL_RSA.md5Index,
                    out->key, &outLength) != CRYPT_OK ||
        outLength != ZEL_AES_KEY_SIZE) {
        explicit_bzero(out->key, sizeof out->key);
        return 1;
    }
    out->keyLength = ZEL_AES_KEY_SIZE;
    return 0;
}

int ZEL_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const uint8_t* salt,
                                        uint32_t saltLength, uint32_t iterations, ZEL_AESKey* out)
{
    if (!passphrase)
        return 1;
    return Derive((const uint8_t*)passphrase, (uint32_t)strlen(passphrase), salt, saltLength, iterations, out);
}

int ZEL_AESKeyGenerateKey(const uint8_t password[32], const uint8_t* salt, uint32_t saltLength,
                          uint32_t iterations, ZEL_AESKey* out)
{
    if (!password)
        return 1;
    return Derive(password, 32, salt, saltLength, iterations, out);
}
