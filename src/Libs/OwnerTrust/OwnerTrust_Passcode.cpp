// Libs/OwnerTrust/OwnerTrust_Passcode.cpp
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"

#include <mbedtls/platform_util.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComID.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollLabels.h"
#include "Libs/crc.h"
#include "TuloCore.h"

namespace {

const char* kTag = "OwnerTrust";

CommissioningVerifier s_SessionVerifier;
uint8_t s_SessionVerifierArmed;

void Wipe(void* p, size_t n) { mbedtls_platform_zeroize(p, n); }

bool InAlphabet(char c) { return c && strchr(OwnerTrust_PASSCODE_ALPHABET, c) != nullptr; }

enum { kFileHeader = 105 };

// Reason codes of a file that cannot be decoded: -3 salt length, -4 size, -5 check, and the
// validation code less 10.
int32_t Decode(const uint8_t* b, uint32_t size, CommissioningVerifier* out)
{
    uint8_t saltLen = b[2];
    if (saltLen < OwnerTrust_MIN_SALT || saltLen > OwnerTrust_MAX_SALT) return -3;
    if (size != uint32_t(kFileHeader + saltLen + 2)) return -4;
    uint16_t check = uint16_t(b[kFileHeader + saltLen] | (b[kFileHeader + saltLen + 1] << 8));
    if (crc16(OwnerTrust_VERIFIER_CRC_INIT, b, kFileHeader + saltLen) != check) return -5;
    out->format = b[0];
    out->version = b[1];
    out->saltLen = saltLen;
    out->reserved = 0;
    out->iterations = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    memcpy(out->w0, b + 8, 32);
    memcpy(out->L, b + 40, 65);
    memcpy(out->salt, b + kFileHeader, saltLen);
    int32_t v = OwnerTrust_Passcode_Validate(out);
    return v == 0 ? 0 : v - 10;
}

// The file image: its length; -2 salt too long, -3 length mismatch.
int32_t Serialize(const CommissioningVerifier* v, uint8_t* out, int32_t capacity)
{
    if (v->saltLen > OwnerTrust_MAX_SALT) return -2;
    int32_t n = kFileHeader + v->saltLen + 2;
    if (n > capacity) return -3;
    out[0] = v->format;
    out[1] = v->version;
    out[2] = v->saltLen;
    out[3] = 0;
    for (int i = 0; i < 4; i++) out[4 + i] = uint8_t(v->iterations >> (8 * i));
    memcpy(out + 8, v->w0, 32);
    memcpy(out + 40, v->L, 65);
    memcpy(out + kFileHeader, v->salt, v->saltLen);
    uint16_t check = crc16(OwnerTrust_VERIFIER_CRC_INIT, out, uint32_t(kFileHeader + v->saltLen));
    out[kFileHeader + v->saltLen] = uint8_t(check);
    out[kFileHeader + v->saltLen + 1] = uint8_t(check >> 8);
    return n;
}

// The file alone (not the session verifier): a verifier is there and it is valid.
bool FileVerifierPresent()
{
    CommissioningVerifier v;
    bool present = OwnerTrust_Passcode_LoadVerifier(&v) == 0;
    Wipe(&v, sizeof v);
    return present;
}

void Poison(PasscodePakeSession* s)
{
    Wipe(s, sizeof *s);
    s->state = PasscodePakeState_Poisoned;
}

}  // namespace

int32_t OwnerTrust_Passcode_IsCanonical(const char* text)
{
    if (!text) return 0;
    for (int i = 0; i < OwnerTrust_PASSCODE_LENGTH; i++)
        if (!InAlphabet(text[i])) return 0;
    return text[OwnerTrust_PASSCODE_LENGTH] == 0;
}

int32_t OwnerTrust_Passcode_Normalize(const char* text, char out[17])
{
    if (!text || !out) return -1;
    int n = 0;
    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-') continue;
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c == 'I' || c == 'L') c = '1';
        else if (c == 'O') c = '0';
        if (!InAlphabet(c) || n == OwnerTrust_PASSCODE_LENGTH) {
            Wipe(out, 17);
            return -1;
        }
        out[n++] = c;
    }
    out[n] = 0;
    if (n != OwnerTrust_PASSCODE_LENGTH) {
        Wipe(out, 17);
        return -1;
    }
    return 0;
}

int32_t OwnerTrust_Passcode_Derive(const char* code, const uint8_t* salt, uint32_t saltLen, uint32_t iterations,
                                   uint8_t w0[32], uint8_t L[65])
{
    if (!code || !salt || !w0 || !L || saltLen < OwnerTrust_MIN_SALT || saltLen > OwnerTrust_MAX_SALT ||
        iterations < OwnerTrust_MIN_ITERATIONS || !OwnerTrust_Passcode_IsCanonical(code))
        return -1;
    uint8_t ws[80];
    uint8_t w1[32];
    int32_t result = 0;
    int32_t r = MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t*>(code), OwnerTrust_PASSCODE_LENGTH,
                                                salt, saltLen, iterations, ws, sizeof ws);
    if (r != 0) {
        NLOG_ERR(kTag, "Passcode PBKDF2 failed: %i", r);
        result = -5;
    } else if (MatterCrypto_P256_ScalarReduce(ws, 40, w0) != 0 || MatterCrypto_P256_ScalarReduce(ws + 40, 40, w1) != 0) {
        NLOG_ERR(kTag, "Passcode scalar reduction failed");
        result = -5;
    } else if (MatterCrypto_P256_MulG(w1, L) != 0) {
        NLOG_ERR(kTag, "Passcode L = w1*G failed");
        result = -5;
    }
    Wipe(ws, sizeof ws);
    Wipe(w1, sizeof w1);
    if (result != 0) {
        Wipe(w0, 32);
        Wipe(L, 65);
    }
    return result;
}

int32_t OwnerTrust_Passcode_ArmFromCode(const char* code, uint32_t iterations)
{
    if (!code || iterations < OwnerTrust_MIN_ITERATIONS) return -1;
    char canonical[17];
    int32_t r = OwnerTrust_Passcode_Normalize(code, canonical);
    if (r != 0) return r;
    CommissioningVerifier v = {};
    v.format = 1;
    v.version = 1;
    v.saltLen = OwnerTrust_MIN_SALT;
    v.iterations = iterations;
    if (MatterCrypto_RandomBytes(v.salt, v.saltLen) != 0 ||
        OwnerTrust_Passcode_Derive(canonical, v.salt, v.saltLen, iterations, v.w0, v.L) != 0)
        r = -5;
    else if (OwnerTrust_Passcode_ArmSessionVerifier(&v) != 0)
        r = -1;
    Wipe(canonical, sizeof canonical);
    Wipe(&v, sizeof v);
    return r;
}

int32_t OwnerTrust_Passcode_Validate(const CommissioningVerifier* v)
{
    if (!v) return -1;
    if (v->format != 1) return -2;
    if (v->version != 1) return -3;
    if (v->saltLen < OwnerTrust_MIN_SALT || v->saltLen > OwnerTrust_MAX_SALT) return -4;
    if (v->iterations < OwnerTrust_MIN_ITERATIONS) return -5;
    uint8_t any = 0;
    for (uint8_t b : v->w0) any |= b;
    if (!any) return -6;
    if (MatterCrypto_P256_PointValid(v->L) != 0) return -7;
    return 0;
}

int32_t OwnerTrust_Passcode_ArmSessionVerifier(const CommissioningVerifier* verifier)
{
    if (!verifier) return -1;
    int32_t v = OwnerTrust_Passcode_Validate(verifier);
    if (v != 0) {
        NLOG_ERR(kTag, "Refusing to arm an invalid session verifier (%i)", v);
        return -1;
    }
    s_SessionVerifier = *verifier;
    s_SessionVerifierArmed = 1;
    return 0;
}

void OwnerTrust_Passcode_DisarmSessionVerifier()
{
    Wipe(&s_SessionVerifier, sizeof s_SessionVerifier);
    s_SessionVerifierArmed = 0;
}

int32_t OwnerTrust_Passcode_SessionVerifierArmed() { return s_SessionVerifierArmed; }

int32_t OwnerTrust_Passcode_LoadVerifier(CommissioningVerifier* out)
{
    if (!out) return -1;
    memset(out, 0, sizeof *out);
    FILE* f = fopen(Platform_Path(OwnerTrust_VERIFIER_PATH), "rbe");
    if (!f) return -2;
    struct stat st;
    uint32_t size = fstat(fileno(f), &st) == 0 ? uint32_t(st.st_size) : 0;
    if (size < OwnerTrust_VERIFIER_FILE_MIN || size > OwnerTrust_VERIFIER_FILE_MAX) {
        fclose(f);
        NLOG_ERR(kTag, "Commissioning verifier has an impossible size (%u bytes)", size);
        return -3;
    }
    uint8_t bytes[OwnerTrust_VERIFIER_FILE_MAX];
    size_t got = fread(bytes, 1, size, f);
    fclose(f);
    int32_t result = 0;
    if (got != size) {
        NLOG_ERR(kTag, "Short read on the commissioning verifier (%i of %u)", int(got), size);
        result = -3;
    } else {
        int32_t reason = Decode(bytes, size, out);
        if (reason != 0) {
            NLOG_ERR(kTag, "Commissioning verifier is invalid (%i) — this unit cannot be enrolled", reason);
            result = -3;
        }
    }
    Wipe(bytes, sizeof bytes);
    if (result != 0) Wipe(out, sizeof *out);
    return result;
}

int32_t OwnerTrust_Passcode_IsProvisioned() { return s_SessionVerifierArmed || FileVerifierPresent() ? 1 : 0; }

int32_t OwnerTrust_Passcode_WriteVerifier(const CommissioningVerifier* verifier)
{
    int32_t v = OwnerTrust_Passcode_Validate(verifier);
    if (v != 0) {
        NLOG_ERR(kTag, "Refusing to provision an invalid commissioning verifier (%i)", v);
        return -1;
    }
    // Only a verifier already in the file counts: an open enrollment window's session
    // verifier must not block the factory provisioning.
    OwnerTrustState state = OwnerTrust_GetState();
    if (state != OwnerTrustState_Unowned && FileVerifierPresent()) {
        NLOG_ERR(kTag, "Refusing to replace the commissioning verifier: the device is owned (state %i)", int(state));
        return -7;
    }
    uint8_t image[OwnerTrust_VERIFIER_FILE_MAX];
    int32_t n = Serialize(verifier, image, sizeof image);
    if (n != kFileHeader + verifier->saltLen + 2) {
        if (n >= 0) {
            NLOG_ERR(kTag, "Verifier serialize length mismatch: %i vs %i", n, kFileHeader + verifier->saltLen + 2);
            n = -3;
        }
        NLOG_ERR(kTag, "Could not serialize the commissioning verifier: %i", n);
        Wipe(image, sizeof image);
        return -1;
    }
    Folder_CreatePrivate(Platform_Path("/etc/tulo/certs"));
    // Durable and private: the file holds w0 and L.
    int r = File_WriteDurable(Platform_Path(OwnerTrust_VERIFIER_PATH), image, n, 0600);
    Wipe(image, sizeof image);
    if (r != 0 && r != -6) {
        NLOG_ERR(kTag, "Could not write the commissioning verifier (%i)", r);
        return -8;
    }
    return 0;
}

int32_t OwnerTrust_Passcode_BeginSessionWith(PasscodePakeSession* session, const CommissioningVerifier* verifier)
{
    if (!session || !verifier) return -1;
    Wipe(session, sizeof *session);
    if (OwnerTrust_Passcode_Validate(verifier) != 0) return -3;
    session->verifier = *verifier;
    const char* device = ComID_ToShortString(&g_TuloCore.deviceId);
    uint32_t deviceLen = uint32_t(strlen(device));
    uint32_t total = uint32_t(sizeof(OwnerTrust_PAKE_CONTEXT_LABEL) - 1) + deviceLen + verifier->saltLen + 4;
    if (total > 164) {
        NLOG_ERR(kTag, "PAKE context inputs do not fit (%i bytes)", int(total));
        Wipe(session, sizeof *session);
        return -5;
    }
    uint8_t input[164];
    uint32_t n = 0;
    memcpy(input, OwnerTrust_PAKE_CONTEXT_LABEL, sizeof(OwnerTrust_PAKE_CONTEXT_LABEL) - 1);
    n += sizeof(OwnerTrust_PAKE_CONTEXT_LABEL) - 1;
    memcpy(input + n, device, deviceLen);
    n += deviceLen;
    memcpy(input + n, verifier->salt, verifier->saltLen);
    n += verifier->saltLen;
    for (int i = 0; i < 4; i++) input[n++] = uint8_t(verifier->iterations >> (8 * i));
    int32_t r = MatterCrypto_SHA256(input, n, session->contextHash);
    Wipe(input, sizeof input);
    if (r != 0 || Spake2p_Verifier_Begin(&session->engine, session->contextHash, session->verifier.w0,
                                         session->verifier.L) != 0) {
        NLOG_ERR(kTag, "SPAKE2+ verifier could not be started");
        Wipe(session, sizeof *session);
        return -5;
    }
    session->state = PasscodePakeState_Begun;
    return 0;
}

int32_t OwnerTrust_Passcode_BeginSession(PasscodePakeSession* session)
{
    if (!session) return -1;
    if (s_SessionVerifierArmed) return OwnerTrust_Passcode_BeginSessionWith(session, &s_SessionVerifier);
    CommissioningVerifier v;
    int32_t r = OwnerTrust_Passcode_LoadVerifier(&v);
    if (r == 0) r = OwnerTrust_Passcode_BeginSessionWith(session, &v);
    else Wipe(session, sizeof *session);
    Wipe(&v, sizeof v);
    return r;
}

int32_t OwnerTrust_Passcode_Step(PasscodePakeSession* session, const uint8_t* input, int32_t inputLen,
                                 uint8_t out[97], int32_t* outLen)
{
    if (outLen) *outLen = 0;
    if (!session || !input || !out || !outLen || inputLen < 0) return -1;
    if (session->state == PasscodePakeState_Begun && inputLen == 65) {
        if (Spake2p_Verifier_Process(&session->engine, input, nullptr, out, out + 65) != 0) {
            Poison(session);
            NLOG_WRN(kTag, "PAKE: the prover share was rejected");
            return -5;
        }
        *outLen = OwnerTrust_PAKE_REPLY;
        session->state = PasscodePakeState_ShareDone;
        return 0;
    }
    if (session->state == PasscodePakeState_ShareDone && inputLen == 32) {
        if (Spake2p_Verifier_Confirm(&session->engine, input) != 0) {
            Poison(session);
            NLOG_WRN(kTag, "PAKE: prover confirmation mismatch — session refused");
            return -6;
        }
        session->state = PasscodePakeState_Confirmed;
        return 0;
    }
    if (session->state == PasscodePakeState_Begun || session->state == PasscodePakeState_ShareDone) Poison(session);
    return -4;
}

int32_t OwnerTrust_Passcode_SessionKey(const PasscodePakeSession* session, uint8_t out[32])
{
    if (!session || !out) return -1;
    if (session->state != PasscodePakeState_Confirmed) return -4;
    if (MatterCrypto_HKDF_SHA256(session->engine.Ke, 16, session->contextHash, 32,
                                 reinterpret_cast<const uint8_t*>(OwnerTrust_SESSION_KEY_LABEL),
                                 sizeof(OwnerTrust_SESSION_KEY_LABEL) - 1, out, 32) != 0) {
        Wipe(out, 32);
        NLOG_ERR(kTag, "PAKE session-key derivation failed");
        return -5;
    }
    return 0;
}

void OwnerTrust_Passcode_EndSession(PasscodePakeSession* session)
{
    if (session) Wipe(session, sizeof *session);
}
