// Libs/OwnerTrust/MatterCrypto.h
// The primitives of the ownership protocol over Mbed TLS, each with a fixed signature and the
// same result codes: random bytes, SHA-256, HMAC, HKDF, PBKDF2, AES-128-CCM and P-256.
#pragma once
#include <cstdint>

// Results of every function here: 0 success; -1 a null buffer with a non-zero length, a missing
// output or an invalid point given as input; -2 the crypto library failed; -3 (where listed)
// the random generator could not be seeded; -4 (where listed) an authentication failure.
enum {
    MatterCrypto_SCALAR = 32,  // big-endian, modulo the P-256 group order n
    MatterCrypto_POINT = 65,   // uncompressed SEC 1: 0x04, X, Y
    MatterCrypto_HASH = 32,
    MatterCrypto_AES_KEY = 16,
};

// The process-wide generator, seeded on first use from the library's entropy source.
int32_t MatterCrypto_Initialize();  // 0 (also when seeded already); -2 seeding failed
void    MatterCrypto_Dispose();
int32_t MatterCrypto_RandomBytes(uint8_t* buffer, uint32_t length);  // -2 unseedable

int32_t MatterCrypto_SHA256(const uint8_t* data, uint32_t length, uint8_t out[32]);
int32_t MatterCrypto_HMAC_SHA256(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t length,
                                 uint8_t out[32]);
// RFC 5869; outLen 0 is -1.
int32_t MatterCrypto_HKDF_SHA256(const uint8_t* ikm, uint32_t ikmLen, const uint8_t* salt, uint32_t saltLen,
                                 const uint8_t* info, uint32_t infoLen, uint8_t* out, uint32_t outLen);
// iterations 0 or outLen 0 is -1.
int32_t MatterCrypto_PBKDF2_HMAC_SHA256(const uint8_t* password, uint32_t passwordLen, const uint8_t* salt,
                                        uint32_t saltLen, uint32_t iterations, uint8_t* out, uint32_t outLen);

// AES-128-CCM. Decrypt: -4 when the tag does not match (the plaintext is then wiped).
int32_t MatterCrypto_AES128CCM_Encrypt(const uint8_t key[16], const uint8_t* nonce, uint32_t nonceLen,
                                       const uint8_t* aad, uint32_t aadLen, const uint8_t* plaintext,
                                       uint32_t length, uint8_t* ciphertext, uint8_t* tag, uint32_t tagLen);
int32_t MatterCrypto_AES128CCM_Decrypt(const uint8_t key[16], const uint8_t* nonce, uint32_t nonceLen,
                                       const uint8_t* aad, uint32_t aadLen, const uint8_t* ciphertext,
                                       uint32_t length, const uint8_t* tag, uint32_t tagLen, uint8_t* plaintext);

// P-256.
int32_t MatterCrypto_P256_GenerateKeypair(uint8_t out[97]);  // private scalar, then public point
int32_t MatterCrypto_P256_ECDH(const uint8_t privateKey[32], const uint8_t peer[65], uint8_t secret[32]);
// Deterministic (RFC 6979) over SHA-256 of the message; r then s, 32 bytes each.
int32_t MatterCrypto_P256_ECDSA_Sign(const uint8_t privateKey[32], const uint8_t* message, uint32_t length,
                                     uint8_t signature[64]);
// -4 the signature does not verify.
int32_t MatterCrypto_P256_ECDSA_Verify(const uint8_t publicKey[65], const uint8_t* message, uint32_t length,
                                       const uint8_t signature[64]);
int32_t MatterCrypto_P256_MulG(const uint8_t scalar[32], uint8_t out[65]);  // -3 generator unavailable
int32_t MatterCrypto_P256_Mul(const uint8_t scalar[32], const uint8_t point[65], uint8_t out[65]);  // -1, -3
// -1 an invalid input point; -2 also when the result is the identity point.
int32_t MatterCrypto_P256_PointAdd(const uint8_t a[65], const uint8_t b[65], uint8_t out[65]);
int32_t MatterCrypto_P256_PointSub(const uint8_t a[65], const uint8_t b[65], uint8_t out[65]);
// Any big-endian number modulo n, as 32 bytes.
int32_t MatterCrypto_P256_ScalarReduce(const uint8_t* bytes, uint32_t length, uint8_t out[32]);
int32_t MatterCrypto_P256_PointValid(const uint8_t point[65]);  // 0 valid, -1 not, -2 group setup
int32_t MatterCrypto_P256_RandomScalar(uint8_t out[32]);        // uniform in 1..n-1; -3
