#include <cstdio>
#include <cstring>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/uuid.h"
#include "TuloCore.h"

namespace {

struct ModuleRegistry {
    uint8_t registered;
    OwnerTrustModule module;
    int32_t (*save)(void* ctx, uint8_t* buffer, int32_t capacity);
    void (*restore)(void* ctx, const uint8_t* state, int32_t hasState);
    uint8_t restoreDone;
    uint8_t bannerPrinted;
    uint64_t firstWork;  // monotonic ms of the first boot check, 0 = not yet seen
};

struct Window {
    OwnerTrustUMListener listener;
    void* listenerCtx;
    OwnerTrustUMState state;
    int32_t patternClicks = 1;
    uint64_t patternMinHold;
    uint64_t closeAt;  // monotonic ms, 0 while closed
    OwnerTrustUMHoldPredicate hold;
    void* holdCtx;
};

ModuleRegistry s_registry;
Window s_window;

}  // namespace

int32_t OwnerTrust_RegisterModule(const OwnerTrustModule* module)
{
    if (!module || !module->admit || !module->resetAllowed) {
        printf("❌ OwnerTrust: module registration refused — admit/resetAllowed are mandatory (PP §8.4)\n");
        return -1;
    }
    if (s_registry.registered) {
        printf("❌ OwnerTrust: module registration refused — a module is already registered\n");
        return -2;
    }
    uuid type;
    if (uuid_Parse(&type, TuloCore_DEVICE_TYPE_UUID) != 0) {
        printf("❌ OwnerTrust: module registration refused — TULOCORE_DEVICE_TYPE is not a uuid\n");
        return -3;
    }
    if (memcmp(type.bytes, module->deviceType, 16) != 0) {
        printf("❌ OwnerTrust: module registration refused — deviceType does not match this build (PP §18.7)\n");
        return -3;
    }
    if (module->multiOwner && module->permissive != 1) {
        printf("❌ OwnerTrust: module registration refused — multiOwner requires permissive (C8, OwnerTrustVQ PRD01)\n");
        return -4;
    }
    s_registry.module = *module;
    s_registry.registered = 1;
    printf("✅ OwnerTrust: module registered for type %s%s%s\n", type.text,
           module->permissive == 1 ? " — PERMISSIVE admission (PP §8.4 explicit)" : "",
           module->multiOwner == 1 ? " — MULTI-OWNER session UM (OwnerTrustVQ D4)" : "");
    return 0;
}

const OwnerTrustModule* OwnerTrust_GetModule() { return s_registry.registered ? &s_registry.module : nullptr; }

int32_t OwnerTrust_UnregisterModule()
{
    if (!s_registry.registered) return 1;
    // The boot check is once per run and stays as it is.
    s_registry.registered = 0;
    s_registry.module = OwnerTrustModule{};
    s_registry.save = nullptr;
    s_registry.restore = nullptr;
    s_registry.restoreDone = 0;
    return 0;
}

void OwnerTrust_Module_ResetRun()
{
    s_registry = ModuleRegistry{};
    s_window = Window{};
}

int32_t OwnerTrust_Module_SetPersistence(int32_t (*save)(void* ctx, uint8_t* buffer, int32_t capacity),
                                         void (*restore)(void* ctx, const uint8_t* state, int32_t hasState))
{
    if (!s_registry.registered || !save || !restore) return -1;
    s_registry.save = save;
    s_registry.restore = restore;
    uint8_t state[OwnerTrust_MODULE_STATE] = {};
    int32_t present = OwnerTrust_GetModuleState(state);
    if (present < 0) return -2;
    restore(s_registry.module.ctx, state, present == 1);
    s_registry.restoreDone = 1;
    return 0;
}

int32_t OwnerTrust_Module_MultiOwner() { return s_registry.registered && s_registry.module.multiOwner == 1; }

int32_t OwnerTrust_Module_IsRestored() { return s_registry.restoreDone; }

int32_t OwnerTrust_Module_StateChanged()
{
    if (!s_registry.registered || !s_registry.save) return -1;
    uint8_t state[OwnerTrust_MODULE_STATE] = {};
    int32_t n = s_registry.save(s_registry.module.ctx, state, OwnerTrust_MODULE_STATE);
    if (uint32_t(n) > OwnerTrust_MODULE_STATE) return -2;  // a negative count too
    return OwnerTrust_SetModuleState(state);
}

void OwnerTrust_Module_BootCheck(uint64_t now)
{
    if (s_registry.bannerPrinted) return;
    if (!s_registry.firstWork) {
        s_registry.firstWork = now ? now : 1;
        return;
    }
    if (now < s_registry.firstWork || now - s_registry.firstWork < OwnerTrust_BOOT_CHECK_MS) return;
    s_registry.bannerPrinted = 1;
    if (!s_registry.registered)
        printf("❌ OwnerTrust: NO MODULE REGISTERED — UnsafeMode permanently closed, enrollment impossible (PP §18.7)\n");
}

int32_t OwnerTrust_UM_ButtonTrampoline(void* ctx, int32_t clicks, uint64_t holdMs)
{
    (void)ctx;
    return OwnerTrust_UM_OnButton(clicks, holdMs);
}

int32_t OwnerTrust_UM_OnButton(int32_t clicks, uint64_t holdMs)
{
    if (clicks != s_window.patternClicks || holdMs < s_window.patternMinHold) return 0;
    if (!s_registry.registered || !s_registry.restoreDone) return 0;
    if (!OwnerTrust_Module_MultiOwner() && OwnerTrust_GetState() != OwnerTrustState_Unowned) return 0;
    if (s_registry.module.admit(s_registry.module.ctx) != 1) return 0;
    s_window.closeAt = SystemMonotonicMS(nullptr) + OwnerTrust_UM_WINDOW_MS;
    if (s_window.state == OwnerTrustUMState_Open) return 1;
    s_window.state = OwnerTrustUMState_Open;
    if (s_window.listener) s_window.listener(1, OwnerTrustUMCloseReason_Claim, s_window.listenerCtx);
    return 1;
}

void OwnerTrust_UM_Work(uint64_t now)
{
    OwnerTrust_Module_BootCheck(now);
    if (s_window.state != OwnerTrustUMState_Open) return;
    if (s_window.hold && s_window.hold(s_window.holdCtx) == 1) {
        s_window.closeAt = now + OwnerTrust_UM_WINDOW_MS;
        return;
    }
    if (now >= s_window.closeAt) OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Timeout);
}

void OwnerTrust_UM_Close(OwnerTrustUMCloseReason reason)
{
    if (s_window.state != OwnerTrustUMState_Open) return;
    s_window.state = OwnerTrustUMState_Closed;
    s_window.closeAt = 0;
    if (s_window.listener) s_window.listener(0, reason, s_window.listenerCtx);
}

void OwnerTrust_UM_CloseOnClaim() { OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Claim); }

int32_t OwnerTrust_UM_IsOpen() { return s_window.state == OwnerTrustUMState_Open; }

OwnerTrustUMState OwnerTrust_UM_GetState() { return s_window.state; }

int32_t OwnerTrust_UM_SetListener(OwnerTrustUMListener listener, void* ctx)
{
    s_window.listener = listener;
    s_window.listenerCtx = listener ? ctx : nullptr;
    return 0;
}

int32_t OwnerTrust_UM_SetHoldPredicate(OwnerTrustUMHoldPredicate predicate, void* ctx)
{
    s_window.hold = predicate;
    s_window.holdCtx = predicate ? ctx : nullptr;
    return 0;
}

int32_t OwnerTrust_UM_SetButtonPattern(int32_t clicks, uint64_t minHoldMs)
{
    if (clicks == 0) return -1;
    s_window.patternClicks = clicks;
    s_window.patternMinHold = minHoldMs;
    return 0;
}
