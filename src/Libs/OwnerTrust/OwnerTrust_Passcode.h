// Libs/OwnerTrust/OwnerTrust_Passcode.h
// The passcode an owner types into the app, the SPAKE2+ verifier (w0, L) derived from it, the
// two places a verifier comes from (the RAM session verifier armed while the enrollment window
// shows a code, and the factory file "commissioning.verifier"), and one PAKE exchange.
#pragma once
#include <cstdint>

#include "Libs/OwnerTrust/Spake2p.h"

enum {
    OwnerTrust_PASSCODE_LENGTH = 16,      // characters of the Crockford base32 alphabet
    OwnerTrust_MIN_ITERATIONS = 10000,    // PBKDF2
    OwnerTrust_MIN_SALT = 16,
    OwnerTrust_MAX_SALT = 32,
    OwnerTrust_VERIFIER_FILE_MIN = 123,   // 107 + saltLen
    OwnerTrust_VERIFIER_FILE_MAX = 139,
    OwnerTrust_VERIFIER_CRC_INIT = 0x5AC3,
    OwnerTrust_PAKE_REPLY = 97,           // Y then cB
};

inline constexpr char OwnerTrust_PASSCODE_ALPHABET[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr const char* OwnerTrust_VERIFIER_PATH = "/etc/tulo/certs/commissioning.verifier";

// A verifier in memory; wiped whenever a copy is dropped.
struct CommissioningVerifier {
    uint8_t format;       // 1
    uint8_t version;      // 1
    uint8_t saltLen;      // 16..32
    uint8_t reserved;
    uint32_t iterations;  // at least 10000
    uint8_t w0[32];       // not all zero
    uint8_t L[65];        // a valid curve point
    uint8_t salt[32];     // the first saltLen used
};

enum PasscodePakeState {
    PasscodePakeState_None = 0,
    PasscodePakeState_Begun = 1,      // waiting for the prover's share
    PasscodePakeState_ShareDone = 2,  // our reply sent, waiting for the prover's confirmation
    PasscodePakeState_Confirmed = 3,
    PasscodePakeState_Poisoned = 4,   // wiped after a failure; only a new Begin leaves it
};

struct PasscodePakeSession {
    int32_t state;                  // PasscodePakeState
    CommissioningVerifier verifier; // own copy: re-arming the session verifier does not touch it
    uint8_t contextHash[32];
    Spake2pVerifierState engine;
};

int32_t OwnerTrust_Passcode_IsCanonical(const char* text);  // 1 exactly 16 alphabet characters
// Skips blanks and '-', upper-cases, reads I and L as 1 and O as 0. 0; -1 anything else (out is
// wiped when it was too short).
int32_t OwnerTrust_Passcode_Normalize(const char* text, char out[17]);
// 0; -1 bad arguments, salt length, iterations or code; -5 derivation failed (outputs wiped).
int32_t OwnerTrust_Passcode_Derive(const char* code, const uint8_t* salt, uint32_t saltLen, uint32_t iterations,
                                   uint8_t w0[32], uint8_t L[65]);
// 0; -1 null code, too few iterations or a verifier that does not validate; Normalize's code;
// -5 random salt or derivation failed.
int32_t OwnerTrust_Passcode_ArmFromCode(const char* code, uint32_t iterations);
// 0; -1 null; -2 format; -3 version; -4 saltLen; -5 iterations; -6 w0 zero; -7 L not a point.
int32_t OwnerTrust_Passcode_Validate(const CommissioningVerifier* verifier);
int32_t OwnerTrust_Passcode_ArmSessionVerifier(const CommissioningVerifier* verifier);  // 0, -1
void    OwnerTrust_Passcode_DisarmSessionVerifier();
int32_t OwnerTrust_Passcode_SessionVerifierArmed();
// 0; -1 null; -2 no file (not logged); -3 any other failure (logged, out wiped).
int32_t OwnerTrust_Passcode_LoadVerifier(CommissioningVerifier* out);
int32_t OwnerTrust_Passcode_IsProvisioned();  // 1 a session verifier is armed or the file is valid
// 0; -1 invalid; -7 the file holds a verifier and the unit has an owner; -8 file error.
int32_t OwnerTrust_Passcode_WriteVerifier(const CommissioningVerifier* verifier);

// 0 Begun; -1 null; -3 the verifier does not validate; -5 context or engine failed.
int32_t OwnerTrust_Passcode_BeginSessionWith(PasscodePakeSession* session, const CommissioningVerifier* verifier);
// Over the armed session verifier, else the file's (LoadVerifier's failure returned as it is).
int32_t OwnerTrust_Passcode_BeginSession(PasscodePakeSession* session);
// Begun + 65-byte share: 97 bytes out, 0. ShareDone + 32-byte confirmation: 0. -1 null or
// negative length; -4 wrong state or length (an active session is poisoned); -5 share refused;
// -6 confirmation mismatch (both poison).
int32_t OwnerTrust_Passcode_Step(PasscodePakeSession* session, const uint8_t* input, int32_t inputLen,
                                 uint8_t out[97], int32_t* outLen);
int32_t OwnerTrust_Passcode_SessionKey(const PasscodePakeSession* session, uint8_t out[32]);  // 0, -1, -4, -5
void    OwnerTrust_Passcode_EndSession(PasscodePakeSession* session);
