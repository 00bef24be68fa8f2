// Libs/wScheduleV2/wSchedulesV2.cpp
#include "Libs/wScheduleV2/wSchedulesV2.h"

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

wSchedulesV2* g_wSchedulesV2 = nullptr;

namespace {

constexpr const char* kTag = "wSchedulesV2";

int Fail(json_t** reply, const char* text, int code)
{
    *reply = json_string(text);
    return code;
}

const char* Text(const json_t* request, const char* name)
{
    const char* s = nullptr;
    return jansson_extend_getStringValueByName(request, name, &s) == JanssonExtendResult_ok ? s : nullptr;
}

int Find(wSchedulesV2* r, const json_t* request, json_t** reply, wScheduleV2** out)
{
    const char* id = Text(request, "uuid");
    if (!id) return Fail(reply, "Missing uuid", -1);
    if (wSchedulesV2_GetSchedule(r, id, out) != 0) return Fail(reply, "Schedule not found", -2);
    return 0;
}

int Read(wSchedulesV2* r, const json_t* request, json_t** reply)
{
    wScheduleV2* s = nullptr;
    int f = Find(r, request, reply, &s);
    if (f != 0) return f;
    uint8_t items = 1;
    jansson_extend_getBoolValueByName(request, "items", &items);
    json_t* doc = wScheduleV2_ToJSON(s, items);
    if (!doc) return Fail(reply, "Failed to read schedule", -3);
    *reply = doc;
    return 0;
}

int Create(wSchedulesV2* r, const json_t* request, json_t** reply)
{
    const char* name = Text(request, "name");
    wScheduleV2_OutputNames names{};
    json_t* outputs = nullptr;
    if (jansson_extend_getArrayByName(request, "outputs", &outputs) == JanssonExtendResult_ok) {
        for (size_t i = 0; i < json_array_size(outputs) && i < wScheduleV2_OUTPUTS; i++) {
            const char* o = json_string_value(json_array_get(outputs, i));
            if (o) snprintf(names[i], sizeof names[i], "%s", o);
        }
    }
    wScheduleV2* s = nullptr;
    int o = wSchedulesV2_OpenOrCreate(r, Text(request, "uuid"), name ? name : "Unnamed", &names, &s);
    if (o == -2) return Fail(reply, "Too many schedules", -1);
    if (o < 0) return Fail(reply, "Failed to create schedule", -1);
    wScheduleV2_Save(s);
    *reply = json_pack("{ssss}", "uuid", s->id.text, "name", s->name);
    return 0;
}

// The whole request is checked before anything changes: the version, then every item; a write
// refused at either step leaves the schedule as it was.
int Write(wSchedulesV2* r, const json_t* request, json_t** reply)
{
    wScheduleV2* s = nullptr;
    int f = Find(r, request, reply, &s);
    if (f != 0) return f;
    int32_t version = 0;
    if (jansson_extend_getIntValueByName(request, "version", &version) != JanssonExtendResult_ok || version != 2)
        return Fail(reply, "Failed to write schedule", -3);
    json_t* items = json_object_get(request, "items");
    LinkedList fresh;
    LinkedList_Initialize(&fresh);
    if (json_is_array(items)) {
        int rr = wScheduleV2_ReadItemList(s, items, &fresh);
        if (rr != 0) {
            NLOG_ERR(kTag, "wSchedulesV2_ApplyWrite: items refused: %i", rr);
            return Fail(reply, "Failed to write schedule", -3);
        }
    }
    int set = wScheduleV2_SetData(s, request);
    if (set < 0) {
        wScheduleV2_DisposeItemList(&fresh);
        return Fail(reply, "Failed to write schedule", -3);
    }
    if (json_is_array(items)) wScheduleV2_ReplaceItems(s, &fresh);
    if (s->changed && wScheduleV2_Save(s) != 0) return Fail(reply, "Failed to write schedule", -3);
    *reply = json_object();
    return 0;
}

int Events(wSchedulesV2* r, const json_t* request, json_t** reply)
{
    wScheduleV2* s = nullptr;
    int f = Find(r, request, reply, &s);
    if (f != 0) return f;
    const char* from = Text(request, "from");
    const char* to = Text(request, "to");
    if (!from || !to) return Fail(reply, "Missing from/to", -3);
    int32_t max = 200;
    jansson_extend_getIntValueByName(request, "max", &max);
    const char* only = Text(request, "item");
    json_t* list = json_array();
    if (!list) return -1;
    for (LinkedListNode* n = s->items.first; n; n = n->next) {
        auto* item = (wScheduleV2Item*)n->item;
        if (only && strcmp(only, item->id.text) != 0) continue;
        json_t* events = wScheduleV2Item_GetEvents(item, from, to, max, 0, 0);
        if (!events) continue;
        json_array_append_new(list, json_pack("{ssssso}", "uuid", item->id.text, "title", item->title.text, "events", events));
    }
    *reply = list;
    return 0;
}

}  // namespace

int wSchedulesV2_InitializeGlobal()
{
    if (g_wSchedulesV2) return 1;
    return wSchedulesV2_Initialize(&g_wSchedulesV2);
}

int wSchedulesV2_Initialize(wSchedulesV2** out)
{
    *out = nullptr;
    auto* r = (wSchedulesV2*)WAllocator_Calloc((int32_t)sizeof(wSchedulesV2));
    if (!r) return -1;
    LinkedList_Initialize(&r->schedules);
    r->nextSerial = 1;
    r->task = StateMachineWorker_CreateTask(r, wSchedulesV2_Work, "wSchedulesV2", "wSchedulesV2");
    if (!r->task) {
        WAllocator_Free(r);
        return -2;
    }
    if (Folder_Create("Schedules") < 0) {
        StateMachineWorker_DeleteTask(r->task);
        WAllocator_Free(r);
        return -3;
    }
    // Without the cloud network (a controller that never connected) schedules still run; the
    // session comes with the network.
    if (g_CloudNetwork && g_CloudNetwork->device) {
        ComValue channel{};
        ComValue_SetString(&channel, "wSchedulesV2", 1);
        int s = TuloCore_SpawnSession(&channel, wSchedulesV2_SESSION_TYPE, &r->session);
        if (s != 0 || !r->session) {
            // The schedule block asks again every second: one line a minute is enough.
            static uint64_t s_lastLog = 0;
            uint64_t now = SystemMonotonicMS(nullptr);
            if (s_lastLog == 0 || now - s_lastLog >= 60000) {
                s_lastLog = now;
                NLOG_ERR(kTag, "wSchedulesV2_Initialize: TuloCore_SpawnSession failed: %i", s);
            }
            StateMachineWorker_DeleteTask(r->task);
            WAllocator_Free(r);
            return -4;
        }
        r->session->upper.user = r;
        r->session->upper.MessageReceived = nullptr;
        r->session->upper.JSONMessageReceived = reinterpret_cast<void*>(&wSchedulesV2_JSON_Received);
    }
    *out = r;
    return 0;
}

void wSchedulesV2_Work(StateMachineTask* task, uint64_t now)
{
    auto* r = (wSchedulesV2*)task->user;
    for (LinkedListNode* n = r->schedules.first; n; n = n->next) wScheduleV2_Work((wScheduleV2*)n->item, now);
}

int wSchedulesV2_GetSchedule(wSchedulesV2* r, const char* uuidText, wScheduleV2** out)
{
    for (LinkedListNode* n = r->schedules.first; uuidText && n; n = n->next) {
        auto* s = (wScheduleV2*)n->item;
        if (strcmp(s->id.text, uuidText) == 0) {
            *out = s;
            return 0;
        }
    }
    return 1;
}

wScheduleV2* wSchedulesV2_GetBySerial(wSchedulesV2* r, uint32_t serial)
{
    for (LinkedListNode* n = r ? r->schedules.first : nullptr; n; n = n->next)
        if (((wScheduleV2*)n->item)->serial == serial) return (wScheduleV2*)n->item;
    return nullptr;
}

int wSchedulesV2_OpenOrCreate(wSchedulesV2* r, const char* uuidText, const char* name,
                              const wScheduleV2_OutputNames* outputNames, wScheduleV2** out)
{
    *out = nullptr;
    if (uuidText && wSchedulesV2_GetSchedule(r, uuidText, out) == 0) return 1;
    if (r->schedules.count >= wSchedulesV2_MAX_SCHEDULES) {
        NLOG_ERR(kTag, "wSchedulesV2_OpenOrCreate: %i schedules open, no room for more", (int)r->schedules.count);
        return -2;
    }
    wScheduleV2* s = nullptr;
    if (wScheduleV2_Initialize(r, uuidText, name, outputNames, &s) != 0) return -1;
    // A random uuid may meet an open one only by accident, but the text is the file's name.
    wScheduleV2* twin = nullptr;
    if (wSchedulesV2_GetSchedule(r, s->id.text, &twin) == 0 || LinkedList_AddLast(&r->schedules, s) != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    s->serial = r->nextSerial++;
    if (r->nextSerial == 0) r->nextSerial = 1;
    *out = s;
    return 0;
}

void wSchedulesV2_RemoveSchedule(wSchedulesV2* r, wScheduleV2* s)
{
    if (!r || !s || LinkedList_IndexOf(&r->schedules, s) < 0) return;
    LinkedList_Remove(&r->schedules, s);
    wScheduleV2_Dispose(s);
}

int wSchedulesV2_JSON_Received(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
    auto* r = (wSchedulesV2*)user;
    if (!r || !message || message->method.type != ComValue_Type_STRING) return 0;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    const char* method = message->method.value.STRING;
    if (strcmp(method, "discover") == 0) {
        *reply = json_pack("{sssi}", "name", "wSchedulesV2", "version", 2);
        return 0;
    }
    if (strcmp(method, "list") == 0) {
        json_t* list = json_array();
        for (LinkedListNode* n = r->schedules.first; list && n; n = n->next) {
            auto* s = (wScheduleV2*)n->item;
            json_array_append_new(list, json_pack("{ssss}", "uuid", s->id.text, "name", s->name));
        }
        *reply = list;
        return 0;
    }
    if (strcmp(method, "read") == 0) return Read(r, request, reply);
    if (strcmp(method, "create") == 0) return Create(r, request, reply);
    if (strcmp(method, "write") == 0) return Write(r, request, reply);
    if (strcmp(method, "item.events") == 0) return Events(r, request, reply);
    if (strcmp(method, "delete") == 0) {
        wScheduleV2* s = nullptr;
        int f = Find(r, request, reply, &s);
        if (f != 0) return f;
        wSchedulesV2_RemoveSchedule(r, s);
        *reply = json_object();
        return 0;
    }
    return 0;
}

void wSchedulesV2_Dispose(wSchedulesV2* r)
{
    if (!r) return;
    if (r->session) TuloCore_UnSpawnSession(r->session);
    if (r->task) StateMachineWorker_DeleteTask(r->task);
    while (r->schedules.count > 0) wScheduleV2_Dispose((wScheduleV2*)LinkedList_RemoveFirst(&r->schedules));
    LinkedList_Dispose(&r->schedules);
    WAllocator_Free(r);
}

void wSchedulesV2_DisposeGlobal()
{
    wSchedulesV2_Dispose(g_wSchedulesV2);
    g_wSchedulesV2 = nullptr;
}
