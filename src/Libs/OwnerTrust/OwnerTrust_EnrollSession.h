// Libs/OwnerTrust/OwnerTrust_EnrollSession.h
// The remote enrollment channel: the enrollment protocol carried through the cloud on a
// temporary network whose id both sides derive from the passcode, in a session "OwnerTrust"
// that binds to the first app that talks to it.
#pragma once
#include <cstdint>

#include "Libs/uuid.h"

struct ComMessage;

enum {
    OwnerTrust_ENROLL_SESSION_MTU = 2048,
    OwnerTrust_ENROLL_FRAME = 4097,        // body buffer of outgoing replies
    OwnerTrust_ENROLL_REPLIES_PER_PASS = 4,
};

// 0; -1 the code is not canonical or no network id; -2 the reply size was refused; -3 no cloud
// client or the network could not be joined; -4 the session could not be opened.
int32_t OwnerTrust_EnrollSession_Open(const char* code);
// From inside the channel's receive handler the close waits for the next Work.
void    OwnerTrust_EnrollSession_Close();
// A deferred close (after the queued replies went out), closing when the window has closed,
// else up to four queued replies sent.
void    OwnerTrust_EnrollSession_Work(uint64_t now);
int32_t OwnerTrust_EnrollSession_IsOpen();
int32_t OwnerTrust_EnrollSession_TransportPredicate();
int32_t OwnerTrust_EnrollSession_HoldPredicate(void* ctx);  // 1 while an exchange is active
// The version-5 uuid of the namespace and the 16 characters. 0; -1 not canonical; -2 failure.
int32_t OwnerTrust_EnrollSession_NetworkIdFromCode(const char* code, uuid* out);
int32_t OwnerTrust_EnrollSession_GetNetworkId(uuid* out);  // 0 while open, else -1
// The session's message handler (user = the session): 1 when the protocol took the message.
int32_t OwnerTrust_EnrollSession_Received(void* session, ComMessage* message, uint64_t now);
