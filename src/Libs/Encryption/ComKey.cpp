// Libs/Encryption/ComKey.cpp
#include "Libs/Encryption/ComKey.h"

#include <tommath.h>

#include <cstring>
#include <initializer_list>
#include <new>

#include "Libs/Encryption/ZEL_Encryption.h"

static void MarkEmpty(ComKey* key)
{
    memset(&key->rsa, 0, sizeof key->rsa);
    key->rsa.type = ComKey_TYPE_EMPTY;
}

// rsa_free gives the numbers back without clearing them: a private key's would stay readable
// in freed memory. The math provider is libtommath (set up once in ZEL_RSA_InitializeLib).
static void WipeNumber(void* number)
{
    mp_int* n = static_cast<mp_int*>(number);
    if (n && n->dp)
        explicit_bzero(n->dp, (size_t)n->alloc * sizeof(mp_digit));
}

static void FreeRsa(ComKey* key)
{
    if (key->rsa.type != ComKey_TYPE_EMPTY) {
        rsa_key& r = key->rsa;
        for (void* number : {r.e, r.d, r.N, r.p, r.q, r.qP, r.dP, r.dQ})
            WipeNumber(number);
        rsa_free(&key->rsa);
    }
    MarkEmpty(key);
}

int ComKey_Initialize(ComKey* key)
{
    if (!key)
        return -1;
    key->heap = 0;
    MarkEmpty(key);
    return ZEL_RSA_InitializeLib() == 0 ? 0 : -1;
}

int ComKey_InitializePtr(ComKey** out)
{
    if (!out)
        return -1;
    *out = nullptr;
    ComKey* key = new (std::nothrow) ComKey;
    if (!key)
        return -1;
    if (ComKey_Initialize(key) != 0) {
        delete key;
        return -2;
    }
    key->heap = 1;
    *out = key;
    return 0;
}

void ComKey_Dispose(ComKey* key)
{
    if (!key)
        return;
    FreeRsa(key);
    if (key->heap)
        delete key;
}

void ComKey_DisposePtr(ComKey** key)
{
    if (!key || !*key)
        return;
    ComKey_Dispose(*key);
    *key = nullptr;
}

int ComKey_IsEmpty(const ComKey* key)
{
    return !key || key->rsa.type == ComKey_TYPE_EMPTY;
}

int ComKey_IsPrivate(const ComKey* key)
{
    return !ComKey_IsEmpty(key) && key->rsa.type == PK_PRIVATE;
}

int ComKey_GetSizeIndex(const ComKey* key)
{
    if (ComKey_IsEmpty(key))
        return ComKey_Size_None;
    int bits = ltc_mp.count_bits(key->rsa.N);
    if (bits == 1024)
        return ComKey_Size_1024;
    if (bits == 2048)
        return ComKey_Size_2048;
    return ComKey_Size_None;
}

int ComKey_Generate(ComKey* key, int sizeIndex)
{
    if (!key || sizeIndex > 2 || sizeIndex < 0)
        return -1;
    if (sizeIndex == 0)
        return -2;
    if (ZEL_RSA_InitializeLib() != 0)
        return -1;
    FreeRsa(key);
    rsa_key fresh;
    if (rsa_make_key(&g_ZEL_RSA.yarrow, g_ZEL_RSA.yarrowIndex, ComKey_Sign_Size_Value[sizeIndex], 65537,
                     &fresh) != CRYPT_OK)
        return -1;
    key->rsa = fresh;
    return 0;
}

int ComKey_FromBytes(ComKey* key, const uint8_t* der, uint32_t length)
{
    if (!key)
        return -1;
    FreeRsa(key);
    if (!der || !length || ZEL_RSA_InitializeLib() != 0)
        return -1;
    rsa_key fresh;
    if (rsa_import(der, length, &fresh) != CRYPT_OK)
        return -1;
    key->rsa = fresh;
    return 0;
}

int ComKey_ToBytes(const ComKey* key, int kind, uint8_t* out, uint32_t room, uint32_t* outLength)
{
    if (kind != ComKey_KIND_PUBLIC && kind != ComKey_KIND_PRIVATE)
        return -1;
    if (ComKey_IsEmpty(key))
        return -2;
    if (!out || !outLength)
        return -3;
    unsigned long n = room;
    int type = kind == ComKey_KIND_PUBLIC ? PK_PUBLIC : PK_PRIVATE;
    // rsa_export does not write through a const key; the cast only satisfies its prototype.
    if (rsa_export(out, &n, type, const_cast<rsa_key*>(&key->rsa)) != CRYPT_OK)
        return -3;
    *outLength = (uint32_t)n;
    return 0;
}

int ComKey_Encrypt(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                   uint32_t* inOutLength)
{
    if (ComKey_IsEmpty(key))
        return -1;
    if (!out || !inOutLength || (length && !data))
        return -2;
    unsigned long n = *inOutLength;
    if (rsa_encrypt_key_ex(data, length, out, &n, nullptr, 0, &g_ZEL_RSA.yarrow, g_ZEL_RSA.yarrowIndex,
                           g_ZEL_RSA.sha256Index, LTC_PKCS_1_V1_5, const_cast<rsa_key*>(&key->rsa)) != CRYPT_OK)
        return -2;
    *inOutLength = (uint32_t)n;
    return 0;
}

int ComKey_Decrypt(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                   uint32_t* inOutLength)
{
    if (ComKey_IsEmpty(key))
        return -1;
    if (!data || !out || !inOutLength)
        return -2;
    unsigned long n = *inOutLength;
    int valid = 0;
    if (rsa_decrypt_key_ex(data, length, out, &n, nullptr, 0, g_ZEL_RSA.sha256Index, LTC_PKCS_1_V1_5, &valid,
                           const_cast<rsa_key*>(&key->rsa)) != CRYPT_OK)
        return -2;
    if (!valid)
        return -3;
    *inOutLength = (uint32_t)n;
    return 0;
}

int ComKey_DecryptImplicit(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                           uint32_t* inOutLength, uint32_t substituteLength)
{
    enum { MAX_BYTES = 512 };  // above the largest modulus the system holds
    if (!ComKey_IsPrivate(key))
        return -1;
    if (!out || !inOutLength || !*inOutLength || (length && !data))
        return -2;
    rsa_key* rsa = const_cast<rsa_key*>(&key->rsa);
    uint32_t k = (uint32_t)ltc_mp.unsigned_size(rsa->N);
    if (k < 12 || k > MAX_BYTES)
        return -1;
    uint32_t room = *inOutLength < k - 11 ? *inOutLength : k - 11;
    uint32_t substitute = substituteLength && substituteLength < room ? substituteLength : room;

    // A ciphertext of the wrong length still costs one private-key operation, on a value below
    // the modulus (its top byte cleared), and is then rejected.
    uint8_t cipher[MAX_BYTES] = {};
    uint32_t lengthOk = length == k;
    if (length)
        memcpy(cipher, data, length < k ? length : k);
    cipher[0] &= (uint8_t)(0u - lengthOk);
    uint8_t decoded[MAX_BYTES] = {};
    unsigned long n = room;
    int valid = 0;
    int err = rsa_decrypt_key_ex(cipher, k, decoded, &n, nullptr, 0, g_ZEL_RSA.sha256Index, LTC_PKCS_1_V1_5, &valid,
                                 rsa);
    uint8_t random[MAX_BYTES];
    s_read_ZEL_ChosenRandomFunc(random, substitute);

    uint32_t good = (uint32_t)(err == CRYPT_OK) & (uint32_t)(valid == 1) & lengthOk & (uint32_t)(n <= room);
    uint32_t mask = 0u - good;
    uint8_t mask8 = (uint8_t)mask;
    // Every byte of the room is written from both sources, whichever is kept.
    for (uint32_t i = 0; i < room; i++)
        out[i] = (uint8_t)((decoded[i] & mask8) | (random[i < substitute ? i : 0] & (uint8_t)~mask8 &
                                                   (uint8_t)(0u - (uint32_t)(i < substitute))));
    *inOutLength = ((uint32_t)n & mask) | (substitute & ~mask);
    explicit_bzero(decoded, sizeof decoded);
    explicit_bzero(random, sizeof random);
    explicit_bzero(cipher, sizeof cipher);
    return 0;
}

static int Digest(const uint8_t* data, uint32_t length, uint8_t digest[32])
{
    if (g_ZEL_RSA.sha256Index < 0 || find_hash("sha256") != g_ZEL_RSA.sha256Index)
        return -2;
    unsigned long n = 32;
    if (hash_memory(g_ZEL_RSA.sha256Index, data, length, digest, &n) != CRYPT_OK)
        return -3;
    return n == 32 ? 0 : -4;
}

int ComKey_CreateSignature(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                           uint32_t* inOutLength)
{
    if (!ComKey_IsPrivate(key))
        return -1;
    if ((length && !data) || !out || !inOutLength)
        return -3;
    uint8_t digest[32];
    int r = Digest(data, length, digest);
    if (r != 0)
        return r;
    unsigned long n = *inOutLength;
    if (rsa_sign_hash_ex(digest, sizeof digest, out, &n, LTC_PKCS_1_V1_5_NA1, &g_ZEL_RSA.yarrow,
                         g_ZEL_RSA.yarrowIndex, g_ZEL_RSA.sha256Index, 0,
                         const_cast<rsa_key*>(&key->rsa)) != CRYPT_OK)
        return -5;
    *inOutLength = (uint32_t)n;
    return 0;
}

int ComKey_VerifySignature(const ComKey* key, const uint8_t* data, uint32_t length,
                           const uint8_t* signature, uint32_t signatureLength)
{
    if (ComKey_IsEmpty(key) || key->rsa.type != PK_PUBLIC)
        return -1;
    if ((length && !data) || !signature)
        return -3;
    uint8_t digest[32];
    int r = Digest(data, length, digest);
    if (r != 0)
        return r;
    int valid = 0;
    int err = rsa_verify_hash_ex(signature, signatureLength, digest, sizeof digest, LTC_PKCS_1_V1_5_NA1,
                                 g_ZEL_RSA.sha256Index, 0, &valid, const_cast<rsa_key*>(&key->rsa));
    // A signature of the wrong length or whose padding does not decode is a bad signature,
    // not a failure of the library.
    if (err == CRYPT_INVALID_PACKET || err == CRYPT_PK_INVALID_PADDING)
        return -6;
    if (err != CRYPT_OK)
        return -5;
    return valid ? 0 : -6;
}
