// Libs/OwnerTrust/Spake2p.h
// SPAKE2+ over P-256 with SHA-256, HKDF and HMAC: the verifier the unit runs (it holds only w0
// and L = w1·G), and a prover and the PIN derivations, used by tests and tools only.
#pragma once
#include <cstdint>

// Results: 0; -1 a null argument or an invalid point; -2 arithmetic or hash failure; -3 the
// peer's confirmation does not match; -4 a step called out of order.

struct Spake2pVerifierState {
    uint8_t contextHash[32];  // the transcript's Context
    uint8_t w0[32];
    uint8_t L[65];
    uint8_t X[65];            // the prover's share
    uint8_t Y[65];            // ours
    uint8_t expectedCA[32];   // the prover's confirmation we expect
    uint8_t cB[32];           // ours
    uint8_t Ke[16];           // the shared secret half of the key schedule
    uint8_t processed;        // 1 once Process succeeded
};

struct Spake2pProverState {
    uint8_t contextHash[32];
    uint8_t w0[32];
    uint8_t w1[32];
    uint8_t x[32];
    uint8_t X[65];
    uint8_t Y[65];
    uint8_t expectedCB[32];
    uint8_t cA[32];
    uint8_t Ke[16];
    uint8_t shareMade;
    uint8_t processed;
};

// The standard's fixed P-256 points.
extern const uint8_t Spake2p_M[65];
extern const uint8_t Spake2p_N[65];

int32_t Spake2p_Verifier_Begin(Spake2pVerifierState* state, const uint8_t contextHash[32], const uint8_t w0[32],
                               const uint8_t L[65]);
// y null: a fresh random scalar (tests pass a fixed one).
int32_t Spake2p_Verifier_Process(Spake2pVerifierState* state, const uint8_t X[65], const uint8_t* y, uint8_t Y[65],
                                 uint8_t cB[32]);
// Constant-time comparison: -3 different, -4 not processed.
int32_t Spake2p_Verifier_Confirm(Spake2pVerifierState* state, const uint8_t cA[32]);
int32_t Spake2p_Verifier_SessionKeys(const Spake2pVerifierState* state, uint8_t out[48]);

int32_t Spake2p_Prover_Begin(Spake2pProverState* state, const uint8_t contextHash[32], const uint8_t w0[32],
                             const uint8_t w1[32]);
int32_t Spake2p_Prover_MakeShare(Spake2pProverState* state, const uint8_t* x, uint8_t X[65]);
int32_t Spake2p_Prover_Process(Spake2pProverState* state, const uint8_t Y[65], const uint8_t cB[32], uint8_t cA[32]);
int32_t Spake2p_Prover_SessionKeys(const Spake2pProverState* state, uint8_t out[48]);

// PBKDF2 over the PIN as 4 bytes little-endian, 80 bytes: w0, w1 from 40 bytes each mod n.
int32_t Spake2p_DeriveW0W1(uint32_t pin, const uint8_t* salt, uint32_t saltLen, uint32_t iterations, uint8_t w0[32],
                           uint8_t w1[32]);
int32_t Spake2p_DeriveW0L(uint32_t pin, const uint8_t* salt, uint32_t saltLen, uint32_t iterations, uint8_t w0[32],
                          uint8_t L[65]);
// SHA-256 over the commissioning prefix, a and b; -1 when aLen + bLen exceeds 742.
int32_t Spake2p_Context(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen, uint8_t out[32]);
