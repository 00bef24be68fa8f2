// The owner list and the ownership state derived from it. Every change is written to the trust
// record before it counts; a change that cannot be written is undone, so memory and disk agree.
// A unit whose record is on disk but cannot be adopted runs locked and writes nothing over it.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "TuloCore.h"

OwnerTrustData g_OwnerTrust;

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr const char* kCertFolder = "/etc/tulo/certs";

bool IsVerified(const OwnerTrustOwner& o) { return o.state == OwnerTrustOwnerState_Verified; }

void AuthorizingBlob(const OwnerTrustOwner& o, const uint8_t** blob, uint16_t* length)
{
    bool cert = IsVerified(o) && o.cert && o.certLen;
    *blob = cert ? o.cert : o.key;
    *length = cert ? o.certLen : o.keyLen;
}

void RefreshView()
{
    OwnerTrustData& t = g_OwnerTrust;
    t.state = OwnerTrust_GetState();
    if (t.ownerCount) {
        t.owner0Id = t.owners[0].id;
        t.owner0Key = t.owners[0].key;
        t.owner0KeyLen = t.owners[0].keyLen;
        t.owner0Cert = t.owners[0].cert;
        t.owner0CertLen = t.owners[0].certLen;
    } else {
        uuid_Clear(&t.owner0Id);
        t.owner0Key = t.owner0Cert = nullptr;
        t.owner0KeyLen = t.owner0CertLen = 0;
    }
}

int32_t CopyBlob(const uint8_t* bytes, uint16_t length, uint8_t** out)
{
    *out = nullptr;
    if (!length) return 0;
    *out = static_cast<uint8_t*>(WAllocator_Alloc(length));
    if (!*out) return -1;
    memcpy(*out, bytes, length);
    return 0;
}

void FreeOwner(OwnerTrustOwner& o)
{
    WAllocator_Free(o.key);
    WAllocator_Free(o.cert);
    memset(&o, 0, sizeof o);
}

void ClearAll()
{
    OwnerTrustData& t = g_OwnerTrust;
    for (OwnerTrustOwner& o : t.owners) FreeOwner(o);
    t.ownerCount = 0;
    WAllocator_Free(t.shares);
    WAllocator_Free(t.rights);
    t.shares = t.rights = nullptr;
    t.sharesLen = t.rightsLen = 0;
    memset(t.moduleState, 0, sizeof t.moduleState);
    t.moduleStatePresent = 0;
    RefreshView();
}

void DropCaches()
{
    OwnerTrust_Authorize_InvalidatePin();
    OwnerTrust_Share_Invalidate();
}

int32_t Persist()
{
    OwnerTrustData& t = g_OwnerTrust;
    OwnerTrustRecord r;
    OwnerTrust_Store_RecordDefault(&r);
    r.state = uint32_t(OwnerTrust_GetState());
    r.ownerCount = t.ownerCount;
    if (t.ownerCount) {
        const OwnerTrustOwner& o0 = t.owners[0];
        r.owner0Id = o0.id;
        r.key = o0.key;
        r.keyLen = o0.keyLen;
        r.cert = o0.cert;
        r.certLen = o0.certLen;
        r.owners[0].state = uint8_t(o0.state);
        AuthorizingBlob(o0, &r.owners[0].blob, &r.owners[0].length);
        for (int i = 1; i < t.ownerCount; i++)
            r.owners[i] = {uint8_t(t.owners[i].state), t.owners[i].key, t.owners[i].keyLen};
    }
    memcpy(r.moduleState, t.moduleState, sizeof r.moduleState);
    r.shares = t.shares;
    r.sharesLen = t.sharesLen;
    r.rights = t.rights;
    r.rightsLen = t.rightsLen;
    int32_t e = OwnerTrust_Store_Save(&r);
    if (e != 0) {
        t.persistError = e;
        t.retryAt = 0;
    }
    return e;
}

// One all-or-nothing change of the list or a region: what it allocated is freed when it is
// undone, what it replaced is freed when it was saved.
struct Change {
    uint8_t ownerCount;
    OwnerTrustOwner owners[OwnerTrust_MAX_OWNERS];
    uint8_t* shares;
    uint16_t sharesLen;
    uint8_t* rights;
    uint16_t rightsLen;
    int32_t persistError;
    uint64_t retryAt;
    uint8_t* allocated[2 * OwnerTrust_MAX_OWNERS + 4];
    int nAllocated = 0;
    uint8_t* replaced[2 * OwnerTrust_MAX_OWNERS + 4];
    int nReplaced = 0;

    Change()
    {
        OwnerTrustData& t = g_OwnerTrust;
        ownerCount = t.ownerCount;
        memcpy(owners, t.owners, sizeof owners);
        shares = t.shares;
        sharesLen = t.sharesLen;
        rights = t.rights;
        rightsLen = t.rightsLen;
        persistError = t.persistError;
        retryAt = t.retryAt;
    }
    // A copy of bytes owned by the change until it is kept; -1 out of memory.
    int32_t Copy(const uint8_t* bytes, uint16_t length, uint8_t** out)
    {
        if (CopyBlob(bytes, length, out) != 0) return -1;
        if (*out) allocated[nAllocated++] = *out;
        return 0;
    }
    void Adopt(uint8_t* blob)
    {
        if (blob) allocated[nAllocated++] = blob;
    }
    // The blob leaves the state; freed once the change is saved (or at once when the change
    // itself made it).
    void Detach(uint8_t** blob)
    {
        if (!*blob) return;
        for (int i = 0; i < nAllocated; i++)
            if (allocated[i] == *blob) {
                WAllocator_Free(*blob);
                allocated[i] = allocated[--nAllocated];
                *blob = nullptr;
                return;
            }
        replaced[nReplaced++] = *blob;
        *blob = nullptr;
    }
    void Undo()
    {
        OwnerTrustData& t = g_OwnerTrust;
        t.ownerCount = ownerCount;
        memcpy(t.owners, owners, sizeof owners);
        t.shares = shares;
        t.sharesLen = sharesLen;
        t.rights = rights;
        t.rightsLen = rightsLen;
        t.persistError = persistError;
        t.retryAt = retryAt;
        for (int i = 0; i < nAllocated; i++) WAllocator_Free(allocated[i]);
        nAllocated = nReplaced = 0;
        RefreshView();
    }
    // Saves; on failure undoes and logs the message with the code. 0 or the save's error.
    int32_t Commit(const char* failure)
    {
        RefreshView();
        int32_t e = Persist();
        if (e != 0) {
            Undo();
            NLOG_ERR(kTag, failure, int(e));
            return e;
        }
        for (int i = 0; i < nReplaced; i++) WAllocator_Free(replaced[i]);
        nAllocated = nReplaced = 0;
        DropCaches();
        return 0;
    }
};

// Owner 0 holds a cert exactly while it is Verified; the others never do. -1 out of memory.
int32_t Normalize(Change& c)
{
    OwnerTrustData& t = g_OwnerTrust;
    for (int i = 0; i < t.ownerCount; i++) {
        OwnerTrustOwner& o = t.owners[i];
        if (i == 0 && IsVerified(o)) {
            if (!o.cert) {
                if (c.Copy(o.key, o.keyLen, &o.cert) != 0) return -1;
                o.certLen = o.cert ? o.keyLen : 0;
            }
        } else if (o.cert) {
            c.Detach(&o.cert);
            o.certLen = 0;
        }
    }
    return 0;
}

struct AdmittedKey {
    uint8_t* blob;  // the key's byte form; the caller's
    uint16_t length;
    int32_t state;
    uint8_t keyType;
};

int32_t KeyBlob(ComPublicKey* key, uint8_t** out, uint16_t* length)
{
    uint8_t bytes[OwnerTrust_MAX_BLOB];
    uint32_t n = sizeof bytes;
    int r = ComPublicKey_ToBytes(key, bytes, &n);
    if (r < 0) {
        NLOG_ERR(kTag, "ComPublicKey_ToBuffer(%i): %i", int(sizeof bytes), r);
        return -5;
    }
    if (CopyBlob(bytes, uint16_t(n), out) != 0) return -5;
    *length = uint16_t(n);
    return 0;
}

// The checks every owner key passes before it joins the list. 0 with the blob, or the result.
int32_t AdmitKey(ComPublicKey* key, bool firstClaim, bool allowPending, AdmittedKey* out)
{
    memset(out, 0, sizeof *out);
    if (!key || !ComPublicKey_IsValid(key) || uuid_IsEmpty(&key->id)) return -1;
    if (key->keyType == 0 && !firstClaim) return -4;
    if (key->keyType != 0 && !OwnerTrust_Key_IsOwnerType(key->keyType)) {
        NLOG_WRN(kTag, "Owner key refused: keyType %u is not owner-class (Owner/Account/Team)", unsigned(key->keyType));
        return -4;
    }
    out->state = OwnerTrustOwnerState_Pending;
    if (key->isSigned) {
        int32_t v = OwnerTrust_VerifyOwnerCert(key);
        if (v == 0) {
            out->state = OwnerTrustOwnerState_Verified;
        } else if (!allowPending) {
            NLOG_WRN(kTag, "Owner key refused: it carries a signature that does not chain to the masterkey (%i)", int(v));
            return -6;
        } else {
            NLOG_WRN(kTag, "Owner key carries a signature that does not verify now (%i) — landing Pending", int(v));
        }
    }
    out->keyType = key->keyType;
    return KeyBlob(key, &out->blob, &out->length);
}

bool IsOwnerSlotFree() { return g_OwnerTrust.ownerCount < OwnerTrust_MAX_OWNERS; }

int32_t AddAdmitted(ComPublicKey* key, bool firstClaim)
{
    OwnerTrustData& t = g_OwnerTrust;
    AdmittedKey k;
    int32_t r = AdmitKey(key, firstClaim, false, &k);
    if (r != 0) return r;
    if (!IsOwnerSlotFree()) {
        NLOG_WRN(kTag, "AddOwner refused: the owner list is full (%i)", int(OwnerTrust_MAX_OWNERS));
        WAllocator_Free(k.blob);
        return -7;
    }
    if (OwnerTrust_FindOwner(key->id.bytes) >= 0) {
        NLOG_WRN(kTag, "AddOwner refused: %s is already an owner", key->id.text);
        WAllocator_Free(k.blob);
        return -3;
    }
    Change c;
    c.Adopt(k.blob);
    OwnerTrustOwner& o = t.owners[t.ownerCount++];
    memset(&o, 0, sizeof o);
    o.id = key->id;
    o.state = k.state;
    o.keyType = k.keyType;
    o.key = k.blob;
    o.keyLen = k.length;
    if (Normalize(c) != 0) {
        c.Undo();
        return -5;
    }
    return c.Commit("AddOwner could not be persisted: %i — rolled back") == 0 ? 0 : -8;
}

// Peeks the blob's key type (and id and mail); 0 when it reads.
int32_t PeekBlob(const uint8_t* blob, uint16_t length, OwnerTrustKeySummary* s)
{
    if (!blob || !length) return -1;
    return OwnerTrust_Key_Peek(blob, length, s);
}

// Takes a loaded record over into memory. 0, -1 out of memory (nothing kept).
int32_t Adopt(const OwnerTrustRecord& r)
{
    OwnerTrustData& t = g_OwnerTrust;
    t.lastSequence = r.sequence;
    memcpy(t.moduleState, r.moduleState, sizeof t.moduleState);
    t.ownerCount = r.ownerCount;
    bool failed = false;
    for (int i = 0; i < r.ownerCount; i++) {
        OwnerTrustOwner& o = t.owners[i];
        memset(&o, 0, sizeof o);
        o.state = r.owners[i].state;
        if (i == 0) {
            o.id = r.owner0Id;
            failed |= CopyBlob(r.key, r.keyLen, &o.key) != 0 || CopyBlob(r.cert, r.certLen, &o.cert) != 0;
            o.keyLen = o.key ? r.keyLen : 0;
            o.certLen = o.cert ? r.certLen : 0;
        } else {
            failed |= CopyBlob(r.owners[i].blob, r.owners[i].length, &o.key) != 0;
            o.keyLen = o.key ? r.owners[i].length : 0;
        }
        const uint8_t* blob;
        uint16_t length;
        AuthorizingBlob(o, &blob, &length);
        OwnerTrustKeySummary s;
        if (PeekBlob(blob, length, &s) == 0) {
            o.keyType = s.keyType;
            if (i > 0) o.id = s.id;
        }
    }
    failed |= CopyBlob(r.shares, r.sharesLen, &t.shares) != 0 || CopyBlob(r.rights, r.rightsLen, &t.rights) != 0;
    t.sharesLen = t.shares ? r.sharesLen : 0;
    t.rightsLen = t.rights ? r.rightsLen : 0;
    if (failed) {
        ClearAll();
        return -1;
    }
    t.moduleStatePresent = 1;
    return 0;
}

// Loads and adopts the record; sets or clears the lock. Initialize's result.
int32_t LoadAndAdopt()
{
    OwnerTrustData& t = g_OwnerTrust;
    OwnerTrustRecord record;
    uint8_t* buffer = nullptr;
    int32_t r = OwnerTrust_Store_Load(&record, &buffer);
    if (r < 0) NLOG_ERR(kTag, "OwnerTrust_Store_Load: %i", int(r));
    if (r != 0) {
        if (OwnerTrust_Store_HasRecord()) {
            // Never write over a record that was not read: it may hold owners.
            t.lock = r < 0 ? OwnerTrustLock_Memory : OwnerTrustLock_Damaged;
            NLOG_ERR(kTag, "A trust record is on disk but no copy of it can be loaded (%i) — running locked", int(r));
            return -3;
        }
        t.lock = OwnerTrustLock_None;
        t.lastSequence = 0;
        int32_t e = Persist();
        if (e != 0) {
            NLOG_ERR(kTag, "Could not persist the fresh record: %i — running Unowned from RAM", int(e));
            return -2;
        }
        return 0;
    }
    int32_t a = Adopt(record);
    OwnerTrust_Store_DisposeBuffer(&buffer);
    if (a != 0) {
        t.lock = OwnerTrustLock_Memory;
        NLOG_ERR(kTag, "Could not adopt the loaded record — failing closed, running locked");
        return -1;
    }
    t.lock = OwnerTrustLock_None;
    RefreshView();
    DropCaches();
    return 0;
}

}  // namespace

int32_t OwnerTrust_Initialize()
{
    OwnerTrust_Dispose();
    g_OwnerTrust.initialized = 1;
    int32_t r = LoadAndAdopt();
    RefreshView();
    return r;
}

uint64_t OwnerTrust_Work(uint64_t now)
{
    OwnerTrustData& t = g_OwnerTrust;
    if (!t.initialized) return 0;
    if (t.lock == OwnerTrustLock_Memory) {
        if (t.lockRetryAt && now < t.lockRetryAt) return t.lockRetryAt;
        if (LoadAndAdopt() == 0) {
            t.lockRetryAt = 0;
            NLOG_WRN(kTag, "The trust record was adopted — the lock is lifted");
            return 0;
        }
        if (t.lock != OwnerTrustLock_Memory) return 0;
        t.lockRetryAt = now + OwnerTrust_RETRY_MS;
        return t.lockRetryAt;
    }
    if (t.lock || !t.persistError) return 0;
    if (t.retryAt && now < t.retryAt) return t.retryAt;
    int32_t e = Persist();
    if (e == 0) {
        t.persistError = 0;
        t.retryAt = 0;
        return 0;
    }
    t.retryAt = now + OwnerTrust_RETRY_MS;
    return t.retryAt;
}

void OwnerTrust_Dispose()
{
    ClearAll();
    DropCaches();
    memset(&g_OwnerTrust, 0, sizeof g_OwnerTrust);
    RefreshView();
}

OwnerTrustState OwnerTrust_GetState()
{
    const OwnerTrustData& t = g_OwnerTrust;
    if (!t.ownerCount) return OwnerTrustState_Unowned;
    for (int i = 0; i < t.ownerCount; i++)
        if (IsVerified(t.owners[i])) return OwnerTrustState_Owned;
    return OwnerTrustState_Pending;
}

int32_t OwnerTrust_IsLocked() { return g_OwnerTrust.lock != OwnerTrustLock_None; }

int32_t OwnerTrust_IsOwned() { return g_OwnerTrust.ownerCount > 0; }

int32_t OwnerTrust_OwnerCount() { return g_OwnerTrust.ownerCount; }

int32_t OwnerTrust_FindOwner(const uint8_t id[16])
{
    if (!id) return -1;
    static const uint8_t zero[16] = {};
    if (memcmp(id, zero, 16) == 0) return -1;
    for (int i = 0; i < g_OwnerTrust.ownerCount; i++)
        if (memcmp(g_OwnerTrust.owners[i].id.bytes, id, 16) == 0) return i;
    return -1;
}

int32_t OwnerTrust_GetOwnerId(uint8_t out[16])
{
    if (!out || !g_OwnerTrust.ownerCount) return -1;
    memcpy(out, g_OwnerTrust.owners[0].id.bytes, 16);
    return 0;
}

int32_t OwnerTrust_GetOwner(int32_t index, OwnerTrustOwnerInfo* out)
{
    if (!out || index < 0 || index >= g_OwnerTrust.ownerCount) return -1;
    const OwnerTrustOwner& o = g_OwnerTrust.owners[index];
    memset(out, 0, sizeof *out);
    memcpy(out->uuid, o.id.bytes, 16);
    out->state = o.state;
    out->keyType = o.keyType;
    const uint8_t* blob;
    uint16_t length;
    AuthorizingBlob(o, &blob, &length);
    OwnerTrustKeySummary s;
    if (PeekBlob(blob, length, &s) == 0) snprintf(out->mail, sizeof out->mail, "%s", s.mail);
    return 0;
}

namespace {
int32_t ParseBlob(const uint8_t* blob, uint16_t length, ComPublicKey** out)
{
    if (!out) return -2;
    *out = nullptr;
    if (!blob || !length) return -1;
    ComPublicKey* key = nullptr;
    if (ComPublicKey_InitializePtr(nullptr, 0, &key) < 0 || !key) return -3;
    uint32_t n = length;
    int r = ComPublicKey_FromBytes(key, blob, &n);
    if (r < 0) {
        NLOG_ERR(kTag, "ComPublicKey_FromBytes: %i", r);
        ComPublicKey_DisposePtr(&key);
        return r == -6 ? -3 : -4;
    }
    *out = key;
    return 0;
}
}  // namespace

int32_t OwnerTrust_GetOwnerKey(int32_t index, ComPublicKey** out)
{
    if (!out) return -2;
    *out = nullptr;
    if (index < 0 || index >= g_OwnerTrust.ownerCount) return -1;
    const uint8_t* blob;
    uint16_t length;
    AuthorizingBlob(g_OwnerTrust.owners[index], &blob, &length);
    return ParseBlob(blob, length, out);
}

int32_t OwnerTrust_GetOwnerCert(ComPublicKey** out)
{
    if (!out) return -2;
    *out = nullptr;
    return g_OwnerTrust.ownerCount ? ParseBlob(g_OwnerTrust.owners[0].cert, g_OwnerTrust.owners[0].certLen, out) : -1;
}

int32_t OwnerTrust_GetPendingKey(ComPublicKey** out)
{
    if (!out) return -2;
    *out = nullptr;
    return g_OwnerTrust.ownerCount ? ParseBlob(g_OwnerTrust.owners[0].key, g_OwnerTrust.owners[0].keyLen, out) : -1;
}

int32_t OwnerTrust_AddOwner(ComPublicKey* key)
{
    if (OwnerTrust_IsLocked()) return -9;
    return AddAdmitted(key, false);
}

int32_t OwnerTrust_SetPendingOwner(ComPublicKey* key)
{
    if (OwnerTrust_IsLocked()) return -9;
    if (!key || !ComPublicKey_IsValid(key) || uuid_IsEmpty(&key->id)) return -1;
    if (g_OwnerTrust.ownerCount) {
        NLOG_WRN(kTag, "SetPendingOwner refused: the device is already owned (state %i)", int(OwnerTrust_GetState()));
        return -2;
    }
    if (key->isSigned) {
        NLOG_WRN(kTag, "SetPendingOwner refused: the claimed key carries a signature");
        return -4;
    }
    int32_t r = AddAdmitted(key, true);
    if (r == 0 || r == -1 || r == -5) return r;
    if (r == -8) {
        NLOG_ERR(kTag, "SetPendingOwner could not be persisted — rolled back");
        return -6;
    }
    return -4;
}

int32_t OwnerTrust_SetVerifiedOwner(ComPublicKey* cert)
{
    OwnerTrustData& t = g_OwnerTrust;
    if (OwnerTrust_IsLocked()) return -9;
    if (!cert || !ComPublicKey_IsValid(cert)) return -1;
    if (!cert->isSigned) {
        NLOG_WRN(kTag, "SetVerifiedOwner refused: the cert carries no signature");
        return -4;
    }
    int32_t i = OwnerTrust_FindOwner(cert->id.bytes);
    if (i < 0) {
        if (!t.ownerCount) {
            NLOG_WRN(kTag, "SetVerifiedOwner refused: not pending (state %i)", 0);
            return -2;
        }
        NLOG_WRN(kTag, "SetVerifiedOwner refused: the cert is for another identity");
        return -3;
    }
    OwnerTrustOwner& o = t.owners[i];
    if (o.state != OwnerTrustOwnerState_Pending) {
        NLOG_WRN(kTag, "SetVerifiedOwner refused: not pending (state %i)", int(o.state));
        return -2;
    }
    uint8_t* blob = nullptr;
    uint16_t length = 0;
    if (KeyBlob(cert, &blob, &length) != 0) return -5;
    Change c;
    c.Adopt(blob);
    if (i == 0) {
        c.Detach(&o.cert);
        o.cert = blob;
        o.certLen = length;
    } else {
        c.Detach(&o.key);
        o.key = blob;
        o.keyLen = length;
    }
    o.state = OwnerTrustOwnerState_Verified;
    if (cert->keyType) o.keyType = cert->keyType;
    return c.Commit("SetVerifiedOwner could not be persisted: %i — rolled back") == 0 ? 0 : -6;
}

int32_t OwnerTrust_DowngradeOwner(const uint8_t id[16])
{
    OwnerTrustData& t = g_OwnerTrust;
    if (OwnerTrust_IsLocked()) return -9;
    int32_t i = OwnerTrust_FindOwner(id);
    if (i < 0 || !IsVerified(t.owners[i])) return -1;
    OwnerTrustOwner& o = t.owners[i];
    o.state = OwnerTrustOwnerState_Pending;
    if (i == 0) {
        WAllocator_Free(o.cert);
        o.cert = nullptr;
        o.certLen = 0;
    }
    RefreshView();
    DropCaches();
    int32_t e = Persist();
    if (e != 0) NLOG_ERR(kTag, "Could not persist the downgrade of %s (%i) — running Pending from RAM", o.id.text, int(e));
    return e;
}

namespace {
void RemoveKeyFile(const uuid& id)
{
    char path[Platform_MAX_PATH + 1];
    snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(id.text));
    if (File_Exist(path)) File_Remove(path);
}

void DetachRegions(Change& c)
{
    OwnerTrustData& t = g_OwnerTrust;
    c.Detach(&t.shares);
    c.Detach(&t.rights);
    t.sharesLen = t.rightsLen = 0;
}
}  // namespace

int32_t OwnerTrust_ReplaceOwnerKeyEx(const uint8_t owner[16], ComPublicKey* key, uint32_t flags)
{
    OwnerTrustData& t = g_OwnerTrust;
    if (OwnerTrust_IsLocked()) return -9;
    int32_t i = OwnerTrust_FindOwner(owner);
    if (i < 0) return -1;
    AdmittedKey k;
    int32_t r = AdmitKey(key, false, (flags & OwnerTrust_REPLACE_ALLOW_PENDING) != 0, &k);
    if (r != 0) return r;
    int32_t other = OwnerTrust_FindOwner(key->id.bytes);
    if (other >= 0 && other != i) {
        NLOG_WRN(kTag, "ReplaceOwnerKey refused: %s is already another owner", key->id.text);
        WAllocator_Free(k.blob);
        return -3;
    }
    uuid oldId = t.owners[i].id;
    Change c;
    c.Adopt(k.blob);
    OwnerTrustOwner& o = t.owners[i];
    c.Detach(&o.key);
    c.Detach(&o.cert);
    o = {};
    o.id = key->id;
    o.state = k.state;
    o.keyType = k.keyType;
    o.key = k.blob;
    o.keyLen = k.length;
    if (flags & OwnerTrust_REPLACE_CLEAR_REGIONS) DetachRegions(c);
    if (Normalize(c) != 0) {
        c.Undo();
        return -5;
    }
    if (c.Commit("ReplaceOwnerKey could not be persisted: %i — rolled back") != 0) return -8;
    RemoveKeyFile(oldId);
    return 0;
}

int32_t OwnerTrust_ReplaceOwnerKey(const uint8_t owner[16], ComPublicKey* key)
{
    return OwnerTrust_ReplaceOwnerKeyEx(owner, key, 0);
}

int32_t OwnerTrust_RemoveOwner(const uint8_t id[16])
{
    OwnerTrustData& t = g_OwnerTrust;
    if (OwnerTrust_IsLocked()) return -9;
    int32_t i = OwnerTrust_FindOwner(id);
    if (i < 0) return -1;
    uuid removed = t.owners[i].id;
    Change c;
    c.Detach(&t.owners[i].key);
    c.Detach(&t.owners[i].cert);
    for (int k = i; k + 1 < t.ownerCount; k++) t.owners[k] = t.owners[k + 1];
    t.ownerCount--;
    memset(&t.owners[t.ownerCount], 0, sizeof t.owners[0]);
    if (!t.ownerCount) DetachRegions(c);
    if (Normalize(c) != 0) {
        c.Undo();
        return -5;
    }
    if (c.Commit("RemoveOwner could not be persisted: %i — rolled back") != 0) return -8;
    if (t.ownerCount) RemoveKeyFile(removed);
    else OwnerTrust_PurgeForeignCerts();
    return 0;
}

int32_t OwnerTrust_Reset()
{
    OwnerTrustData& t = g_OwnerTrust;
    int32_t r = OwnerTrust_Store_Reset();
    if (r != 0) return r;
    ClearAll();
    t.persistError = 0;
    t.retryAt = 0;
    t.lock = OwnerTrustLock_None;
    t.lockRetryAt = 0;
    RefreshView();
    DropCaches();
    return 0;
}

namespace {
int32_t SetRegion(uint8_t** region, uint16_t* regionLen, const uint8_t* bytes, uint16_t length, const char* failure)
{
    OwnerTrustData& t = g_OwnerTrust;
    uint8_t* copy = nullptr;
    if (CopyBlob(bytes, length, &copy) != 0) return -5;
    uint8_t* old = *region;
    uint16_t oldLen = *regionLen;
    int32_t oldError = t.persistError;
    uint64_t oldRetry = t.retryAt;
    *region = copy;
    *regionLen = length;
    int32_t e = Persist();
    if (e != 0) {
        *region = old;
        *regionLen = oldLen;
        t.persistError = oldError;
        t.retryAt = oldRetry;
        WAllocator_Free(copy);
        NLOG_ERR(kTag, failure, int(e));
        return -6;
    }
    WAllocator_Free(old);
    DropCaches();
    return 0;
}
}  // namespace

int32_t OwnerTrust_SetSharesRegion(const uint8_t* bytes, uint16_t length)
{
    if (OwnerTrust_IsLocked()) return -9;
    if (!bytes && length) return -1;
    return SetRegion(&g_OwnerTrust.shares, &g_OwnerTrust.sharesLen, bytes, length,
                     "SetSharesRegion could not be persisted: %i — rolled back");
}

int32_t OwnerTrust_SetRightsRegion(const uint8_t* bytes, uint16_t length)
{
    if (OwnerTrust_IsLocked()) return -9;
    if (!bytes) return -1;
    if (length > OwnerTrust_MAX_RIGHTS) return -2;
    return SetRegion(&g_OwnerTrust.rights, &g_OwnerTrust.rightsLen, bytes, length,
                     "SetRightsRegion could not be persisted: %i — rolled back");
}

void OwnerTrust_GetRights(const char** text, uint16_t* length)
{
    if (text) *text = reinterpret_cast<const char*>(g_OwnerTrust.rights);
    if (length) *length = g_OwnerTrust.rightsLen;
}

int32_t OwnerTrust_GetModuleState(uint8_t out[64])
{
    if (!out) return -1;
    memcpy(out, g_OwnerTrust.moduleState, OwnerTrust_MODULE_STATE);
    return g_OwnerTrust.moduleStatePresent ? 1 : 0;
}

int32_t OwnerTrust_SetModuleState(const uint8_t state[64])
{
    if (!state) return -1;
    if (OwnerTrust_IsLocked()) return -9;
    memcpy(g_OwnerTrust.moduleState, state, OwnerTrust_MODULE_STATE);
    g_OwnerTrust.moduleStatePresent = 1;
    return Persist();
}

int32_t OwnerTrust_PurgeForeignCerts()
{
    char device[uuid_TEXT_SIZE + 1];
    snprintf(device, sizeof device, "%s", ComID_ToString(&g_TuloCore.deviceId));
    if (!device[0]) return -1;
    size_t deviceLen = strlen(device);
    char folderPath[Platform_MAX_PATH + 1];
    snprintf(folderPath, sizeof folderPath, "%s", Platform_Path(kCertFolder));
    int32_t deleted = 0;
    static FolderItem item;  // two 4 KiB paths: kept off the stack
    while (deleted < OwnerTrust_MAX_PURGE) {
        Folder folder;
        if (Folder_Open(&folder, folderPath) != 0) return deleted ? deleted : -2;
        bool found = false;
        for (; Folder_HasNext(&folder); Folder_Next(&folder)) {
            if (Folder_ReadItem(&folder, &item) != 0 || item.isDirectory) continue;
            const char* name = item.name;
            bool own = strncasecmp(name, device, deviceLen) == 0 && (name[deviceLen] == 0 || name[deviceLen] == '.');
            if (own || strncasecmp(name, "commissioning.", 14) == 0) continue;
            found = true;
            break;
        }
        Folder_Close(&folder);
        if (!found) return deleted;
        if (File_Remove(item.fullPath) != 0) {
            NLOG_WRN(kTag, "Reset: could not remove \"%s\"", item.fullPath);
            return deleted ? deleted : -3;
        }
        deleted++;
    }
    NLOG_WRN(kTag, "Reset: stopped after %i certs — more may remain in %s", int(deleted), folderPath);
    return deleted;
}

