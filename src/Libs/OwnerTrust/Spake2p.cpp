// Libs/OwnerTrust/Spake2p.cpp
#include "Libs/OwnerTrust/Spake2p.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollLabels.h"
#include "Libs/sha256.h"

const uint8_t Spake2p_M[65] = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99,
    0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f,
    0x5f, 0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e,
    0x5c, 0x7b, 0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20};
const uint8_t Spake2p_N[65] = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07,
    0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49,
    0x07, 0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6,
    0x4d, 0x9b, 0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7};

namespace {

constexpr char kConfirmationKeys[] = "ConfirmationKeys";
constexpr char kSessionKeys[] = "SessionKeys";

// Wipes its bytes when it goes out of scope, on every path.
template <size_t N>
struct Secret {
    uint8_t b[N] = {};
    ~Secret() { mbedtls_platform_zeroize(b, N); }
};

int AppendField(sha256_hash_context* h, const uint8_t* bytes, uint32_t n)
{
    uint8_t len[8] = {};
    for (int i = 0; i < 4; i++) len[i] = uint8_t(n >> (8 * i));
    if (sha256_hash_update(h, len, 8) != 0) return -2;
    return n ? (sha256_hash_update(h, bytes, n) != 0 ? -2 : 0) : 0;
}

// Hash of the transcript, then Ka and Ke, then the two confirmation keys and MACs.
int KeySchedule(const uint8_t context[32], const uint8_t X[65], const uint8_t Y[65], const uint8_t Z[65],
                const uint8_t V[65], const uint8_t w0[32], uint8_t Ke[16], uint8_t cA[32], uint8_t cB[32])
{
    sha256_hash_context h;
    if (sha256_hash_init(&h) != 0) return -2;
    const struct {
        const uint8_t* p;
        uint32_t n;
    } fields[] = {{context, 32}, {nullptr, 0}, {nullptr, 0}, {Spake2p_M, 65}, {Spake2p_N, 65},
                  {X, 65},       {Y, 65},      {Z, 65},      {V, 65},         {w0, 32}};
    for (const auto& f : fields) {
        if (AppendField(&h, f.p, f.n) != 0) {
            Secret<32> discard;
            sha256_hash_final(&h, discard.b);
            return -2;
        }
    }
    Secret<32> tt;
    if (sha256_hash_final(&h, tt.b) != 0) return -2;
    Secret<32> kc;
    if (MatterCrypto_HKDF_SHA256(tt.b, 16, nullptr, 0, reinterpret_cast<const uint8_t*>(kConfirmationKeys),
                                 sizeof(kConfirmationKeys) - 1, kc.b, 32) != 0)
        return -2;
    if (MatterCrypto_HMAC_SHA256(kc.b, 16, Y, 65, cA) != 0 || MatterCrypto_HMAC_SHA256(kc.b + 16, 16, X, 65, cB) != 0)
        return -2;
    memcpy(Ke, tt.b + 16, 16);
    return 0;
}

// k·G + w0·P (the shares).
int Share(const uint8_t k[32], const uint8_t w0[32], const uint8_t P[65], uint8_t out[65])
{
    Secret<65> a, b;
    if (MatterCrypto_P256_MulG(k, a.b) != 0 || MatterCrypto_P256_Mul(w0, P, b.b) != 0) return -2;
    return MatterCrypto_P256_PointAdd(a.b, b.b, out) == 0 ? 0 : -2;
}

// share − w0·P: the peer's random point.
int Unblind(const uint8_t share[65], const uint8_t w0[32], const uint8_t P[65], uint8_t out[65])
{
    Secret<65> b;
    if (MatterCrypto_P256_Mul(w0, P, b.b) != 0) return -2;
    return MatterCrypto_P256_PointSub(share, b.b, out) == 0 ? 0 : -2;
}

int32_t DiffersConstantTime(const uint8_t* a, const uint8_t* b, uint32_t n)
{
    uint8_t acc = 0;
    for (uint32_t i = 0; i < n; i++) acc |= uint8_t(a[i] ^ b[i]);
    return acc != 0;
}

int32_t SessionKeys(const uint8_t Ke[16], uint8_t out[48])
{
    return MatterCrypto_HKDF_SHA256(Ke, 16, nullptr, 0, reinterpret_cast<const uint8_t*>(kSessionKeys),
                                    sizeof(kSessionKeys) - 1, out, 48) == 0
               ? 0
               : -2;
}

}  // namespace

int32_t Spake2p_Verifier_Begin(Spake2pVerifierState* state, const uint8_t contextHash[32], const uint8_t w0[32],
                               const uint8_t L[65])
{
    if (!state || !contextHash || !w0 || !L) return -1;
    mbedtls_platform_zeroize(state, sizeof *state);
    memcpy(state->contextHash, contextHash, 32);
    memcpy(state->w0, w0, 32);
    memcpy(state->L, L, 65);
    return 0;
}

int32_t Spake2p_Verifier_Process(Spake2pVerifierState* state, const uint8_t X[65], const uint8_t* y, uint8_t Y[65],
                                 uint8_t cB[32])
{
    if (!state || !X || !Y || !cB) return -1;
    if (MatterCrypto_P256_PointValid(X) != 0) return -1;
    state->processed = 0;
    memcpy(state->X, X, 65);
    Secret<32> ys;
    if (y) memcpy(ys.b, y, 32);
    else if (MatterCrypto_P256_RandomScalar(ys.b) != 0) return -2;
    Secret<65> share, unblinded, Z, V;
    if (Share(ys.b, state->w0, Spake2p_N, share.b) != 0) return -2;
    if (Unblind(X, state->w0, Spake2p_M, unblinded.b) != 0 || MatterCrypto_P256_Mul(ys.b, unblinded.b, Z.b) != 0 ||
        MatterCrypto_P256_Mul(ys.b, state->L, V.b) != 0)
        return -2;
    Secret<32> expected, mine;
    Secret<16> ke;
    if (KeySchedule(state->contextHash, X, share.b, Z.b, V.b, state->w0, ke.b, expected.b, mine.b) != 0) return -2;
    memcpy(state->Y, share.b, 65);
    memcpy(state->expectedCA, expected.b, 32);
    memcpy(state->cB, mine.b, 32);
    memcpy(state->Ke, ke.b, 16);
    memcpy(Y, share.b, 65);
    memcpy(cB, mine.b, 32);
    state->processed = 1;
    return 0;
}

int32_t Spake2p_Verifier_Confirm(Spake2pVerifierState* state, const uint8_t cA[32])
{
    if (!state || !cA) return -1;
    if (!state->processed) return -4;
    return DiffersConstantTime(state->expectedCA, cA, 32) ? -3 : 0;
}

int32_t Spake2p_Verifier_SessionKeys(const Spake2pVerifierState* state, uint8_t out[48])
{
    if (!state || !out) return -1;
    if (!state->processed) return -4;
    return SessionKeys(state->Ke, out);
}

int32_t Spake2p_Prover_Begin(Spake2pProverState* state, const uint8_t contextHash[32], const uint8_t w0[32],
                             const uint8_t w1[32])
{
    if (!state || !contextHash || !w0 || !w1) return -1;
    mbedtls_platform_zeroize(state, sizeof *state);
    memcpy(state->contextHash, contextHash, 32);
    memcpy(state->w0, w0, 32);
    memcpy(state->w1, w1, 32);
    return 0;
}

int32_t Spake2p_Prover_MakeShare(Spake2pProverState* state, const uint8_t* x, uint8_t X[65])
{
    if (!state || !X) return -1;
    if (x) memcpy(state->x, x, 32);
    else if (MatterCrypto_P256_RandomScalar(state->x) != 0) return -2;
    if (Share(state->x, state->w0, Spake2p_M, state->X) != 0) return -2;
    memcpy(X, state->X, 65);
    state->shareMade = 1;
    return 0;
}

int32_t Spake2p_Prover_Process(Spake2pProverState* state, const uint8_t Y[65], const uint8_t cB[32], uint8_t cA[32])
{
    if (!state || !Y || !cB || !cA) return -1;
    if (!state->shareMade) return -4;
    if (MatterCrypto_P256_PointValid(Y) != 0) return -1;
    Secret<65> unblinded, Z, V;
    if (Unblind(Y, state->w0, Spake2p_N, unblinded.b) != 0 || MatterCrypto_P256_Mul(state->x, unblinded.b, Z.b) != 0 ||
        MatterCrypto_P256_Mul(state->w1, unblinded.b, V.b) != 0)
        return -2;
    Secret<32> mine, expected;
    Secret<16> ke;
    if (KeySchedule(state->contextHash, state->X, Y, Z.b, V.b, state->w0, ke.b, mine.b, expected.b) != 0) return -2;
    if (DiffersConstantTime(expected.b, cB, 32)) return -3;
    memcpy(state->Y, Y, 65);
    memcpy(state->expectedCB, expected.b, 32);
    memcpy(state->cA, mine.b, 32);
    memcpy(state->Ke, ke.b, 16);
    memcpy(cA, mine.b, 32);
    state->processed = 1;
    return 0;
}

int32_t Spake2p_Prover_SessionKeys(const Spake2pProverState* state, uint8_t out[48])
{
    if (!state || !out) return -1;
    if (!state->processed) return -4;
    return SessionKeys(state->Ke, out);
}

int32_t Spake2p_DeriveW0W1(uint32_t pin, const uint8_t* salt, uint32_t saltLen, uint32_t iterations, uint8_t w0[32],
                           uint8_t w1[32])
{
    if (!w0 || !w1 || (!salt && saltLen > 0) || iterations == 0) return -1;
    uint8_t password[4] = {uint8_t(pin), uint8_t(pin >> 8), uint8_t(pin >> 16), uint8_t(pin >> 24)};
    Secret<80> ws;
    int32_t r = MatterCrypto_PBKDF2_HMAC_SHA256(password, 4, salt, saltLen, iterations, ws.b, 80);
    mbedtls_platform_zeroize(password, sizeof password);
    if (r == 0) r = MatterCrypto_P256_ScalarReduce(ws.b, 40, w0);
    if (r == 0) r = MatterCrypto_P256_ScalarReduce(ws.b + 40, 40, w1);
    if (r != 0) {
        mbedtls_platform_zeroize(w0, 32);
        mbedtls_platform_zeroize(w1, 32);
        return -2;
    }
    return 0;
}

int32_t Spake2p_DeriveW0L(uint32_t pin, const uint8_t* salt, uint32_t saltLen, uint32_t iterations, uint8_t w0[32],
                          uint8_t L[65])
{
    if (!w0 || !L) return -1;
    Secret<32> w1;
    int32_t r = Spake2p_DeriveW0W1(pin, salt, saltLen, iterations, w0, w1.b);
    if (r != 0) return r;
    if (MatterCrypto_P256_MulG(w1.b, L) != 0) {
        mbedtls_platform_zeroize(w0, 32);
        mbedtls_platform_zeroize(L, 65);
        return -2;
    }
    return 0;
}

int32_t Spake2p_Context(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen, uint8_t out[32])
{
    if (!out || (!a && aLen > 0) || (!b && bLen > 0)) return -1;
    if (uint64_t(aLen) + bLen > 742) return -1;
    sha256_hash_context h;
    if (sha256_hash_init(&h) != 0) return -2;
    int r = sha256_hash_update(&h, Spake2p_CONTEXT_PREFIX, sizeof(Spake2p_CONTEXT_PREFIX) - 1);
    if (r == 0) r = sha256_hash_update(&h, a, aLen);
    if (r == 0) r = sha256_hash_update(&h, b, bLen);
    if (sha256_hash_final(&h, out) != 0 || r != 0) return -2;
    return 0;
}
