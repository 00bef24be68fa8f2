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
// Undoes the registration (the Stop slot of the module's owner): 0; 1 none was registered.
int32_t OwnerTrust_UnregisterModule();

// ---- Ownership state, as far as the core and the sessions ask for it. Until the trust record
// exists the unit has no owners and is Unowned.
struct ComMessage;
struct ComPublicKey;

enum OwnerTrustState {
    OwnerTrustState_Unowned = 0,  // no owner
    OwnerTrustState_Pending = 1,  // owners, none verified
    OwnerTrustState_Owned = 2,    // at least one verified owner
};

enum OwnerTrustScope {
    OwnerTrustScope_Access = 0,  // anyone while Unowned; owners, share holders and the rights list otherwise
    OwnerTrustScope_Owner = 1,   // a verified owner while Owned
};

enum { OwnerTrust_MAX_MAIL = 64, OwnerTrust_MAX_OWNERS = 8, OwnerTrust_MAX_RIGHTS = 1024 };

struct OwnerTrustOwnerInfo {
    uint8_t uuid[16];
    int32_t state;     // 1 Pending, 2 Verified
    uint8_t keyType;   // 0 unknown
    char mail[OwnerTrust_MAX_MAIL + 1];
};

OwnerTrustState OwnerTrust_GetState();
int32_t OwnerTrust_OwnerCount();  // 0..8
// 0 with the owner's entry; -1 index at or beyond the count, or a null out.
int32_t OwnerTrust_GetOwner(int32_t index, OwnerTrustOwnerInfo* out);
int32_t OwnerTrust_GetOwnerId(uint8_t out[16]);  // 0 with the first owner's uuid; -1 none or null out
// 0 with a new record of the first owner's certificate (the caller disposes it); -1 none stored,
// -2 null out, -3 no memory, -4 does not parse.
int32_t OwnerTrust_GetOwnerCert(ComPublicKey** out);
uint32_t OwnerTrust_CloudSync_GetDeniedCerts();  // owner certificates refused since the start
// 1 allowed, 0 denied (also for a null message); denials are logged at most once a second.
int32_t OwnerTrust_AuthorizeMessage(const ComMessage* message, int32_t scope);
// The stored rights list without copying (its length counts the NUL); null and 0 when none.
void OwnerTrust_GetRights(const char** text, uint16_t* length);
// Null or empty clears the list. 0 stored; -1 malformed slot; -2 1024 characters or longer;
// -3 out of memory or not persisted.
int32_t OwnerTrust_Rights_SetString(const char* text);
// 0 with the semicolon-separated verified mails of live share grants; -1 null buffer or size
// <= 0; -2 they do not fit (emptied).
int32_t OwnerTrust_Share_GetVerifiedMailList(char* buf, int32_t size);
// save(ctx, buffer, capacity 64) -> bytes written; restore(ctx, 64-byte state, has-state).
// 0; -1 no module registered or a null callback; -2 the stored state cannot be read.
int32_t OwnerTrust_Module_SetPersistence(int32_t (*save)(void* ctx, uint8_t* buffer, int32_t capacity),
                                         void (*restore)(void* ctx, const uint8_t* state, int32_t hasState));
