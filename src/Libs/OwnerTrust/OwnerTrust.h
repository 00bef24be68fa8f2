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
