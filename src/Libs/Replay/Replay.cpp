// Libs/Replay/Replay.cpp
#include "Libs/Replay/Replay.h"

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

Replay* g_Replay = nullptr;

namespace {

constexpr const char* kTag = "Replay";

constexpr const char* kVisuals[] = {"line", "step", "bars", "area", "points"};

int Fail(json_t** reply, const char* text)
{
    *reply = json_string(text);
    return -1;
}

json_t* Ok() { return json_pack("{s:b}", "ok", 1); }

// The body's "id" when it is a canonical (lower-case) uuid text: only such a text names a
// metadata file. 0; -1 no "id" string (answered); -2 not canonical.
int TakeId(const json_t* request, json_t** reply, const char** out)
{
    const char* id = json_string_value(json_object_get(request, "id"));
    if (!id) return Fail(reply, "Missing id");
    uuid parsed{};
    if (!uuid_Validate(id) || uuid_Parse(&parsed, id) != 0 || strcmp(parsed.text, id) != 0) return -2;
    *out = id;
    return 0;
}

int SetInsights(const json_t* request, json_t** reply)
{
    const char* id = nullptr;
    int t = TakeId(request, reply, &id);
    if (t == -1) return -1;
    double x = json_number_value(json_object_get(request, "x"));
    double y = json_number_value(json_object_get(request, "y"));
    if (t != 0 || TimeSeriesMeta_SetInsights(id, x, y) != 0) return Fail(reply, "Failed to store insights placement");
    *reply = Ok();
    return 0;
}

// ClearInsights and ClearVisual: nothing stored to clear is no failure.
int Clear(const json_t* request, json_t** reply, int (*clear)(const char*), const char* failure)
{
    const char* id = nullptr;
    int t = TakeId(request, reply, &id);
    if (t == -1) return -1;
    if (t != 0 || clear(id) < 0) return Fail(reply, failure);
    *reply = Ok();
    return 0;
}

int SetVisual(const json_t* request, json_t** reply)
{
    const char* id = nullptr;
    int t = TakeId(request, reply, &id);
    if (t == -1) return -1;
    const json_t* v = json_object_get(request, "visual");
    const char* visual = json_string_value(v);
    if (v && !json_is_null(v) && !visual) return Fail(reply, "Unknown visual");
    if (visual && *visual) {
        bool known = false;
        for (const char* k : kVisuals) known = known || strcmp(k, visual) == 0;
        if (!known) return Fail(reply, "Unknown visual");
    }
    if (t != 0 || TimeSeriesMeta_SetVisual(id, visual) < 0) return Fail(reply, "Failed to store visual");
    *reply = Ok();
    return 0;
}

// The "Core" session takes its children with it when it ends (the cloud link went away).
int SessionGone(EventHooks*, uint32_t, EventHookEntry* entry, vUzuSession*)
{
    static_cast<Replay*>(entry->ctx)->session = nullptr;
    return 0;
}

}  // namespace

int Replay_Initialize()
{
    if (g_Replay) return 1;
    auto* r = static_cast<Replay*>(WAllocator_Calloc(int32_t(sizeof(Replay))));
    if (!r) return -1;
    LinkedList_Initialize(&r->sessions);
    r->task = StateMachineWorker_CreateTask(r, Replay_Work, "Replay", nullptr);
    if (!r->task) {
        WAllocator_Free(r);
        return -1;
    }
    ComValue channel{};
    ComValue_Parse("STRING(Replay)", &channel);
    int s = TuloCore_SpawnSession(&channel, Replay_SESSION_TYPE, &r->session);
    if (s != 0 || !r->session) {
        r->session = nullptr;
        NLOG_ERR(kTag, "TuloCore_SpawnSession(%s): %i", "STRING(Replay)", s);
    } else {
        r->session->upper.user = r;
        r->session->upper.MessageReceived = nullptr;
        r->session->upper.JSONMessageReceived = reinterpret_cast<void*>(&Replay_MessageReceived);
        EventHooks_HookEvent(&r->session->hooks, vUzuSession_Event_Disposed, r, SessionGone);
    }
    g_Replay = r;
    return 0;
}

void Replay_Dispose()
{
    Replay* r = g_Replay;
    if (!r) return;
    g_Replay = nullptr;
    while (r->sessions.count > 0) ReplaySession_Dispose(static_cast<ReplaySession*>(LinkedList_RemoveFirst(&r->sessions)));
    LinkedList_Dispose(&r->sessions);
    if (r->session) TuloCore_UnSpawnSession(r->session);
    if (r->task) StateMachineWorker_DeleteTask(r->task);
    WAllocator_Free(r);
}

ReplaySession* Replay_NewSession(const ComValue* requester)
{
    if (!g_Replay) return nullptr;
    if (g_Replay->sessions.count >= Replay_MAX_SESSIONS) {
        NLOG_ERR(kTag, "Replay_NewSession: %i replay sessions open, no room for more", int(g_Replay->sessions.count));
        return nullptr;
    }
    ReplaySession* s = nullptr;
    int r = ReplaySession_Initialize(requester, &s);
    if (r == 0 && LinkedList_AddLast(&g_Replay->sessions, s) != 0) {
        ReplaySession_Dispose(s);
        r = -2;
    }
    if (r != 0) {
        NLOG_ERR(kTag, "Replay_NewSession: Failed to initialize replay session: %i", r);
        return nullptr;
    }
    return s;
}

void Replay_Work(StateMachineTask* task, uint64_t now)
{
    auto* r = static_cast<Replay*>(task->user);
    for (LinkedListNode* n = r->sessions.first; n; n = n->next) {
        auto* s = static_cast<ReplaySession*>(n->item);
        if (ReplaySession_Work(s, now) == 1) {
            LinkedList_Remove(&r->sessions, s);
            ReplaySession_Dispose(s);
            return;
        }
    }
}

void Replay_CatalogEntry(const char* uuidText, const char* name, const char* description, void* ctx)
{
    auto* items = static_cast<json_t*>(ctx);
    if (!name || !*name) return;
    TimeSeries ts{};
    int r = TimeSeries_Initialize(&ts, uuidText);
    if (r != 0) {
        TimeSeries_Dispose(&ts);
        return;
    }
    json_t* e = json_pack("{s:s s:s s:I s:I s:I s:i s:s}", "id", ts.id.text, "name", name, "start",
                          json_int_t(ts.start), "end", json_int_t(TimeSeries_GetEndTime(&ts)), "interval",
                          json_int_t(ts.interval), "type", int(ts.valueType), "unit", ts.unit);
    TimeSeries_Dispose(&ts);
    if (!e) return;
    if (description && *description) json_object_set_new(e, "description", json_string(description));
    char* visual = nullptr;
    if (TimeSeriesMeta_GetVisual(uuidText, &visual) == 0) {
        json_object_set_new(e, "visual", json_string(visual));
        WAllocator_Free(visual);
    }
    double x = 0, y = 0;
    if (TimeSeriesMeta_GetInsights(uuidText, &x, &y) == 0)
        json_object_set_new(e, "insights", json_pack("{s:f s:f}", "x", x, "y", y));
    json_array_append_new(items, e);
}

int Replay_MessageReceived(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
    (void)user;
    (void)now;
    if (!message || (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted)) return -1;
    if (message->method.type != ComValue_Type_STRING) return -1;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    const char* method = message->method.value.STRING;
    if (strcmp(method, "Discover") == 0) {
        *reply = json_pack("{s:s s:i}", "name", "Replay", "version", Replay_VERSION);
        return 0;
    }
    if (strcmp(method, "List") == 0) {
        json_t* items = json_array();
        if (!items) return -1;
        TimeSeriesMeta_EnumerateAll(Replay_CatalogEntry, items);
        *reply = json_pack("{s:o}", "items", items);
        return 0;
    }
    if (strcmp(method, "SetInsights") == 0) return SetInsights(request, reply);
    if (strcmp(method, "ClearInsights") == 0)
        return Clear(request, reply, TimeSeriesMeta_ClearInsights, "Failed to clear insights placement");
    if (strcmp(method, "SetVisual") == 0) return SetVisual(request, reply);
    if (strcmp(method, "ClearVisual") == 0)
        return Clear(request, reply, TimeSeriesMeta_ClearVisual, "Failed to clear visual");
    if (strcmp(method, "NewSession") == 0) {
        ReplaySession* s = Replay_NewSession(&message->src);
        if (!s) return Fail(reply, "Failed to start replay session");
        *reply = json_pack("{s:s}", "id", ReplaySession_GetID(s));
        return 0;
    }
    return Fail(reply, "Unknown method");
}
