// Libs/vUzu/vUzuDevice.h
// One addressable endpoint on a transport: its own id and network, the sessions of the services
// that talk through it, the "Discover" and "Sign" answers, dispatch of received messages to the
// sessions, and segmented transfer of messages too large for one frame.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/vUzu/vUzuLink.h"

struct vUzuTransport;
struct vUzuSession;

enum {
    vUzuDevice_SESSION_PERIOD_MS = 100,
    vUzuDevice_SEGMENT_OVERHEAD = 12,  // room kept free by a direct send
    // Receiver bounds: what one peer can make this device allocate.
    vUzuSegmentReceiver_MAX_SIZE = 64 * 1024,     // largest announced body accepted
    vUzuSegmentReceiver_MAX_PER_SOURCE = 4,       // concurrent transfers from one src
    vUzuSegmentReceiver_MAX_PER_DEVICE = 16,      // receivers of a device, whatever their src
    vUzuSegmentReceiver_MAX_BYTES = 1024 * 1024,  // bodies and flags all receivers hold together
    vUzuSegmentReceiver_MAX_STEP_MS = 120000,     // longest silence a sender may announce
    // "Sign" answered alone with this when the private-key budget of this second is spent.
    vUzuDevice_SIGN_BUSY = -5,
};

struct vUzuDevice {
    uint8_t disposed;            // set by vUzuDevice_Dispose; the transport frees the device
    vUzuTransport* transport;
    ComValue networkId;          // NONE: hears every network
    ComValue ownId;              // a random UUID when none is given
    vUzuUpperInterface upper;    // fallback: asked once per rotation, gets messages no session took
    LinkedList sessions;         // vUzuSession*, in creation order
    LinkedListNode* sessionCursor;  // next session to ask; null: ask the fallback first
    uint64_t sessionTimer;       // monotonic ms of the next session work (every 100 ms)
    uintptr_t reserved;
    LinkedList receivers;        // vUzuSegmentReceiver*
    LinkedList senders;          // vUzuSegmentSender*
};

enum vUzuSegmentSender_State {
    vUzuSegmentSender_State_Initiated = 0,
    vUzuSegmentSender_State_Request = 1,
    vUzuSegmentSender_State_Requesting = 2,
    vUzuSegmentSender_State_Transfer = 3,
    vUzuSegmentSender_State_Transfering = 4,
    vUzuSegmentSender_State_Confirm = 5,
    vUzuSegmentSender_State_Confirming = 6,
    vUzuSegmentSender_State_Done = 7,
    vUzuSegmentSender_State_Timeout = 8,
    vUzuSegmentSender_State_Error = 9,
    vUzuSegmentSender_State_Remove = 10,
    vUzuSegmentSender_State_Dispose = 11,
    vUzuSegmentSender_State_COUNT = 12,
};
extern const char* const vUzuSegmentSender_State_PRI[vUzuSegmentSender_State_COUNT];

// The reason byte a receiver may give when it refuses a transfer.
enum vUzuSegmentSender_DeniedReason {
    vUzuSegmentSender_DeniedReason_NoReason = 0,
    vUzuSegmentSender_DeniedReason_OutOfMemory = 1,
    vUzuSegmentSender_DeniedReason_TooLarge = 2,
    vUzuSegmentSender_DeniedReason_UnSupported = 3,
    vUzuSegmentSender_DeniedReason_COUNT = 4,
};
extern const char* const vUzuSegmentSender_DeniedReason_PRI[vUzuSegmentSender_DeniedReason_COUNT];

struct vUzuSegmentSender {
    uint8_t busy;              // 1 while one of its segments is queued (REMOVED clears it)
    vUzuDevice* device;
    ComValue segmentId;        // UI16
    ComMessage* message;       // the transferred message (SEGMENTED), null once released
    int state;                 // vUzuSegmentSender_State
    uint64_t waitUntil;        // 0 = none
    uint64_t deadline;         // 2000 + 2 x timeout after the start and every good step
    uint8_t refused;           // the peer's refusal byte of the last request answer
    uint8_t delivered;         // the peer confirmed the whole body
};

enum vUzuSegmentReceiver_State {
    vUzuSegmentReceiver_State_Initiated = 0,
    vUzuSegmentReceiver_State_Requested = 1,
    vUzuSegmentReceiver_State_Receiving = 2,
    vUzuSegmentReceiver_State_Done = 3,
    vUzuSegmentReceiver_State_Timeout = 4,
    vUzuSegmentReceiver_State_Error = 5,
    vUzuSegmentReceiver_State_Remove = 6,
    vUzuSegmentReceiver_State_Dispose = 7,
    vUzuSegmentReceiver_State_COUNT = 8,
};
extern const char* const vUzuSegmentReceiver_State_PRI[vUzuSegmentReceiver_State_COUNT];

struct vUzuSegmentReceiver {
    vUzuDevice* device;
    ComMessage* message;       // being reassembled (fixed body of the announced size), or null
    int state;                 // vUzuSegmentReceiver_State
    int previousState;
    uint64_t deadline;         // now + step after every segment handled
    uint64_t waitUntil;        // 0 = none
    uint32_t step;             // 2000 at creation, then the sender's announced value
    ComMessage* request;       // the local request a reassembled Response answers, or null
    uint8_t holdsRequest;      // 1 when this receiver put that request into SEGMENTED
    ComValue src;              // the sender, to find the receiver again
    ComValue segmentId;
    uint8_t* received;         // one flag per body byte stored, so holes are seen at confirm
};

// Device.
// Own id copied or a random UUID; network copied or NONE; empty lists; 0.
int  vUzuDevice_Initialize(vUzuDevice* device, vUzuTransport* transport, const ComValue* ownId,
                           const ComValue* networkId);
// 0; -1 no memory; -2 initialisation failed.
int  vUzuDevice_InitializePtr(vUzuTransport* transport, const ComValue* ownId, const ComValue* networkId,
                              vUzuDevice** out);
void vUzuDevice_SetNetworkID(vUzuDevice* device, const ComValue* networkId);  // every "CF" due at once
// 0; -1 the session cannot be made; -2 list failure (the session is disposed).
int  vUzuDevice_CreateSession(vUzuDevice* device, const char* typeUuidText, const ComValue* function,
                              const ComValue* channel, const ComValue* remoteId, vUzuSession** out);
// 0 found; 1 none.
int  vUzuDevice_GetSession(vUzuDevice* device, const char* typeUuidText, const ComValue* function,
                           const ComValue* channel, const ComValue* remoteId, vUzuSession** out);
void vUzuDevice_RemoveSession(vUzuDevice* device, vUzuSession* session);   // unlinks, resets the cursor
void vUzuDevice_DestroySession(vUzuDevice* device, vUzuSession* session);  // Remove, then dispose
// Transport message with protocol VUZU, src and network stamped. 0; -1 the transport refused
// (queue full or no memory); -2 no transport.
int  vUzuDevice_CreateMessage(vUzuDevice* device, uint32_t type, int32_t bodySize, ComMessage** out);
// The transport's answer message: its result; -2 no transport.
int  vUzuDevice_CreateResponseMessage(vUzuDevice* device, int32_t bodySize, const ComMessage* request,
                                      ComMessage** out);
void vUzuDevice_DestroyMessage(vUzuDevice* device, ComMessage* message);
// Direct or segmented. 0; 1 not INIT; 2 too large and no own id; 3 too large and no dst;
// -1 the transfer cannot be started; -2 no transport; -3 the transport refused.
int  vUzuDevice_SendMessage(vUzuDevice* device, ComMessage* message, uint64_t timeoutMs, int retries);
int  vUzuDevice_NextMessage(vUzuDevice* device, ComMessage* out, uint64_t now);  // 1 produced, else 0
// 1 a session or the segment receiver took it; the fallback's result; or 0.
int  vUzuDevice_MessageReceived(vUzuDevice* device, ComMessage* message, uint64_t now);
void vUzuDevice_Work(vUzuDevice* device, uint64_t now);
void vUzuDevice_RemoveCallbacks(vUzuDevice* device, void* user);
// 0; -1 not a request segment or no memory; -2 list failure.
int  vUzuDevice_CreateReceiverSegment(vUzuDevice* device, const ComMessage* request, vUzuSegmentReceiver** out);
int  vUzuDevice_GetReceiverSegment(vUzuDevice* device, const ComMessage* segment, vUzuSegmentReceiver** out);  // 0; 1
// segmentId null: the transport's next. 0; -1 failed; -2 no transport or list failure.
int  vUzuDevice_CreateSenderSegment(vUzuDevice* device, const ComValue* segmentId, ComMessage* message,
                                    vUzuSegmentSender** out);
int  vUzuDevice_GetSenderSegment(vUzuDevice* device, const ComValue* segmentId, vUzuSegmentSender** out);  // 0; 1
void vUzuDevice_Dispose(vUzuDevice* device);   // marks it disposed (the transport frees it)
// Detaches every session (their device becomes null), frees receivers and senders.
void vUzuDevice_Cleanup(vUzuDevice* device);
void vUzuDevice_DisposePtr(vUzuDevice** device);  // cleanup, free, null

// Segment sender (used by the device).
int  vUzuSegmentSender_Initialize(vUzuSegmentSender* sender, vUzuDevice* device, const ComValue* segmentId,
                                  ComMessage* message);  // 0; -1 without a segment id
int  vUzuSegmentSender_InitializePtr(vUzuDevice* device, const ComValue* segmentId, ComMessage* message,
                                     vUzuSegmentSender** out);  // 0; -1 no memory; -2
void vUzuSegmentSender_Work(vUzuSegmentSender* sender, uint64_t now);
int  vUzuSegmentSender_RequestCallback(void* sender, uint32_t event, ComMessage* segment, ComMessage* answer,
                                       uint64_t now);
int  vUzuSegmentSender_TransferCallback(void* sender, uint32_t event, ComMessage* segment, ComMessage* answer,
                                        uint64_t now);
int  vUzuSegmentSender_ConfirmCallback(void* sender, uint32_t event, ComMessage* segment, ComMessage* answer,
                                       uint64_t now);
void vUzuSegmentSender_RemoveCallbacks(vUzuSegmentSender* sender, void* user);
void vUzuSegmentSender_Dispose(vUzuSegmentSender* sender);        // state Dispose
void vUzuSegmentSender_DisposePtr(vUzuSegmentSender** sender);    // frees it, null

// Segment receiver (used by the device).
int  vUzuSegmentReceiver_Initialize(vUzuSegmentReceiver* receiver, vUzuDevice* device,
                                    const ComMessage* request);  // 0; -1 not a request segment
int  vUzuSegmentReceiver_InitializePtr(vUzuDevice* device, const ComMessage* request,
                                       vUzuSegmentReceiver** out);  // 0; -1 no memory; -2 not a request
// 1 handled; -2 the answer cannot be created; -3 it cannot be queued.
int  vUzuSegmentReceiver_MessageReceived(vUzuSegmentReceiver* receiver, ComMessage* segment, uint64_t now);
void vUzuSegmentReceiver_Work(vUzuSegmentReceiver* receiver, uint64_t now);
// Whether the device takes a new transfer for this request segment: 0 yes; 1 refused with
// *reason (a vUzuSegmentSender_DeniedReason), logged at most once a second.
int  vUzuSegmentReceiver_Admit(vUzuDevice* device, const ComMessage* request, uint64_t now, uint8_t* reason);
uint32_t vUzuSegmentReceiver_HeldBytes(const vUzuSegmentReceiver* receiver);  // body and flags
uint32_t vUzuSegmentReceiver_FlagBytes(uint32_t size);  // the received-flags of a body of size
ComMessage* vUzuSegmentReceiver_ResolveRequestMessage(vUzuSegmentReceiver* receiver);
void vUzuSegmentReceiver_RemoveCallbacks(vUzuSegmentReceiver* receiver, void* user);
void vUzuSegmentReceiver_Dispose(vUzuSegmentReceiver* receiver);
void vUzuSegmentReceiver_DisposePtr(vUzuSegmentReceiver** receiver);
