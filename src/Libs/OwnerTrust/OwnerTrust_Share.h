// Libs/OwnerTrust/OwnerTrust_Share.h
// Share grants as the trust record's shares region holds them (little-endian): the decoded
// table, kept as a cache of the region, and the liveness of one grant.
#pragma once
#include <cstdint>

#include "Libs/uuid.h"

enum {
    OwnerTrust_Share_GRANT_SIZE = 416,
    OwnerTrust_Share_HEADER = 16,
    OwnerTrust_Share_MAX_GRANTS = 8,
    OwnerTrust_Share_MAX_TOMBSTONES = 16,
};

struct OwnerTrustShareGrant {
    uint8_t version;
    uuid grantId;
    uint32_t epoch;
    uuid deviceId;
    uuid recipientId;       // empty: the grant names its recipient by mail
    char mail[65];
    uint8_t keyPin[16];     // MD5 of the only admitted recipient key; all zero: any key
    uint32_t scope;         // 1..3, bit 0 grants access
    uint64_t issuedAt;      // seconds since 1970
    uint64_t expiresAt;     // seconds since 1970, 0 never
    int32_t sigAlg;
    uint8_t signature[256];
};

struct OwnerTrustShareTable {
    uint8_t loaded;
    uint32_t epoch;
    int32_t grantCount;
    int32_t tombstoneCount;
    OwnerTrustShareGrant grants[OwnerTrust_Share_MAX_GRANTS];
    uuid tombstones[OwnerTrust_Share_MAX_TOMBSTONES];
};

// The table decoded from the current shares region (re-read when the region changed); null
// when the region is absent or does not decode.
const OwnerTrustShareTable* OwnerTrust_Share_GetTable();
// Clears the table and the share resolution cache; after every change of the list or a region.
void OwnerTrust_Share_Invalidate();
// 1 while the grant has not expired (no expiry, or the confirmed wall clock in whole seconds
// is below it); 0 expired or clock unknown.
int32_t OwnerTrust_Share_CheckExpiry(const OwnerTrustShareGrant* grant);
// 1 when the grant is of the table's epoch, not revoked, not expired and grants access.
int32_t OwnerTrust_Share_IsLive(const OwnerTrustShareTable* table, const OwnerTrustShareGrant* grant);
