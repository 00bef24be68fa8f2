// Libs/Replay/ReplaySession.cpp
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Replay/Replay.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "ReplaySession";

bool IsMethod(const ComMessage* m, const char* name)
{
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.value.STRING, name) == 0;
}

// A send failure every frame would be ten lines a second: one a second is enough.
void LogSendFailure(ReplaySession* s, const char* text, int r, uint64_t now)
{
    if (s->lastErrorLog != 0 && now - s->lastErrorLog < 1000) return;
    s->lastErrorLog = now ? now : 1;
    NLOG_ERR(kTag, "%s: %i", text, r);
}

// The "Core" session takes its children with it when it ends (the cloud link went away).
int SessionGone(EventHooks*, uint32_t, EventHookEntry* entry, vUzuSession*)
{
    static_cast<ReplaySession*>(entry->ctx)->session = nullptr;
    return 0;
}

void Send(ReplaySession* s, ComMessage* m, const char* failure, uint64_t now)
{
    int r = vUzuSession_SendMessage(s->session, m, Replay_SEND_TIMEOUT_MS, Replay_SEND_RETRIES, nullptr, nullptr);
    if (r != 0) {
        LogSendFailure(s, failure, r, now);
        vUzuSession_DestroyMessage(s->session, m);
    }
}

// The Response to a Request (other kinds are not answered); bytes are the whole body.
void Answer(ReplaySession* s, const ComMessage* request, const Buffer* body, const char* failure, uint64_t now)
{
    if (request->type != ComMessage_Type_Request || !s->session) return;
    ComMessage* m = nullptr;
    int r = vUzuSession_CreateResponseMessage(s->session, int32_t(body->length), request, &m);
    if (r != 0 || !m) {
        LogSendFailure(s, failure, r, now);
        return;
    }
    if (Buffer_AddBuffer(&m->body, body->data, body->length) != 0) {
        LogSendFailure(s, failure, -1, now);
        vUzuSession_DestroyMessage(s->session, m);
        return;
    }
    Send(s, m, failure, now);
}

// A small fixed body for the answers.
struct Body {
    uint8_t bytes[64];
    Buffer buffer;
    Body() { Buffer_Set(&buffer, bytes, sizeof bytes); }
};

ReplayLoaded* FindLoaded(ReplaySession* s, const uint8_t id[uuid_SIZE])
{
    char text[uuid_TEXT_SIZE];
    uuid_ToString(id, text);
    for (LinkedListNode* n = s->loaded.first; n; n = n->next) {
        auto* l = static_cast<ReplayLoaded*>(n->item);
        if (strcmp(l->id, text) == 0) return l;
    }
    return nullptr;
}

void Load(ReplaySession* s, ComMessage* m, uint64_t now)
{
    uint8_t version = 0;
    if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1) return;
    uint8_t id[uuid_SIZE];
    if (Buffer_ReadBuffer(&m->body, id, uuid_SIZE) != uuid_SIZE) {
        NLOG_ERR(kTag, "ReplaySession_BinaryReceived: Failed to read load ID");
        return;
    }
    char text[uuid_TEXT_SIZE];
    uuid_ToString(id, text);
    TimeSeries* ts = ReplaySession_Load(s, text);
    Body b;
    Buffer_AddUInt8(&b.buffer, 1);
    if (!ts) {
        Buffer_AddInt8(&b.buffer, -1);
    } else {
        Buffer_AddInt8(&b.buffer, 0);
        Buffer_AddUInt64(&b.buffer, ts->start);
        Buffer_AddUInt64(&b.buffer, TimeSeries_GetEndTime(ts));
        Buffer_AddUInt64(&b.buffer, ts->interval);
        Buffer_AddUInt8(&b.buffer, ts->valueType);
        Buffer_AddString(&b.buffer, ts->unit);
    }
    Answer(s, m, &b.buffer, "ReplaySession load response send failed", now);
}

void SetFrame(ReplaySession* s, ComMessage* m, uint64_t now)
{
    int8_t result = 0;
    uint8_t version = 0;
    uint8_t id[uuid_SIZE];
    uint64_t from = 0, to = 0;
    if (Buffer_ReadUInt8(&m->body, &version) != 0)
        result = -2;
    else if (version != 1)
        result = -1;
    else if (Buffer_ReadBuffer(&m->body, id, uuid_SIZE) != uuid_SIZE || Buffer_ReadUInt64(&m->body, &from) != 0 ||
             Buffer_ReadUInt64(&m->body, &to) != 0)
        result = -2;
    else
        result = int8_t(ReplaySession_SetFrame(s, id, from, to));
    Body b;
    Buffer_AddUInt8(&b.buffer, 1);
    Buffer_AddInt8(&b.buffer, result);
    Answer(s, m, &b.buffer, "ReplaySession SetFrame send failed", now);
}

// One "Frame" of the walk's next slots; nothing is sent when no sample was found.
void SendFrame(ReplaySession* s, uint64_t now)
{
    if (!s->session) return;
    ComMessage* m = nullptr;
    int r = vUzuSession_CreateMessage(s->session, &s->requester, ComMessage_Type_UnAck, "Frame", -1, &m);
    if (r != 0 || !m) {
        LogSendFailure(s, "ReplaySession SetFrame send failed", r, now);
        return;
    }
    vUzuDevice* device = s->session->encrypted ? s->session->encrypted->device : s->session->device;
    int max = device && device->transport ? vUzuTransport_GetMaxSize(device->transport, m) : ComMessage_MAX_SIZE;
    uint32_t room = max > Replay_FRAME_HEADROOM ? uint32_t(max - Replay_FRAME_HEADROOM) : 0;
    Buffer_AddUInt8(&m->body, 1);
    Buffer_AddUInt8(&m->body, 0);
    uint32_t taken = 0;
    uint8_t count = 0;
    uint32_t slot = 0;
    while (taken < Replay_FRAME_MAX_SAMPLES && m->body.length + Replay_FRAME_SAMPLE_ROOM <= room &&
           ReplayWalk_Peek(&s->walk, &slot) == 0) {
        uint64_t t = s->rangeStart + uint64_t(slot) * s->current->interval;
        ComValue v{};
        v.type = s->current->valueType;
        uint64_t at = t;
        if (TimeSeries_GetValue(s->current, &at, &v, 0) == TimeSeriesGetResult_found) {
            uint32_t before = m->body.length;
            if (Buffer_AddUInt64(&m->body, t) != 0 || Buffer_AddComValue(&m->body, &v) != 0 ||
                m->body.length > room) {
                // Does not fit: the slot waits for the next frame, unless the frame is empty, when
                // the sample is larger than any frame and is passed over.
                Buffer_ReverseWrite(&m->body, m->body.length - before);
                if (count > 0) break;
            } else {
                count++;
            }
        }
        ReplayWalk_Advance(&s->walk);
        taken++;
    }
    if (count == 0) {
        vUzuSession_DestroyMessage(s->session, m);
        return;
    }
    Buffer_WriteBuffer(&m->body, 1, &count, 1);
    Send(s, m, "ReplaySession SetFrame send failed", now);
}

void SendEndFrame(ReplaySession* s, uint64_t now)
{
    if (!s->session) return;
    ComMessage* m = nullptr;
    int r = vUzuSession_CreateMessage(s->session, &s->requester, ComMessage_Type_UnAck, "EndFrame", 1, &m);
    if (r != 0 || !m) {
        LogSendFailure(s, "ReplaySession SetFrame send failed", r, now);
        return;
    }
    Buffer_AddUInt8(&m->body, 1);
    Send(s, m, "ReplaySession SetFrame send failed", now);
}

}  // namespace

int ReplaySession_Initialize(const ComValue* requester, ReplaySession** out)
{
    if (!out) return -1;
    *out = nullptr;
    auto* s = static_cast<ReplaySession*>(WAllocator_Calloc(int32_t(sizeof(ReplaySession))));
    if (!s) return -2;
    uuid_Generate(&s->id);
    if (requester) s->requester = *requester;
    LinkedList_Initialize(&s->loaded);
    ComValue channel{};
    channel.type = ComValue_Type_UUID;
    channel.size = uuid_SIZE;
    memcpy(channel.value.UUID, s->id.bytes, uuid_SIZE);
    vUzuSession* core = g_TuloCore.coreSession ? g_TuloCore.coreSession->session : nullptr;
    int r = core ? vUzuSession_Spawn(core, ReplaySession_SESSION_TYPE, &core->function, &channel, &s->requester,
                                     &s->session)
                 : -2;
    if (r != 0 || !s->session) {
        NLOG_ERR(kTag, "vUzuSession_Spawn failed: %i", r);
        WAllocator_Free(s);
        return -3;
    }
    s->session->upper.user = s;
    s->session->upper.JSONMessageReceived = nullptr;
    s->session->upper.MessageReceived = ReplaySession_BinaryReceived;
    EventHooks_HookEvent(&s->session->hooks, vUzuSession_Event_Disposed, s, SessionGone);
    *out = s;
    return 0;
}

const char* ReplaySession_GetID(const ReplaySession* session) { return session ? session->id.text : nullptr; }

TimeSeries* ReplaySession_Load(ReplaySession* session, const char* uuidText)
{
    uuid id{};
    if (!session || !uuidText || uuid_Parse(&id, uuidText) != 0) return nullptr;
    if (ReplayLoaded* l = FindLoaded(session, id.bytes)) return l->series;
    if (session->loaded.count >= ReplaySession_MAX_LOADED) return nullptr;
    TimeSeries* ts = nullptr;
    int r = TimeSeriesRegistry_Acquire(id.text, 0, &ts);
    if (r < 0) {
        NLOG_ERR(kTag, "ReplaySession: TimeSeriesRegistry_Acquire failed: %i", r);
        return nullptr;
    }
    if (r == TimeSeriesAcquireResult_newFile) {
        TimeSeriesRegistry_Release(id.text, 0);
        return nullptr;
    }
    auto* l = static_cast<ReplayLoaded*>(WAllocator_Calloc(int32_t(sizeof(ReplayLoaded))));
    char* text = static_cast<char*>(WAllocator_Alloc(uuid_TEXT_SIZE));
    if (!l || !text || LinkedList_AddLast(&session->loaded, l) != 0) {
        WAllocator_Free(l);
        WAllocator_Free(text);
        TimeSeriesRegistry_Release(id.text, 0);
        return nullptr;
    }
    memcpy(text, id.text, uuid_TEXT_SIZE);
    l->id = text;
    l->series = ts;
    return ts;
}

int ReplaySession_SetFrame(ReplaySession* session, const uint8_t seriesId[uuid_SIZE], uint64_t from, uint64_t to)
{
    ReplayLoaded* l = FindLoaded(session, seriesId);
    if (!l || to < from) return -3;
    uint64_t interval = l->series->interval;
    if (interval == 0) return -3;
    uint64_t first = from / interval;
    uint64_t slots = to / interval - first + 1;
    if (slots < 2 || slots > ReplayWalk_MAX_SLOTS || to / interval + 1 > UINT64_MAX / interval) return -3;
    session->current = l->series;
    session->rangeStart = first * interval;
    session->rangeEnd = (to / interval + 1) * interval;
    session->nextFrame = 0;
    ReplayWalk_Start(&session->walk, uint32_t(slots));
    session->active = 1;
    return 0;
}

int ReplaySession_BinaryReceived(void* user, ComMessage* message, uint64_t now)
{
    auto* s = static_cast<ReplaySession*>(user);
    if (!s || !message) return 0;
    // The session layer already keeps to the requester; this holds also for a message handed
    // on by another path.
    if (ComValue_Compare(&s->requester, &message->src) != 0) return 0;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return 0;
    if (IsMethod(message, "Heartbeat")) {
        s->heartbeatDeadline = now + Replay_HEARTBEAT_MS;
        Body b;
        Buffer_AddUInt8(&b.buffer, 1);
        Answer(s, message, &b.buffer, "ReplaySession Heartbeat send failed", now);
        return 1;
    }
    if (IsMethod(message, "load")) {
        Load(s, message, now);
        return 1;
    }
    if (IsMethod(message, "SetFrame")) {
        SetFrame(s, message, now);
        return 1;
    }
    return 0;
}

int ReplaySession_Work(ReplaySession* session, uint64_t now)
{
    if (session->heartbeatDeadline == 0) session->heartbeatDeadline = now + Replay_HEARTBEAT_MS;
    if (now >= session->heartbeatDeadline) return 1;
    if (!session->active || now < session->nextFrame) return 0;
    if (session->walk.done) {
        SendEndFrame(session, now);
        session->active = 0;
        return 0;
    }
    session->nextFrame = now + Replay_FRAME_PERIOD_MS;
    SendFrame(session, now);
    return 0;
}

void ReplaySession_Dispose(ReplaySession* session)
{
    if (!session) return;
    while (session->loaded.count > 0) {
        auto* l = static_cast<ReplayLoaded*>(LinkedList_RemoveFirst(&session->loaded));
        TimeSeriesRegistry_Release(l->id, 0);
        WAllocator_Free(l->id);
        WAllocator_Free(l);
    }
    LinkedList_Dispose(&session->loaded);
    // Unspawning raises Disposed, which clears the pointer while the record still stands.
    if (session->session) TuloCore_UnSpawnSession(session->session);
    WAllocator_Free(session);
}
