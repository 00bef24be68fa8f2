#include "Libs/vUzu/vUzuTransport.h"

#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuDevice.h"

namespace {

constexpr const char* kTag = "vUzuTransport";

bool Present(const ComValue& v) { return v.type != ComValue_Type_NONE; }
bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// The type that answers a request type, NONE when it has no answer.
uint32_t AnswerType(uint32_t type)
{
    switch (type) {
    case ComMessage_Type_ServiceRequest: return ComMessage_Type_ServiceResponse;
    case ComMessage_Type_ServiceResponse: return ComMessage_Type_ConfirmServiceResponse;
    case ComMessage_Type_Ack: return ComMessage_Type_ConfirmAck;
    case ComMessage_Type_Request: return ComMessage_Type_Response;
    case ComMessage_Type_Response: return ComMessage_Type_ConfirmResponse;
    case ComMessage_Type_SegmentRequest: return ComMessage_Type_SegmentResponse;
    case ComMessage_Type_SegmentResponse: return ComMessage_Type_ConfirmSegmentResponse;
    default: return ComMessage_Type_NONE;
    }
}

bool IsAnswer(uint32_t type)
{
    switch (type) {
    case ComMessage_Type_ServiceResponse:
    case ComMessage_Type_ConfirmServiceResponse:
    case ComMessage_Type_ConfirmAck:
    case ComMessage_Type_Response:
    case ComMessage_Type_ConfirmResponse:
    case ComMessage_Type_SegmentResponse:
    case ComMessage_Type_ConfirmSegmentResponse: return true;
    default: return false;
    }
}

bool IsConfirm(uint32_t type)
{
    return type == ComMessage_Type_ConfirmServiceResponse || type == ComMessage_Type_ConfirmAck ||
           type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_ConfirmSegmentResponse;
}

bool HasPlace(const vUzuTransport* t, uint32_t type)
{
    uint32_t limit = ComMessage_IsServiceType(type) ? t->capacity : t->capacity - vUzuTransport_SERVICE_RESERVE;
    return (uint32_t)t->queue.count < limit;
}

uint64_t Deadline(const ComMessage* m) { return m->time + m->timeout; }

void StageOver(ComMessage* staging, uint8_t* area, uint32_t size)
{
    ComMessage_Clear(staging);
    Buffer_Set(&staging->body, area, size);
}

// Queues an automatic confirmation of a received answer or Ack: 0 queued; -1 not created.
int Confirm(vUzuTransport* t, const ComMessage* answer, uint32_t type, bool withSegment)
{
    ComMessage* c = nullptr;
    if (vUzuTransport_CreateMessage(t, type, 0, &c) != 0) return -1;
    c->id = answer->id;
    c->sequence = answer->sequence;
    c->network = answer->network;
    c->function = answer->function;
    c->channel = answer->channel;
    if (withSegment) c->segment = answer->segment;
    c->src = answer->dst;
    c->dst = answer->src;
    if (vUzuTransport_SendMessage(t, c, vUzuTransport_CONFIRM_TIMEOUT_MS, 0) != 0) c->state = ComMessage_State_REMOVE;
    return 0;
}

int HandleAnswer(vUzuTransport* t, ComMessage* answer, uint64_t now)
{
    ComMessage* request = nullptr;
    if (vUzuTransport_GetRequestMessage(t, answer, &request) != 0 || request->state == ComMessage_State_REMOVE)
        return 0;
    const bool confirm = IsConfirm(answer->type);
    const int r = ComMessage_EventCallback(request, confirm ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE,
                                           answer, now);
    const bool segmented = request->state == ComMessage_State_SEGMENTED;
    if (confirm) {
        if (!segmented) request->state = ComMessage_State_REMOVE;
        return 1;
    }
    if (answer->proto == ComMessage_ProtoType_VUZU)
        Confirm(t, answer, AnswerType(answer->type), answer->type == ComMessage_Type_SegmentResponse);
    if (!Present(request->dst)) {
        // Asked every device: it waits for more answers until a callback says it is done.
        if (r == 1) request->state = ComMessage_State_REMOVE;
    } else if (r == 2) {
        // unchanged: still waiting, resends go on
    } else if (r == 3) {
        if (!segmented) request->state = ComMessage_State_WAITING;
        request->nextResend = 0;
    } else if (!segmented) {
        request->state = ComMessage_State_REMOVE;
    }
    return 1;
}

bool IsTimeBroadcast(const ComMessage* m)
{
    return m->type == ComMessage_Type_Service && !Present(m->network) && !Present(m->src) && !Present(m->dst) &&
           m->method.type == ComValue_Type_STRING && strncmp(m->method.value.STRING, "UTC", 4) == 0;
}

bool DeviceHears(const vUzuDevice* d, const ComMessage* m)
{
    if (d->disposed) return false;
    if (Present(d->networkId) && Present(m->network) && !Same(d->networkId, m->network)) return false;
    if (Present(d->ownId) && Same(d->ownId, m->src)) return false;  // a device never hears itself
    if (Present(m->dst) && !Same(d->ownId, m->dst)) return false;
    return true;
}

void FreeDevice(vUzuTransport* t, vUzuDevice* d)
{
    LinkedListNode* node = t->devices.first;
    while (node && node->item != d) node = node->next;
    if (node && t->deviceCursor == node) t->deviceCursor = nullptr;
    LinkedList_Remove(&t->devices, d);
    vUzuDevice_DisposePtr(&d);
}

}  // namespace

int vUzuTransport_Initialize(vUzuTransport* t)
{
    memset(t, 0, sizeof *t);
    t->capacity = vUzuTransport_QUEUE_CAPACITY;
    LinkedList_Initialize(&t->queue);
    LinkedList_Initialize(&t->devices);
    ComValue_Clear(&t->segmentId);
    t->segmentId.type = ComValue_Type_UI16;
    t->segmentId.size = 2;
    return 0;
}

int vUzuTransport_InitializePtr(vUzuTransport** out)
{
    if (!out) return -2;
    *out = (vUzuTransport*)WAllocator_Alloc((int32_t)sizeof(vUzuTransport));
    if (!*out) return -1;
    return vUzuTransport_Initialize(*out);
}

int vUzuTransport_GetMaxSize(void* p, const ComMessage* message)
{
    vUzuTransport* t = (vUzuTransport*)p;
    return t->lower.GetMaxSize ? t->lower.GetMaxSize(t->lower.user, message) : ComMessage_MAX_SIZE;
}

uint16_t vUzuTransport_GetNextMessageID(vUzuTransport* t) { return t->messageId++; }

void vUzuTransport_GetNextSegmentID(vUzuTransport* t, ComValue* out)
{
    ComValue_Increment(&t->segmentId, 1.0);
    if (out) *out = t->segmentId;
}

int vUzuTransport_CreateMessage(vUzuTransport* t, uint32_t type, int32_t bodySize, ComMessage** out)
{
    if (!HasPlace(t, type)) return 1;
    ComMessage* m = nullptr;
    if (ComMessage_InitializePtr(type, bodySize, &m) != 0) return -1;
    m->state = ComMessage_State_INIT;
    m->proto = ComMessage_ProtoType_NONE;
    m->id.type = ComValue_Type_UI16;
    m->id.size = 2;
    m->id.value.UI16 = t->messageId++;
    if (LinkedList_AddLast(&t->queue, m) != 0) {
        NLOG_PEER_ERR(kTag, "FAILED 1!");
        ComMessage_DisposePtr(&m);
        return -2;
    }
    if (out) *out = m;
    return 0;
}

int vUzuTransport_CopyMessage(vUzuTransport* t, const ComMessage* source, ComMessage** out)
{
    if (!HasPlace(t, source->type)) return -1;
    ComMessage* m = nullptr;
    if (ComMessage_InitializePtr(source->type, -1, &m) != 0) return -1;
    if (ComMessage_Copy(m, source) != 0 || LinkedList_AddLast(&t->queue, m) != 0) {
        ComMessage_DisposePtr(&m);
        return -1;
    }
    m->state = ComMessage_State_INIT;
    if (out) *out = m;
    return 0;
}

int vUzuTransport_CreateReponseMessage(vUzuTransport* t, int32_t bodySize, const ComMessage* request, ComMessage** out)
{
    uint32_t type = ComMessage_Type_NONE;
    switch (request->type) {
    case ComMessage_Type_Request: type = ComMessage_Type_Response; break;
    case ComMessage_Type_SegmentRequest: type = ComMessage_Type_SegmentResponse; break;
    case ComMessage_Type_ServiceRequest: type = ComMessage_Type_ServiceResponse; break;
    default: return -2;
    }
    if (!HasPlace(t, type)) return 1;
    ComMessage* m = nullptr;
    if (ComMessage_InitializePtr(type, bodySize, &m) != 0) return -1;
    m->state = ComMessage_State_INIT;
    m->id = request->id;
    m->sequence = request->sequence;
    m->network = request->network;
    m->function = request->function;
    m->channel = request->channel;
    m->method = request->method;
    m->segment = request->segment;
    m->src = request->dst;
    m->dst = request->src;
    m->proto = ComMessage_ProtoType_NONE;
    m->content = ComMessage_Content_RAW;
    if (LinkedList_AddLast(&t->queue, m) != 0) {
        NLOG_PEER_ERR(kTag, "FAILED 2!");
        ComMessage_DisposePtr(&m);
        return -3;
    }
    if (out) *out = m;
    return 0;
}

int vUzuTransport_SendMessage(vUzuTransport* t, ComMessage* m, uint64_t timeoutMs, int retries)
{
    (void)t;
    if (!m || m->state != ComMessage_State_INIT) return 1;
    const uint64_t now = SystemMonotonicMS(nullptr);
    m->time = now;
    m->timeout = timeoutMs < (uint64_t)vUzuTransport_MIN_TIMEOUT_MS ? (uint64_t)vUzuTransport_MIN_TIMEOUT_MS : timeoutMs;
    m->retries = retries < 2 ? 0 : retries;
    m->retryCount = 0;
    m->nextResend = m->retries ? now + m->timeout / (uint64_t)m->retries : 0;
    m->state = ComMessage_State_ENQUEUED;
    return 0;
}

void vUzuTransport_DestroyMessage(vUzuTransport* t, ComMessage* m)
{
    (void)t;
    if (m) m->state = ComMessage_State_REMOVE;
}

int vUzuTransport_NextMessage(void* p, ComMessage* out, uint64_t now)
{
    vUzuTransport* t = (vUzuTransport*)p;
    for (LinkedListNode* node = t->queue.first; node;) {
        LinkedListNode* next = node->next;
        ComMessage* m = (ComMessage*)node->item;
        node = next;
        if (m->state != ComMessage_State_ENQUEUED || now >= Deadline(m)) continue;
        const int copied = ComMessage_Copy(out, m);
        out->timeout = m->timeout;
        m->state = (m->retries || ComMessage_ExpectsAnswer(m->type)) ? ComMessage_State_WAITING : ComMessage_State_REMOVE;
        // A message larger than the room below is lost here; its creator learns of it by its timeout.
        if (copied != 0) continue;
        ComMessage_EventCallback(m, m->retryCount > 0 ? ComMessage_Event_RESENT : ComMessage_Event_SENT, nullptr, now);
        return 1;
    }

    uint8_t area[ComMessage_MAX_SIZE];
    ComMessage staging;
    if (t->deviceCursor) {
        while (t->deviceCursor) {
            vUzuDevice* d = (vUzuDevice*)t->deviceCursor->item;
            t->deviceCursor = t->deviceCursor->next;
            if (d->disposed) continue;
            StageOver(&staging, area, sizeof area);
            if (vUzuDevice_NextMessage(d, &staging, now) == 1 && ComMessage_Copy(out, &staging) == 0) return 1;
        }
        return 0;
    }
    if (t->upper.NextMessage) {
        StageOver(&staging, area, sizeof area);
        if (t->upper.NextMessage(t->upper.user, &staging, now) == 1 && ComMessage_Copy(out, &staging) == 0) return 1;
    }
    t->deviceCursor = t->devices.first;
    return 0;
}

int vUzuTransport_GetRequestMessage(vUzuTransport* t, const ComMessage* answer, ComMessage** out)
{
    const bool segmentAnswer =
        answer->type == ComMessage_Type_SegmentResponse || answer->type == ComMessage_Type_ConfirmSegmentResponse;
    for (LinkedListNode* node = t->queue.first; node; node = node->next) {
        ComMessage* m = (ComMessage*)node->item;
        if (AnswerType(m->type) != answer->type) continue;
        if (!Same(m->src, answer->dst)) continue;
        if (segmentAnswer && (!Present(m->segment.id) || !Present(answer->segment.id) ||
                              !Same(m->segment.id, answer->segment.id)))
            continue;
        if (!Same(m->id, answer->id)) continue;
        if (Present(m->dst) && !Same(m->dst, answer->src)) continue;
        if (out) *out = m;
        return 0;
    }
    return 1;
}

int vUzuTransport_MessageReceived(void* p, ComMessage* m, uint64_t now)
{
    vUzuTransport* t = (vUzuTransport*)p;
    if (IsAnswer(m->type)) return HandleAnswer(t, m, now);

    if (IsTimeBroadcast(m)) {
        uint8_t kind = 0;
        double at = 0;
        if (Buffer_ReadBuffer_Peek(&m->body, &kind, 1) == 1 && kind == 1 && m->body.unread >= 9) {
            Buffer_ForwardRead(&m->body, 1);
            Buffer_ReadDouble(&m->body, &at);
            t->lastBroadcastTime = at;
        }
    }

    bool handled = false;
    const uint32_t readAt = Buffer_GetReadAddress(&m->body);
    for (LinkedListNode* node = t->devices.first; node;) {
        LinkedListNode* next = node->next;
        vUzuDevice* d = (vUzuDevice*)node->item;
        node = next;
        if (!DeviceHears(d, m)) continue;
        if (vUzuDevice_MessageReceived(d, m, now) == 1) handled = true;
        if (Buffer_SetReadAddress(&m->body, readAt) != 0) ComMessage_Print("1. Bridge_MessageReceived", m);
    }
    if (!handled && t->upper.MessageReceived && t->upper.MessageReceived(t->upper.user, m, now) == 1) handled = true;
    if (!handled) return -3;
    if (m->type == ComMessage_Type_Ack && Confirm(t, m, ComMessage_Type_ConfirmAck, false) != 0) return -3;
    return 1;
}

void vUzuTransport_Work(vUzuTransport* t, uint64_t now)
{
    for (LinkedListNode* node = t->queue.first; node;) {
        LinkedListNode* next = node->next;
        ComMessage* m = (ComMessage*)node->item;
        switch (m->state) {
        case ComMessage_State_INIT:
        case ComMessage_State_SEGMENTED: break;
        case ComMessage_State_REMOVE:
            ComMessage_EventCallback(m, ComMessage_Event_REMOVED, nullptr, now);
            // The callback may have queued more messages behind this one; the node after it stays.
            next = node->next;
            LinkedList_Remove(&t->queue, m);
            ComMessage_DisposePtr(&m);
            break;
        case ComMessage_State_ERROR:
            ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, now);
            m->state = ComMessage_State_REMOVE;
            break;
        default:
            if (now >= Deadline(m)) {
                // DONE only for a message that expects no answer and went out its last time.
                const bool done = !ComMessage_ExpectsAnswer(m->type) && m->retries > 0 &&
                                  m->state != ComMessage_State_ENQUEUED && m->retryCount + 1 >= m->retries;
                ComMessage_EventCallback(m, done ? ComMessage_Event_DONE : ComMessage_Event_TIMEOUT, nullptr, now);
                m->state = ComMessage_State_REMOVE;
            } else if (m->state == ComMessage_State_WAITING && m->nextResend && now >= m->nextResend) {
                m->retryCount++;
                if (m->retryCount < m->retries) {
                    m->nextResend = now + m->timeout / (uint64_t)m->retries;
                    m->state = ComMessage_State_ENQUEUED;
                    next = node->next;
                    if (next) LinkedList_MoveToEnd(&t->queue, m);
                } else {
                    // The last send is out: the message waits for its deadline, which raises
                    // TIMEOUT (or DONE) before it is removed.
                    m->nextResend = 0;
                }
            }
            break;
        }
        node = next;
    }

    for (LinkedListNode* node = t->devices.first; node;) {
        LinkedListNode* next = node->next;
        vUzuDevice* d = (vUzuDevice*)node->item;
        if (!d->disposed) vUzuDevice_Work(d, now);
        if (d->disposed) {
            FreeDevice(t, d);
            break;
        }
        node = next;
    }
}

void vUzuTransport_RemoveCallbacks(vUzuTransport* t, void* user)
{
    for (LinkedListNode* node = t->queue.first; node; node = node->next)
        ComMessage_RemoveCallback((ComMessage*)node->item, user);
}

int vUzuTransport_CreateDevice(vUzuTransport* t, const ComValue* ownId, const ComValue* networkId, vUzuDevice** out)
{
    vUzuDevice* d = nullptr;
    if (vUzuDevice_InitializePtr(t, ownId, networkId, &d) != 0) return -1;
    if (LinkedList_AddLast(&t->devices, d) != 0) {
        vUzuDevice_DisposePtr(&d);
        return -2;
    }
    if (out) *out = d;
    return 0;
}

int vUzuTransport_GetDevice(vUzuTransport* t, const ComValue* ownId, const ComValue* networkId, vUzuDevice** out)
{
    for (LinkedListNode* node = t->devices.first; node; node = node->next) {
        vUzuDevice* d = (vUzuDevice*)node->item;
        if (ownId && !Same(d->ownId, *ownId)) continue;
        if (networkId && !Same(d->networkId, *networkId)) continue;
        if (out) *out = d;
        return 0;
    }
    return 1;
}

void vUzuTransport_RemoveDevice(vUzuTransport* t, vUzuDevice** device)
{
    (void)t;
    if (!device || !*device) return;
    vUzuDevice_Dispose(*device);
    *device = nullptr;
}

void vUzuTransport_Dispose(vUzuTransport* t)
{
    while (t->devices.first) {
        vUzuDevice* d = (vUzuDevice*)LinkedList_RemoveFirst(&t->devices);
        vUzuDevice_DisposePtr(&d);
    }
    while (t->queue.first) {
        ComMessage* m = (ComMessage*)LinkedList_RemoveFirst(&t->queue);
        ComMessage_DisposePtr(&m);
    }
    LinkedList_Dispose(&t->devices);
    LinkedList_Dispose(&t->queue);
    t->deviceCursor = nullptr;
}

void vUzuTransport_DisposePtr(vUzuTransport** t)
{
    if (!t || !*t) return;
    vUzuTransport_Dispose(*t);
    WAllocator_Free(*t);
    *t = nullptr;
}
