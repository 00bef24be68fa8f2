// Authorization of commands by ownership state, scope and signer, and the owner keys pinned for
// the session layer's signature checks. Every error on the way to a decision denies.
#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

namespace {

constexpr const char* kTag = "OwnerTrust";

// One parsed owner key per owner slot, kept while the blob it came from is unchanged.
struct Pin {
    ComPublicKey* key;
    uint8_t* blob;  // owned copy of the authorizing blob
    uint16_t length;
};
Pin g_Pins[OwnerTrust_MAX_OWNERS];

NLog_Throttle g_DenialLines;

bool IsEmpty(const uint8_t id[16])
{
    static const uint8_t zero[16] = {};
    return !id || memcmp(id, zero, 16) == 0;
}

void DropPin(Pin& p)
{
    ComPublicKey_DisposePtr(&p.key);
    WAllocator_Free(p.blob);
    p = {};
}

bool IsVerifiedOwner(const uint8_t id[16])
{
    int32_t i = OwnerTrust_FindOwner(id);
    return i >= 0 && g_OwnerTrust.owners[i].state == OwnerTrustOwnerState_Verified;
}

bool AdmitsAccess(const uint8_t signer[16], OwnerTrustState state)
{
    if (OwnerTrust_FindOwner(signer) >= 0) return true;
    if (state == OwnerTrustState_Owned && OwnerTrust_Share_ResolveForAuthorize(signer, 0) == 1) return true;
    return OwnerTrust_Rights_Authorizes(signer, 0) == 1;
}

void LogDenial(const ComMessage* m, const uint8_t signer[16], int32_t scope)
{
    uint32_t leftOut = 0;
    if (!NLog_Throttle_Allow(&g_DenialLines, SystemMonotonicMS(nullptr), OwnerTrust_DENIAL_LOG_MS, &leftOut)) return;
    bool unsignedRequest = IsEmpty(signer);
    char suffix[48] = "";
    if (leftOut) snprintf(suffix, sizeof suffix, " (+%u denials suppressed)", (unsigned)leftOut);
    if (NLog_ShouldLog(NLog_WRN, kTag)) {
        char signerText[uuid_TEXT_SIZE] = "(unsigned)";
        if (!unsignedRequest) uuid_ToString(signer, signerText);
        const char* method = m->method.type == ComValue_Type_STRING ? m->method.value.STRING
                                                                     : ComValue_Type_ToString(m->method.type);
        NLog_Write(NLog_WRN, kTag, __FILE__, __LINE__, "Denied: signer %s, scope %i, ownership state %i, method %s, src %s%s%s",
                   signerText, int(scope), int(OwnerTrust_GetState()), method, ComValue_ToString(&m->src),
                   unsignedRequest ? " — the request carried no validated signature" : "", suffix);
    }
}

}  // namespace

int32_t OwnerTrust_Authorize(const uint8_t signer[16], uint32_t scope)
{
    // A record on disk that could not be read may hold owners: nobody is let in.
    if (OwnerTrust_IsLocked()) return 0;
    static const uint8_t zero[16] = {};
    if (!signer) signer = zero;
    OwnerTrustState state = OwnerTrust_GetState();
    switch (state) {
    case OwnerTrustState_Unowned:
        return scope == OwnerTrustScope_Access ? 1 : 0;
    case OwnerTrustState_Pending:
        return scope == OwnerTrustScope_Access && AdmitsAccess(signer, state) ? 1 : 0;
    case OwnerTrustState_Owned:
        if (scope == OwnerTrustScope_Access) return AdmitsAccess(signer, state) ? 1 : 0;
        if (scope == OwnerTrustScope_Owner || scope == OwnerTrustScope_Owner2) return IsVerifiedOwner(signer) ? 1 : 0;
        return 0;
    }
    NLOG_ERR(kTag, "Authorize: unknown ownership state %i — denying", int(state));
    return 0;
}

namespace {

// 1 admitted; 0 not, with the signer the decision was made for (zero when unsigned).
int32_t Admits(const ComMessage* message, int32_t scope, uint8_t signer[16])
{
    memset(signer, 0, 16);
    if (message->cryptography.RSA_Validated == 1) memcpy(signer, message->signer, 16);
    return OwnerTrust_Authorize(signer, uint32_t(scope)) == 1 ? 1 : 0;
}

}  // namespace

int32_t OwnerTrust_AuthorizeMessage(const ComMessage* message, int32_t scope)
{
    if (!message) return 0;
    uint8_t signer[16];
    if (Admits(message, scope, signer) == 1) return 1;
    LogDenial(message, signer, scope);
    return 0;
}

int32_t OwnerTrust_AuthorizeOwnerCommand(const ComMessage* message)
{
    bool unowned = OwnerTrust_GetState() == OwnerTrustState_Unowned;
    return OwnerTrust_AuthorizeMessage(message, unowned ? OwnerTrustScope_Access : OwnerTrustScope_Owner);
}

int32_t OwnerTrust_AdmitsMessage(const ComMessage* message, int32_t scope)
{
    uint8_t signer[16];
    return message ? Admits(message, scope, signer) : 0;
}

int32_t OwnerTrust_IsOwnerUuid(const uint8_t id[16]) { return OwnerTrust_FindOwner(id) >= 0 ? 1 : 0; }

ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t id[16])
{
    int32_t i = OwnerTrust_FindOwner(id);
    if (i < 0) return nullptr;
    const OwnerTrustOwner& o = g_OwnerTrust.owners[i];
    bool cert = o.state == OwnerTrustOwnerState_Verified && o.cert && o.certLen;
    const uint8_t* blob = cert ? o.cert : o.key;
    uint16_t length = cert ? o.certLen : o.keyLen;
    if (!blob || !length) {
        NLOG_ERR(kTag, "The owner has no pinned key material — signatures cannot be verified");
        return nullptr;
    }
    Pin& p = g_Pins[i];
    if (p.key && p.length == length && memcmp(p.blob, blob, length) == 0) return ComPublicKey_GetKey(p.key);
    DropPin(p);
    ComPublicKey* key = nullptr;
    int32_t r = OwnerTrust_GetOwnerKey(i, &key);
    if (r != 0) {
        NLOG_ERR(kTag, "Could not parse the stored owner key for pinning: %i", int(r));
        return nullptr;
    }
    if (!ComPublicKey_GetKey(key)) {
        NLOG_ERR(kTag, "The stored owner key carries no RSA key");
        ComPublicKey_DisposePtr(&key);
        return nullptr;
    }
    auto* copy = static_cast<uint8_t*>(WAllocator_Alloc(length));
    if (!copy) {
        ComPublicKey_DisposePtr(&key);
        return nullptr;
    }
    memcpy(copy, blob, length);
    p = {key, copy, length};
    return ComPublicKey_GetKey(key);
}

void OwnerTrust_Authorize_InvalidatePin()
{
    for (Pin& p : g_Pins) DropPin(p);
}
