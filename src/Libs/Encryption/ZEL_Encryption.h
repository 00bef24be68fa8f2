// Libs/Encryption/ZEL_Encryption.h
// AES-256-CBC with PKCS #7 padding, PBKDF2 key derivation, the one-time set-up of the crypto
// library and the random source of every key, IV, salt, nonce and challenge of the stack.
#pragma once
#include <cstdint>
#include <tomcrypt.h>

enum {
    ZEL_AES_KEY_SIZE = 32,
    ZEL_AES_BLOCK_SIZE = 16,
    ZEL_AES_IV_SIZE = 16,
};

// One AES-256 key with the IV of the next one-shot operation. Clear it (ZEL_AESKey_Clear) as
// soon as the key is no longer needed.
struct ZEL_AESKey {
    uint8_t key[ZEL_AES_KEY_SIZE];
    uint32_t keyLength;              // always 32 once derived
    uint8_t iv[ZEL_AES_IV_SIZE];     // the caller prepares it before each operation
};

// The CBC state of one streaming operation; made by ZEL_AESEncrypt_Initialize.
struct ZEL_AESEncrypt {
    symmetric_CBC cbc;                    // the library's CBC state with key and IV
    uint8_t block[ZEL_AES_BLOCK_SIZE];    // input collected until a block is full
    uint32_t blockLength;
    uint8_t staging[ZEL_AES_BLOCK_SIZE];  // one block on its way to the caller's buffer
};

// The library state, set once per process by ZEL_RSA_InitializeLib.
struct ZEL_RSA_Library {
    uint8_t initialized;
    prng_state yarrow;    // generator of RSA key generation and encryption padding
    int yarrowIndex;
    int hashIndex;        // SHA-1
    int sha256Index;
    int md5Index;
    int aesIndex;
};
extern ZEL_RSA_Library g_ZEL_RSA;

// Once per process: libtommath as math provider, AES, MD5, SHA-1, SHA-256 and yarrow
// registered, yarrow seeded with 16 bytes of arc4random_buf. 0 ready (also on later calls);
// -1 yarrow cannot be registered or started; -2 a hash or the cipher cannot be registered.
int ZEL_RSA_InitializeLib();

// Fills out with length bytes from arc4random_buf. 0.
int s_read_ZEL_ChosenRandomFunc(uint8_t* out, uint32_t length);

// One-shot AES-256-CBC with the record's key and IV (the record is not changed).
// Encrypt: *inOutLength is the room in, the written length (length / 16 + 1) * 16 out.
//   0; -1 context; -2 block step (no room); -3 final step; -4 release.
int ZEL_AESEncryption_QuickEncrypt(const ZEL_AESKey* key, const uint8_t* data, uint32_t length,
                                   uint8_t* out, uint32_t* inOutLength);
// Decrypt: data must be a non-empty multiple of 16 bytes with valid PKCS #7 padding.
//   0; -1 context; -2 block step (empty input or no room); -3 final step (bad length or
//   padding, no room); -4 release.
int ZEL_AESEncryption_QuickDecrypt(const ZEL_AESKey* key, const uint8_t* data, uint32_t length,
                                   uint8_t* out, uint32_t* inOutLength);

// Streaming CBC. Initialize allocates the context: 0, 1 no memory or no key, 2 CBC start.
int ZEL_AESEncrypt_Initialize(ZEL_AESEncrypt** out, const ZEL_AESKey* key);
// Encrypts every full block, keeps an incomplete one. 0; 1 cipher error; 3 no room.
int ZEL_AESEncrypt_EncryptBytes(ZEL_AESEncrypt* ctx, const uint8_t* data, uint32_t length,
                                uint8_t* out, uint32_t* inOutLength);
// Pads the kept bytes to one block and encrypts it. 0; 1 padding error; 2 cipher error; 3 no room.
int ZEL_AESEncrypt_FinishEncryption(ZEL_AESEncrypt* ctx, uint8_t* out, uint32_t* inOutLength);
// Decrypts every full block that more input follows; the last one stays for the finish.
// 0; 1 cipher error or nothing to decrypt; 3 no room.
int ZEL_AESEncrypt_DecryptBytes(ZEL_AESEncrypt* ctx, const uint8_t* data, uint32_t length,
                                uint8_t* out, uint32_t* inOutLength);
// Decrypts the kept block and strips the padding. 0; 1 cipher error or no full block kept;
// 2 bad padding; 3 no room.
int ZEL_AESEncrypt_FinishDecryption(ZEL_AESEncrypt* ctx, uint8_t* out, uint32_t* inOutLength);
// Ends CBC, wipes and frees the context, nulls the pointer. 0; 1 there was none.
int ZEL_AESEncrypt_Dispose(ZEL_AESEncrypt** ctx);

// PBKDF2 (PKCS #5 v2) with HMAC-MD5 over the text's bytes without NUL, 32 bytes into
// out->key, keyLength 32; the IV is not touched. 0; 1 failure (no record, derivation failed).
int ZEL_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const uint8_t* salt,
                                        uint32_t saltLength, uint32_t iterations, ZEL_AESKey* out);
// The same with exactly 32 raw password bytes (the wrap key).
int ZEL_AESKeyGenerateKey(const uint8_t password[32], const uint8_t* salt, uint32_t saltLength,
                          uint32_t iterations, ZEL_AESKey* out);
// Zeroes key, length and IV.
void ZEL_AESKey_Clear(ZEL_AESKey* key);
