// sim/common/Aes.h
// The body protection of a keyed vUzu sub-session as the stand-ins make and open it: the IV in
// front, then AES-256-CBC with PKCS #7 padding. Mbed TLS.
#pragma once
#include <mbedtls/aes.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace sim {

// iv: 16 fresh random bytes of the caller's.
inline std::vector<uint8_t> AesProtect(const uint8_t key[32], const uint8_t iv[16], const std::vector<uint8_t>& plain)
{
    std::vector<uint8_t> padded = plain;
    uint8_t pad = uint8_t(16 - padded.size() % 16);
    padded.insert(padded.end(), pad, pad);
    uint8_t ivCopy[16];
    memcpy(ivCopy, iv, 16);
    std::vector<uint8_t> out(iv, iv + 16);
    std::vector<uint8_t> cipher(padded.size());
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 256);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, padded.size(), ivCopy, padded.data(), cipher.data());
    mbedtls_aes_free(&aes);
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

// False when the body is no whole number of blocks after its IV or its padding is broken.
inline bool AesOpen(const uint8_t key[32], const std::vector<uint8_t>& in, std::vector<uint8_t>* out)
{
    if (in.size() < 32 || (in.size() - 16) % 16) return false;
    uint8_t iv[16];
    memcpy(iv, in.data(), 16);
    std::vector<uint8_t> plain(in.size() - 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, key, 256);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, plain.size(), iv, in.data() + 16, plain.data());
    mbedtls_aes_free(&aes);
    uint8_t pad = plain.back();
    if (pad == 0 || pad > 16 || pad > plain.size()) return false;
    plain.resize(plain.size() - pad);
    *out = plain;
    return true;
}

}  // namespace sim
