// sim/common/Rsa.h
// One RSA key with its random source, for the stand-ins' side of vUzu protection: a private key
// (PKCS #1 RSAPrivateKey DER) for PKCS #1 v1.5 decryption and signatures in the unit's form
// (SHA-256 of the data, PKCS #1 v1.5 type-1 padding over the bare digest, no DigestInfo), or a
// peer's public key (PKCS #1 RSAPublicKey DER, as in the unit's key records) to encrypt to it.
// Mbed TLS.
#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sim {

class Rsa {
public:
    Rsa()
    {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_pk_init(&key_);
        seeded_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0;
    }
    ~Rsa()
    {
        mbedtls_pk_free(&key_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    Rsa(const Rsa&) = delete;
    Rsa& operator=(const Rsa&) = delete;

    // False when the file does not read or holds no RSA private key; Why() then says which.
    bool Load(const std::string& derPath)
    {
        FILE* f = fopen(derPath.c_str(), "rb");
        if (!f) {
            why_ = std::string("cannot be read: ") + strerror(errno);
            return false;
        }
        std::vector<uint8_t> der(8192);
        size_t n = fread(der.data(), 1, der.size(), f);
        fclose(f);
        bool ok = seeded_ && n > 0 && n < der.size() && mbedtls_pk_parse_key(&key_, der.data(), n, nullptr, 0) == 0 &&
                  mbedtls_pk_get_type(&key_) == MBEDTLS_PK_RSA;
        why_ = ok ? "" : "is not an RSA private key (PKCS #1 DER)";
        return ok;
    }
    const char* Why() const { return why_.c_str(); }
    // False when the bytes hold no RSA public key.
    bool LoadPublic(const uint8_t* der, size_t n)
    {
        return seeded_ && n > 0 && mbedtls_pk_parse_public_key(&key_, der, n) == 0 &&
               mbedtls_pk_get_type(&key_) == MBEDTLS_PK_RSA;
    }
    size_t Size() const { return mbedtls_pk_get_len(&key_); }
    // The public half as PKCS #1 RSAPublicKey DER (the form inside the unit's key records).
    bool PublicDer(std::vector<uint8_t>* out)
    {
        uint8_t der[1024];
        uint8_t* p = der + sizeof der;
        int n = mbedtls_pk_write_pubkey(&p, der, &key_);
        if (n <= 0) return false;
        out->assign(p, p + n);
        return true;
    }
    void Random(uint8_t* out, size_t n) { mbedtls_ctr_drbg_random(&drbg_, out, n); }

    bool Decrypt(const std::vector<uint8_t>& in, std::vector<uint8_t>* out)
    {
        uint8_t plain[512];
        size_t n = 0;
        if (in.size() != Size() || mbedtls_rsa_pkcs1_decrypt(mbedtls_pk_rsa(key_), mbedtls_ctr_drbg_random, &drbg_,
                                                            MBEDTLS_RSA_PRIVATE, &n, in.data(), plain, sizeof plain) != 0)
            return false;
        out->assign(plain, plain + n);
        return true;
    }

    // PKCS #1 v1.5 under the loaded key; the plain text must be at least 11 bytes shorter.
    bool Encrypt(const std::vector<uint8_t>& plain, std::vector<uint8_t>* out)
    {
        out->assign(Size(), 0);
        return !out->empty() && mbedtls_rsa_pkcs1_encrypt(mbedtls_pk_rsa(key_), mbedtls_ctr_drbg_random, &drbg_,
                                                          MBEDTLS_RSA_PUBLIC, plain.size(), plain.data(),
                                                          out->data()) == 0;
    }

    // MBEDTLS_MD_NONE pads the 32 given bytes as they stand: the digest without DigestInfo.
    bool Sign(const std::vector<uint8_t>& data, std::vector<uint8_t>* signature)
    {
        uint8_t digest[32];
        if (mbedtls_sha256_ret(data.data(), data.size(), digest, 0) != 0) return false;
        signature->assign(Size(), 0);
        return mbedtls_rsa_pkcs1_sign(mbedtls_pk_rsa(key_), mbedtls_ctr_drbg_random, &drbg_, MBEDTLS_RSA_PRIVATE,
                                      MBEDTLS_MD_NONE, sizeof digest, digest, signature->data()) == 0;
    }

private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_pk_context key_;
    bool seeded_ = false;
    std::string why_;
};

}  // namespace sim
