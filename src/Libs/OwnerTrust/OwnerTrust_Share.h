// Libs/OwnerTrust/OwnerTrust_Share.h
// Shares: owner-signed grants, revocations and owner transfers (little-endian binary records),
// the shares region of the trust record with its decoded table, recipient enrollment, mail
// certificates, and the "OwnerTrust" session through which apps send them.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/OwnerTrust/OwnerTrust_ShareLabels.h"
#include "Libs/uuid.h"

struct ComKey;
struct ComMessage;
struct ComPublicKey;
struct vUzuSession;

enum {
    OwnerTrust_Share_GRANT_SIZE = 416,
    OwnerTrust_Share_REVOKE_SIZE = 302,
    OwnerTrust_Share_TRANSFER_BASE = 389,      // plus the embedded key
    OwnerTrust_Share_MAX_TRANSFER_KEY = 1024,
    OwnerTrust_Share_MAX_TRANSFER = 1413,
    OwnerTrust_Share_GRANT_SIGNED = 154,       // bytes of a grant under its signature
    OwnerTrust_Share_REVOKE_SIGNED = 45,
    OwnerTrust_Share_HEADER = 16,
    OwnerTrust_Share_MAX_GRANTS = 8,
    OwnerTrust_Share_MAX_TOMBSTONES = 16,
    OwnerTrust_Share_MAX_REGION = 3600,
    OwnerTrust_Share_ENROLL_WINDOW_S = 604800,  // a recipient enrolls within a week of the grant
    OwnerTrust_Share_MAX_TRANSFER_IDS = 64,     // applied transfers remembered, oldest dropped
    OwnerTrust_Share_ENROLL_INTERVAL_MS = 1000, // one unauthenticated RSA operation per period
};

// Results of the share operations; apps get {"result": code, "error": text}.
enum OwnerTrustShareResult {
    OwnerTrustShareResult_Ok = 0,
    OwnerTrustShareResult_BadFormat = -1,
    OwnerTrustShareResult_WrongDevice = -2,
    OwnerTrustShareResult_UnknownScope = -3,
    OwnerTrustShareResult_BadSignature = -4,
    OwnerTrustShareResult_NotVerified = -5,
    OwnerTrustShareResult_Revoked = -6,
    OwnerTrustShareResult_StaleEpoch = -7,
    OwnerTrustShareResult_Expired = -8,
    OwnerTrustShareResult_ClockUnknown = -9,
    OwnerTrustShareResult_TableFull = -10,
    OwnerTrustShareResult_TombstonesFull = -11,
    OwnerTrustShareResult_NoOwnerKey = -12,
    OwnerTrustShareResult_BadOwnerKey = -13,
    OwnerTrustShareResult_SameOwner = -14,
    OwnerTrustShareResult_PersistFailed = -15,
    OwnerTrustShareResult_CloudRequired = -16,
    OwnerTrustShareResult_NoInvite = -17,
    OwnerTrustShareResult_InviteExpired = -18,
    OwnerTrustShareResult_AlreadyEnrolled = -19,
    // Texted "refused": a transfer applied once already, or an enrollment over the rate.
    OwnerTrustShareResult_Refused = -20,
};
const char* OwnerTrust_Share_ResultText(int32_t code);  // "refused" outside -19..-1, "" for 0

struct OwnerTrustShareGrant {
    uint8_t version;
    uuid grantId;
    uint32_t epoch;
    uuid deviceId;
    uuid recipientId;       // empty: the grant names its recipient by mail
    char mail[65];
    uint8_t keyPin[16];     // MD5 of the only admitted recipient key; all zero: any key
    uint32_t scope;         // 1..3, bit 0 grants access
    uint64_t issuedAt;      // seconds since 1970
    uint64_t expiresAt;     // seconds since 1970, 0 never
    int32_t sigAlg;
    uint8_t signature[256];
};

struct OwnerTrustShareTable {
    uint8_t loaded;
    uint32_t epoch;
    int32_t grantCount;
    int32_t tombstoneCount;
    OwnerTrustShareGrant grants[OwnerTrust_Share_MAX_GRANTS];
    uuid tombstones[OwnerTrust_Share_MAX_TOMBSTONES];
};

// The table decoded from the current shares region (re-read when the region changed); empty,
// with epoch 0, when the region is absent or does not decode (logged once per change).
const OwnerTrustShareTable* OwnerTrust_Share_GetTable();
// Clears the table and the share resolution cache; after every change of the list or a region.
void OwnerTrust_Share_Invalidate();
// 1 while the grant has not expired (no expiry, or the confirmed wall clock in whole seconds
// is below it); 0 expired or clock unknown.
int32_t OwnerTrust_Share_CheckExpiry(const OwnerTrustShareGrant* grant);
// 1 when the grant is of the table's epoch, not revoked, not expired and grants access.
int32_t OwnerTrust_Share_IsLive(const OwnerTrustShareTable* table, const OwnerTrustShareGrant* grant);

struct OwnerTrustShareRevoke {
    uint8_t version;
    uuid grantId;           // all zero: every grant, by moving to the record's epoch
    uuid deviceId;
    uint32_t epoch;
    uint64_t issuedAt;      // seconds since 1970
    int32_t sigAlg;         // 1 RSA-1024, 2 RSA-2048
    uint8_t signature[256];
};

struct OwnerTrustShareTransfer {
    uint8_t version;
    uuid transferId;
    uuid deviceId;
    uuid newOwnerId;
    char newOwnerMail[65];
    uint16_t keyLength;     // at most 1024
    const uint8_t* key;     // the new owner's public-key record, inside the parsed bytes
    uint64_t issuedAt;
    uint64_t expiresAt;     // seconds since 1970, 0 never
    int32_t sigAlg;
    uint8_t signature[256];
};

// ---- Records. Parse: 0; -1 null or wrong length. Serialize: the length written; -1 bad
// arguments; -2 the layout came out at another length (logged).
int32_t OwnerTrust_Share_ParseGrant(const uint8_t* bytes, int32_t length, OwnerTrustShareGrant* out);
int32_t OwnerTrust_Share_SerializeGrant(const OwnerTrustShareGrant* grant, uint8_t* out, int32_t size);
int32_t OwnerTrust_Share_ParseRevoke(const uint8_t* bytes, int32_t length, OwnerTrustShareRevoke* out);
int32_t OwnerTrust_Share_SerializeRevoke(const OwnerTrustShareRevoke* revoke, uint8_t* out, int32_t size);
// 0; -1 null or shorter than 389; -2 n over 1024; -3 length not 389 + n. The key points into bytes.
int32_t OwnerTrust_Share_ParseTransfer(const uint8_t* bytes, int32_t length, OwnerTrustShareTransfer* out);
// 389 + n; -1 bad arguments; -2 n over 1024; -3 key missing; -4 buffer too small; -5 mismatch.
int32_t OwnerTrust_Share_SerializeTransfer(const OwnerTrustShareTransfer* t, uint8_t* out, int32_t size);
// The signature inputs (label, then the covered bytes): 169, 61 or 146 + n; -1 null; -2 buffer
// too small; -3 encoding failed; transfer also -4 key missing, -5 length mismatch.
int32_t OwnerTrust_Share_GrantSignBody(const OwnerTrustShareGrant* grant, uint8_t* out, int32_t size);
int32_t OwnerTrust_Share_RevokeSignBody(const OwnerTrustShareRevoke* revoke, uint8_t* out, int32_t size);
int32_t OwnerTrust_Share_TransferSignBody(const OwnerTrustShareTransfer* t, uint8_t* out, int32_t size);

// ---- Owner-signed changes; each returns an OwnerTrustShareResult and changes nothing when it
// refuses.
int32_t OwnerTrust_Share_Install(const uint8_t* bytes, int32_t length);
int32_t OwnerTrust_Share_Revoke(const uint8_t* bytes, int32_t length);
// A transfer is applied once: its transferId is remembered in "/etc/tulo/owner.transfers" and a
// repeat is refused (-20), also after a restart.
int32_t OwnerTrust_Share_Transfer(const uint8_t* bytes, int32_t length);
// The first owner in list order whose pinned key verifies the signature (size from sigAlg).
// 0 with its id; -1 no owner has a key; -2 none verifies; -3 a Pending owner's, while
// requireVerified.
int32_t OwnerTrust_Share_VerifyByOwner(const uint8_t* input, int32_t length, const uint8_t* signature, int32_t sigAlg,
                                       int32_t requireVerified, uuid* signer);
int32_t OwnerTrust_Share_SameRsaKey(const ComKey* a, const ComKey* b);  // 1 the same public key
// Validation shared by install and registration: 0 or the result code.
int32_t OwnerTrust_Share_ValidateGrant(const OwnerTrustShareGrant* grant);
// Stores the table as the shares region and reads it back. 0; -15 not packed or not stored.
int32_t OwnerTrust_Share_Commit(const OwnerTrustShareTable* table);
int32_t OwnerTrust_Share_IsTombstone(const OwnerTrustShareTable* table, const uint8_t grantId[16]);
int32_t OwnerTrust_Share_Count();
uint32_t OwnerTrust_Share_GetEpoch();
int32_t OwnerTrust_Share_GetByIndex(int32_t index, OwnerTrustShareGrant* out);  // 0; -1

// ---- Recipients and mail certificates.
// Issue the recipient's device-signed Share certificate, after its possession proof over the
// recipient uuid and the key's DER: an OwnerTrustShareResult. Enroll needs a live grant naming
// the recipient, less than a week old; registration installs the grant too (valid, not live).
// Neither binds an identity the unit relies on (itself, its auth server, the master, an owner),
// and a pinned grant admits only the key whose record hashes to its pin.
int32_t OwnerTrust_Share_Enroll(const uint8_t recipient[16], const uint8_t* key, int32_t keyLength, const uint8_t* sig,
                                int32_t sigLength);
int32_t OwnerTrust_Share_RegisterShare(const uint8_t* grant, int32_t grantLength, const uint8_t* key, int32_t keyLength,
                                       const uint8_t* sig, int32_t sigLength);
// 1 when the grant's recipient holds a valid device-signed Share certificate, else 0.
int32_t OwnerTrust_Share_IsEnrolled(const OwnerTrustShareGrant* grant);
int32_t OwnerTrust_Share_HasMailCert(const uint8_t id[16]);  // 1 a ".mail" file exists
// 1 with the confirmed mail; 0 none; -1 bad arguments; -2 buffer too small.
int32_t OwnerTrust_Share_GetVerifiedMail(const OwnerTrustShareGrant* grant, char* buffer, int32_t size);
// 1 with the next recipient (from *cursor on) that needs a mail certificate; 0 none; -1 bad arguments.
int32_t OwnerTrust_Share_NextUnverifiedMail(int32_t* cursor, uuid* out);
// 0; -1 invalid; -4 refused; -15 not stored; -17 no enrolled recipient with that uuid.
int32_t OwnerTrust_Share_StoreMailCert(ComPublicKey* cert);

// ---- The "OwnerTrust" session, a child of "Core".
extern vUzuSession* g_OwnerTrust_ShareSession;
int32_t OwnerTrust_Share_Initialize();  // 0; 1 already spawned; the spawn's error
void OwnerTrust_Share_Dispose();
// 0 with a reply; -403 "list" by anyone but a Verified owner; -1 no such method or command.
int32_t OwnerTrust_Share_JSON_Received(void* device, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
