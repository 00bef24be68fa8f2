// Libs/OwnerTrust/OwnerTrust.cpp
#include "Libs/OwnerTrust/OwnerTrust.h"

// No owner list is held yet: nobody is an owner, so no key is pinned and signatures are checked
// against the auth client's keys.
int OwnerTrust_IsOwnerUuid(const uint8_t id[16])
{
    return 0;
}

ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t id[16])
{
    return nullptr;
}
