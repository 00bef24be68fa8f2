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

// Decodes the region into g_Table; an undecodable region leaves it empty with epoch 0.
void Decode(const uint8_t* region, uint16_t length)
{
    memset(&g_Table, 0, sizeof g_Table);
    g_Table.loaded = 1;
    if (!region || !length) return;
    if (length < OwnerTrust_Share_HEADER || length > OwnerTrust_Share_MAX_REGION) {
        NLOG_WRN(kTag, "Shares region has an impossible length (%i) — loading empty", int(length));
        return;
    }
    if (region[0] != 1) {
        NLOG_WRN(kTag, "Shares region version %u is not %u — loading empty", unsigned(region[0]), 1u);
        return;
    }
    int g = region[5], t = region[6];
    if (g > OwnerTrust_Share_MAX_GRANTS || t > OwnerTrust_Share_MAX_TOMBSTONES) {
        NLOG_WRN(kTag, "Shares region declares %u grants / %u tombstones — over the bound, loading empty", unsigned(g),
                 unsigned(t));
        return;
    }
    int expected = OwnerTrust_Share_HEADER + OwnerTrust_Share_GRANT_SIZE * g + 16 * t;
    if (length != expected) {
        NLOG_WRN(kTag, "Shares region length %i does not match its counts (%i) — loading empty", int(length), expected);
        return;
    }
    const uint8_t* p = region + OwnerTrust_Share_HEADER;
    for (int i = 0; i < g; i++, p += OwnerTrust_Share_GRANT_SIZE) {
        if (OwnerTrust_Share_ParseGrant(p, OwnerTrust_Share_GRANT_SIZE, &g_Table.grants[i]) != 0) {
            NLOG_WRN(kTag, "Shares region grant %i is unparseable — loading empty", i);
            memset(&g_Table, 0, sizeof g_Table);
            g_Table.loaded = 1;
            return;
        }
    }
    for (int i = 0; i < t; i++, p += 16) uuid_Set(&g_Table.tombstones[i], p);
    g_Table.epoch = uint32_t(region[1]) | uint32_t(region[2]) << 8 | uint32_t(region[3]) << 16 | uint32_t(region[4]) << 24;
    g_Table.grantCount = g;
    g_Table.tombstoneCount = t;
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
    uint16_t length = region ? g_OwnerTrust.sharesLen : 0;
    uint16_t crc = length ? crc16(1, region, length) : 0;
    if (!g_Table.loaded || length != g_TableLength || crc != g_TableCrc) {
        g_Cache = {};
        g_TableLength = length;
        g_TableCrc = crc;
        Decode(region, length);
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
    if (!table->grantCount) return 0;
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
            // A Share certificate this device signed was checked against the pin when it was
            // issued; its record differs from the submitted key, so it is not hashed again.
            bool enrolled = byId && shareCode == 0 && ownerCode != 0;
            if (enrolled || IsEmpty(g.keyPin, 16) || memcmp(g.keyPin, keyHash, 16) == 0) chosen = &g;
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
