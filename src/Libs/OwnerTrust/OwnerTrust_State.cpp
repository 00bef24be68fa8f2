// The ownership state while the unit has no trust record: no owners, no shares, no rights list.
// Every caller sees an Unowned unit, in which anyone has Access and nobody is an Owner.
#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/uuid.h"

OwnerTrustData g_OwnerTrust;

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr uint64_t kDenialLogPeriodMs = 1000;

uint64_t g_LastDenialLog = 0;
uint32_t g_SuppressedDenials = 0;
uint8_t g_ModuleRestored = 0;

void LogDenial(const ComMessage* m, int32_t scope)
{
    uint64_t now = SystemMonotonicMS(nullptr);
    if (g_LastDenialLog && now < g_LastDenialLog + kDenialLogPeriodMs) {
        g_SuppressedDenials++;
        return;
    }
    char signerText[uuid_TEXT_SIZE];
    uuid_ToString(m->signer, signerText);
    char method[ComValue_MAX_STRING + 1];
    snprintf(method, sizeof method, "%s", m->method.type == ComValue_Type_STRING ? m->method.value.STRING : "-");
    char suppressed[48] = "";
    if (g_SuppressedDenials) snprintf(suppressed, sizeof suppressed, " (+%u denials suppressed)", g_SuppressedDenials);
    NLOG_WRN(kTag, "Denied: signer %s, scope %i, ownership state %i, method %s, src %s%s%s", signerText, int(scope),
             int(OwnerTrust_GetState()), method, ComValue_ToString(&m->src), "", suppressed);
    g_LastDenialLog = now;
    g_SuppressedDenials = 0;
}

}  // namespace

OwnerTrustState OwnerTrust_GetState() { return OwnerTrustState_Unowned; }

int32_t OwnerTrust_OwnerCount() { return 0; }

int32_t OwnerTrust_GetOwner(int32_t index, OwnerTrustOwnerInfo* out)
{
    (void)index;
    (void)out;
    return -1;
}

int32_t OwnerTrust_GetOwnerId(uint8_t out[16])
{
    (void)out;
    return -1;
}

int32_t OwnerTrust_GetOwnerCert(ComPublicKey** out) { return out ? -1 : -2; }

uint32_t OwnerTrust_CloudSync_GetDeniedCerts() { return 0; }

int32_t OwnerTrust_AuthorizeMessage(const ComMessage* message, int32_t scope)
{
    if (!message) return 0;
    if (scope == OwnerTrustScope_Access && OwnerTrust_GetState() == OwnerTrustState_Unowned) return 1;
    LogDenial(message, scope);
    return 0;
}

void OwnerTrust_GetRights(const char** text, uint16_t* length)
{
    if (text) *text = nullptr;
    if (length) *length = 0;
}

int32_t OwnerTrust_Rights_SetString(const char* text)
{
    if (!text || !*text) return 0;  // nothing stored, nothing to clear
    if (strlen(text) >= OwnerTrust_MAX_RIGHTS) return -2;
    return -3;  // no trust record to keep it in yet
}

int32_t OwnerTrust_Share_GetVerifiedMailList(char* buf, int32_t size)
{
    if (!buf || size <= 0) return -1;
    buf[0] = 0;
    return 0;
}

int32_t OwnerTrust_Module_SetPersistence(int32_t (*save)(void* ctx, uint8_t* buffer, int32_t capacity),
                                         void (*restore)(void* ctx, const uint8_t* state, int32_t hasState))
{
    const OwnerTrustModule* module = OwnerTrust_GetModule();
    if (!module || !save || !restore) return -1;
    uint8_t state[64] = {};
    restore(module->ctx, state, 0);
    g_ModuleRestored = 1;
    return 0;
}
