// Certificates against the master key, and the light reader of the public-key record byte form
// that the trust record uses to tell what an owner's blob is without importing its RSA key.
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComKeyRecord.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "TuloCore.h"

namespace {
constexpr const char* kTag = "OwnerTrust";

// The shared check of master-signed certificates: admitted key types and their log name.
struct MasterPredicate {
    uint32_t admitted;  // bit per key type
    const char* name;
    bool wantsMail;
};
constexpr MasterPredicate kOwnerClass = {(1u << 2) | (1u << 3) | (1u << 5), "owner-class", true};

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
    if (p.wantsMail && !cert->mail[0]) return -7;
    if (!p.wantsMail && cert->mail[0]) return -10;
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
    if (cert->keyType >= 32 || !(p.admitted & (1u << cert->keyType))) {
        NLOG_WRN(kTag, "Cert %s: keyType %u refused by the %s predicate", cert->id.text, unsigned(cert->keyType), p.name);
        return -11;
    }
    if (cert->time == 0) return 0;
    if (!g_SystemTimeMS_IsSet) return -9;
    // Still valid at the very millisecond of its expiry.
    return cert->time < SystemTimeMS(nullptr) ? -8 : 0;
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
    uint8_t skip[10];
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

int32_t OwnerTrust_VerifyShareCert(ComPublicKey* cert)
{
    if (!cert || !ComPublicKey_IsValid(cert)) return -1;
    if (!cert->isSigned) return -2;
    uuid device;
    uuid_Clear(&device);
    ComID_ToUUID(&g_TuloCore.deviceId, &device);
    if (uuid_IsEmpty(&device)) return -4;
    if (memcmp(cert->signer.bytes, device.bytes, 16) != 0) return -3;
    if (cert->version < 3) return -6;
    if (!cert->mail[0]) return -7;
    ComPublicKey* deviceKey = nullptr;
    if (ComPublicKey_InitializePtr(device.text, 0, &deviceKey) != 1 || !ComPublicKey_IsValid(deviceKey)) {
        NLOG_ERR(kTag, "Share cert: device public key (%s) unavailable — cannot verify", device.text);
        ComPublicKey_DisposePtr(&deviceKey);
        return -4;
    }
    int r = ComPublicKey_Verify(cert, ComPublicKey_GetKey(deviceKey));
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
    // Expired from the expiry second on.
    return SystemTimeMS(nullptr) / 1000 < cert->time ? 0 : -8;
}
