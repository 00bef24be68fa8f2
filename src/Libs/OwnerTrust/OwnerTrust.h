// Libs/OwnerTrust/OwnerTrust.h
// The ownership module: who owns the unit (the owner list in the trust record), whose
// signatures count, and who may do what (owners, share grants and the rights list).
#pragma once
#include <cstdint>

#include "Libs/uuid.h"

struct ComKey;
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
    OwnerTrustScope_Owner2 = 2,  // the same rule as Owner
};

enum OwnerTrustOwnerState {
    OwnerTrustOwnerState_Pending = 1,   // its key was claimed
    OwnerTrustOwnerState_Verified = 2,  // a master-signed owner certificate is held
};

enum OwnerTrustKeyType {
    OwnerTrustKeyType_Device = 1,
    OwnerTrustKeyType_Owner = 2,    // owner-class
    OwnerTrustKeyType_Account = 3,  // owner-class
    OwnerTrustKeyType_Share = 4,
    OwnerTrustKeyType_Team = 5,     // owner-class
};

enum {
    OwnerTrust_MAX_MAIL = 64,
    OwnerTrust_MAX_OWNERS = 8,
    OwnerTrust_MAX_RIGHTS = 1024,       // the rights region with its NUL
    OwnerTrust_MAX_BLOB = 1024,         // a stored public-key record
    OwnerTrust_MODULE_STATE = 64,
    OwnerTrust_RETRY_MS = 5000,         // between retries of a failed save
    OwnerTrust_DENIAL_LOG_MS = 1000,    // at most one denial line per period
    OwnerTrust_MAX_PURGE = 256,         // certificate files removed by one purge at most
};

// Why the unit runs locked: a trust record is on disk, but none of its copies could be adopted.
enum OwnerTrustLock {
    OwnerTrustLock_None = 0,
    OwnerTrustLock_Damaged = 1,  // no copy reads as a valid record
    OwnerTrustLock_Memory = 2,   // out of memory while loading or adopting (retried)
};

// ---- The owner list.

struct OwnerTrustOwner {
    uuid id;
    int32_t state;        // OwnerTrustOwnerState
    uint8_t keyType;      // OwnerTrustKeyType, 0 unknown
    uint8_t* key;         // public-key record bytes; owned
    uint16_t keyLen;
    uint8_t* cert;        // owner 0 only, exactly while it is Verified; owned
    uint16_t certLen;
};

struct OwnerTrustOwnerInfo {
    uint8_t uuid[16];
    int32_t state;     // 1 Pending, 2 Verified
    uint8_t keyType;   // 0 unknown
    char mail[OwnerTrust_MAX_MAIL + 1];
};

// The one ownership state record.
struct OwnerTrustData {
    uint8_t initialized;            // OwnerTrust_Work does nothing before OwnerTrust_Initialize
    // Owner-0 view, refreshed after every change; the blobs are owner 0's, not owned here.
    int32_t state;
    uuid owner0Id;
    const uint8_t* owner0Key;
    uint16_t owner0KeyLen;
    const uint8_t* owner0Cert;
    uint16_t owner0CertLen;
    uint64_t lastSequence;          // of the last record written or loaded
    uint8_t moduleStatePresent;
    uint8_t moduleState[OwnerTrust_MODULE_STATE];
    uint8_t ownerCount;
    OwnerTrustOwner owners[OwnerTrust_MAX_OWNERS];
    uint8_t* shares;                // owned
    uint16_t sharesLen;
    uint8_t* rights;                // owned, NUL-terminated, the length counts the NUL
    uint16_t rightsLen;
    int32_t persistError;           // 0 when the record on disk matches memory
    uint64_t retryAt;               // monotonic ms of the next retry; 0 = at the next Work
    int32_t lock;                   // OwnerTrustLock; while set nothing is allowed or written
    uint64_t lockRetryAt;           // monotonic ms of the next load attempt (memory lock)
};

extern OwnerTrustData g_OwnerTrust;

// 0; -1 the loaded record could not be adopted (locked); -2 no record loaded and the fresh one
// could not be written (retried by Work); -3 a record is on disk but no copy loads (locked).
int32_t OwnerTrust_Initialize();
// Retries a failed save when due: the next retry time, or 0 when nothing is pending.
uint64_t OwnerTrust_Work(uint64_t now);
void    OwnerTrust_Dispose();

OwnerTrustState OwnerTrust_GetState();  // derived from the list
int32_t OwnerTrust_IsLocked();          // 1 while the unit runs locked
int32_t OwnerTrust_IsOwned();           // 1 with at least one owner
int32_t OwnerTrust_OwnerCount();        // 0..8
int32_t OwnerTrust_FindOwner(const uint8_t id[16]);  // slot, or -1 (null, empty, not an owner)
int32_t OwnerTrust_GetOwnerId(uint8_t out[16]);      // 0 with owner 0's id; -1 none or null out
// 0 with the slot's id, state, keyType and mail; -1 index out of range or null out.
int32_t OwnerTrust_GetOwner(int32_t index, OwnerTrustOwnerInfo* out);
// A new key record (the caller disposes it) of the slot's authorizing blob. 0; -1 bad index or
// no blob; -2 null out; -3 out of memory; -4 the blob does not parse.
int32_t OwnerTrust_GetOwnerKey(int32_t index, ComPublicKey** out);
int32_t OwnerTrust_GetOwnerCert(ComPublicKey** out);   // owner 0's cert blob; codes as above
int32_t OwnerTrust_GetPendingKey(ComPublicKey** out);  // owner 0's key blob; codes as above

// Changes. Each is saved before it counts; one that cannot be saved is rolled back.
// 0; -1 invalid key or empty id; -3 already an owner; -4 keyType not owner-class or 0; -5 out of
// memory or key not storable; -6 a signature that does not chain to the master key; -7 list
// full; -8 not persisted; -9 locked.
int32_t OwnerTrust_AddOwner(ComPublicKey* key);
// First claim of an unowned unit. 0; -1 invalid key or empty id; -2 already owned; -4 refused;
// -5 out of memory; -6 not persisted; -9 locked.
int32_t OwnerTrust_SetPendingOwner(ComPublicKey* key);
// Promotes the Pending owner the cert names. 0; -1 invalid; -2 no owners or not Pending;
// -3 names no owner; -4 unsigned; -5 out of memory; -6 not persisted; -9 locked.
int32_t OwnerTrust_SetVerifiedOwner(ComPublicKey* cert);
// Verified owner back to Pending. 0; -1 not a Verified owner; -9 locked; else the save's error
// (the change stays in memory and is retried).
int32_t OwnerTrust_DowngradeOwner(const uint8_t id[16]);
enum {
    OwnerTrust_REPLACE_CLEAR_REGIONS = 1,  // also clear the shares and rights regions
    OwnerTrust_REPLACE_ALLOW_PENDING = 2,  // a signature that does not verify lands Pending
};
// 0; -1 not an owner or key not admitted; -3 the new id is another owner; -4 keyType refused;
// -5 out of memory; -6 signature refused; -8 not persisted; -9 locked.
int32_t OwnerTrust_ReplaceOwnerKeyEx(const uint8_t owner[16], ComPublicKey* key, uint32_t flags);
int32_t OwnerTrust_ReplaceOwnerKey(const uint8_t owner[16], ComPublicKey* key);
// 0; -1 not an owner; -5 out of memory; -8 not persisted; -9 locked.
int32_t OwnerTrust_RemoveOwner(const uint8_t id[16]);
// Empty record on disk, then everything cleared (this also ends a lock). 0 or the store's error
// (then nothing changes).
int32_t OwnerTrust_Reset();
// 0; -1 null bytes with a length; -5 out of memory; -6 not persisted; -9 locked.
int32_t OwnerTrust_SetSharesRegion(const uint8_t* bytes, uint16_t length);
// 0; -1 null bytes; -2 over 1024 bytes; -5 out of memory; -6 not persisted; -9 locked.
int32_t OwnerTrust_SetRightsRegion(const uint8_t* bytes, uint16_t length);
// The stored rights list without copying (its length counts the NUL); null and 0 when none.
void    OwnerTrust_GetRights(const char** text, uint16_t* length);
int32_t OwnerTrust_GetModuleState(uint8_t out[64]);  // 1 present, 0 not, -1 null out
// The save's result (a failure is retried by Work); -9 locked.
int32_t OwnerTrust_SetModuleState(const uint8_t state[64]);
// Deletes other parties' files from the certificates folder: the number deleted; -1 no device
// id; -2 folder unreadable before any deletion; -3 the first deletion failed.
int32_t OwnerTrust_PurgeForeignCerts();

// ---- Authorization.

// 1 allowed, 0 denied (also for a null message); denials are logged at most once a second.
int32_t OwnerTrust_AuthorizeMessage(const ComMessage* message, int32_t scope);
// The same decision, logged nowhere: for an answer that shows less to those not admitted but
// refuses nobody.
int32_t OwnerTrust_AdmitsMessage(const ComMessage* message, int32_t scope);
int32_t OwnerTrust_Authorize(const uint8_t signer[16], uint32_t scope);  // 1 allowed, 0 denied
// Commands that change the unit's own program or remove what it keeps (the shell's "run", the
// start of a software update, a new software target, another Modbus daemon): anyone the Access
// scope admits while the unit is Unowned, which trusts its cloud; once it has owners, a Verified
// owner alone (so nobody while they are all Pending). 1 allowed, 0 denied (logged as a denial of
// the Owner scope).
int32_t OwnerTrust_AuthorizeOwnerCommand(const ComMessage* message);
// 1 when the signer holds a live share grant; 0 otherwise or for a non-zero flag.
int32_t OwnerTrust_Share_ResolveForAuthorize(const uint8_t signer[16], int32_t flag);
int32_t OwnerTrust_Share_Authorizes(const uint8_t signer[16], int32_t flag);
// 1 when a slot of the rights list grants the uuid and none denies it; 0 otherwise or for a
// non-zero flag.
int32_t OwnerTrust_Rights_Authorizes(const uint8_t id[16], int32_t flag);
// 1 when the uuid is in the owner list (Pending or Verified), else 0.
int32_t OwnerTrust_IsOwnerUuid(const uint8_t id[16]);
// The RSA key of the owner's authorizing blob (owned by the pin table), or null when the uuid
// is not an owner or the owner has no usable key (logged).
ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t id[16]);
void    OwnerTrust_Authorize_InvalidatePin();

// ---- The rights list: entries "<uuid>#<LRWCD>;", a slot's own letter grants, 'X' denies,
// '!' does neither; the zero uuid applies to every signer.

enum RightsPermission { Rights_L = 0, Rights_R = 1, Rights_W = 2, Rights_C = 3, Rights_D = 4 };

// Null or empty clears the list. 0 stored; -1 malformed slot; -2 1024 characters or longer;
// -3 out of memory or not persisted.
int32_t OwnerTrust_Rights_SetString(const char* text);
int32_t OwnerTrust_Rights_GetString(char* buffer, int32_t size);  // 0; -1 bad arguments; -2 too small
// Position after the next valid entry (uuid and five characters out), or null when none is left.
const char* Rights_GetNext(const char* text, uuid* id, char permissions[6]);
int32_t Rights_Match(const uint8_t id[16], const char* text, int32_t slot);  // 0 'X', 2 granted, 1 no decision
int32_t Rights_Remove(char* text, const char* idText);  // entries removed
// Replaces the id's entry by one appended at the end. 0; -1 null argument or no room.
int32_t Rights_Set(char* text, int32_t capacity, const char* idText, const char* permissions);

// ---- Certificates and key records.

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
// Master-signed owner-class certificate with a mail. 0; -1 null or no key; -2 unsigned;
// -3 another signer; -4 master key unavailable; -5 bad signature; -6 version below 3; -7 no
// mail; -8 expired; -9 clock unknown; -11 keyType refused.
int32_t OwnerTrust_VerifyOwnerCert(ComPublicKey* cert);
// Share certificate signed by this device's key. 0; -1 null or no key; -2 unsigned; -3 another
// signer; -4 device key unavailable; -5 bad signature; -6 version below 3; -7 no mail;
// -8 expired (from the expiry second on); -9 clock unknown; -11 not a Share key.
int32_t OwnerTrust_VerifyShareCert(ComPublicKey* cert);
// The other certificate predicates share these codes, and add: -10 a device certificate with a
// mail. The device predicate takes Device keys without a mail, the share-mail one Share keys.
int32_t OwnerTrust_VerifyShareMailCert(ComPublicKey* cert);
int32_t OwnerTrust_VerifyDeviceCert(ComPublicKey* cert);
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

// ---- The product's ownership module.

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
// save(ctx, buffer, capacity 64) -> bytes written; restore(ctx, 64-byte state, has-state).
// 0; -1 no module registered or a null callback; -2 the stored state cannot be read.
int32_t OwnerTrust_Module_SetPersistence(int32_t (*save)(void* ctx, uint8_t* buffer, int32_t capacity),
                                         void (*restore)(void* ctx, const uint8_t* state, int32_t hasState));
int32_t OwnerTrust_Module_MultiOwner();  // 1 when the registered module takes several owners
int32_t OwnerTrust_Module_IsRestored();  // 1 once the restore callback ran
// Saves the module's state into the trust record: the store's result; -1 no module or no save
// callback; -2 the module wrote more than 64 bytes.
int32_t OwnerTrust_Module_StateChanged();
// Prints once, 10 s after the first call, that no module registered (when none did).
void    OwnerTrust_Module_BootCheck(uint64_t now);
// The module registration, the boot check and the enrollment window as at the program's start:
// nothing registered, no boot check seen, the window closed with no listener and the pattern
// one click. The program never needs it (each start is a new process); a test program that
// starts the layer many times in one process calls it between them.
void    OwnerTrust_Module_ResetRun();

// ---- The enrollment window ("UnsafeMode"): opened by the button for 120 s; only then is a
// claim accepted.

enum OwnerTrustUMState { OwnerTrustUMState_Closed = 0, OwnerTrustUMState_Open = 1 };
enum OwnerTrustUMCloseReason {
    OwnerTrustUMCloseReason_Claim = 0,       // a single-owner claim; also passed on opening
    OwnerTrustUMCloseReason_Timeout = 1,
    OwnerTrustUMCloseReason_Controller = 2,  // the product's enrollment controller or the factory reset
};
enum { OwnerTrust_UM_WINDOW_MS = 120000, OwnerTrust_BOOT_CHECK_MS = 10000 };

typedef void (*OwnerTrustUMListener)(int32_t open, OwnerTrustUMCloseReason reason, void* ctx);
typedef int32_t (*OwnerTrustUMHoldPredicate)(void* ctx);  // 1 keeps an open window from closing

// The button callback: 1 when the window opened or was renewed, else 0.
int32_t OwnerTrust_UM_ButtonTrampoline(void* ctx, int32_t clicks, uint64_t holdMs);
int32_t OwnerTrust_UM_OnButton(int32_t clicks, uint64_t holdMs);
void    OwnerTrust_UM_Work(uint64_t now);  // boot check, then slides or ends an open window
void    OwnerTrust_UM_Close(OwnerTrustUMCloseReason reason);  // nothing when closed
void    OwnerTrust_UM_CloseOnClaim();
int32_t OwnerTrust_UM_IsOpen();
OwnerTrustUMState OwnerTrust_UM_GetState();
int32_t OwnerTrust_UM_SetListener(OwnerTrustUMListener listener, void* ctx);  // null removes; 0
int32_t OwnerTrust_UM_SetHoldPredicate(OwnerTrustUMHoldPredicate predicate, void* ctx);  // null removes; 0
int32_t OwnerTrust_UM_SetButtonPattern(int32_t clicks, uint64_t minHoldMs);  // 0; -1 for 0 clicks

// ---- Served by the parts that are still to come.

uint32_t OwnerTrust_CloudSync_GetDeniedCerts();  // owner certificates refused since the start
// Polls the auth server for the certificates of Pending owners and promotes them: the earlier
// poll time to sleep until, or 0 when nothing is scheduled or a request is in flight.
uint64_t OwnerTrust_CloudSync_Work(uint64_t now);
// Re-checks the stored certificates of the Verified owners: 1 all verified; 0 not Owned; -1 at
// least one owner downgraded; -2 waiting for the wall clock (rerun by Work once it is set).
int32_t OwnerTrust_CloudSync_BootVerify();
// 0 promoted; -1 Unowned or that owner not Pending; -2 null or the master chain refuses it;
// -3 refused (not an owner, no pending key, another key); -4 the promotion was not stored.
int32_t OwnerTrust_PromotePendingWithCert(ComPublicKey* cert);
void    OwnerTrust_CloudSync_KickShareSync();  // the next pass schedules a share poll 30 s later
void    OwnerTrust_CloudSync_Dispose();
// 0 with the semicolon-separated verified mails of live share grants; -1 null buffer or size
// <= 0; -2 they do not fit (emptied).
int32_t OwnerTrust_Share_GetVerifiedMailList(char* buf, int32_t size);
