// Installing, revoking and transferring: each record carries an owner's signature, checked here
// against the owners' pinned keys, so none of them needs the session's authorization. Every
// refusal leaves the region, the table and the owner list as they were.
#include <strings.h>

#include <cstring>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr const char* kTransfersPath = "/etc/tulo/owner.transfers";

bool IsThisDevice(const uuid& id)
{
    uuid self;
    uuid_Clear(&self);
    ComID_ToUUID(&g_TuloCore.deviceId, &self);
    return memcmp(self.bytes, id.bytes, 16) == 0;
}

int32_t SignatureSize(int32_t sigAlg) { return sigAlg == 1 ? 128 : sigAlg == 2 ? 256 : 0; }

// Maps VerifyByOwner's codes with the text of the record kind.
int32_t OwnerSignature(const uint8_t* body, int32_t length, const uint8_t* signature, int32_t sigAlg,
                       bool requireVerified, uuid* signer, const char* refusal)
{
    int32_t r = OwnerTrust_Share_VerifyByOwner(body, length, signature, sigAlg, requireVerified ? 1 : 0, signer);
    if (r == -1) return OwnerTrustShareResult_NoOwnerKey;
    if (r == -3) return OwnerTrustShareResult_NotVerified;
    if (r != 0) {
        NLOG_WRN(kTag, "%s", refusal);
        return OwnerTrustShareResult_BadSignature;
    }
    return 0;
}

// The transferIds applied so far, oldest first. Missing file: none.
int32_t ReadTransferIds(uint8_t* ids, int32_t capacity)
{
    int size = 0;
    uint8_t* bytes = File_ReadAllToHeap(Platform_Path(kTransfersPath), capacity * 16, &size);
    if (!bytes) return 0;
    int32_t count = size / 16;
    memcpy(ids, bytes, size_t(count) * 16);
    WAllocator_Free(bytes);
    return count;
}

bool TransferSeen(const uint8_t id[16])
{
    uint8_t ids[OwnerTrust_Share_MAX_TRANSFER_IDS * 16];
    int32_t count = ReadTransferIds(ids, OwnerTrust_Share_MAX_TRANSFER_IDS);
    for (int32_t i = 0; i < count; i++)
        if (memcmp(ids + 16 * i, id, 16) == 0) return true;
    return false;
}

// Remembered before the transfer is applied: a crash between the two burns the id, which only
// makes the owner sign a fresh transfer, while the other order could let the record replay.
int32_t RememberTransfer(const uint8_t id[16])
{
    uint8_t ids[(OwnerTrust_Share_MAX_TRANSFER_IDS + 1) * 16];
    int32_t count = ReadTransferIds(ids, OwnerTrust_Share_MAX_TRANSFER_IDS);
    memcpy(ids + 16 * count, id, 16);
    count++;
    int32_t drop = count > OwnerTrust_Share_MAX_TRANSFER_IDS ? count - OwnerTrust_Share_MAX_TRANSFER_IDS : 0;
    return File_WriteDurable(Platform_Path(kTransfersPath), ids + 16 * drop, (count - drop) * 16, 0600);
}

}  // namespace

int32_t OwnerTrust_Share_SameRsaKey(const ComKey* a, const ComKey* b)
{
    if (!a || !b) return 0;
    uint8_t da[ComPublicKey_MAX_DER], db[ComPublicKey_MAX_DER];
    uint32_t na = 0, nb = 0;
    return ComKey_ToBytes(a, ComKey_KIND_PUBLIC, da, sizeof da, &na) == 0 &&
                   ComKey_ToBytes(b, ComKey_KIND_PUBLIC, db, sizeof db, &nb) == 0 && na == nb && memcmp(da, db, na) == 0
               ? 1
               : 0;
}

int32_t OwnerTrust_Share_VerifyByOwner(const uint8_t* input, int32_t length, const uint8_t* signature, int32_t sigAlg,
                                       int32_t requireVerified, uuid* signer)
{
    int32_t size = SignatureSize(sigAlg);
    bool anyKey = false;
    for (int32_t i = 0; input && signature && size && i < OwnerTrust_OwnerCount(); i++) {
        OwnerTrustOwnerInfo info;
        if (OwnerTrust_GetOwner(i, &info) != 0) continue;
        ComKey* key = OwnerTrust_GetPinnedSignerKey(info.uuid);
        if (!key) continue;
        anyKey = true;
        if (ComKey_VerifySignature(key, input, uint32_t(length), signature, uint32_t(size)) != 0) continue;
        if (requireVerified && info.state != OwnerTrustOwnerState_Verified) return -3;
        if (signer) uuid_Set(signer, info.uuid);
        return 0;
    }
    return anyKey ? -2 : -1;
}

int32_t OwnerTrust_Share_IsTombstone(const OwnerTrustShareTable* table, const uint8_t grantId[16])
{
    for (int32_t i = 0; table && i < table->tombstoneCount; i++)
        if (memcmp(table->tombstones[i].bytes, grantId, 16) == 0) return 1;
    return 0;
}

int32_t OwnerTrust_Share_Count() { return OwnerTrust_Share_GetTable()->grantCount; }

uint32_t OwnerTrust_Share_GetEpoch() { return OwnerTrust_Share_GetTable()->epoch; }

int32_t OwnerTrust_Share_GetByIndex(int32_t index, OwnerTrustShareGrant* out)
{
    const OwnerTrustShareTable* t = OwnerTrust_Share_GetTable();
    if (!out || index < 0 || index >= t->grantCount) return -1;
    *out = t->grants[index];
    return 0;
}

int32_t OwnerTrust_Share_Commit(const OwnerTrustShareTable* table)
{
    int32_t code = 0;
    int32_t length = OwnerTrust_Share_HEADER + OwnerTrust_Share_GRANT_SIZE * table->grantCount + 16 * table->tombstoneCount;
    uint8_t region[OwnerTrust_Share_MAX_REGION];
    if (table->grantCount < 0 || table->grantCount > OwnerTrust_Share_MAX_GRANTS || table->tombstoneCount < 0 ||
        table->tombstoneCount > OwnerTrust_Share_MAX_TOMBSTONES || length > OwnerTrust_Share_MAX_REGION) {
        code = -1;
    } else {
        memset(region, 0, OwnerTrust_Share_HEADER);
        region[0] = 1;
        for (int k = 0; k < 4; k++) region[1 + k] = uint8_t(table->epoch >> (8 * k));
        region[5] = uint8_t(table->grantCount);
        region[6] = uint8_t(table->tombstoneCount);
        int32_t at = OwnerTrust_Share_HEADER;
        for (int32_t i = 0; i < table->grantCount && !code; i++, at += OwnerTrust_Share_GRANT_SIZE)
            if (OwnerTrust_Share_SerializeGrant(&table->grants[i], region + at, length - at) != OwnerTrust_Share_GRANT_SIZE)
                code = -2;
        for (int32_t i = 0; i < table->tombstoneCount && !code; i++, at += 16)
            memcpy(region + at, table->tombstones[i].bytes, 16);
        if (!code && at != length) code = -3;
    }
    if (code) {
        NLOG_ERR(kTag, "Could not pack the shares region: %i", int(code));
        return OwnerTrustShareResult_PersistFailed;
    }
    int32_t r = OwnerTrust_SetSharesRegion(region, uint16_t(length));
    if (r != 0) {
        NLOG_ERR(kTag, "Could not persist the shares region: %i", int(r));
        return OwnerTrustShareResult_PersistFailed;
    }
    OwnerTrust_Share_Invalidate();
    OwnerTrust_Share_GetTable();
    return 0;
}

int32_t OwnerTrust_Share_ValidateGrant(const OwnerTrustShareGrant* g)
{
    if (!g || g->version != 1) return OwnerTrustShareResult_BadFormat;
    if (OwnerTrust_GetState() != OwnerTrustState_Owned) return OwnerTrustShareResult_NotVerified;
    if (!IsThisDevice(g->deviceId)) return OwnerTrustShareResult_WrongDevice;
    if (g->scope < 1 || g->scope > 3) return OwnerTrustShareResult_UnknownScope;
    if (!g->mail[0] || uuid_IsEmpty(&g->grantId)) return OwnerTrustShareResult_BadFormat;
    if (g->sigAlg != 1 && g->sigAlg != 2) return OwnerTrustShareResult_BadFormat;
    if (!OwnerTrust_Share_CheckExpiry(g))
        return g_SystemTimeMS_IsSet || g->expiresAt == 0 ? OwnerTrustShareResult_Expired : OwnerTrustShareResult_ClockUnknown;
    uint8_t body[64 + OwnerTrust_Share_GRANT_SIGNED];
    int32_t n = OwnerTrust_Share_GrantSignBody(g, body, sizeof body);
    if (n < 0) return OwnerTrustShareResult_BadFormat;
    return OwnerSignature(body, n, g->signature, g->sigAlg, true, nullptr,
                          "Share grant refused: no verified owner's signature covers it");
}

int32_t OwnerTrust_Share_Install(const uint8_t* bytes, int32_t length)
{
    OwnerTrustShareGrant g;
    if (OwnerTrust_Share_ParseGrant(bytes, length, &g) != 0) return OwnerTrustShareResult_BadFormat;
    int32_t r = OwnerTrust_Share_ValidateGrant(&g);
    if (r != 0) return r;
    OwnerTrustShareTable next = *OwnerTrust_Share_GetTable();
    if (OwnerTrust_Share_IsTombstone(&next, g.grantId.bytes)) return OwnerTrustShareResult_Revoked;
    if (g.epoch != next.epoch) return OwnerTrustShareResult_StaleEpoch;
    for (int32_t i = 0; i < next.grantCount; i++)
        if (memcmp(next.grants[i].grantId.bytes, g.grantId.bytes, 16) == 0) return 0;
    if (next.grantCount >= OwnerTrust_Share_MAX_GRANTS) {
        NLOG_WRN(kTag, "Share table is full (%i grants) — refusing the install (never evicting)", int(next.grantCount));
        return OwnerTrustShareResult_TableFull;
    }
    next.grants[next.grantCount++] = g;
    return OwnerTrust_Share_Commit(&next);
}

int32_t OwnerTrust_Share_Revoke(const uint8_t* bytes, int32_t length)
{
    OwnerTrustShareRevoke rv;
    if (OwnerTrust_Share_ParseRevoke(bytes, length, &rv) != 0 || rv.version != 1) return OwnerTrustShareResult_BadFormat;
    if (!OwnerTrust_IsOwned()) return OwnerTrustShareResult_NotVerified;
    if (!IsThisDevice(rv.deviceId)) return OwnerTrustShareResult_WrongDevice;
    if (rv.sigAlg != 1 && rv.sigAlg != 2) return OwnerTrustShareResult_BadFormat;
    uint8_t body[64 + OwnerTrust_Share_REVOKE_SIGNED];
    int32_t n = OwnerTrust_Share_RevokeSignBody(&rv, body, sizeof body);
    if (n < 0) return OwnerTrustShareResult_BadFormat;
    int32_t r = OwnerSignature(body, n, rv.signature, rv.sigAlg, false, nullptr,
                               "Revocation refused: no owner's signature covers it");
    if (r != 0) return r;
    OwnerTrustShareTable next = *OwnerTrust_Share_GetTable();
    if (uuid_IsEmpty(&rv.grantId)) {
        if (rv.epoch <= next.epoch)
            return rv.epoch == next.epoch && !next.grantCount && !next.tombstoneCount ? 0 : OwnerTrustShareResult_StaleEpoch;
        next.epoch = rv.epoch;
        next.grantCount = 0;
        next.tombstoneCount = 0;
        return OwnerTrust_Share_Commit(&next);
    }
    if (OwnerTrust_Share_IsTombstone(&next, rv.grantId.bytes)) return 0;
    if (next.tombstoneCount >= OwnerTrust_Share_MAX_TOMBSTONES) {
        NLOG_WRN(kTag, "Tombstone ring is full (%i) — refusing; the escape is revoke-all (§6)", int(next.tombstoneCount));
        return OwnerTrustShareResult_TombstonesFull;
    }
    for (int32_t i = 0; i < next.grantCount; i++) {
        if (memcmp(next.grants[i].grantId.bytes, rv.grantId.bytes, 16) != 0) continue;
        for (int32_t k = i; k + 1 < next.grantCount; k++) next.grants[k] = next.grants[k + 1];
        next.grantCount--;
        break;
    }
    next.tombstones[next.tombstoneCount++] = rv.grantId;
    return OwnerTrust_Share_Commit(&next);
}

int32_t OwnerTrust_Share_Transfer(const uint8_t* bytes, int32_t length)
{
    OwnerTrustShareTransfer t;
    if (OwnerTrust_Share_ParseTransfer(bytes, length, &t) != 0 || t.version != 1) return OwnerTrustShareResult_BadFormat;
    if (OwnerTrust_GetState() != OwnerTrustState_Owned) return OwnerTrustShareResult_NotVerified;
    if (!IsThisDevice(t.deviceId)) return OwnerTrustShareResult_WrongDevice;
    if (uuid_IsEmpty(&t.newOwnerId) || !t.newOwnerMail[0]) return OwnerTrustShareResult_BadFormat;
    if (t.expiresAt && (!g_SystemTimeMS_IsSet || SystemTimeMS(nullptr) / 1000 >= t.expiresAt))
        return g_SystemTimeMS_IsSet ? OwnerTrustShareResult_Expired : OwnerTrustShareResult_ClockUnknown;
    if (!OwnerTrust_OwnerCount()) return OwnerTrustShareResult_NoOwnerKey;
    if (t.sigAlg != 1 && t.sigAlg != 2) return OwnerTrustShareResult_BadFormat;
    if (!t.keyLength) return OwnerTrustShareResult_BadOwnerKey;

    ComPublicKey key;
    ComPublicKey_Initialize(&key, nullptr, 0);
    struct Guard {
        ComPublicKey* k;
        ~Guard() { ComPublicKey_Dispose(k); }
    } guard{&key};
    bool parsed = OwnerTrust_Key_FromBlob(&key, t.key, t.keyLength) >= 0 && ComPublicKey_IsValid(&key);
    bool isOwner = OwnerTrust_IsOwnerUuid(t.newOwnerId.bytes) == 1;
    if (isOwner && parsed && OwnerTrust_Share_SameRsaKey(OwnerTrust_GetPinnedSignerKey(t.newOwnerId.bytes), key.key))
        return OwnerTrustShareResult_SameOwner;

    uint8_t body[64 + 132 + OwnerTrust_Share_MAX_TRANSFER_KEY];
    int32_t n = OwnerTrust_Share_TransferSignBody(&t, body, sizeof body);
    if (n < 0) return OwnerTrustShareResult_BadFormat;
    uuid signer;
    int32_t r = OwnerSignature(body, n, t.signature, t.sigAlg, true, &signer,
                               "Owner transfer refused: no verified owner's signature covers it");
    if (r != 0) return r;
    // Only an owner-signed record is looked up, so a stranger cannot probe what was applied.
    if (TransferSeen(t.transferId.bytes)) {
        NLOG_WRN(kTag, "Owner transfer %s refused: it was applied once already", t.transferId.text);
        return OwnerTrustShareResult_Refused;
    }

    if (!parsed) {
        NLOG_WRN(kTag, "Owner transfer refused: the embedded owner key does not parse");
        return OwnerTrustShareResult_BadOwnerKey;
    }
    if (key.version < 3 || !OwnerTrust_Key_IsOwnerType(key.keyType)) {
        NLOG_WRN(kTag, "Owner transfer refused: the embedded key is not an owner-class key (v%u type %u)",
                 unsigned(key.version), unsigned(key.keyType));
        return OwnerTrustShareResult_BadOwnerKey;
    }
    if (memcmp(key.id.bytes, t.newOwnerId.bytes, 16) != 0) {
        NLOG_WRN(kTag, "Owner transfer refused: the embedded key is not newOwnerId's");
        return OwnerTrustShareResult_BadOwnerKey;
    }
    if (strcasecmp(key.mail, t.newOwnerMail) != 0) {
        NLOG_WRN(kTag, "Owner transfer refused: newOwnerMail does not match the embedded key's mail");
        return OwnerTrustShareResult_BadOwnerKey;
    }
    uint32_t flags = OwnerTrust_REPLACE_ALLOW_PENDING;
    if (!isOwner) {
        if (OwnerTrust_OwnerCount() == 1) flags |= OwnerTrust_REPLACE_CLEAR_REGIONS;
    } else if (memcmp(signer.bytes, t.newOwnerId.bytes, 16) != 0) {
        NLOG_WRN(kTag, "Owner transfer refused: %s is a co-owner's identity — an owner may not replace another owner's key",
                 t.newOwnerId.text);
        return OwnerTrustShareResult_SameOwner;
    }
    if (RememberTransfer(t.transferId.bytes) != 0) {
        NLOG_ERR(kTag, "Owner transfer could not be applied (%i) — nothing changed", -1);
        return OwnerTrustShareResult_PersistFailed;
    }
    r = OwnerTrust_ReplaceOwnerKeyEx(signer.bytes, &key, flags);
    if (r != 0) {
        NLOG_ERR(kTag, "Owner transfer could not be applied (%i) — nothing changed", int(r));
        return r == -3 ? OwnerTrustShareResult_SameOwner
               : r == -4 ? OwnerTrustShareResult_BadOwnerKey
                         : OwnerTrustShareResult_PersistFailed;
    }
    OwnerTrust_Authorize_InvalidatePin();
    OwnerTrust_Share_Invalidate();
    return 0;
}
