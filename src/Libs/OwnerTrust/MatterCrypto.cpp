// Libs/OwnerTrust/MatterCrypto.cpp
#include "Libs/OwnerTrust/MatterCrypto.h"

#include <mbedtls/ccm.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstring>

namespace {

// Separates this generator's stream from the TLS client's; 17 bytes, no terminator used.
constexpr char kPersonalisation[] = "TuloCore-OT-Crypt";
static_assert(sizeof(kPersonalisation) - 1 == 17);

mbedtls_entropy_context s_entropy;
mbedtls_ctr_drbg_context s_ctr_drbg;
uint8_t s_seeded;

bool Seed()
{
    if (s_seeded) return true;
    mbedtls_entropy_init(&s_entropy);
    mbedtls_ctr_drbg_init(&s_ctr_drbg);
    if (mbedtls_ctr_drbg_seed(&s_ctr_drbg, mbedtls_entropy_func, &s_entropy,
                              reinterpret_cast<const unsigned char*>(kPersonalisation), 17) != 0) {
        mbedtls_ctr_drbg_free(&s_ctr_drbg);
        mbedtls_entropy_free(&s_entropy);
        return false;
    }
    s_seeded = 1;
    return true;
}

bool MissingIn(const void* p, uint32_t n) { return !p && n > 0; }

// A byte source that mbedtls may read from even for an empty range.
const uint8_t* OrEmpty(const uint8_t* p)
{
    static const uint8_t kEmpty[1] = {0};
    return p ? p : kEmpty;
}

// The curve, its points and numbers for one operation, freed (and wiped) on every path.
struct Group {
    mbedtls_ecp_group grp;
    bool loaded;
    Group()
    {
        mbedtls_ecp_group_init(&grp);
        loaded = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0;
    }
    ~Group() { mbedtls_ecp_group_free(&grp); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
};
struct Point {
    mbedtls_ecp_point p;
    Point() { mbedtls_ecp_point_init(&p); }
    ~Point() { mbedtls_ecp_point_free(&p); }
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;
};
struct Mpi {
    mbedtls_mpi m;
    Mpi() { mbedtls_mpi_init(&m); }
    ~Mpi() { mbedtls_mpi_free(&m); }  // zeroises its limbs
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
};

// A 65-byte uncompressed point that lies on the curve and is not the identity.
int ReadPoint(Group& g, const uint8_t in[65], Point& out)
{
    if (!in || in[0] != 0x04) return -1;
    if (mbedtls_ecp_point_read_binary(&g.grp, &out.p, in, MatterCrypto_POINT) != 0) return -1;
    if (mbedtls_ecp_check_pubkey(&g.grp, &out.p) != 0) return -1;
    return 0;
}

int WritePoint(Group& g, const Point& in, uint8_t out[65])
{
    if (mbedtls_ecp_is_zero(const_cast<mbedtls_ecp_point*>(&in.p))) return -2;
    size_t n = 0;
    if (mbedtls_ecp_point_write_binary(&g.grp, &in.p, MBEDTLS_ECP_PF_UNCOMPRESSED, &n, out, MatterCrypto_POINT) != 0 ||
        n != MatterCrypto_POINT)
        return -2;
    return 0;
}

int WriteScalar(const Mpi& v, uint8_t out[32])
{
    return mbedtls_mpi_write_binary(&v.m, out, MatterCrypto_SCALAR) == 0 ? 0 : -2;
}

// 1·A + k·B with both points validated; k is 1 or n - 1.
int32_t AddScaled(const uint8_t a[65], const uint8_t b[65], bool subtract, uint8_t out[65])
{
    if (!a || !b || !out) return -1;
    Group g;
    if (!g.loaded) return -2;
    Point pa, pb, r;
    if (ReadPoint(g, a, pa) != 0 || ReadPoint(g, b, pb) != 0) return -1;
    Mpi one, k;
    if (mbedtls_mpi_lset(&one.m, 1) != 0) return -2;
    if (subtract) {
        if (mbedtls_mpi_sub_int(&k.m, &g.grp.N, 1) != 0) return -2;
    } else if (mbedtls_mpi_lset(&k.m, 1) != 0) {
        return -2;
    }
    if (mbedtls_ecp_muladd(&g.grp, &r.p, &one.m, &pa.p, &k.m, &pb.p) != 0) return -2;
    return WritePoint(g, r, out);
}

}  // namespace

int32_t MatterCrypto_Initialize() { return Seed() ? 0 : -2; }

void MatterCrypto_Dispose()
{
    if (!s_seeded) return;
    mbedtls_ctr_drbg_free(&s_ctr_drbg);
    mbedtls_entropy_free(&s_entropy);
    s_seeded = 0;
}

int32_t MatterCrypto_RandomBytes(uint8_t* buffer, uint32_t length)
{
    if (length == 0) return 0;
    if (!buffer) return -1;
    if (!Seed()) return -2;
    // The generator hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes a call.
    while (length > 0) {
        uint32_t n = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        if (mbedtls_ctr_drbg_random(&s_ctr_drbg, buffer, n) != 0) return -2;
        buffer += n;
        length -= n;
    }
    return 0;
}

int32_t MatterCrypto_SHA256(const uint8_t* data, uint32_t length, uint8_t out[32])
{
    if (MissingIn(data, length) || !out) return -1;
    return mbedtls_sha256_ret(OrEmpty(data), length, out, 0) == 0 ? 0 : -2;
}

int32_t MatterCrypto_HMAC_SHA256(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t length,
                                 uint8_t out[32])
{
    if (MissingIn(key, keyLen) || MissingIn(data, length) || !out) return -1;
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (!md) return -2;
    return mbedtls_md_hmac(md, OrEmpty(key), keyLen, OrEmpty(data), length, out) == 0 ? 0 : -2;
}

int32_t MatterCrypto_HKDF_SHA256(const uint8_t* ikm, uint32_t ikmLen, const uint8_t* salt, uint32_t saltLen,
                                 const uint8_t* info, uint32_t infoLen, uint8_t* out, uint32_t outLen)
{
    if (MissingIn(ikm, ikmLen) || MissingIn(salt, saltLen) || MissingIn(info, infoLen) || !out || outLen == 0)
        return -1;
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (!md) return -2;
    return mbedtls_hkdf(md, salt, saltLen, OrEmpty(ikm), ikmLen, OrEmpty(info), infoLen, out, outLen) == 0 ? 0 : -2;
}

int32_t MatterCrypto_PBKDF2_HMAC_SHA256(const uint8_t* password, uint32_t passwordLen, const uint8_t* salt,
                                        uint32_t saltLen, uint32_t iterations, uint8_t* out, uint32_t outLen)
{
    if (MissingIn(password, passwordLen) || MissingIn(salt, saltLen) || !out || iterations == 0 || outLen == 0)
        return -1;
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (!md) return -2;
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    int r = mbedtls_md_setup(&ctx, md, 1);
    if (r == 0)
        r = mbedtls_pkcs5_pbkdf2_hmac(&ctx, OrEmpty(password), passwordLen, OrEmpty(salt), saltLen, iterations, outLen,
                                      out);
    mbedtls_md_free(&ctx);
    if (r != 0) {
        mbedtls_platform_zeroize(out, outLen);
        return -2;
    }
    return 0;
}

int32_t MatterCrypto_AES128CCM_Encrypt(const uint8_t key[16], const uint8_t* nonce, uint32_t nonceLen,
                                       const uint8_t* aad, uint32_t aadLen, const uint8_t* plaintext,
                                       uint32_t length, uint8_t* ciphertext, uint8_t* tag, uint32_t tagLen)
{
    if (!key || !nonce || !tag || tagLen == 0 || MissingIn(aad, aadLen) || MissingIn(plaintext, length) ||
        (!ciphertext && length > 0))
        return -1;
    uint8_t spare[1];
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    int r = mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (r == 0)
        r = mbedtls_ccm_encrypt_and_tag(&ctx, length, nonce, nonceLen, OrEmpty(aad), aadLen, OrEmpty(plaintext),
                                        ciphertext ? ciphertext : spare, tag, tagLen);
    mbedtls_ccm_free(&ctx);
    return r == 0 ? 0 : -2;
}

int32_t MatterCrypto_AES128CCM_Decrypt(const uint8_t key[16], const uint8_t* nonce, uint32_t nonceLen,
                                       const uint8_t* aad, uint32_t aadLen, const uint8_t* ciphertext,
                                       uint32_t length, const uint8_t* tag, uint32_t tagLen, uint8_t* plaintext)
{
    if (!key || !nonce || !tag || tagLen == 0 || MissingIn(aad, aadLen) || MissingIn(ciphertext, length) ||
        (!plaintext && length > 0))
        return -1;
    uint8_t spare[1];
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    int r = mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (r == 0)
        r = mbedtls_ccm_auth_decrypt(&ctx, length, nonce, nonceLen, OrEmpty(aad), aadLen, OrEmpty(ciphertext),
                                     plaintext ? plaintext : spare, tag, tagLen);
    mbedtls_ccm_free(&ctx);
    if (r == MBEDTLS_ERR_CCM_AUTH_FAILED) return -4;
    return r == 0 ? 0 : -2;
}

int32_t MatterCrypto_P256_GenerateKeypair(uint8_t out[97])
{
    if (!out) return -1;
    if (!Seed()) return -3;
    Group g;
    if (!g.loaded) return -2;
    Mpi d;
    Point q;
    if (mbedtls_ecp_gen_keypair(&g.grp, &d.m, &q.p, mbedtls_ctr_drbg_random, &s_ctr_drbg) != 0 ||
        WriteScalar(d, out) != 0 || WritePoint(g, q, out + 32) != 0) {
        mbedtls_platform_zeroize(out, 97);
        return -2;
    }
    return 0;
}

int32_t MatterCrypto_P256_ECDH(const uint8_t privateKey[32], const uint8_t peer[65], uint8_t secret[32])
{
    if (!privateKey || !peer || !secret) return -1;
    Group g;
    if (!g.loaded) return -2;
    Point q;
    if (ReadPoint(g, peer, q) != 0) return -1;
    if (!Seed()) return -3;
    Mpi d, z;
    if (mbedtls_mpi_read_binary(&d.m, privateKey, 32) != 0 ||
        mbedtls_ecdh_compute_shared(&g.grp, &z.m, &q.p, &d.m, mbedtls_ctr_drbg_random, &s_ctr_drbg) != 0 ||
        WriteScalar(z, secret) != 0) {
        mbedtls_platform_zeroize(secret, 32);
        return -2;
    }
    return 0;
}

int32_t MatterCrypto_P256_ECDSA_Sign(const uint8_t privateKey[32], const uint8_t* message, uint32_t length,
                                     uint8_t signature[64])
{
    if (!privateKey || MissingIn(message, length) || !signature) return -1;
    uint8_t hash[32];
    if (MatterCrypto_SHA256(message, length, hash) != 0) return -2;
    if (!Seed()) return -3;
    Group g;
    if (!g.loaded) return -2;
    Mpi d, r, s;
    int rc = mbedtls_mpi_read_binary(&d.m, privateKey, 32);
    if (rc == 0)
        rc = mbedtls_ecdsa_sign_det_ext(&g.grp, &r.m, &s.m, &d.m, hash, sizeof hash, MBEDTLS_MD_SHA256,
                                        mbedtls_ctr_drbg_random, &s_ctr_drbg);
    if (rc != 0 || WriteScalar(r, signature) != 0 || WriteScalar(s, signature + 32) != 0) {
        mbedtls_platform_zeroize(signature, 64);
        return -2;
    }
    return 0;
}

int32_t MatterCrypto_P256_ECDSA_Verify(const uint8_t publicKey[65], const uint8_t* message, uint32_t length,
                                       const uint8_t signature[64])
{
    if (!publicKey || MissingIn(message, length) || !signature) return -1;
    Group g;
    if (!g.loaded) return -2;
    Point q;
    if (ReadPoint(g, publicKey, q) != 0) return -1;
    uint8_t hash[32];
    if (MatterCrypto_SHA256(message, length, hash) != 0) return -2;
    Mpi r, s;
    if (mbedtls_mpi_read_binary(&r.m, signature, 32) != 0 || mbedtls_mpi_read_binary(&s.m, signature + 32, 32) != 0)
        return -2;
    int rc = mbedtls_ecdsa_verify(&g.grp, hash, sizeof hash, &q.p, &r.m, &s.m);
    if (rc == 0) return 0;
    return rc == MBEDTLS_ERR_ECP_VERIFY_FAILED || rc == MBEDTLS_ERR_ECP_BAD_INPUT_DATA ? -4 : -2;
}

int32_t MatterCrypto_P256_MulG(const uint8_t scalar[32], uint8_t out[65])
{
    if (!scalar || !out) return -1;
    if (!Seed()) return -3;
    Group g;
    if (!g.loaded) return -2;
    Mpi k;
    Point r;
    if (mbedtls_mpi_read_binary(&k.m, scalar, 32) != 0 ||
        mbedtls_ecp_mul(&g.grp, &r.p, &k.m, &g.grp.G, mbedtls_ctr_drbg_random, &s_ctr_drbg) != 0)
        return -2;
    return WritePoint(g, r, out);
}

int32_t MatterCrypto_P256_Mul(const uint8_t scalar[32], const uint8_t point[65], uint8_t out[65])
{
    if (!scalar || !point || !out) return -1;
    Group g;
    if (!g.loaded) return -2;
    Point p, r;
    if (ReadPoint(g, point, p) != 0) return -1;
    if (!Seed()) return -3;
    Mpi k;
    if (mbedtls_mpi_read_binary(&k.m, scalar, 32) != 0 ||
        mbedtls_ecp_mul(&g.grp, &r.p, &k.m, &p.p, mbedtls_ctr_drbg_random, &s_ctr_drbg) != 0)
        return -2;
    return WritePoint(g, r, out);
}

int32_t MatterCrypto_P256_PointAdd(const uint8_t a[65], const uint8_t b[65], uint8_t out[65])
{
    return AddScaled(a, b, false, out);
}

int32_t MatterCrypto_P256_PointSub(const uint8_t a[65], const uint8_t b[65], uint8_t out[65])
{
    return AddScaled(a, b, true, out);
}

int32_t MatterCrypto_P256_ScalarReduce(const uint8_t* bytes, uint32_t length, uint8_t out[32])
{
    if (MissingIn(bytes, length) || !out) return -1;
    Group g;
    if (!g.loaded) return -2;
    Mpi a, r;
    if (mbedtls_mpi_read_binary(&a.m, OrEmpty(bytes), length) != 0 || mbedtls_mpi_mod_mpi(&r.m, &a.m, &g.grp.N) != 0)
        return -2;
    return WriteScalar(r, out);
}

int32_t MatterCrypto_P256_PointValid(const uint8_t point[65])
{
    if (!point) return -1;
    Group g;
    if (!g.loaded) return -2;
    Point p;
    return ReadPoint(g, point, p);
}

int32_t MatterCrypto_P256_RandomScalar(uint8_t out[32])
{
    if (!out) return -1;
    if (!Seed()) return -3;
    Group g;
    if (!g.loaded) return -2;
    Mpi d;
    if (mbedtls_ecp_gen_privkey(&g.grp, &d.m, mbedtls_ctr_drbg_random, &s_ctr_drbg) != 0) return -2;
    return WriteScalar(d, out);
}
