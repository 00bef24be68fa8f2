// Libs/vUzu/vUzuSegment.cpp
// Segmented transfer: the sender cuts a body into segments, the receiver puts it together
// again and hands the whole message to its transport.
#include <cstring>
#include <new>

#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuTransport.h"

static const char* const kSenderTag = "vUzuSegmentSender";
static const char* const kReceiverTag = "vUzuSegmentReceiver";

static uint64_t StepDeadline(const ComMessage* m, uint64_t now)
{
    return now + 2000 + 2 * m->timeout;
}

// ---------------------------------------------------------------------------------------------
// Sender

int vUzuSegmentSender_Initialize(vUzuSegmentSender* sender, vUzuDevice* device, const ComValue* segmentId,
                                 ComMessage* message)
{
    if (!sender)
        return -1;
    memset(sender, 0, sizeof *sender);
    if (!segmentId || segmentId->type == ComValue_Type_NONE)
        return -1;
    sender->device = device;
    sender->segmentId = *segmentId;
    sender->message = message;
    sender->state = vUzuSegmentSender_State_Initiated;
    if (message)
        message->state = ComMessage_State_SEGMENTED;
    return 0;
}

int vUzuSegmentSender_InitializePtr(vUzuDevice* device, const ComValue* segmentId, ComMessage* message,
                                    vUzuSegmentSender** out)
{
    if (!out)
        return -2;
    *out = nullptr;
    vUzuSegmentSender* sender = new (std::nothrow) vUzuSegmentSender;
    if (!sender)
        return -1;
    if (vUzuSegmentSender_Initialize(sender, device, segmentId, message) != 0) {
        delete sender;
        return -2;
    }
    *out = sender;
    return 0;
}

void vUzuSegmentSender_Dispose(vUzuSegmentSender* sender)
{
    if (sender)
        sender->state = vUzuSegmentSender_State_Dispose;
}

void vUzuSegmentSender_DisposePtr(vUzuSegmentSender** sender)
{
    if (!sender || !*sender)
        return;
    // A segment still queued must not call back into freed memory.
    if ((*sender)->device && (*sender)->device->transport)
        vUzuTransport_RemoveCallbacks((*sender)->device->transport, *sender);
    delete *sender;
    *sender = nullptr;
}

void vUzuSegmentSender_RemoveCallbacks(vUzuSegmentSender* sender, void* user)
{
    if (sender && sender->message)
        ComMessage_RemoveCallback(sender->message, user);
}

// A segment message carrying the transferred message's header. 0; 1 queue full; -1 failed.
static int CreateSegment(vUzuSegmentSender* sender, int32_t bodySize, ComMessage** out)
{
    vUzuDevice* device = sender->device;
    ComMessage* m = sender->message;
    ComMessage* s = nullptr;
    int r = vUzuTransport_CreateMessage(device->transport, ComMessage_Type_SegmentRequest, bodySize, &s);
    if (r != 0)
        return r == 1 ? 1 : -1;
    ComValue id = s->id;
    ComMessage_Set(s, m);  // the transferred message's header travels on every segment
    s->type = ComMessage_Type_SegmentRequest;
    s->id = id;
    s->src = device->ownId;
    s->segment.id = sender->segmentId;
    *out = s;
    return 0;
}

// Queues a filled segment; on failure it is destroyed and the step is tried again later.
static int QueueSegment(vUzuSegmentSender* sender, ComMessage* segment, ComMessage_Callback callback,
                        uint64_t now)
{
    ComMessage* m = sender->message;
    if (ComMessage_SetCallback(segment, callback, sender) != 0 ||
        vUzuTransport_SendMessage(sender->device->transport, segment, m->timeout, m->retries) != 0) {
        NLOG_PEER_ERR(kSenderTag, "vUzuSegmentSender error! State: %s", vUzuSegmentSender_State_PRI[sender->state]);
        vUzuTransport_DestroyMessage(sender->device->transport, segment);
        sender->waitUntil = now + 1000;
        return -1;
    }
    sender->busy = 1;
    return 0;
}

static void Wait(vUzuSegmentSender* sender, int state, uint64_t now, uint64_t ms)
{
    sender->state = state;
    sender->waitUntil = now + ms;
}

static void Release(vUzuSegmentSender* sender, uint64_t now, int delivered)
{
    ComMessage* m = sender->message;
    if (m) {
        uint32_t t = m->type;
        if (delivered && (t == ComMessage_Type_ServiceRequest || t == ComMessage_Type_Ack ||
                          t == ComMessage_Type_Request)) {
            // It now waits for its answer; the time-out counts from the end of the transfer.
            m->state = ComMessage_State_WAITING;
            m->time = now;
            m->nextResend = 0;
        } else {
            // Failed transfers have raised TIMEOUT or ERROR already: nothing waits any more.
            m->state = ComMessage_State_REMOVE;
        }
    }
    sender->message = nullptr;
    sender->state = vUzuSegmentSender_State_Dispose;
}

void vUzuSegmentSender_Work(vUzuSegmentSender* sender, uint64_t now)
{
    if (!sender || sender->state == vUzuSegmentSender_State_Dispose)
        return;
    ComMessage* m = sender->message;
    if (m && sender->deadline == 0)
        sender->deadline = StepDeadline(m, now);
    if (now < sender->deadline || !m) {
        if (sender->waitUntil && sender->waitUntil > now)
            return;
    } else if (sender->state != vUzuSegmentSender_State_Remove) {
        sender->state = vUzuSegmentSender_State_Timeout;
    }
    sender->waitUntil = 0;
    if (!m && sender->state != vUzuSegmentSender_State_Remove)
        sender->state = vUzuSegmentSender_State_Remove;

    ComMessage* segment = nullptr;
    switch (sender->state) {
    case vUzuSegmentSender_State_Remove:
        if (!sender->busy)
            Release(sender, now, sender->delivered);
        return;
    case vUzuSegmentSender_State_Initiated:
        sender->deadline = StepDeadline(m, now);
        ComMessage_EventCallback(m, ComMessage_Event_SEGMENTED, nullptr, now);
        sender->state = vUzuSegmentSender_State_Request;
        return;
    case vUzuSegmentSender_State_Request: {
        int r = CreateSegment(sender, 128, &segment);
        if (r != 0) {
            sender->waitUntil = now + (r == 1 ? 100 : 1000);
            return;
        }
        segment->segment.address = 0;
        segment->segment.size = m->body.length;
        uint64_t step = (m->timeout + 1000) * 2;
        if (Buffer_AddUInt8(&segment->body, 1) != 0 || Buffer_AddUInt8(&segment->body, (uint8_t)m->type) != 0 ||
            Buffer_AddComValue(&segment->body, &m->id) != 0 ||
            Buffer_AddUInt32(&segment->body, (uint32_t)step) != 0) {
            vUzuTransport_DestroyMessage(sender->device->transport, segment);
            sender->waitUntil = now + 1000;
            return;
        }
        if (QueueSegment(sender, segment, vUzuSegmentSender_RequestCallback, now) != 0)
            return;
        ComMessage_EventCallback(m, ComMessage_Event_REQUESTING, segment, now);
        sender->state = vUzuSegmentSender_State_Requesting;
        return;
    }
    case vUzuSegmentSender_State_Transfer: {
        if (m->body.unread == 0) {
            sender->state = vUzuSegmentSender_State_Confirm;
            return;
        }
        int r = CreateSegment(sender, -1, &segment);
        if (r != 0) {
            sender->waitUntil = now + (r == 1 ? 100 : 1000);
            return;
        }
        uint32_t offset = Buffer_GetReadAddress(&m->body);
        segment->segment.address = offset + 1;
        segment->segment.size = 0;
        int room = vUzuTransport_GetMaxSize(sender->device->transport, segment) - 1;
        uint32_t n = m->body.unread;
        if (room > 0 && (uint32_t)room < n)
            n = (uint32_t)room;
        if (room <= 0 || Buffer_AddUInt8(&segment->body, 1) != 0 ||
            Buffer_AddBuffer(&segment->body, Buffer_GetReadPtr(&m->body), n) != 0) {
            vUzuTransport_DestroyMessage(sender->device->transport, segment);
            sender->waitUntil = now + 1000;
            return;
        }
        if (QueueSegment(sender, segment, vUzuSegmentSender_TransferCallback, now) != 0)
            return;
        ComMessage_EventCallback(m, ComMessage_Event_TRANSFERING, segment, now);
        sender->state = vUzuSegmentSender_State_Transfering;
        return;
    }
    case vUzuSegmentSender_State_Confirm: {
        int r = CreateSegment(sender, 1, &segment);
        if (r != 0) {
            sender->waitUntil = now + (r == 1 ? 100 : 1000);
            return;
        }
        segment->segment.address = 1;
        segment->segment.size = m->body.length;
        Buffer_AddUInt8(&segment->body, 1);
        if (QueueSegment(sender, segment, vUzuSegmentSender_ConfirmCallback, now) != 0)
            return;
        ComMessage_EventCallback(m, ComMessage_Event_TRANSFERING, segment, now);
        sender->state = vUzuSegmentSender_State_Confirming;
        return;
    }
    case vUzuSegmentSender_State_Done:
        ComMessage_EventCallback(m, ComMessage_Event_CONFIRMED, nullptr, now);
        sender->delivered = 1;
        sender->state = vUzuSegmentSender_State_Remove;
        return;
    case vUzuSegmentSender_State_Timeout:
        ComMessage_EventCallback(m, ComMessage_Event_TIMEOUT, nullptr, now);
        sender->state = vUzuSegmentSender_State_Remove;
        return;
    case vUzuSegmentSender_State_Error:
        ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, now);
        sender->state = vUzuSegmentSender_State_Remove;
        return;
    default:
        return;  // Requesting, Transfering, Confirming: the callbacks move on
    }
}

int vUzuSegmentSender_RequestCallback(void* user, uint32_t event, ComMessage* segment, ComMessage* answer,
                                      uint64_t now)
{
    vUzuSegmentSender* sender = static_cast<vUzuSegmentSender*>(user);
    if (event == ComMessage_Event_REMOVED) {
        sender->busy = 0;
        return 0;
    }
    if (sender->state != vUzuSegmentSender_State_Requesting || !sender->message)
        return 0;
    if (event == ComMessage_Event_RESPONSE && answer) {
        uint8_t result = 0, refused = 0, reason = 0;
        if (Buffer_ReadUInt8(&answer->body, &result) != 0) {
            NLOG_PEER_ERR(kSenderTag, "vUzuSegment_RequestCallback: Buffer_Read success error!");
        } else if (result == 0 && Buffer_ReadUInt8(&answer->body, &refused) != 0) {
            NLOG_PEER_ERR(kSenderTag, "vUzuSegment_RequestCallback: Buffer_Read allow error!");
        } else if (result == 0 && refused == 0) {
            sender->refused = 0;
            sender->deadline = StepDeadline(sender->message, now);
            // An accepted request starts the transfer from the first byte.
            Buffer_ResetRead(&sender->message->body);
            sender->state = vUzuSegmentSender_State_Transfer;
            return 1;
        } else if (result == 0 && Buffer_ReadUInt8(&answer->body, &reason) != 0) {
            NLOG_PEER_ERR(kSenderTag, "vUzuSegment_RequestCallback: Buffer_Read reason error!");
        } else if (result == 0) {
            sender->refused = refused;
            if (reason < vUzuSegmentSender_DeniedReason_COUNT)
                ComMessage_EventCallback(sender->message, ComMessage_Event_ERROR, answer, now);
        }
    } else if (event == ComMessage_Event_ERROR) {
        NLOG_PEER_ERR(kSenderTag, "vUzuSegmentSender_RequestCallback: ComMessage_Event_ERROR");
    } else if (event != ComMessage_Event_TIMEOUT) {
        return 0;
    }
    Wait(sender, vUzuSegmentSender_State_Request, now, 1000);
    return event == ComMessage_Event_RESPONSE ? 1 : 0;
}

int vUzuSegmentSender_TransferCallback(void* user, uint32_t event, ComMessage* segment, ComMessage* answer,
                                       uint64_t now)
{
    vUzuSegmentSender* sender = static_cast<vUzuSegmentSender*>(user);
    if (event == ComMessage_Event_REMOVED) {
        sender->busy = 0;
        return 0;
    }
    if (sender->state != vUzuSegmentSender_State_Transfering || !sender->message)
        return 0;
    if (event == ComMessage_Event_RESPONSE && answer) {
        uint8_t result = 0;
        uint32_t stored = 0;
        if (Buffer_ReadUInt8(&answer->body, &result) != 0) {
            NLOG_PEER_ERR(kSenderTag, "vUzuSegmentSender_TransferCallback: Buffer_Read success error!");
        } else if (result == 0 && Buffer_ReadUInt32(&answer->body, &stored) != 0) {
            NLOG_PEER_ERR(kSenderTag, "vUzuSegmentSender_TransferCallback: Buffer_Read bytesWritten error!");
        } else if (result == 0 && stored > 0) {
            Buffer* body = &sender->message->body;
            Buffer_ForwardRead(body, stored < body->unread ? stored : body->unread);
            sender->deadline = StepDeadline(sender->message, now);
            sender->state = vUzuSegmentSender_State_Transfer;
            return 1;
        }
        Wait(sender, vUzuSegmentSender_State_Error, now, 100);
        return 1;
    }
    if (event == ComMessage_Event_ERROR)
        NLOG_PEER_ERR(kSenderTag, "vUzuSegmentSender_TransferCallback: ComMessage_Event_ERROR");
    else if (event != ComMessage_Event_TIMEOUT)
        return 0;
    Wait(sender, vUzuSegmentSender_State_Transfer, now, 100);
    return 0;
}

int vUzuSegmentSender_ConfirmCallback(void* user, uint32_t event, ComMessage* segment, ComMessage* answer,
                                      uint64_t now)
{
    vUzuSegmentSender* sender = static_cast<vUzuSegmentSender*>(user);
    if (event == ComMessage_Event_REMOVED) {
        sender->busy = 0;
        return 0;
    }
    if (sender->state != vUzuSegmentSender_State_Confirming || !sender->message)
        return 0;
    if (event == ComMessage_Event_RESPONSE && answer) {
        uint8_t result = 0;
        if (Buffer_ReadUInt8(&answer->body, &result) != 0) {
            NLOG_PEER_ERR(kSenderTag, "vUzuSegmentSender_ConfirmCallback: Buffer_Read success error!");
            Wait(sender, vUzuSegmentSender_State_Confirm, now, 100);
            return 0;
        }
        if (result == 0) {
            sender->state = vUzuSegmentSender_State_Done;
            return 1;
        }
        Wait(sender, vUzuSegmentSender_State_Request, now, 100);
        return 1;
    }
    if (event != ComMessage_Event_ERROR && event != ComMessage_Event_TIMEOUT)
        return 0;
    Wait(sender, vUzuSegmentSender_State_Confirm, now, 100);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Receiver

int vUzuSegmentReceiver_Initialize(vUzuSegmentReceiver* receiver, vUzuDevice* device, const ComMessage* request)
{
    if (!receiver)
        return -1;
    memset(receiver, 0, sizeof *receiver);
    if (!request || request->segment.address != 0 || request->segment.size == 0)
        return -1;
    receiver->device = device;
    receiver->step = 2000;
    receiver->src = request->src;
    receiver->segmentId = request->segment.id;
    return 0;
}

int vUzuSegmentReceiver_InitializePtr(vUzuDevice* device, const ComMessage* request, vUzuSegmentReceiver** out)
{
    if (!out)
        return -1;
    *out = nullptr;
    vUzuSegmentReceiver* receiver = new (std::nothrow) vUzuSegmentReceiver;
    if (!receiver)
        return -1;
    if (vUzuSegmentReceiver_Initialize(receiver, device, request) != 0) {
        delete receiver;
        return -2;
    }
    *out = receiver;
    return 0;
}

ComMessage* vUzuSegmentReceiver_ResolveRequestMessage(vUzuSegmentReceiver* receiver)
{
    if (!receiver || !receiver->request)
        return nullptr;
    ComMessage* found = nullptr;
    vUzuTransport* t = receiver->device ? receiver->device->transport : nullptr;
    if (t && receiver->message && vUzuTransport_GetRequestMessage(t, receiver->message, &found) == 0 &&
        found == receiver->request && found->state != ComMessage_State_REMOVE)
        return found;
    receiver->request = nullptr;
    receiver->holdsRequest = 0;
    return nullptr;
}

void vUzuSegmentReceiver_RemoveCallbacks(vUzuSegmentReceiver* receiver, void* user)
{
    ComMessage* request = vUzuSegmentReceiver_ResolveRequestMessage(receiver);
    if (request)
        ComMessage_RemoveCallback(request, user);
}

static void ReleaseRequest(vUzuSegmentReceiver* receiver, uint64_t now, int setTime)
{
    ComMessage* request = vUzuSegmentReceiver_ResolveRequestMessage(receiver);
    if (request && receiver->holdsRequest && request->state == ComMessage_State_SEGMENTED) {
        request->state = ComMessage_State_WAITING;
        if (setTime)
            request->time = now;
    }
    receiver->holdsRequest = 0;
}

void vUzuSegmentReceiver_Dispose(vUzuSegmentReceiver* receiver)
{
    if (!receiver)
        return;
    ReleaseRequest(receiver, 0, 0);
    receiver->request = nullptr;
    ComMessage_DisposePtr(&receiver->message);
    WAllocator_Free(receiver->received);
    receiver->received = nullptr;
}

void vUzuSegmentReceiver_DisposePtr(vUzuSegmentReceiver** receiver)
{
    if (!receiver || !*receiver)
        return;
    vUzuSegmentReceiver_Dispose(*receiver);
    delete *receiver;
    *receiver = nullptr;
}

static void SetState(vUzuSegmentReceiver* receiver, int state)
{
    receiver->previousState = receiver->state;
    receiver->state = state;
}

// Creates and queues the answer to a segment. 0; -2 not created; -3 not queued (both logged).
static int Answer(vUzuSegmentReceiver* receiver, ComMessage* segment, const uint8_t* body, uint32_t length,
                  const char* createText, const char* queueText)
{
    ComMessage* answer = nullptr;
    if (vUzuDevice_CreateResponseMessage(receiver->device, (int32_t)length, segment, &answer) != 0) {
        NLOG_PEER_ERR(kReceiverTag, "%s", createText);
        return -2;
    }
    answer->segment = segment->segment;
    Buffer_AddBuffer(&answer->body, body, length);
    if (vUzuDevice_SendMessage(receiver->device, answer, 1000, 0) != 0) {
        NLOG_PEER_ERR(kReceiverTag, "%s", queueText);
        vUzuDevice_DestroyMessage(receiver->device, answer);
        return -3;
    }
    return 0;
}

// Puts the held request back into SEGMENTED, tells it about the message and keeps it alive.
static void TouchRequest(vUzuSegmentReceiver* receiver, uint64_t now)
{
    ComMessage* request = vUzuSegmentReceiver_ResolveRequestMessage(receiver);
    if (!request)
        return;
    if (request->state != ComMessage_State_SEGMENTED) {
        request->state = ComMessage_State_SEGMENTED;
        receiver->holdsRequest = 1;
    }
    ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, receiver->message, now);
    request->time = now;
}

static int StartTransfer(vUzuSegmentReceiver* receiver, ComMessage* segment, uint64_t now)
{
    Buffer* in = &segment->body;
    uint8_t first = 0, type = 0;
    if (Buffer_ReadUInt8(in, &first) != 0)
        return 2;
    if (first != 1)
        return 3;
    if (Buffer_ReadUInt8(in, &type) != 0 || type >= ComMessage_Type_COUNT)
        return 4;
    uint32_t size = segment->segment.size;
    if (size > vUzuSegmentReceiver_MAX_SIZE)
        return 5;
    ComValue id;
    uint32_t step = 0;
    if (Buffer_ReadComValue(in, &id) != 0 || Buffer_ReadUInt32(in, &step) != 0)
        return 2;
    // The whole request is checked before its body is allocated: a Response nobody waits for
    // must not hold memory until its receiver is gone.
    ComMessage header;
    ComMessage_Clear(&header);
    ComMessage_Set(&header, segment);
    header.type = type;
    header.id = id;
    ComMessage* request = nullptr;
    if (type == ComMessage_Type_Response) {
        vUzuTransport* t = receiver->device->transport;
        if (!t || vUzuTransport_GetRequestMessage(t, &header, &request) != 0 ||
            request->state == ComMessage_State_REMOVE) {
            receiver->request = nullptr;
            SetState(receiver, vUzuSegmentReceiver_State_Error);
            return 6;
        }
    }
    ComMessage* m = nullptr;
    if (ComMessage_InitializePtr(type, (int32_t)size, &m) != 0)
        return 5;
    receiver->received = static_cast<uint8_t*>(WAllocator_Calloc((int32_t)vUzuSegmentReceiver_FlagBytes(size)));
    if (!receiver->received) {
        ComMessage_DisposePtr(&m);
        return 5;
    }
    ComMessage_Set(m, &header);
    m->body.autoExpand = 0;
    receiver->message = m;
    // A silence longer than this would only keep a partial body in memory.
    receiver->step = step > (uint32_t)vUzuSegmentReceiver_MAX_STEP_MS ? (uint32_t)vUzuSegmentReceiver_MAX_STEP_MS : step;
    if (receiver->step == 0)
        receiver->step = 2000;
    SetState(receiver, vUzuSegmentReceiver_State_Requested);
    if (request) {
        receiver->request = request;
        request->state = ComMessage_State_SEGMENTED;
        receiver->holdsRequest = 1;
        ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, m, now);
    }
    return 0;
}

uint32_t vUzuSegmentReceiver_FlagBytes(uint32_t size) { return size / 8 + 1; }

uint32_t vUzuSegmentReceiver_HeldBytes(const vUzuSegmentReceiver* receiver)
{
    if (!receiver || !receiver->message)
        return 0;
    uint32_t size = receiver->message->body.capacity;
    return size + vUzuSegmentReceiver_FlagBytes(size);
}

// Refusals are what a flooding peer gets back: one line a second tells how many there were.
static NLog_Throttle s_refusalLines;

int vUzuSegmentReceiver_Admit(vUzuDevice* device, const ComMessage* request, uint64_t now, uint8_t* reason)
{
    uint32_t size = request->segment.size, transfers = 0, fromSource = 0;
    uint64_t held = 0;
    for (LinkedListNode* n = device->receivers.first; n; n = n->next) {
        const vUzuSegmentReceiver* r = static_cast<const vUzuSegmentReceiver*>(n->item);
        if (r->state == vUzuSegmentReceiver_State_Dispose)
            continue;
        transfers++;
        held += vUzuSegmentReceiver_HeldBytes(r);
        if (r->state < vUzuSegmentReceiver_State_Done && ComValue_Compare(&r->src, &request->src) == 0)
            fromSource++;
    }
    if (size > vUzuSegmentReceiver_MAX_SIZE)
        *reason = vUzuSegmentSender_DeniedReason_TooLarge;
    else if (fromSource >= vUzuSegmentReceiver_MAX_PER_SOURCE || transfers >= vUzuSegmentReceiver_MAX_PER_DEVICE ||
             held + size + vUzuSegmentReceiver_FlagBytes(size) > vUzuSegmentReceiver_MAX_BYTES)
        *reason = vUzuSegmentSender_DeniedReason_OutOfMemory;
    else
        return 0;
    uint32_t leftOut = 0;
    if (NLog_Throttle_Allow(&s_refusalLines, now, vUzuLink_LOG_THROTTLE_MS, &leftOut))
        NLOG_WRN(kReceiverTag, "Refusing transfer of %u bytes from %s (%s: %u transfers hold %u bytes; %u refused unlogged before)",
                 size, ComValue_ToString(&request->src),
                 *reason == vUzuSegmentSender_DeniedReason_TooLarge ? "too large" : "too many", transfers,
                 (unsigned)held, leftOut);
    return 1;
}

static int AllReceived(const vUzuSegmentReceiver* receiver, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++)
        if (!(receiver->received[i / 8] & (1u << (i % 8))))
            return 0;
    return 1;
}

int vUzuSegmentReceiver_MessageReceived(vUzuSegmentReceiver* receiver, ComMessage* segment, uint64_t now)
{
    if (!receiver || !segment)
        return 1;
    uint32_t address = segment->segment.address, size = segment->segment.size;
    Buffer* in = &segment->body;

    if (address == 0 && size != 0) {
        uint8_t result;
        if (!receiver->message) {
            result = (uint8_t)StartTransfer(receiver, segment, now);
            if (result != 0 && result != 6)
                SetState(receiver, vUzuSegmentReceiver_State_Error);
        } else {
            result = (receiver->state == vUzuSegmentReceiver_State_Requested ||
                      receiver->state == vUzuSegmentReceiver_State_Receiving) ? 0 : 6;
        }
        uint8_t body[2] = {result, 0};
        int r = Answer(receiver, segment, body, result == 0 ? 2 : 1,
                       "Failed to initialize vUzuSegment. Failed to create response message!",
                       "Failed to initialize vUzuSegment. Failed to add response message to queue!");
        if (r != 0)
            return r;
        receiver->deadline = now + receiver->step;
        ComMessage* request = vUzuSegmentReceiver_ResolveRequestMessage(receiver);
        if (request)
            request->time = now;
        return 1;
    }

    if (address != 0 && size == 0) {
        if (!receiver->message) {
            SetState(receiver, vUzuSegmentReceiver_State_Error);
            return 1;
        }
        if (receiver->state == vUzuSegmentReceiver_State_Initiated) {
            NLOG_PEER_WRN(kReceiverTag, "Warning! SegmentReceiver received transfer segment before request message!");
            SetState(receiver, vUzuSegmentReceiver_State_Error);
            return 1;
        }
        if (receiver->state != vUzuSegmentReceiver_State_Requested &&
            receiver->state != vUzuSegmentReceiver_State_Receiving) {
            NLOG_PEER_WRN(kReceiverTag, "Warning! SegmentReceiver received transfer segment when Segment is in state: %s!",
                          vUzuSegmentReceiver_State_PRI[receiver->state]);
            return 1;
        }
        SetState(receiver, vUzuSegmentReceiver_State_Receiving);
        uint8_t first = 0, result = 0;
        uint32_t stored = 0;
        if (Buffer_ReadUInt8(in, &first) != 0) {
            result = 1;
        } else if (first != 1) {
            result = 2;
        } else {
            ComMessage* m = receiver->message;
            uint32_t offset = address - 1, n = in->unread;
            uint32_t total = m->body.capacity;
            // Every byte must lie inside the announced body: nothing is grown for a peer.
            if (n == 0 || offset >= total || n > total - offset ||
                Buffer_WriteBuffer(&m->body, offset, Buffer_GetReadPtr(in), n) != (int)n) {
                NLOG_PEER_ERR(kReceiverTag, "Failed to write received segment into buffer! Errorocode: %i", -1);
                result = 3;
            } else {
                for (uint32_t i = offset; i < offset + n; i++)
                    receiver->received[i / 8] |= (uint8_t)(1u << (i % 8));
                uint32_t end = offset + n;
                if (end > m->body.length)
                    Buffer_ForwardWrite(&m->body, end - m->body.length);
                else
                    Buffer_ReverseWrite(&m->body, m->body.length - end);
                stored = n;
            }
        }
        uint8_t body[5] = {result, (uint8_t)(stored >> 24), (uint8_t)(stored >> 16), (uint8_t)(stored >> 8),
                           (uint8_t)stored};
        int r = Answer(receiver, segment, body, result == 0 ? 5 : 1,
                       "Failed to initialize vUzuSegment. Failed to create SegmentTransfer response message!",
                       "Failed to initialize vUzuSegment. Failed to add SegmentTransfer response message to queue!");
        if (r != 0)
            return r;
        receiver->deadline = now + receiver->step;
        TouchRequest(receiver, now);
        return 1;
    }

    if (address != 0 && size != 0) {
        if (!receiver->message) {
            SetState(receiver, vUzuSegmentReceiver_State_Error);
            return 1;
        }
        uint8_t first = 0, result = 0;
        ComMessage* m = receiver->message;
        if (Buffer_ReadUInt8(in, &first) != 0) {
            result = 1;
        } else if (first != 1) {
            result = 2;
        } else if (receiver->state != vUzuSegmentReceiver_State_Done) {
            uint32_t total = m->body.capacity;
            if (!AllReceived(receiver, total)) {
                // A body with holes is never passed on as if it were whole.
                NLOG_PEER_WRN(kReceiverTag, "Transfer from %s confirmed with missing bytes; dropped",
                              ComValue_ToString(&m->src));
                SetState(receiver, vUzuSegmentReceiver_State_Error);
                result = 3;
            } else {
                Buffer_Reset(&m->body);
                Buffer_ForwardWrite(&m->body, total);
                m->state = ComMessage_State_RECEIVED;
                m->time = now;  // the delivered message's own time-out starts now
                ReleaseRequest(receiver, now, 1);
                SetState(receiver, vUzuSegmentReceiver_State_Done);
                if (receiver->device->transport)
                    vUzuTransport_MessageReceived(receiver->device->transport, m, now);
            }
        }
        uint8_t body[1] = {result};
        int r = Answer(receiver, segment, body, 1,
                       "Failed to initialize vUzuSegment. Failed to create confirm message!",
                       "Failed to initialize vUzuSegment. Failed to add confirm message to queue!");
        if (r != 0)
            return r;
        if (result == 0) {
            SetState(receiver, vUzuSegmentReceiver_State_Done);
            receiver->deadline = now + receiver->step;
        }
        return 1;
    }

    if (!receiver->message)
        SetState(receiver, vUzuSegmentReceiver_State_Error);
    return 1;
}

void vUzuSegmentReceiver_Work(vUzuSegmentReceiver* receiver, uint64_t now)
{
    if (!receiver)
        return;
    if (receiver->deadline == 0)
        receiver->deadline = now + receiver->step;
    if (now < receiver->deadline) {
        if (receiver->waitUntil && receiver->waitUntil > now)
            return;
    } else if (receiver->state != vUzuSegmentReceiver_State_Remove &&
               receiver->state != vUzuSegmentReceiver_State_Dispose) {
        SetState(receiver, vUzuSegmentReceiver_State_Timeout);
    }
    switch (receiver->state) {
    case vUzuSegmentReceiver_State_Done:
    case vUzuSegmentReceiver_State_Timeout:
    case vUzuSegmentReceiver_State_Error:
        SetState(receiver, vUzuSegmentReceiver_State_Remove);
        break;
    case vUzuSegmentReceiver_State_Remove:
        SetState(receiver, vUzuSegmentReceiver_State_Dispose);
        break;
    default:
        break;
    }
}
