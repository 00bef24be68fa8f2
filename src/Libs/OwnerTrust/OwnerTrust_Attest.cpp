// Libs/OwnerTrust/OwnerTrust_Attest.cpp
// The device's own trust: its key pair named by the device id (the private half signs the Share
// certificates the device issues and attestation challenges), and the check at start that the
// device holds a master-signed device certificate for exactly that key pair. The check only
// reports: a unit without a valid certificate keeps working.
#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComKeyRecord.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "TuloCore.h"

namespace {
constexpr const char* kTag = "OwnerTrust";
// Domain separation of the attestation transcript: exactly 18 bytes, never NUL-terminated.
constexpr char kLabel[] = "TuloAttestation-v1";
constexpr int kLabelSize = 18;
static_assert(sizeof kLabel - 1 == kLabelSize);
constexpr int kMaxCert = 1024;

struct AttestState {
    uint8_t initialized;
    uint8_t valid;
    int32_t result;
    uuid deviceId;
    ComPrivateKey* key;  // loaded once, kept unlocked
};
AttestState s_Attest = {0, 0, -2, {}, nullptr};

// The device id as a uuid: 0; -7 none (logged).
int32_t DeviceId(uuid* out)
{
    uint8_t packed[16];
    ComID_Pack(&g_TuloCore.deviceId, packed);
    uuid_Set(out, packed);
    if (uuid_IsEmpty(out)) {
        NLOG_ERR(kTag, "Attestation: no device identity — cannot load the device keypair");
        return -7;
    }
    const char* text = ComID_ToString(&g_TuloCore.deviceId);
    if (uuid_Parse(out, text) != 0) {
        NLOG_ERR(kTag, "Attestation: device id \"%s\" is not a uuid", text);
        return -7;
    }
    return 0;
}

int32_t LoadKey()
{
    uuid id;
    int32_t r = DeviceId(&id);
    if (r != 0) return r;
    if (s_Attest.key && ComPrivateKey_IsUnlocked(s_Attest.key) && uuid_Compare(&id, s_Attest.deviceId.bytes) == 0)
        return 0;
    ComPrivateKey_DisposePtr(&s_Attest.key);
    s_Attest.deviceId = id;
    ComPrivateKey* key = nullptr;
    r = ComPrivateKey_InitializePtr(s_Attest.deviceId.text, 0, &key);
    if (r != 1) {
        NLOG_ERR(kTag, "Attestation: device private key unavailable (%i)", r);
        ComPrivateKey_DisposePtr(&key);
        return -7;
    }
    if (!ComPrivateKey_SoftUnlock(key)) {
        NLOG_ERR(kTag, "❌ OwnerTrust: device private key will not unlock — manufacturing-grade fault");
        ComPrivateKey_DisposePtr(&key);
        return -7;
    }
    s_Attest.key = key;
    return 0;
}

// The checks a device certificate must pass for this device's key pair: 0 or -3..-6 (logged).
// The last check found no certificate at all (no record, or one the unit signed itself): that is
// a unit without factory attestation, not a damaged one.
bool s_certAbsent;

int32_t CheckCert(const uint8_t* bytes, int size)
{
    ComPublicKey cert;
    ComPublicKey_Initialize(&cert, nullptr, 0);
    uint32_t n = uint32_t(size);
    int32_t r = ComPublicKey_FromBytes(&cert, bytes, &n);
    if (r < 0) {
        NLOG_ERR(kTag, "factory.cert: refused — does not parse (%i)", r);
        ComPublicKey_Dispose(&cert);
        return -3;
    }
    r = OwnerTrust_VerifyDeviceCert(&cert);
    if (r != 0 && (!cert.isSigned || uuid_Compare(&cert.signer, cert.id.bytes) == 0)) {
        // A key pair the unit made itself, as on a development machine: nothing was certified.
        NLOG_WRN(kTag, "factory.cert: none — the device's key record is its own, not certified by the master key, "
                       "so owners cannot check that this unit is genuine");
        s_certAbsent = true;
        r = -4;
    } else if (r != 0) {
        NLOG_ERR(kTag, "factory.cert: refused — fails the masterkey chain (%i)", r);
        r = -4;
    } else if (uuid_Compare(&cert.id, s_Attest.deviceId.bytes) != 0) {
        NLOG_ERR(kTag, "factory.cert: refused — names %s, this device is %s", cert.id.text, s_Attest.deviceId.text);
        r = -5;
    } else {
        uint8_t a[ComPublicKey_MAX_DER], b[ComPublicKey_MAX_DER];
        uint32_t na = 0, nb = 0;
        if (ComKey_ToBytes(cert.key, ComKey_KIND_PUBLIC, a, sizeof a, &na) != 0 ||
            ComKey_ToBytes(s_Attest.key->key, ComKey_KIND_PUBLIC, b, sizeof b, &nb) != 0 || na != nb ||
            memcmp(a, b, na) != 0) {
            NLOG_ERR(kTag, "factory.cert: refused — the cert is not for this device's keypair");
            r = -6;
        }
    }
    ComPublicKey_Dispose(&cert);
    return r;
}

// The device certificate file's bytes: 0; -2 no id or no file; -3 impossible size or short read.
int32_t ReadCert(uint8_t* out, int* size, bool logged)
{
    *size = 0;
    uuid id;
    if (uuid_IsEmpty(&s_Attest.deviceId) && DeviceId(&s_Attest.deviceId) != 0) return -2;
    id = s_Attest.deviceId;
    char path[Platform_MAX_PATH];
    snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(id.text));
    uint8_t bytes[ComKeyRecord_FILE_ROOM];
    int r = ComKeyRecord_ReadFile(path, bytes, sizeof bytes, size);
    if (r == -1 || r == -2) return -2;
    if (r != 0 || *size > kMaxCert) {
        if (logged) NLOG_ERR(kTag, "Device cert has an impossible size (%u bytes)", unsigned(*size));
        return -3;
    }
    memcpy(out, bytes, size_t(*size));
    return 0;
}

int32_t SelfCheck()
{
    uint8_t bytes[kMaxCert];
    int size = 0;
    s_certAbsent = false;
    int32_t r = ReadCert(bytes, &size, false);
    if (r == -2) s_certAbsent = true;
    if (r == -3) r = -2;  // unreadable counts as missing
    if (r == 0) r = CheckCert(bytes, size);
    s_Attest.result = r;
    s_Attest.valid = r == 0;
    return r;
}
}  // namespace

int32_t OwnerTrust_Attest_Initialize()
{
    OwnerTrust_Attest_Dispose();
    s_Attest.initialized = 1;
    int32_t r = LoadKey();
    if (r != 0) {
        s_Attest.result = r;
        NLOG_ERR(kTag, "❌ OwnerTrust: device attestation cert missing/invalid — unit is outside PP §15 assurance");
        return r;
    }
    r = SelfCheck();
    if (r != 0 && s_certAbsent)
        NLOG_WRN(kTag, "❌ OwnerTrust: device attestation cert missing/invalid (%i) — unit is outside PP §15 assurance",
                 r);
    else if (r != 0)
        NLOG_ERR(kTag, "❌ OwnerTrust: device attestation cert missing/invalid (%i) — unit is outside PP §15 assurance",
                 r);
    return r;
}

int32_t OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uuid* id)
{
    if (!key && !id) return -1;
    int32_t r = LoadKey();
    if (r != 0) return r;
    ComKey* unlocked = ComPrivateKey_SoftUnlock(s_Attest.key);
    if (!unlocked) return -7;
    if (key) *key = unlocked;
    if (id) *id = s_Attest.deviceId;
    return 0;
}

int32_t OwnerTrust_Attest_IsValid() { return s_Attest.valid; }

int32_t OwnerTrust_Attest_SelfCheckResult() { return s_Attest.initialized ? s_Attest.result : -2; }

int32_t OwnerTrust_Attest_LoadCert(ComPublicKey* cert)
{
    if (!cert) return -3;
    uint8_t bytes[kMaxCert];
    int size = 0;
    int32_t r = ReadCert(bytes, &size, true);
    if (r != 0) return r;
    uint32_t n = uint32_t(size);
    r = ComPublicKey_FromBytes(cert, bytes, &n);
    if (r < 0) {
        NLOG_ERR(kTag, "Device cert does not parse (%i)", r);
        return -3;
    }
    return 0;
}

void OwnerTrust_Attest_Dispose()
{
    ComPrivateKey_DisposePtr(&s_Attest.key);
    s_Attest = AttestState{0, 0, -2, {}, nullptr};
}

namespace {
// label | challenge | device uuid
int32_t Transcript(const uint8_t* challenge, int32_t length, const uint8_t deviceId[16], uint8_t* out)
{
    if (!challenge || length < 16 || length > 64) return -1;
    memcpy(out, kLabel, kLabelSize);
    memcpy(out + kLabelSize, challenge, size_t(length));
    memcpy(out + kLabelSize + length, deviceId, 16);
    return kLabelSize + length + 16;
}
}  // namespace

int32_t OwnerTrust_Attest_SignChallenge(const uint8_t* challenge, int32_t length, uint8_t* signature, int32_t* size)
{
    if (!signature || !size || *size <= 0) return -1;
    uint8_t data[kLabelSize + 64 + 16];
    ComKey* key = nullptr;
    uuid id;
    if (!challenge || length < 16 || length > 64) return -1;
    if (OwnerTrust_Attest_GetDeviceSigner(&key, &id) != 0) return -7;
    int32_t n = Transcript(challenge, length, id.bytes, data);
    uint32_t room = uint32_t(*size);
    int r = ComKey_CreateSignature(key, data, uint32_t(n), signature, &room);
    if (r != 0) {
        NLOG_WRN(kTag, "Attestation challenge: signing failed (%i)", r);
        return -8;
    }
    *size = int32_t(room);
    return 0;
}

int32_t OwnerTrust_Attest_VerifyChallenge(ComPublicKey* deviceKey, const uint8_t deviceId[16], const uint8_t* challenge,
                                          int32_t length, const uint8_t* signature, int32_t size)
{
    uint8_t data[kLabelSize + 64 + 16];
    if (!ComPublicKey_IsValid(deviceKey) || !deviceId || !signature || size <= 0) return -1;
    int32_t n = Transcript(challenge, length, deviceId, data);
    if (n < 0) return -1;
    return ComKey_VerifySignature(ComPublicKey_GetKey(deviceKey), data, uint32_t(n), signature, uint32_t(size)) == 0 ? 0
                                                                                                                  : -8;
}

int32_t OwnerTrust_Attest_GetDevicePublicKey(uint8_t* buffer, int32_t* size)
{
    if (!buffer || !size || *size <= 0) return -1;
    uuid id;
    if (DeviceId(&id) != 0) return -7;
    ComPublicKey* key = nullptr;
    int r = ComPublicKey_InitializePtr(id.text, 0, &key);
    if (r != 1 || !ComPublicKey_IsValid(key)) {
        NLOG_ERR(kTag, "factory.pubkey: device public key unavailable (%i)", r);
        ComPublicKey_DisposePtr(&key);
        return -7;
    }
    uint32_t n = uint32_t(*size);
    r = ComPublicKey_ToBytes(key, buffer, &n);
    ComPublicKey_DisposePtr(&key);
    if (r < 0) return -3;
    *size = int32_t(n);
    return 0;
}

int32_t OwnerTrust_Attest_StoreCert(const uint8_t* bytes, int32_t length)
{
    if (!s_Attest.initialized || !s_Attest.key) return -7;
    if (!bytes || length < 1 || length > kMaxCert) return -1;
    int32_t r = CheckCert(bytes, length);
    if (r != 0) return r;
    char path[Platform_MAX_PATH];
    snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(s_Attest.deviceId.text));
    // The scratch file is renamed over the old certificate: a power cut leaves one or the other,
    // never neither (the old file is not deleted first).
    int w = File_WriteDurable(path, bytes, length, File_MODE_PRIVATE);
    if (w != 0) {
        static constexpr const char* kWhy[] = {"bad path", "could not open the scratch file",
                                               "short write to the scratch file", "fsync failed",
                                               "could not promote the scratch file", "folder fsync failed"};
        NLOG_ERR(kTag, "factory.cert: %s (%i)", kWhy[w <= -1 && w >= -6 ? -w - 1 : 0], w);
        return -9;
    }
    r = SelfCheck();
    if (r != 0) NLOG_ERR(kTag, "❌ factory.cert stored but the self-check refused it (%i)", r);
    return r;
}
