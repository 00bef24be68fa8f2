// Libs/vUzu/vUzuDevice.cpp
#include "Libs/vUzu/vUzuDevice.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "TuloCore.h"

static const char* const kTag = "vUzuDevice";

const char* const vUzuSegmentSender_State_PRI[vUzuSegmentSender_State_COUNT] = {
    "Initiated", "Request", "Requesting", "Transfer", "Transfering", "Confirm",
    "Confirming", "Done", "Timeout", "Error", "Remove", "Dispose",
};
const char* const vUzuSegmentSender_DeniedReason_PRI[vUzuSegmentSender_DeniedReason_COUNT] = {
    "NoReason", "OutOfMemory", "TooLarge", "UnSupported",
};
const char* const vUzuSegmentReceiver_State_PRI[vUzuSegmentReceiver_State_COUNT] = {
    "Initiated", "Requested", "Receiving", "Done", "Timeout", "Error", "Remove", "Dispose",
};

static int IsMethod(const ComMessage* m, const char* name)
{
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.value.STRING, name) == 0;
}

static int Equal(const ComValue* a, const ComValue* b)
{
    return ComValue_Compare(a, b) == 0;
}

static void SetRandomUuid(ComValue* v)
{
    uuid id;
    uuid_Generate(&id);
    ComValue_Clear(v);
    v->type = ComValue_Type_UUID;
    v->size = 16;
    memcpy(v->value.UUID, id.bytes, 16);
}

// ---------------------------------------------------------------------------------------------
// Device

int vUzuDevice_Initialize(vUzuDevice* device, vUzuTransport* transport, const ComValue* ownId,
                          const ComValue* networkId)
{
    if (!device)
        return -1;
    memset(device, 0, sizeof *device);
    device->transport = transport;
    if (ownId && ownId->type != ComValue_Type_NONE)
        device->ownId = *ownId;
    else
        SetRandomUuid(&device->ownId);
    if (networkId)
        device->networkId = *networkId;
    LinkedList_Initialize(&device->sessions);
    LinkedList_Initialize(&device->receivers);
    LinkedList_Initialize(&device->senders);
    return 0;
}

int vUzuDevice_InitializePtr(vUzuTransport* transport, const ComValue* ownId, const ComValue* networkId,
                             vUzuDevice** out)
{
    if (!out)
        return -2;
    *out = nullptr;
    vUzuDevice* device = new (std::nothrow) vUzuDevice;
    if (!device)
        return -1;
    if (vUzuDevice_Initialize(device, transport, ownId, networkId) != 0) {
        delete device;
        return -2;
    }
    *out = device;
    return 0;
}

void vUzuDevice_SetNetworkID(vUzuDevice* device, const ComValue* networkId)
{
    if (!device)
        return;
    if (networkId)
        device->networkId = *networkId;
    else
        ComValue_Clear(&device->networkId);
    for (LinkedListNode* n = device->sessions.first; n; n = n->next)
        static_cast<vUzuSession*>(n->item)->nextCF = 0;
}

int vUzuDevice_CreateSession(vUzuDevice* device, const char* typeUuidText, const ComValue* function,
                             const ComValue* channel, const ComValue* remoteId, vUzuSession** out)
{
    if (out)
        *out = nullptr;
    if (!device)
        return -1;
    vUzuSession* session = nullptr;
    if (vUzuSession_InitializePtr(device, typeUuidText, function, channel, remoteId, &session) != 0)
        return -1;
    if (LinkedList_AddLast(&device->sessions, session) != 0) {
        vUzuSession_Dispose(session);
        return -2;
    }
    if (out)
        *out = session;
    return 0;
}

int vUzuDevice_GetSession(vUzuDevice* device, const char* typeUuidText, const ComValue* function,
                          const ComValue* channel, const ComValue* remoteId, vUzuSession** out)
{
    if (!device || !out)
        return 1;
    ComValue none = {};
    for (LinkedListNode* n = device->sessions.first; n; n = n->next) {
        vUzuSession* s = static_cast<vUzuSession*>(n->item);
        if (typeUuidText && strcmp(s->type.text, typeUuidText) != 0)
            continue;
        if (Equal(&s->function, function ? function : &none) && Equal(&s->channel, channel ? channel : &none) &&
            Equal(&s->remoteId, remoteId ? remoteId : &none)) {
            *out = s;
            return 0;
        }
    }
    return 1;
}

void vUzuDevice_RemoveSession(vUzuDevice* device, vUzuSession* session)
{
    if (!device || !session)
        return;
    LinkedList_Remove(&device->sessions, session);
    device->sessionCursor = nullptr;
}

void vUzuDevice_DestroySession(vUzuDevice* device, vUzuSession* session)
{
    if (!session)
        return;
    vUzuDevice_RemoveSession(device, session);
    vUzuSession_Dispose(session);
}

int vUzuDevice_CreateMessage(vUzuDevice* device, uint32_t type, int32_t bodySize, ComMessage** out)
{
    if (!device || !device->transport)
        return -2;
    if (vUzuTransport_CreateMessage(device->transport, type, bodySize, out) != 0)
        return -1;
    (*out)->proto = ComMessage_ProtoType_VUZU;
    (*out)->src = device->ownId;
    (*out)->network = device->networkId;
    return 0;
}

int vUzuDevice_CreateResponseMessage(vUzuDevice* device, int32_t bodySize, const ComMessage* request,
                                     ComMessage** out)
{
    if (!device || !device->transport)
        return -2;
    int r = vUzuTransport_CreateReponseMessage(device->transport, bodySize, request, out);
    if (r == 0)
        (*out)->proto = ComMessage_ProtoType_VUZU;  // answers of this stack are confirmed by the peer
    return r;
}

void vUzuDevice_DestroyMessage(vUzuDevice* device, ComMessage* message)
{
    if (device && device->transport && message)
        vUzuTransport_DestroyMessage(device->transport, message);
}

int vUzuDevice_SendMessage(vUzuDevice* device, ComMessage* message, uint64_t timeoutMs, int retries)
{
    if (!device || !device->transport)
        return -2;
    if (!message || message->state != ComMessage_State_INIT)
        return 1;
    message->src = device->ownId;
    int room = vUzuTransport_GetMaxSize(device->transport, message) - vUzuDevice_SEGMENT_OVERHEAD;
    if (room <= 0 || (uint32_t)room >= message->body.length) {
        if (vUzuTransport_SendMessage(device->transport, message, timeoutMs, retries) != 0)
            return -3;
        return 0;
    }
    if (device->ownId.type == ComValue_Type_NONE)
        return 2;
    if (message->dst.type == ComValue_Type_NONE)
        return 3;  // broadcasts are never segmented
    if (message->type == ComMessage_Type_UnAck)
        message->type = ComMessage_Type_Ack;
    message->time = SystemMonotonicMS(nullptr);
    message->timeout = timeoutMs < (uint64_t)vUzuTransport_MIN_TIMEOUT_MS ? (uint64_t)vUzuTransport_MIN_TIMEOUT_MS : timeoutMs;
    message->retries = retries < 2 ? 0 : retries;
    vUzuSegmentSender* sender = nullptr;
    if (vUzuDevice_CreateSenderSegment(device, nullptr, message, &sender) != 0)
        return -1;
    return 0;
}

int vUzuDevice_NextMessage(vUzuDevice* device, ComMessage* out, uint64_t now)
{
    if (!device || !out)
        return 0;
    int produced = 0;
    if (device->sessionCursor) {
        while (device->sessionCursor && !produced) {
            vUzuSession* s = static_cast<vUzuSession*>(device->sessionCursor->item);
            device->sessionCursor = device->sessionCursor->next;
            produced = vUzuSession_NextMessage(s, out, now) == 1;
        }
    } else {
        device->sessionCursor = device->sessions.first;
        if (device->upper.NextMessage)
            produced = device->upper.NextMessage(device->upper.user, out, now) == 1;
    }
    if (!produced)
        return 0;
    out->src = device->ownId;
    out->network = device->networkId;
    return 1;
}

// A text of the core configuration ("" when missing); a number is given in decimal.
static void ConfigText(const char* key, char* out, size_t size)
{
    out[0] = 0;
    json_t* value = g_TuloCore.config ? json_object_get(g_TuloCore.config, key) : nullptr;
    if (json_is_string(value))
        snprintf(out, size, "%s", json_string_value(value));
    else if (json_is_integer(value))
        snprintf(out, size, "%lld", (long long)json_integer_value(value));
}

static void SendDiscoverAnswer(vUzuDevice* device, ComMessage* request)
{
    ComMessage* answer = nullptr;
    if (vUzuDevice_CreateResponseMessage(device, -1, request, &answer) != 0) {
        NLOG_PEER_ERR(kTag, "Failed to create Discover answer");
        return;
    }
    Buffer* b = &answer->body;
    int r = Buffer_AddUInt8(b, 1);
    uint8_t identifier[16] = {};
    if (device->ownId.type == ComValue_Type_UUID)
        memcpy(identifier, device->ownId.value.UUID, 16);
    r |= Buffer_AddBuffer(b, identifier, 16);
    char name[ComValue_VALUE_SIZE], area[32];
    ConfigText("name", name, sizeof name);
    ConfigText("area", area, sizeof area);
    r |= Buffer_AddString(b, name);
    r |= Buffer_AddString(b, area);
    for (LinkedListNode* n = device->sessions.first; n && r == 0; n = n->next) {
        vUzuSession* s = static_cast<vUzuSession*>(n->item);
        if (s->remoteId.type != ComValue_Type_NONE && !Equal(&s->remoteId, &request->src))
            continue;
        r |= Buffer_AddBuffer(b, s->type.bytes, 16);
        r |= Buffer_AddComValue(b, &s->function);
        r |= Buffer_AddComValue(b, &s->channel);
    }
    if (r != 0 || vUzuDevice_SendMessage(device, answer, 1000, 0) != 0) {
        NLOG_PEER_ERR(kTag, "Failed to send Discover answer");
        vUzuDevice_DestroyMessage(device, answer);
    }
}

// Signs the challenge with the device's own key. Nothing is sent on any shortfall.
static void SendSignAnswer(vUzuDevice* device, ComMessage* request, const uint8_t* challenge, uint8_t length)
{
    if (device->ownId.type != ComValue_Type_UUID)
        return;
    char idText[uuid_TEXT_SIZE];
    uuid_ToString(device->ownId.value.UUID, idText);
    ComKey* key = Auth_Client_AddAndUnlockKey(idText, 0);
    if (!key)
        return;
    ComMessage* answer = nullptr;
    if (vUzuDevice_CreateResponseMessage(device, -1, request, &answer) != 0)
        return;
    uint8_t signature[512];
    uint32_t n = sizeof signature;
    int r;
    if (Auth_Client_TakePeerKeyUse("Sign", ComValue_ToString(&request->src)) != 0) {
        r = Buffer_AddInt8(&answer->body, vUzuDevice_SIGN_BUSY);
    } else if (ComKey_CreateSignature(key, challenge, length, signature, &n) != 0) {
        r = Buffer_AddInt8(&answer->body, -3);
    } else if (n > 256) {
        r = Buffer_AddInt8(&answer->body, -4);
    } else {
        // A length byte of 0 stands for 256, as in signed bodies, so a 2048-bit key can answer.
        r = Buffer_AddInt8(&answer->body, 0);
        r |= Buffer_AddUInt8(&answer->body, (uint8_t)(n == 256 ? 0 : n));
        r |= Buffer_AddBuffer(&answer->body, signature, n);
    }
    if (r != 0 || vUzuDevice_SendMessage(device, answer, 1000, 0) != 0)
        vUzuDevice_DestroyMessage(device, answer);
}

// Answers a transfer request that this device will not take: result 0, refused 1, reason.
static void RefuseTransfer(vUzuDevice* device, ComMessage* segment, uint8_t reason)
{
    ComMessage* answer = nullptr;
    if (vUzuDevice_CreateResponseMessage(device, 3, segment, &answer) != 0)
        return;
    answer->segment = segment->segment;
    int r = Buffer_AddUInt8(&answer->body, 0);
    r |= Buffer_AddUInt8(&answer->body, 1);
    r |= Buffer_AddUInt8(&answer->body, reason);
    if (r != 0 || vUzuDevice_SendMessage(device, answer, 1000, 0) != 0)
        vUzuDevice_DestroyMessage(device, answer);
}

int vUzuDevice_MessageReceived(vUzuDevice* device, ComMessage* message, uint64_t now)
{
    if (!device || !message)
        return 0;
    if (message->type == ComMessage_Type_ServiceRequest && IsMethod(message, "Discover")) {
        SendDiscoverAnswer(device, message);
    } else if (message->type == ComMessage_Type_ServiceRequest && IsMethod(message, "Sign")) {
        uint8_t first = 0, length = 0;
        if (Buffer_ReadUInt8(&message->body, &first) != 0 || first != 1)
            return 0;
        if (Buffer_ReadUInt8(&message->body, &length) == 0 && message->body.unread >= length)
            SendSignAnswer(device, message, Buffer_GetReadPtr(&message->body), length);
    }
    if (message->type == ComMessage_Type_SegmentRequest) {
        vUzuSegmentReceiver* receiver = nullptr;
        if (vUzuDevice_GetReceiverSegment(device, message, &receiver) == 0)
            return vUzuSegmentReceiver_MessageReceived(receiver, message, now);
        uint8_t reason = 0;
        if (message->segment.address == 0 && message->segment.size != 0 &&
            vUzuSegmentReceiver_Admit(device, message, now, &reason) != 0) {
            RefuseTransfer(device, message, reason);
            return 1;
        }
        if (vUzuDevice_CreateReceiverSegment(device, message, &receiver) == 0)
            return vUzuSegmentReceiver_MessageReceived(receiver, message, now);
    }
    for (LinkedListNode* n = device->sessions.first; n; n = n->next) {
        vUzuSession* s = static_cast<vUzuSession*>(n->item);
        if (!Equal(&s->function, &message->function))
            continue;
        if (Equal(&s->channel, &message->channel) ||
            (message->cryptography.AES_Encrypted && s->channel.type == ComValue_Type_NONE)) {
            vUzuSession_MessageReceived(s, message, now);
            return 1;
        }
    }
    if (ComMessage_IsServiceType(message->type))
        return 0;
    if (device->upper.MessageReceived)
        return device->upper.MessageReceived(device->upper.user, message, now);
    return 0;
}

// Works every entry of a list whose items may unlink themselves or others while they work:
// each is visited only while it is still in the list.
template <typename T, typename Fn>
static void ForEachStillListed(LinkedList* list, Fn fn)
{
    std::vector<T*> items;
    for (LinkedListNode* n = list->first; n; n = n->next)
        items.push_back(static_cast<T*>(n->item));
    for (T* item : items)
        if (LinkedList_IndexOf(list, item) >= 0)
            fn(item);
}

void vUzuDevice_Work(vUzuDevice* device, uint64_t now)
{
    if (!device)
        return;
    if (device->sessionTimer <= now) {
        device->sessionTimer = now + vUzuDevice_SESSION_PERIOD_MS;
        ForEachStillListed<vUzuSession>(&device->sessions, [now](vUzuSession* s) { vUzuSession_Work(s, now); });
    }
    // Every receiver and sender that ended is freed in the pass that ended it.
    for (LinkedListNode *n = device->receivers.first, *next; n; n = next) {
        vUzuSegmentReceiver* r = static_cast<vUzuSegmentReceiver*>(n->item);
        vUzuSegmentReceiver_Work(r, now);
        next = n->next;
        if (r->state == vUzuSegmentReceiver_State_Dispose) {
            LinkedList_Remove(&device->receivers, r);
            vUzuSegmentReceiver_DisposePtr(&r);
        }
    }
    for (LinkedListNode *n = device->senders.first, *next; n; n = next) {
        vUzuSegmentSender* s = static_cast<vUzuSegmentSender*>(n->item);
        vUzuSegmentSender_Work(s, now);
        next = n->next;
        if (s->state == vUzuSegmentSender_State_Dispose) {
            LinkedList_Remove(&device->senders, s);
            vUzuSegmentSender_DisposePtr(&s);
        }
    }
}

void vUzuDevice_RemoveCallbacks(vUzuDevice* device, void* user)
{
    if (!device)
        return;
    for (LinkedListNode* n = device->senders.first; n; n = n->next)
        vUzuSegmentSender_RemoveCallbacks(static_cast<vUzuSegmentSender*>(n->item), user);
    for (LinkedListNode* n = device->receivers.first; n; n = n->next)
        vUzuSegmentReceiver_RemoveCallbacks(static_cast<vUzuSegmentReceiver*>(n->item), user);
    if (device->transport)
        vUzuTransport_RemoveCallbacks(device->transport, user);
}

int vUzuDevice_CreateReceiverSegment(vUzuDevice* device, const ComMessage* request, vUzuSegmentReceiver** out)
{
    if (out)
        *out = nullptr;
    vUzuSegmentReceiver* receiver = nullptr;
    if (!device || vUzuSegmentReceiver_InitializePtr(device, request, &receiver) != 0)
        return -1;
    if (LinkedList_AddLast(&device->receivers, receiver) != 0) {
        vUzuSegmentReceiver_DisposePtr(&receiver);
        return -2;
    }
    if (out)
        *out = receiver;
    return 0;
}

int vUzuDevice_GetReceiverSegment(vUzuDevice* device, const ComMessage* segment, vUzuSegmentReceiver** out)
{
    if (!device || !segment)
        return 1;
    for (LinkedListNode* n = device->receivers.first; n; n = n->next) {
        vUzuSegmentReceiver* r = static_cast<vUzuSegmentReceiver*>(n->item);
        if (r->state != vUzuSegmentReceiver_State_Dispose && Equal(&r->segmentId, &segment->segment.id) &&
            Equal(&r->src, &segment->src)) {
            if (out)
                *out = r;
            return 0;
        }
    }
    return 1;
}

int vUzuDevice_CreateSenderSegment(vUzuDevice* device, const ComValue* segmentId, ComMessage* message,
                                   vUzuSegmentSender** out)
{
    if (out)
        *out = nullptr;
    if (!device || !device->transport)
        return -2;
    ComValue id;
    if (segmentId)
        id = *segmentId;
    else
        vUzuTransport_GetNextSegmentID(device->transport, &id);
    vUzuSegmentSender* sender = nullptr;
    if (vUzuSegmentSender_InitializePtr(device, &id, message, &sender) != 0)
        return -1;
    if (LinkedList_AddLast(&device->senders, sender) != 0) {
        sender->message = nullptr;
        vUzuSegmentSender_DisposePtr(&sender);
        return -2;
    }
    if (out)
        *out = sender;
    return 0;
}

int vUzuDevice_GetSenderSegment(vUzuDevice* device, const ComValue* segmentId, vUzuSegmentSender** out)
{
    if (!device || !segmentId)
        return 1;
    for (LinkedListNode* n = device->senders.first; n; n = n->next) {
        vUzuSegmentSender* s = static_cast<vUzuSegmentSender*>(n->item);
        if (Equal(&s->segmentId, segmentId)) {
            if (out)
                *out = s;
            return 0;
        }
    }
    return 1;
}

void vUzuDevice_Dispose(vUzuDevice* device)
{
    if (device)
        device->disposed = 1;
}

void vUzuDevice_Cleanup(vUzuDevice* device)
{
    if (!device)
        return;
    for (LinkedListNode* n = device->sessions.first; n; n = n->next)
        static_cast<vUzuSession*>(n->item)->device = nullptr;
    LinkedList_Clear(&device->sessions);
    device->sessionCursor = nullptr;
    while (device->receivers.first) {
        vUzuSegmentReceiver* r = static_cast<vUzuSegmentReceiver*>(LinkedList_RemoveFirst(&device->receivers));
        vUzuSegmentReceiver_DisposePtr(&r);
    }
    while (device->senders.first) {
        vUzuSegmentSender* s = static_cast<vUzuSegmentSender*>(LinkedList_RemoveFirst(&device->senders));
        if (s->message && s->message->state == ComMessage_State_SEGMENTED)
            s->message->state = ComMessage_State_REMOVE;
        s->message = nullptr;
        vUzuSegmentSender_DisposePtr(&s);
    }
    device->disposed = 0;
}

void vUzuDevice_DisposePtr(vUzuDevice** device)
{
    if (!device || !*device)
        return;
    vUzuDevice_Cleanup(*device);
    LinkedList_Dispose(&(*device)->sessions);
    LinkedList_Dispose(&(*device)->receivers);
    LinkedList_Dispose(&(*device)->senders);
    delete *device;
    *device = nullptr;
}
