// Libs/OwnerTrust/OwnerTrust_Enrollment.h
// The enrollment protocol: one request at a time, at most one queued reply. The first three
// exchanges run the PAKE in the clear; every later message is sealed with AES-128-CCM under
// the PAKE session key. It has no transport: a channel hands it messages and asks for replies.
#pragma once
#include <cstdint>

#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"

struct ComMessage;

enum {
    OwnerTrust_ENROLL_MTU_MIN = 448,
    OwnerTrust_ENROLL_MTU_MAX = 4096,
    OwnerTrust_SEAL_OVERHEAD = 24,          // u64 counter and 16-byte tag
    OwnerTrust_ENROLL_IDLE_MS = 60000,      // an active session silent this long is reset
    OwnerTrust_BACKOFF_FIRST_MS = 10000,    // after the first failed confirmation, doubling
    OwnerTrust_BACKOFF_MAX_MS = 300000,
    OwnerTrust_MAX_PAKE_FAILS = 31,
    OwnerTrust_NETWORK_REBOOT_MS = 3000,
};

enum EnrollmentPhase {
    EnrollmentPhase_Idle = 0,
    EnrollmentPhase_ParamsSent = 1,
    EnrollmentPhase_Pake2Sent = 2,
    EnrollmentPhase_Secure = 3,         // sealed; owners may still be changed
    EnrollmentPhase_SecureClaimed = 4,  // sealed, after a claim on a single-owner unit
    EnrollmentPhase_Failed = 5,
};

enum OtStatusCode { OtStatus_Confirmed = 0, OtStatus_ConfirmFailed = 1, OtStatus_BackingOff = 2, OtStatus_NotProvisioned = 3 };
enum OtClaimStatus { OtClaim_Claimed = 0, OtClaim_WindowClosed = 1, OtClaim_Taken = 2, OtClaim_KeyRefused = 3, OtClaim_NotStored = 4 };
enum OtOwnerStatus {
    OtOwner_AddedVerified = 0,
    OtOwner_AddedPending = 1,
    OtOwner_KeyRefused = 2,
    OtOwner_AlreadyOwner = 3,
    OtOwner_SingleOwner = 4,
    OtOwner_WindowClosed = 5,
    OtOwner_ListFull = 6,
    OtOwner_Failed = 7,
    OtOwner_NotOwner = 8,
};
enum OtSetNetworkStatus { OtSetNetwork_Set = 0, OtSetNetwork_BadId = 1, OtSetNetwork_NotAllowed = 2, OtSetNetwork_NotStored = 3 };

// The one enrollment state.
struct EnrollmentState {
    int32_t phase;                // EnrollmentPhase
    PasscodePakeSession pake;
    uint8_t sessionKey[32];       // 0-15 app to unit, 16-31 unit to app
    uint8_t sealed;               // 1 once the session key exists
    uint64_t txCounter;           // of the next sealed reply
    uint64_t rxCounter;           // lowest counter accepted next
    uint64_t lastActivity;        // monotonic ms
    uint8_t attestPending;
    uint8_t claimDone;            // the first OtClaim of the session, granted or refused
    uint8_t ownerChanged;         // this session claimed or added an owner
    uint8_t* txSlot;              // s_Mtu bytes, allocated once
    int32_t txLength;             // 0 = nothing queued
    char txName[16];
};

// 1 handled (a reply may be queued); 0 not a protocol message; -1 the session failed.
int32_t OwnerTrust_Enrollment_MessageReceived(ComMessage* message, uint64_t now);
// 1 after writing the queued reply (method and body) into the caller's message, else 0.
int32_t OwnerTrust_Enrollment_NextMessage(ComMessage* message, uint64_t now);
int32_t OwnerTrust_Enrollment_Init();  // 0; -1 the reply slot cannot be allocated
void    OwnerTrust_Enrollment_Reset();
int32_t OwnerTrust_Enrollment_SessionActive();  // 1 in phases 1..4
// 0; -1 outside 448..4096; -2 a session is active; -3 no memory.
int32_t OwnerTrust_Enrollment_SetMtu(int32_t mtu);
int32_t OwnerTrust_Enrollment_GetMtu();
// Asked before "OtParams" is served; nonzero lets it through; null lets everything through.
int32_t OwnerTrust_Enrollment_SetTransportPredicate(int32_t (*callback)(void* ctx), void* ctx);
// For tests: the state and the back-off.
const EnrollmentState* OwnerTrust_Enrollment_State();
uint32_t OwnerTrust_Enrollment_PakeFails();
uint64_t OwnerTrust_Enrollment_BackoffTill();

// Who holds the Bluetooth host (role 1 or 2). Acquire: 0, -1 bad role or another role holds it.
int32_t TuloCore_BleRoleAcquire(int32_t role);
void    TuloCore_BleRoleRelease(int32_t role);
int32_t TuloCore_BleRoleHolder();  // 0 none
