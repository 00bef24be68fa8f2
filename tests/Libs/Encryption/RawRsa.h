// tests/Libs/Encryption/RawRsa.h
// The bare RSA public operation, for ciphertexts and signatures that no padding routine would
// make: what a hostile peer can send.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "Libs/Encryption/ComKey.h"

// m^e mod n, as big-endian bytes of the given (modulus) length.
inline std::vector<uint8_t> ApplyPublicExponent(const ComKey* pub, const uint8_t* m, uint32_t length)
{
    void *in, *out;
    EXPECT_EQ(CRYPT_OK, ltc_mp.init(&in));
    EXPECT_EQ(CRYPT_OK, ltc_mp.init(&out));
    ltc_mp.unsigned_read(in, (unsigned char*)m, length);
    ltc_mp.exptmod(in, pub->rsa.e, pub->rsa.N, out);
    std::vector<uint8_t> bytes(length, 0);
    unsigned long size = ltc_mp.unsigned_size(out);
    ltc_mp.unsigned_write(out, bytes.data() + (length - size));
    ltc_mp.deinit(in);
    ltc_mp.deinit(out);
    return bytes;
}

// An encoded block 00 | type | padding | 00 (or not, without separator) | message, raised to e
// under pub: type 2 with the separator is a well-formed ciphertext of message.
inline std::vector<uint8_t> RawCiphertext(const ComKey* pub, uint8_t type, bool separator,
                                          const std::vector<uint8_t>& message)
{
    uint32_t k = (uint32_t)ltc_mp.unsigned_size(pub->rsa.N);
    std::vector<uint8_t> em(k, 0x5A);
    em[0] = 0;
    em[1] = type;
    uint32_t at = k - (uint32_t)message.size();
    em[at - 1] = separator ? 0 : 0x5A;
    std::copy(message.begin(), message.end(), em.begin() + at);
    return ApplyPublicExponent(pub, em.data(), k);
}
