// Libs/vUzu/vUzuTransport.h
// The reliability and routing layer: a bounded queue of outgoing messages sent within their
// timeouts and repeated, answers matched to the requests waiting for them and confirmed, and
// every other message delivered to the devices registered on the transport.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/vUzu/vUzuLink.h"

struct vUzuDevice;

enum {
    vUzuTransport_QUEUE_CAPACITY = 256,
    vUzuTransport_SERVICE_RESERVE = 32,  // places only service messages (types 1..4) may take
    vUzuTransport_MIN_TIMEOUT_MS = 100,
    vUzuTransport_CONFIRM_TIMEOUT_MS = 1000,
};

struct vUzuTransport {
    vUzuUpperInterface upper;  // to its owner (the board module, or the bus)
    vUzuLowerInterface lower;  // to the network layer or the bus, for room
    LinkedList queue;          // ComMessage*, owned by the transport
    uint32_t capacity;         // 256
    uint16_t messageId;        // next message id
    ComValue segmentId;        // UI16; the first id handed out is 1
    LinkedList devices;        // vUzuDevice*, owned by the transport
    LinkedListNode* deviceCursor;  // next device to ask; null: ask the owner first
    double lastBroadcastTime;  // ms since 1970 from the last "UTC" broadcast seen
    uintptr_t reserved[2];
};

int vUzuTransport_Initialize(vUzuTransport* t);       // 0
int vUzuTransport_InitializePtr(vUzuTransport** out);  // 0; -1 no memory; -2 null out
int vUzuTransport_GetMaxSize(void* t, const ComMessage* message);  // lower result, else 500
uint16_t vUzuTransport_GetNextMessageID(vUzuTransport* t);
void vUzuTransport_GetNextSegmentID(vUzuTransport* t, ComValue* out);
// A new queued message in state INIT (id from the counter, proto NONE): 0; 1 no place for this
// type; -1 no memory; -2 list failure
int vUzuTransport_CreateMessage(vUzuTransport* t, uint32_t type, int32_t bodySize, ComMessage** out);
int vUzuTransport_CopyMessage(vUzuTransport* t, const ComMessage* source, ComMessage** out);  // 0; -1
// The queued answer to a request (addresses swapped, proto NONE, content RAW): 0; 1 queue full;
// -1 no memory; -2 the request's type has no answer; -3 list failure
int vUzuTransport_CreateReponseMessage(vUzuTransport* t, int32_t bodySize, const ComMessage* request,
                                       ComMessage** out);
// Hands an INIT message to the queue: 0; 1 not in state INIT
int vUzuTransport_SendMessage(vUzuTransport* t, ComMessage* m, uint64_t timeoutMs, int retries);
void vUzuTransport_DestroyMessage(vUzuTransport* t, ComMessage* m);  // freed on the next Work
// Installed as the NextMessage of the layer below: 1 a message was copied out, else 0
int vUzuTransport_NextMessage(void* t, ComMessage* out, uint64_t now);
int vUzuTransport_GetRequestMessage(vUzuTransport* t, const ComMessage* answer, ComMessage** out);  // 0; 1 none
// Installed as the MessageReceived of the layer below: 1 handled; 0 an answer nobody waits for;
// -3 nobody took it
int vUzuTransport_MessageReceived(void* t, ComMessage* message, uint64_t now);
void vUzuTransport_Work(vUzuTransport* t, uint64_t now);  // timeouts, resends, removals, devices
void vUzuTransport_RemoveCallbacks(vUzuTransport* t, void* user);
// Devices: 0; -1 device failed; -2 list failure
int vUzuTransport_CreateDevice(vUzuTransport* t, const ComValue* ownId, const ComValue* networkId,
                               vUzuDevice** out);
int vUzuTransport_GetDevice(vUzuTransport* t, const ComValue* ownId, const ComValue* networkId,
                            vUzuDevice** out);  // 0; 1 none
void vUzuTransport_RemoveDevice(vUzuTransport* t, vUzuDevice** device);  // freed on the next Work
void vUzuTransport_Dispose(vUzuTransport* t);
void vUzuTransport_DisposePtr(vUzuTransport** t);
