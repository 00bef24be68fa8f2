#include <cstdio>
#include <cstring>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/uuid.h"
#include "TuloCore.h"

namespace {
OwnerTrustModule s_module;
uint8_t s_registered;
}  // namespace

int32_t OwnerTrust_RegisterModule(const OwnerTrustModule* module)
{
    if (!module || !module->admit || !module->resetAllowed) {
        printf("❌ OwnerTrust: module registration refused — descriptor incomplete\n");
        return -1;
    }
    if (s_registered) {
        printf("❌ OwnerTrust: module registration refused — a module is already registered\n");
        return -2;
    }
    uuid type;
    uuid_Parse(&type, TuloCore_DEVICE_TYPE_UUID);
    if (memcmp(type.bytes, module->deviceType, 16) != 0) {
        printf("❌ OwnerTrust: module registration refused — device type differs from the product's\n");
        return -3;
    }
    if (module->multiOwner && !module->permissive) {
        printf("❌ OwnerTrust: module registration refused — multiOwner requires permissive\n");
        return -4;
    }
    s_module = *module;
    s_registered = 1;
    printf("✅ OwnerTrust: module registered for type %s%s%s\n", type.text, module->permissive ? " (permissive)" : "",
           module->multiOwner ? " (multi-owner)" : "");
    return 0;
}

const OwnerTrustModule* OwnerTrust_GetModule() { return s_registered ? &s_module : nullptr; }

int32_t OwnerTrust_UnregisterModule()
{
    if (!s_registered) return 1;
    s_module = OwnerTrustModule{};
    s_registered = 0;
    return 0;
}
