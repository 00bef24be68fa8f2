// Share recipients: a recipient named by a grant proves it holds its key and gets a Share
// certificate signed by this device; the cloud later confirms its mail address with a
// masterkey-signed ".mail" certificate, which puts it on the alarm mail list.
#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/SystemTime.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "OwnerTrust";

struct KeyGuard {
    ComPublicKey* k = nullptr;
    ~KeyGuard() { ComPublicKey_DisposePtr(&k); }
};

void MailPath(const uint8_t id[16], char* out, size_t size)
{
    char text[uuid_TEXT_SIZE];
    uuid_ToString(id, text);
    snprintf(out, size, "%s/%s.mail", Platform_Path("/etc/tulo/certs"), text);
}

// The recipient's device-signed Share certificate when it is on file and valid, else null.
ComPublicKey* LoadEnrolled(const uint8_t id[16])
{
    char text[uuid_TEXT_SIZE];
    uuid_ToString(id, text);
    ComPublicKey* k = nullptr;
    if (ComPublicKey_InitializePtr(text, 0, &k) != 1 || !ComPublicKey_IsValid(k) || OwnerTrust_VerifyShareCert(k) != 0) {
        ComPublicKey_DisposePtr(&k);
        return nullptr;
    }
    return k;
}

bool SameRsaKey(const ComPublicKey* a, const ComPublicKey* b)
{
    return a && b && OwnerTrust_Share_SameRsaKey(a->key, b->key);
}

bool Same(const uuid& a, const uint8_t b[16]) { return memcmp(a.bytes, b, 16) == 0; }

// Identities the unit itself relies on: a recipient certificate must never be written over
// theirs, since the certificates folder names files by uuid alone.
bool IsReserved(const uint8_t id[16])
{
    uuid device, server;
    uuid_Clear(&device);
    ComID_ToUUID(&g_TuloCore.deviceId, &device);
    uint8_t master[16];
    ComPublicKey_GetMasterUUID(master);
    uuid_Parse(&server, CONFIG_SERVERID);
    return Same(device, id) || Same(server, id) || memcmp(master, id, 16) == 0 || OwnerTrust_FindOwner(id) >= 0;
}

// Parses the submitted key into a Share record for the recipient. 0; -1 (logged); -15.
int32_t PrepareKey(const char* who, const uint8_t recipient[16], const char* mail, const uint8_t* bytes,
                   int32_t length, KeyGuard* key, uint8_t hash[16])
{
    if (ComPublicKey_InitializePtr(nullptr, 0, &key->k) != 0 || !key->k) return OwnerTrustShareResult_PersistFailed;
    if (OwnerTrust_Key_FromBlob(key->k, bytes, length) < 0 || !ComPublicKey_IsValid(key->k) ||
        ComPublicKey_GetHash(key->k, hash) != 0) {
        NLOG_WRN(kTag, "%s refused: the recipient public key does not parse", who);
        return OwnerTrustShareResult_BadFormat;
    }
    uuid_Set(&key->k->id, recipient);
    ComPublicKey_SetVersion(key->k, 3);
    key->k->keyType = OwnerTrustKeyType_Share;
    ComPublicKey_SetMail(key->k, mail);
    return 0;
}

// A pinned grant admits only the key whose record hashes to the pin.
int32_t CheckPin(const char* who, const OwnerTrustShareGrant& g, const uint8_t hash[16])
{
    static constexpr uint8_t zero[16] = {};
    if (memcmp(g.keyPin, zero, 16) == 0 || memcmp(g.keyPin, hash, 16) == 0) return 0;
    NLOG_WRN(kTag, "%s refused: the submitted key is not the one grant %s pins", who, g.grantId.text);
    return OwnerTrustShareResult_BadSignature;
}

// Possession, the device signature (time = the grant's expiry) and the file. 0 or the code.
int32_t Bind(const char* who, ComPublicKey* key, const uint8_t* sig, int32_t sigLength, uint64_t expiresAt)
{
    uint8_t input[16 + ComPublicKey_MAX_DER];
    uint32_t der = 0;
    memcpy(input, key->id.bytes, 16);
    if (ComKey_ToBytes(key->key, ComKey_KIND_PUBLIC, input + 16, sizeof input - 16, &der) != 0)
        return OwnerTrustShareResult_BadFormat;
    if (ComKey_VerifySignature(key->key, input, 16 + der, sig, uint32_t(sigLength)) != 0) {
        NLOG_WRN(kTag, "%s refused: not self-signed by the submitted key (possession)", who);
        return OwnerTrustShareResult_BadSignature;
    }
    ComKey* signer = nullptr;
    uuid deviceId;
    if (OwnerTrust_Attest_GetDeviceSigner(&signer, &deviceId) != 0 || !signer) {
        NLOG_ERR(kTag, "%s: no device signer — cannot bind (fail closed)", who);
        return OwnerTrustShareResult_PersistFailed;
    }
    if (ComPublicKey_Sign(key, expiresAt, deviceId.bytes, signer) != 0) {
        NLOG_ERR(kTag, "%s: device signature over the recipient key failed", who);
        return OwnerTrustShareResult_PersistFailed;
    }
    if (ComPublicKey_Save(key) != 0) {
        NLOG_ERR(kTag, "%s: could not persist the bound cert", who);
        return OwnerTrustShareResult_PersistFailed;
    }
    return 0;
}

bool ArgumentsBad(const uint8_t* key, int32_t keyLength, const uint8_t* sig, int32_t sigLength)
{
    return !key || !sig || keyLength <= 0 || sigLength <= 0;
}

}  // namespace

int32_t OwnerTrust_Share_Enroll(const uint8_t recipient[16], const uint8_t* keyBytes, int32_t keyLength,
                                const uint8_t* sig, int32_t sigLength)
{
    static constexpr uint8_t zero[16] = {};
    if (!recipient || memcmp(recipient, zero, 16) == 0 || ArgumentsBad(keyBytes, keyLength, sig, sigLength))
        return OwnerTrustShareResult_BadFormat;
    char text[uuid_TEXT_SIZE];
    uuid_ToString(recipient, text);
    if (IsReserved(recipient)) {
        NLOG_WRN(kTag, "Share enroll refused: %s is an identity this unit relies on", text);
        return OwnerTrustShareResult_BadFormat;
    }
    const OwnerTrustShareTable* table = OwnerTrust_Share_GetTable();
    const OwnerTrustShareGrant* grant = nullptr;
    for (int32_t i = 0; i < table->grantCount && !grant; i++) {
        const OwnerTrustShareGrant& g = table->grants[i];
        if (!uuid_IsEmpty(&g.recipientId) && Same(g.recipientId, recipient) && OwnerTrust_Share_IsLive(table, &g)) grant = &g;
    }
    KeyGuard key;
    uint8_t hash[16];
    int32_t r = PrepareKey("Share enroll", recipient, grant ? grant->mail : "", keyBytes, keyLength, &key, hash);
    if (r != 0) return r;
    if (!grant) return OwnerTrustShareResult_NoInvite;
    OwnerTrustShareGrant g = *grant;  // the table is re-read by the calls below
    if (!g_SystemTimeMS_IsSet || SystemTimeMS(nullptr) / 1000 >= g.issuedAt + OwnerTrust_Share_ENROLL_WINDOW_S)
        return OwnerTrustShareResult_InviteExpired;
    KeyGuard existing;
    existing.k = LoadEnrolled(recipient);
    if (existing.k) return OwnerTrustShareResult_AlreadyEnrolled;
    if ((r = CheckPin("Share enroll", g, hash)) != 0) return r;
    if ((r = Bind("Share enroll", key.k, sig, sigLength, g.expiresAt)) != 0) return r;
    OwnerTrust_Share_Invalidate();
    OwnerTrust_CloudSync_KickShareSync();
    return 0;
}

int32_t OwnerTrust_Share_RegisterShare(const uint8_t* grantBytes, int32_t grantLength, const uint8_t* keyBytes,
                                       int32_t keyLength, const uint8_t* sig, int32_t sigLength)
{
    OwnerTrustShareGrant g;
    if (grantLength != OwnerTrust_Share_GRANT_SIZE || ArgumentsBad(keyBytes, keyLength, sig, sigLength) ||
        OwnerTrust_Share_ParseGrant(grantBytes, grantLength, &g) != 0)
        return OwnerTrustShareResult_BadFormat;
    int32_t r = OwnerTrust_Share_ValidateGrant(&g);
    if (r != 0) return r;
    if (uuid_IsEmpty(&g.recipientId)) return OwnerTrustShareResult_BadFormat;
    if (IsReserved(g.recipientId.bytes)) {
        NLOG_WRN(kTag, "RegisterShare refused: %s is an identity this unit relies on", g.recipientId.text);
        return OwnerTrustShareResult_BadFormat;
    }
    OwnerTrustShareTable next = *OwnerTrust_Share_GetTable();
    if (OwnerTrust_Share_IsTombstone(&next, g.grantId.bytes)) return OwnerTrustShareResult_Revoked;
    if (g.epoch != next.epoch) return OwnerTrustShareResult_StaleEpoch;
    bool present = false;
    for (int32_t i = 0; i < next.grantCount && !present; i++) present = Same(next.grants[i].grantId, g.grantId.bytes);
    if (!present && next.grantCount >= OwnerTrust_Share_MAX_GRANTS) {
        NLOG_WRN(kTag, "RegisterShare: table is full (%i grants) — refusing (never evicting)", int(next.grantCount));
        return OwnerTrustShareResult_TableFull;
    }
    KeyGuard key;
    uint8_t hash[16];
    if ((r = PrepareKey("RegisterShare", g.recipientId.bytes, g.mail, keyBytes, keyLength, &key, hash)) != 0) return r;
    KeyGuard existing;
    existing.k = LoadEnrolled(g.recipientId.bytes);
    if (existing.k) return OwnerTrustShareResult_AlreadyEnrolled;
    if ((r = CheckPin("RegisterShare", g, hash)) != 0) return r;
    if ((r = Bind("RegisterShare", key.k, sig, sigLength, g.expiresAt)) != 0) return r;
    if (!present) {
        next.grants[next.grantCount++] = g;
        r = OwnerTrust_Share_Commit(&next);
        if (r != 0) {
            File_Remove(ComPublicKey_GetPath(g.recipientId.text));
            NLOG_ERR(kTag, "RegisterShare: grant commit failed (%i) — rolled back the bound cert", int(r));
            return r;
        }
    }
    OwnerTrust_Share_Invalidate();
    OwnerTrust_CloudSync_KickShareSync();
    return 0;
}

int32_t OwnerTrust_Share_IsEnrolled(const OwnerTrustShareGrant* grant)
{
    if (!grant || uuid_IsEmpty(&grant->recipientId)) return 0;
    ComPublicKey* k = LoadEnrolled(grant->recipientId.bytes);
    int32_t enrolled = k ? 1 : 0;
    ComPublicKey_DisposePtr(&k);
    return enrolled;
}

int32_t OwnerTrust_Share_HasMailCert(const uint8_t id[16])
{
    if (!id) return 0;
    char path[Folder_MAX_PATH + 1];
    MailPath(id, path, sizeof path);
    return File_Exist(path);
}

int32_t OwnerTrust_Share_GetVerifiedMail(const OwnerTrustShareGrant* grant, char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return -1;
    buffer[0] = 0;
    if (!grant || uuid_IsEmpty(&grant->recipientId)) return 0;
    KeyGuard enrolled, mail;
    enrolled.k = LoadEnrolled(grant->recipientId.bytes);
    if (!enrolled.k || ComPublicKey_InitializePtr(nullptr, 0, &mail.k) != 0 || !mail.k) return 0;
    char path[Folder_MAX_PATH + 1];
    MailPath(grant->recipientId.bytes, path, sizeof path);
    if (ComPublicKey_LoadFromFile(mail.k, path) != 0 || !ComPublicKey_IsValid(mail.k) ||
        OwnerTrust_VerifyShareMailCert(mail.k) != 0 || !Same(mail.k->id, grant->recipientId.bytes) ||
        !SameRsaKey(mail.k, enrolled.k) || !mail.k->mail[0])
        return 0;
    if (int32_t(strlen(mail.k->mail)) >= size) return -2;
    memcpy(buffer, mail.k->mail, strlen(mail.k->mail) + 1);
    return 1;
}

int32_t OwnerTrust_Share_GetVerifiedMailList(char* buf, int32_t size)
{
    if (!buf || size <= 0) return -1;
    buf[0] = 0;
    OwnerTrustShareTable table = *OwnerTrust_Share_GetTable();
    int32_t used = 0;
    for (int32_t i = 0; i < table.grantCount; i++) {
        if (!OwnerTrust_Share_CheckExpiry(&table.grants[i])) continue;
        char mail[OwnerTrust_MAX_MAIL + 1];
        if (OwnerTrust_Share_GetVerifiedMail(&table.grants[i], mail, sizeof mail) != 1) continue;
        int32_t n = int32_t(strlen(mail)) + (used ? 1 : 0);
        if (used + n + 1 > size) {
            buf[0] = 0;
            return -2;
        }
        snprintf(buf + used, size_t(size - used), "%s%s", used ? ";" : "", mail);
        used += n;
    }
    return 0;
}

int32_t OwnerTrust_Share_NextUnverifiedMail(int32_t* cursor, uuid* out)
{
    if (!cursor || !out || *cursor < 0) return -1;
    OwnerTrustShareTable table = *OwnerTrust_Share_GetTable();
    while (*cursor < table.grantCount) {
        const OwnerTrustShareGrant& g = table.grants[(*cursor)++];
        if (uuid_IsEmpty(&g.recipientId) || !OwnerTrust_Share_CheckExpiry(&g)) continue;
        if (!File_Exist(ComPublicKey_GetPath(g.recipientId.text)) || OwnerTrust_Share_HasMailCert(g.recipientId.bytes))
            continue;
        *out = g.recipientId;
        return 1;
    }
    return 0;
}

int32_t OwnerTrust_Share_StoreMailCert(ComPublicKey* cert)
{
    if (!cert || !ComPublicKey_IsValid(cert)) return OwnerTrustShareResult_BadFormat;
    int32_t r = OwnerTrust_VerifyShareMailCert(cert);
    if (r != 0) {
        NLOG_WRN(kTag, "Share mail cert %s rejected by the masterkey chain check: %i", cert->id.text, int(r));
        return OwnerTrustShareResult_BadSignature;
    }
    OwnerTrustShareTable table = *OwnerTrust_Share_GetTable();
    const OwnerTrustShareGrant* grant = nullptr;
    for (int32_t i = 0; i < table.grantCount && !grant; i++)
        if (!uuid_IsEmpty(&table.grants[i].recipientId) && Same(table.grants[i].recipientId, cert->id.bytes))
            grant = &table.grants[i];
    if (!grant) return OwnerTrustShareResult_NoInvite;
    KeyGuard enrolled;
    enrolled.k = LoadEnrolled(cert->id.bytes);
    if (!enrolled.k) return OwnerTrustShareResult_NoInvite;
    if (!SameRsaKey(cert, enrolled.k)) {
        NLOG_WRN(kTag, "Share mail cert %s carries a DIFFERENT key than the one enrolled — refused", cert->id.text);
        return OwnerTrustShareResult_BadSignature;
    }
    char path[Folder_MAX_PATH + 1];
    MailPath(cert->id.bytes, path, sizeof path);
    if (ComPublicKey_SaveToFile(cert, path) != 0) return OwnerTrustShareResult_PersistFailed;

    KeyGuard owner;
    if (!g_AuthClient || OwnerTrust_GetState() != OwnerTrustState_Owned || OwnerTrust_GetOwnerCert(&owner.k) != 0 ||
        !owner.k || !owner.k->mail[0])
        return 0;
    json_t* nameValue = g_TuloCore.config ? json_object_get(g_TuloCore.config, "name") : nullptr;
    const char* name = json_is_string(nameValue) ? json_string_value(nameValue) : nullptr;
    const char* who = grant->mail[0] ? grant->mail : "A shared user";
    char body[512];
    if (name && *name)
        snprintf(body, sizeof body,
                 "\"%s\" has confirmed their email address and will now also receive alarm notifications from your "
                 "device \"%s\".",
                 who, name);
    else
        snprintf(body, sizeof body,
                 "\"%s\" has confirmed their email address and will now also receive alarm notifications from your "
                 "device.",
                 who);
    r = Auth_Client_SendMail(g_AuthClient, owner.k->mail, "A shared user now receives alarms", body);
    if (r != 0)
        NLOG_WRN(kTag, "Share %s: could not mail the owner about the confirmed recipient (%i) — continuing",
                 grant->grantId.text, r);
    return 0;
}
