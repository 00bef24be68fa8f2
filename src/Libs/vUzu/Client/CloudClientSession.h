// Libs/vUzu/Client/CloudClientSession.h
// A handle on one session opened on a cloud network.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComMessage.h"

struct CloudClientNetwork;
struct vUzuSession;

struct CloudClientSession {
    uint8_t initialized;
    CloudClientNetwork* network;
    vUzuSession* session;
};

// The session is created on the network's device without a session type. 0, -1 failed.
int  CloudClientSession_Initialize(CloudClientSession* s, CloudClientNetwork* network, const ComValue* function,
                                   const ComValue* channel, const ComValue* remoteId);
int  CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                      const ComValue* remoteId, CloudClientSession** out);  // 0, -1, -2 no memory
// A message to the session's remote id. 0, -1.
int  CloudClientSession_CreateMessage(CloudClientSession* s, uint32_t type, const char* method, int32_t bodySize,
                                      ComMessage** out);
int  CloudClientSession_SendMessage(CloudClientSession* s, ComMessage* message, uint64_t timeoutMs, int retries,
                                    ComMessage_Callback callback, void* user);  // 0, -1
void CloudClientSession_Work(CloudClientSession* s, uint64_t now);
void CloudClientSession_Dispose(CloudClientSession* s);  // destroys the session through the device
void CloudClientSession_DisposePtr(CloudClientSession** s);
