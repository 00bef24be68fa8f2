// Drives the readers of the share records an app sends (grant, revocation, owner transfer) and
// of the shares region as the trust record holds it: every record is read inside its bounds or
// refused, reads back the same once written, and a region decodes to a table within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"

namespace {

bool SameGrant(const OwnerTrustShareGrant& a, const OwnerTrustShareGrant& b)
{
    return a.version == b.version && memcmp(a.grantId.bytes, b.grantId.bytes, 16) == 0 && a.epoch == b.epoch &&
           memcmp(a.deviceId.bytes, b.deviceId.bytes, 16) == 0 &&
           memcmp(a.recipientId.bytes, b.recipientId.bytes, 16) == 0 && strcmp(a.mail, b.mail) == 0 &&
           memcmp(a.keyPin, b.keyPin, 16) == 0 && a.scope == b.scope && a.issuedAt == b.issuedAt &&
           a.expiresAt == b.expiresAt && a.sigAlg == b.sigAlg && memcmp(a.signature, b.signature, 256) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    int32_t n = int32_t(size);
    uint8_t out[OwnerTrust_Share_MAX_TRANSFER];
    uint8_t body[200 + OwnerTrust_Share_MAX_TRANSFER_KEY];

    OwnerTrustShareGrant g, again;
    if (OwnerTrust_Share_ParseGrant(data, n, &g) == 0) {
        if (strlen(g.mail) > 64) abort();
        if (OwnerTrust_Share_SerializeGrant(&g, out, sizeof out) != 416) abort();
        if (OwnerTrust_Share_ParseGrant(out, 416, &again) != 0 || !SameGrant(g, again)) abort();
        if (OwnerTrust_Share_GrantSignBody(&g, body, sizeof body) != 169) abort();
    }
    OwnerTrustShareRevoke r;
    if (OwnerTrust_Share_ParseRevoke(data, n, &r) == 0) {
        if (OwnerTrust_Share_SerializeRevoke(&r, out, sizeof out) != 302 || memcmp(out, data, 302) != 0) abort();
        if (OwnerTrust_Share_RevokeSignBody(&r, body, sizeof body) != 61) abort();
    }
    OwnerTrustShareTransfer t;
    if (OwnerTrust_Share_ParseTransfer(data, n, &t) == 0) {
        if (t.keyLength > 1024 || t.key != data + 116 || 389 + t.keyLength != n) abort();
        if (OwnerTrust_Share_SerializeTransfer(&t, out, sizeof out) != n) abort();
        if (OwnerTrust_Share_TransferSignBody(&t, body, sizeof body) != 146 + t.keyLength) abort();
    }

    // The same bytes as the stored shares region.
    uint8_t* saved = g_OwnerTrust.shares;
    uint16_t savedLength = g_OwnerTrust.sharesLen;
    g_OwnerTrust.shares = const_cast<uint8_t*>(data);
    g_OwnerTrust.sharesLen = uint16_t(size);
    OwnerTrust_Share_Invalidate();
    const OwnerTrustShareTable* table = OwnerTrust_Share_GetTable();
    if (!table || table->grantCount < 0 || table->grantCount > 8 || table->tombstoneCount < 0 ||
        table->tombstoneCount > 16)
        abort();
    if (table->grantCount && size != size_t(16 + 416 * table->grantCount + 16 * table->tombstoneCount)) abort();
    for (int i = 0; i < table->grantCount; i++)
        if (strlen(table->grants[i].mail) > 64) abort();
    g_OwnerTrust.shares = saved;
    g_OwnerTrust.sharesLen = savedLength;
    OwnerTrust_Share_Invalidate();
    return 0;
}
