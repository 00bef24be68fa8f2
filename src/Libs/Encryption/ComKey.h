// Libs/Encryption/ComKey.h
// One RSA key (empty, public or private) with the operations the vUzu stack and the key records
// use: generation, PKCS #1 DER, PKCS #1 v1.5 encryption and SHA-256 signatures whose padding
// carries the bare digest (no DigestInfo), which is what peers and stored certificates expect.
#pragma once
#include <cstdint>
#include <tomcrypt.h>

// Size index of a key: 1 = 1024 bits (128-byte signatures and ciphertexts), 2 = 2048 bits.
enum ComKey_Size { ComKey_Size_None = 0, ComKey_Size_1024 = 1, ComKey_Size_2048 = 2 };
inline constexpr uint16_t ComKey_Size_Value[3] = {0, 1024, 2048};
inline constexpr uint16_t ComKey_Sign_Size_Value[3] = {0, 128, 256};

enum {
    ComKey_KIND_PUBLIC = 1,
    ComKey_KIND_PRIVATE = 2,
    ComKey_TYPE_EMPTY = -1,     // rsa.type of a key that holds nothing
    ComKey_MAX_DER = 1224,      // room for a 2048-bit RSAPrivateKey
};

struct ComKey {
    uint8_t heap;   // made by ComKey_InitializePtr
    rsa_key rsa;    // rsa.type is PK_PUBLIC, PK_PRIVATE or ComKey_TYPE_EMPTY
};

int  ComKey_Initialize(ComKey* key);      // 0 empty key; -1 crypto library not ready
int  ComKey_InitializePtr(ComKey** out);  // 0; -1 no memory; -2 library not ready (freed)
void ComKey_Dispose(ComKey* key);         // frees the RSA key; frees a heap record too
void ComKey_DisposePtr(ComKey** key);     // Dispose, then *key = null

int ComKey_IsEmpty(const ComKey* key);    // 1 when no key is held (also for null)
int ComKey_IsPrivate(const ComKey* key);  // 1 when a private key is held
// ComKey_Size of the held key from its modulus, ComKey_Size_None when empty or another size.
int ComKey_GetSizeIndex(const ComKey* key);

// New key pair, e = 65537, from yarrow; frees any previous key.
// 0; -1 index above 2 or generation failed; -2 index 0.
int ComKey_Generate(ComKey* key, int sizeIndex);
// PKCS #1 DER, public or private. Frees any previous key. 0; -1 not importable.
int ComKey_FromBytes(ComKey* key, const uint8_t* der, uint32_t length);
// kind ComKey_KIND_PUBLIC (RSAPublicKey) or ComKey_KIND_PRIVATE (RSAPrivateKey) DER.
// 0; -1 bad kind; -2 empty key; -3 export failed (also too little room).
int ComKey_ToBytes(const ComKey* key, int kind, uint8_t* out, uint32_t room, uint32_t* outLength);

// PKCS #1 v1.5 type 2; data at most modulus length - 11. *inOutLength: room in, length out.
// 0; -1 empty key; -2 failure.
int ComKey_Encrypt(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                   uint32_t* inOutLength);
// 0; -1 empty key; -2 library error; -3 invalid padding.
int ComKey_Decrypt(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                   uint32_t* inOutLength);
// PKCS #1 v1.5 decryption for bodies a peer sends, with implicit rejection: a ciphertext of
// the wrong length, one whose padding does not decode and one whose message exceeds the room
// all decrypt to substituteLength random bytes (0: the longest message the key holds, capped by
// the room) after the same RSA work, so that nothing after it can tell the peer which one it
// sent. *inOutLength: room in, length out. 0; -1 no private key; -2 no room or no output.
int ComKey_DecryptImplicit(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                           uint32_t* inOutLength, uint32_t substituteLength);
// SHA-256 of data, signed in PKCS #1 v1.5 form over the bare digest.
// 0; -1 not a private key; -2 SHA-256 not registered; -3 hash failed; -4 odd digest length;
// -5 signing failed (also too little room).
int ComKey_CreateSignature(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                           uint32_t* inOutLength);
// 0 valid; -6 invalid; -1 not a public key (a private ComKey never verifies); -2..-4 hash
// errors; -5 library error.
int ComKey_VerifySignature(const ComKey* key, const uint8_t* data, uint32_t length,
                           const uint8_t* signature, uint32_t signatureLength);
