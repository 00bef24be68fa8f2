// Share grants read from the shares region, and the decision whether a signer holds a live one.
// A grantee's decision is cached and revalidated by one MD5 of its key file.
#include "Libs/OwnerTrust/OwnerTrust_Share.h"

#include <strings.h>

#include <cstring>

#include "Libs/Communication/ComPublicKey.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "OwnerTrust";

OwnerTrustShareTable g_Table;
uint16_t g_TableLength;  // of the region at the last read
uint16_t g_TableCrc;

struct ResolveCache {
    uint8_t valid;
    uint8_t signer[16];
    uuid grantId;
    uint8_t fileHash[16];
    uint64_t certExpiry;   // the signer's certificate's time field, 0 none
    uint8_t inSeconds;     // device-signed Share certificate: seconds; master-signed: ms
} g_Cache;

// A cached decision holds only while the certificate it rested on has not expired since.
bool CertStillValid(uint64_t expiry, bool inSeconds)
{
    if (expiry == 0) return true;
    if (!g_SystemTimeMS_IsSet) return false;
    uint64_t now = SystemTimeMS(nullptr);
    return inSeconds ? now / 1000 < expiry : expiry >= now;
}

uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) | uint64_t(GetU32(p + 4)) << 32; }

void DecodeGrant(const uint8_t* p, OwnerTrustShareGrant* g)
{
    memset(g, 0, sizeof *g);
    g->version = p[0];
    uuid_Set(&g->grantId, p + 1);
    g->epoch = GetU32(p + 17);
    uuid_Set(&g->deviceId, p + 21);
    uuid_Set(&g->recipientId, p + 37);
    memcpy(g->mail, p + 53, 64);
    g->mail[64] = 0;
    memcpy(g->keyPin, p + 118, 16);
    g->scope = GetU32(p + 134);
    g->issuedAt = GetU64(p + 138);
    g->expiresAt = GetU64(p + 146);
    g->sigAlg = p[154];
    memcpy(g->signature, p + 155, 256);
}

bool Decode(const uint8_t* region, uint16_t length)
{
    memset(&g_Table, 0, sizeof g_Table);
    if (length < OwnerTrust_Share_HEADER || region[0] != 1) return false;
    int g = region[5], t = region[6];
    if (g > OwnerTrust_Share_MAX_GRANTS || t > OwnerTrust_Share_MAX_TOMBSTONES ||
        length != OwnerTrust_Share_HEADER + OwnerTrust_Share_GRANT_SIZE * g + 16 * t)
        return false;
    g_Table.epoch = GetU32(region + 1);
    g_Table.grantCount = g;
    g_Table.tombstoneCount = t;
    const uint8_t* p = region + OwnerTrust_Share_HEADER;
    for (int i = 0; i < g; i++, p += OwnerTrust_Share_GRANT_SIZE) DecodeGrant(p, &g_Table.grants[i]);
    for (int i = 0; i < t; i++, p += 16) uuid_Set(&g_Table.tombstones[i], p);
    g_Table.loaded = 1;
    return true;
}

bool IsEmpty(const uint8_t* bytes, int n)
{
    for (int i = 0; i < n; i++)
        if (bytes[i]) return false;
    return true;
}

}  // namespace

const OwnerTrustShareTable* OwnerTrust_Share_GetTable()
{
    const uint8_t* region = g_OwnerTrust.shares;
    uint16_t length = g_OwnerTrust.sharesLen;
    if (!region || !length) {
        OwnerTrust_Share_Invalidate();
        return nullptr;
    }
    uint16_t crc = crc16(1, region, length);
    if (!g_Table.loaded || length != g_TableLength || crc != g_TableCrc) {
        g_Cache = {};
        g_TableLength = length;
        g_TableCrc = crc;
        if (!Decode(region, length)) return nullptr;
    }
    return &g_Table;
}

void OwnerTrust_Share_Invalidate()
{
    memset(&g_Table, 0, sizeof g_Table);
    g_TableLength = g_TableCrc = 0;
    g_Cache = {};
}

int32_t OwnerTrust_Share_CheckExpiry(const OwnerTrustShareGrant* grant)
{
    if (!grant) return 0;
    if (grant->expiresAt == 0) return 1;
    if (!g_SystemTimeMS_IsSet) return 0;
    return SystemTimeMS(nullptr) / 1000 < grant->expiresAt ? 1 : 0;
}

int32_t OwnerTrust_Share_IsLive(const OwnerTrustShareTable* table, const OwnerTrustShareGrant* grant)
{
    if (!table || !grant || grant->epoch != table->epoch) return 0;
    for (int i = 0; i < table->tombstoneCount; i++)
        if (memcmp(table->tombstones[i].bytes, grant->grantId.bytes, 16) == 0) return 0;
    if (!OwnerTrust_Share_CheckExpiry(grant)) return 0;
    return grant->scope >= 1 && grant->scope <= 3 && (grant->scope & 1) ? 1 : 0;
}

int32_t OwnerTrust_Share_ResolveForAuthorize(const uint8_t signer[16], int32_t flag)
{
    if (flag || !signer || IsEmpty(signer, 16) || OwnerTrust_GetState() != OwnerTrustState_Owned ||
        OwnerTrust_FindOwner(signer) >= 0)
        return 0;
    const OwnerTrustShareTable* table = OwnerTrust_Share_GetTable();
    if (!table || !table->grantCount) return 0;
    char signerText[uuid_TEXT_SIZE];
    uuid_ToString(signer, signerText);
    uint8_t fileHash[16];
    bool hashed = ComPublicKey_GetHashFromFile(signerText, fileHash) == 0;
    if (g_Cache.valid && memcmp(g_Cache.signer, signer, 16) == 0 && hashed &&
        memcmp(g_Cache.fileHash, fileHash, 16) == 0 && CertStillValid(g_Cache.certExpiry, g_Cache.inSeconds)) {
        for (int i = 0; i < table->grantCount; i++)
            if (memcmp(table->grants[i].grantId.bytes, g_Cache.grantId.bytes, 16) == 0 &&
                OwnerTrust_Share_IsLive(table, &table->grants[i]))
                return 1;
    }
    ComPublicKey* key = nullptr;
    if (ComPublicKey_InitializePtr(signerText, 0, &key) != 1 || !ComPublicKey_IsValid(key)) {
        ComPublicKey_DisposePtr(&key);
        return 0;
    }
    int32_t result = 0;
    int32_t ownerCode = OwnerTrust_VerifyOwnerCert(key);
    int32_t shareCode = ownerCode == 0 ? 0 : OwnerTrust_VerifyShareCert(key);
    uint8_t keyHash[16];
    const OwnerTrustShareGrant* chosen = nullptr;
    if (ownerCode != 0 && shareCode != 0) {
        NLOG_WRN(kTag, "Share resolve: %s chains to neither the masterkey (%i) nor this device (%i) — denying",
                 signerText, int(ownerCode), int(shareCode));
    } else if (ComPublicKey_GetHash(key, keyHash) == 0) {
        for (int i = 0; i < table->grantCount && !chosen; i++) {
            const OwnerTrustShareGrant& g = table->grants[i];
            bool byId = !uuid_IsEmpty(&g.recipientId) && memcmp(g.recipientId.bytes, signer, 16) == 0;
            bool byMail = uuid_IsEmpty(&g.recipientId) && g.mail[0] && strcasecmp(g.mail, key->mail) == 0;
            if (!byId && !byMail) continue;
            if (IsEmpty(g.keyPin, 16) || memcmp(g.keyPin, keyHash, 16) == 0) chosen = &g;
            else NLOG_WRN(kTag, "Share grant %s matched %s but its key pin does not — refusing", g.grantId.text, signerText);
        }
        if (chosen && OwnerTrust_Share_IsLive(table, chosen)) {
            result = 1;
            if (hashed) {
                g_Cache.valid = 1;
                memcpy(g_Cache.signer, signer, 16);
                g_Cache.grantId = chosen->grantId;
                memcpy(g_Cache.fileHash, fileHash, 16);
                g_Cache.certExpiry = key->time;
                g_Cache.inSeconds = ownerCode != 0;
            }
        }
    }
    ComPublicKey_DisposePtr(&key);
    return result;
}

int32_t OwnerTrust_Share_Authorizes(const uint8_t signer[16], int32_t flag)
{
    return OwnerTrust_Share_ResolveForAuthorize(signer, flag);
}

int32_t OwnerTrust_Share_GetVerifiedMailList(char* buf, int32_t size)
{
    if (!buf || size <= 0) return -1;
    buf[0] = 0;
    return 0;
}
