// Libs/OwnerTrust/OwnerTrust.h
// The ownership module: who owns the unit and whose signatures count. This first version holds
// only what the session layer asks of it; the owner list arrives with the trust record.
#pragma once
#include <cstdint>

struct ComKey;

// 1 when the uuid is in the owner list (Pending or Verified), else 0.
int OwnerTrust_IsOwnerUuid(const uint8_t id[16]);
// The RSA key pinned for that owner (owned by this module), or null when the uuid is not an
// owner or the owner has no key material (logged).
ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t id[16]);

// The product's ownership module, registered once: it decides when the enrollment window may
// open and whether a factory reset is allowed.
struct OwnerTrustModule {
    uint8_t deviceType[16];  // must equal the product's device-type uuid
    uint8_t permissive;
    int32_t (*admit)(void* ctx);          // 1: the enrollment window may open
    int32_t (*resetAllowed)(void* ctx);   // 1: a factory reset is allowed
    void* ctx;                            // handed to both
    uint8_t multiOwner;                   // 1 requires permissive 1
};

// 0; -1 null descriptor or admit or resetAllowed missing; -2 one is registered already;
// -3 another device type; -4 multiOwner without permissive.
int32_t OwnerTrust_RegisterModule(const OwnerTrustModule* module);
const OwnerTrustModule* OwnerTrust_GetModule();  // null when none is registered
