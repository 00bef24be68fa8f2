// Libs/OwnerTrust/OwnerTrust_Cert.cpp
// Certificates against the two anchors (the master key, and this device's own key for the Share
// certificates it issues), the intake of an owner key offered during enrollment, and the light
// reader of the public-key record byte form that tells what a stored blob is without importing
// its RSA key. Every check fails closed: a missing anchor or an unknown clock never passes.
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComKeyRecord.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"

namespace {
constexpr const char* kTag = "OwnerTrust";

constexpr uint32_t Bit(uint32_t keyType) { return 1u << keyType; }

// The shared check of master-signed certificates: admitted key types and their log name.
struct MasterPredicate {
    uint32_t admitted;  // bit per key type
    const char* name;
    bool device;        // a device certificate carries no mail; the others must carry one
};
constexpr MasterPredicate kOwnerClass = {Bit(OwnerTrustKeyType_Owner) | Bit(OwnerTrustKeyType_Account) |
                                             Bit(OwnerTrustKeyType_Team),
                                         "owner-class", false};
constexpr MasterPredicate kShareMail = {Bit(OwnerTrustKeyType_Share), "share-mail", false};
constexpr MasterPredicate kDevice = {Bit(OwnerTrustKeyType_Device), "device", true};

// Expiry in ms against the wall clock; a certificate is still valid at its very millisecond.
int32_t CheckExpiryMs(uint64_t expiry)
{
    if (expiry == 0) return 0;
    if (!g_SystemTimeMS_IsSet) return -9;
    return expiry < SystemTimeMS(nullptr) ? -8 : 0;
}

int32_t VerifyAgainstMaster(ComPublicKey* cert, const MasterPredicate& p)
{
    if (!cert || !ComPublicKey_IsValid(cert)) return -1;
    if (!cert->isSigned) return -2;
    uint8_t master[16];
    ComPublicKey_GetMasterUUID(master);
    uuid masterId;
    uuid_Set(&masterId, master);
    if (uuid_IsEmpty(&masterId)) return -4;
    if (memcmp(cert->signer.bytes, master, 16) != 0) return -3;
    if (cert->version < 3) return -6;
    if (p.device && cert->mail[0]) return -10;
    if (!p.device && !cert->mail[0]) return -7;
    ComPublicKey* masterKey = nullptr;
    int r = ComPublicKey_InitializePtr(masterId.text, 0, &masterKey);
    if (r != 1 || !ComPublicKey_IsValid(masterKey)) {
        NLOG_ERR(kTag, "Master public key (%s) unavailable (result=%i) — cannot verify certs", masterId.text, r);
        ComPublicKey_DisposePtr(&masterKey);
        return -4;
    }
    r = ComPublicKey_Verify(cert, ComPublicKey_GetKey(masterKey));
    ComPublicKey_DisposePtr(&masterKey);
    if (r != 0) {
        NLOG_WRN(kTag, "Cert signature rejected: %i", r);
        return -5;
    }
    if (cert->keyType >= 32 || !(p.admitted & Bit(cert->keyType))) {
        NLOG_WRN(kTag, "Cert %s: keyType %u refused by the %s predicate", cert->id.text, unsigned(cert->keyType), p.name);
        return -11;
    }
    return CheckExpiryMs(cert->time);
}

// The RSA public key of a record in PKCS #1 DER: 0 with the length; -1 no key or export failed.
int32_t PublicDer(const ComKey* key, uint8_t* out, uint32_t room, uint32_t* length)
{
    if (ComKey_IsEmpty(key)) return -1;
    return ComKey_ToBytes(key, ComKey_KIND_PUBLIC, out, room, length) == 0 ? 0 : -1;
}
}  // namespace

int32_t OwnerTrust_Key_IsOwnerType(uint32_t keyType)
{
    return keyType == OwnerTrustKeyType_Owner || keyType == OwnerTrustKeyType_Account ||
           keyType == OwnerTrustKeyType_Team;
}

int32_t OwnerTrust_Key_Peek(const uint8_t* bytes, uint32_t length, OwnerTrustKeySummary* out)
{
    if (!bytes || !out || length < ComKeyRecord_FRAME) return -1;
    memset(out, 0, sizeof *out);
    uuid_Clear(&out->id);
    uint8_t version = 0;
    Buffer body;
    int r = ComKeyRecord_OpenFrame(bytes, length, ComPublicKey_CRC_SEED, &version, &body);
    if (r < 0) return r;
    uint8_t id[16];
    if (Buffer_ReadBuffer(&body, id, 16) != 16) return -10;
    if (version >= 2) {
        r = ComKeyRecord_ReadMail(&body, out->mail);
        if (r < 0) return -10;
        if (r == 1 && version == 3) return -11;
    }
    if (version == 3 && Buffer_ReadUInt8(&body, &out->keyType) != 0) return -10;
    uint8_t skip[10];  // time and key size
    uint16_t derLength = 0, signatureBits = 0;
    if (Buffer_ReadBuffer(&body, skip, sizeof skip) != sizeof skip || Buffer_ReadUInt16(&body, &derLength) != 0 ||
        body.unread < derLength)
        return -10;
    Buffer_ForwardRead(&body, derLength);
    if (Buffer_ReadUInt16(&body, &signatureBits) != 0) return -10;
    out->version = version;
    uuid_Set(&out->id, id);
    out->isSigned = signatureBits != 0;
    return 0;
}

int32_t OwnerTrust_VerifyOwnerCert(ComPublicKey* cert) { return VerifyAgainstMaster(cert, kOwnerClass); }
int32_t OwnerTrust_VerifyShareMailCert(ComPublicKey* cert) { return VerifyAgainstMaster(cert, kShareMail); }
int32_t OwnerTrust_VerifyDeviceCert(ComPublicKey* cert) { return VerifyAgainstMaster(cert, kDevice); }

int32_t OwnerTrust_VerifyShareCert(ComPublicKey* cert)
{
    if (!cert || !ComPublicKey_IsValid(cert)) return -1;
    if (!cert->isSigned) return -2;
    uuid device;
    if (OwnerTrust_Attest_GetDeviceSigner(nullptr, &device) != 0) return -4;
    if (uuid_Compare(&device, cert->signer.bytes) != 0) return -3;
    if (cert->version < 3) return -6;
    if (!cert->mail[0]) return -7;
    ComPublicKey* deviceKey = nullptr;
    int r = ComPublicKey_InitializePtr(device.text, 0, &deviceKey);
    if (r != 1 || !ComPublicKey_IsValid(deviceKey)) {
        NLOG_ERR(kTag, "Share cert: device public key (%s) unavailable — cannot verify", device.text);
        ComPublicKey_DisposePtr(&deviceKey);
        return -4;
    }
    r = ComPublicKey_Verify(cert, ComPublicKey_GetKey(deviceKey));
    ComPublicKey_DisposePtr(&deviceKey);
    if (r != 0) {
        NLOG_WRN(kTag, "Share cert %s: device-signature verify rejected (%i)", cert->id.text, r);
        return -5;
    }
    if (cert->keyType != OwnerTrustKeyType_Share) {
        NLOG_WRN(kTag, "Share cert %s: keyType %u is not Share", cert->id.text, unsigned(cert->keyType));
        return -11;
    }
    if (cert->time == 0) return 0;
    if (!g_SystemTimeMS_IsSet) return -9;
    // The grant's expiry is a second: from that second on the certificate is expired.
    return SystemTimeMS(nullptr) / 1000 < cert->time ? 0 : -8;
}

int32_t OwnerTrust_CertMatchesPending(ComPublicKey* cert, ComPublicKey* pending)
{
    if (!ComPublicKey_IsValid(cert) || !ComPublicKey_IsValid(pending)) return 0;
    if (memcmp(cert->id.bytes, pending->id.bytes, 16) != 0 || strcmp(cert->mail, pending->mail) != 0) return 0;
    uint8_t a[ComPublicKey_MAX_DER], b[ComPublicKey_MAX_DER];
    uint32_t na = 0, nb = 0;
    if (PublicDer(cert->key, a, sizeof a, &na) != 0 || PublicDer(pending->key, b, sizeof b, &nb) != 0) return 0;
    return na == nb && memcmp(a, b, na) == 0;
}

int32_t OwnerTrust_Key_ParseOwnerKey(ComPublicKey* out, const uint8_t* bytes, int32_t length, int32_t allowSigned)
{
    if (!out || !bytes || length < 1) return -1;
    uint32_t n = uint32_t(length);
    int r = ComPublicKey_FromBytes(out, bytes, &n);
    if (r < 0) {
        NLOG_WRN(kTag, "Owner key intake: parse refused (%i)", r);
        return -2;
    }
    if (!ComPublicKey_IsValid(out)) return -1;
    if (out->version < 3) return -3;
    if (!OwnerTrust_Key_IsOwnerType(out->keyType)) {
        NLOG_WRN(kTag, "Owner key intake: keyType %u is not owner-class (Owner/Account/Team)", unsigned(out->keyType));
        return -8;
    }
    if (out->isSigned && !allowSigned) return -4;
    if (!out->mail[0]) return -5;
    if (ComKey_GetSizeIndex(out->key) < ComKey_Size_2048) return -6;
    uint8_t master[16];
    ComPublicKey_GetMasterUUID(master);
    if (uuid_IsEmpty(&out->id) || memcmp(out->id.bytes, master, 16) == 0) return -7;
    return 0;
}

int32_t OwnerTrust_Key_ParseUnsignedOwnerKey(ComPublicKey* out, const uint8_t* bytes, int32_t length)
{
    return OwnerTrust_Key_ParseOwnerKey(out, bytes, length, 0);
}

int32_t OwnerTrust_Key_FromBlob(ComPublicKey* key, const uint8_t* bytes, int32_t length)
{
    if (!key || !bytes || length <= 0) return -1;
    uint32_t n = uint32_t(length);
    return ComPublicKey_FromBytes(key, bytes, &n);
}

int32_t OwnerTrust_Key_ToBlob(ComPublicKey* key, uint8_t* buffer, int32_t* size)
{
    if (!key || !buffer || !size || *size <= 0) return -1;
    uint32_t n = uint32_t(*size);
    int r = ComPublicKey_ToBytes(key, buffer, &n);
    if (r >= 0) *size = int32_t(n);
    return r;
}
