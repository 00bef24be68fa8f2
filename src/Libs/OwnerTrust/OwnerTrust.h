// Libs/OwnerTrust/OwnerTrust.h
// The ownership module: who owns the unit and whose signatures count. This first version holds
// only what the session layer asks of it; the owner list arrives with the trust record.
#pragma once
#include <cstdint>

#include "Libs/uuid.h"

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

// ---- Certificates, key records and the device's own attestation.

enum OwnerTrustKeyType {
    OwnerTrustKeyType_Device = 1,
    OwnerTrustKeyType_Owner = 2,    // owner-class
    OwnerTrustKeyType_Account = 3,  // owner-class
    OwnerTrustKeyType_Share = 4,
    OwnerTrustKeyType_Team = 5,     // owner-class
};

struct OwnerTrustKeySummary {
    uint8_t version;
    uuid id;
    char mail[OwnerTrust_MAX_MAIL + 1];  // empty when absent (or too long in version 2)
    uint8_t keyType;                     // 0 below version 3
    uint8_t isSigned;
};

int32_t OwnerTrust_Key_IsOwnerType(uint32_t keyType);  // 1 for Owner, Account, Team
// Reads a public-key record's fields without importing its key. 0; -1 null or under 5 bytes;
// -2 version; -3 body length; -4 checksum; -10 a field runs past the body; -11 version-3 mail
// over 64 characters.
int32_t OwnerTrust_Key_Peek(const uint8_t* bytes, uint32_t length, OwnerTrustKeySummary* out);
// The codes of the certificate predicates: 0 accepted; -1 null or no key; -2 unsigned; -3 another
// signer; -4 the anchor key is unavailable; -5 bad signature; -6 version below 3; -7 no mail;
// -8 expired; -9 the wall clock is not confirmed yet; -10 a device certificate with a mail;
// -11 keyType refused.
// Master-signed owner-class certificate with a mail.
int32_t OwnerTrust_VerifyOwnerCert(ComPublicKey* cert);
int32_t OwnerTrust_VerifyShareMailCert(ComPublicKey* cert);  // master-signed Share, with a mail
int32_t OwnerTrust_VerifyDeviceCert(ComPublicKey* cert);     // master-signed Device, no mail
// Share certificate signed by this device (expiry in whole seconds).
int32_t OwnerTrust_VerifyShareCert(ComPublicKey* cert);
// 1 when both are valid with the same uuid, mail and RSA public key, else 0.
int32_t OwnerTrust_CertMatchesPending(ComPublicKey* cert, ComPublicKey* pending);
// An owner key offered for enrollment. 0; -1 bad arguments or no key; -2 does not parse;
// -3 version below 3; -4 signed while not allowed; -5 no mail; -6 under 2048 bits; -7 no uuid or
// the master's; -8 keyType not owner-class.
int32_t OwnerTrust_Key_ParseOwnerKey(ComPublicKey* out, const uint8_t* bytes, int32_t length, int32_t allowSigned);
int32_t OwnerTrust_Key_ParseUnsignedOwnerKey(ComPublicKey* out, const uint8_t* bytes, int32_t length);
int32_t OwnerTrust_Key_FromBlob(ComPublicKey* key, const uint8_t* bytes, int32_t length);  // FromBytes; -1
int32_t OwnerTrust_Key_ToBlob(ComPublicKey* key, uint8_t* buffer, int32_t* size);          // ToBytes; -1

// Loads the device key pair and checks the device certificate: 0; -2 no certificate; -3 it does
// not parse; -4 it fails the master chain; -5 it names another device; -6 it is for another key
// pair; -7 the device key is unavailable.
int32_t OwnerTrust_Attest_Initialize();
// The device's unlocked private key (owned here) and id. 0; -1 both outputs null; -7 unavailable.
int32_t OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uuid* id);
int32_t OwnerTrust_Attest_IsValid();
int32_t OwnerTrust_Attest_SelfCheckResult();  // -2 before the start
int32_t OwnerTrust_Attest_LoadCert(ComPublicKey* cert);  // 0; -2 no id or no file; -3 unreadable
void    OwnerTrust_Attest_Dispose();
// Signs / checks the attestation transcript (label, challenge of 16..64 bytes, device uuid).
// Sign: 0; -1 bad arguments; -7 no unlocked key; -8 signing failed. Verify: 0; -1; -8 refused.
int32_t OwnerTrust_Attest_SignChallenge(const uint8_t* challenge, int32_t length, uint8_t* signature, int32_t* size);
int32_t OwnerTrust_Attest_VerifyChallenge(ComPublicKey* deviceKey, const uint8_t deviceId[16], const uint8_t* challenge,
                                          int32_t length, const uint8_t* signature, int32_t size);
int32_t OwnerTrust_Attest_GetDevicePublicKey(uint8_t* buffer, int32_t* size);  // 0; -1; -3; -7
// Checks a device certificate (length 1..1024) and stores it; then the self-check's result.
// -1 bad length; -7 no device key; -9 not written; else the checks' codes.
int32_t OwnerTrust_Attest_StoreCert(const uint8_t* bytes, int32_t length);
