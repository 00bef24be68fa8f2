// Libs/vUzu/Client/CloudClientNetwork.h
// One cloud network of the controller: a device on the bus transport with the client's own id
// and the network id, and the sessions opened on it.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"

struct CloudClient;
struct CloudClientSession;
struct vUzuDevice;

struct CloudClientNetwork {
    uint8_t initialized;
    CloudClient* client;
    ComValue networkId;
    vUzuDevice* device;    // on the bus transport
    LinkedList sessions;   // CloudClientSession*, owned
};

extern CloudClientNetwork* g_CloudNetwork;  // the controller's own network

int  CloudClientNetwork_Initialize(CloudClientNetwork* n, CloudClient* client, const ComValue* networkId);  // 0, -1
int  CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId,
                                      CloudClientNetwork** out);  // 0, -1 no memory, -2 failed
// g_CloudNetwork on g_CloudClient: 0, 1 exists, -1 no client, -2 failure.
int  CloudClientNetwork_InitializeGlobal(const ComValue* networkId);
void CloudClientNetwork_DisposeGlobal();
// function, channel (or null) and remote id (or null) of a new session handle: 0, -1.
int  CloudClientNetwork_OpenSession(CloudClientNetwork* n, const ComValue* function, const ComValue* channel,
                                    const ComValue* remoteId, CloudClientSession** out);
void CloudClientNetwork_CloseSession(CloudClientNetwork* n, CloudClientSession** s);  // unlinks, disposes, nulls
void CloudClientNetwork_Work(CloudClientNetwork* n, uint64_t now);
void CloudClientNetwork_Dispose(CloudClientNetwork* n);  // every session, then the device
void CloudClientNetwork_DisposePtr(CloudClientNetwork** n);
