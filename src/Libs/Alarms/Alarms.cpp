#include "Libs/Alarms/Alarms.h"

#include <cstring>

#include "Libs/StringHelper.h"
#include "Libs/WAllocator.h"

Alarms* g_Alarms = nullptr;

static uint32_t ReadUInt(const json_t* json, const char* key, uint32_t fallback, uint32_t max = 0xFFFFFFFFu)
{
    const json_t* v = json_object_get(json, key);
    if (!json_is_integer(v)) return fallback;
    json_int_t n = json_integer_value(v);
    return n < 0 || n > (json_int_t)max ? fallback : (uint32_t)n;
}

static uint8_t ReadFlag(const json_t* json, const char* key)
{
    return json_is_true(json_object_get(json, key)) ? 1 : 0;
}

int AlarmDefinition_Create(const json_t* json, AlarmDefinition** out)
{
    if (!json || !out) return -1;
    AlarmDefinition* d = (AlarmDefinition*)WAllocator_Calloc(sizeof(AlarmDefinition));
    if (!d) return -2;
    const char* id = json_string_value(json_object_get(json, "id"));
    const char* title = json_string_value(json_object_get(json, "title"));
    const char* description = json_string_value(json_object_get(json, "description"));
    d->id = strdup_(id ? id : "");
    d->title = strdup_(title ? title : "");
    d->description = strdup_(description ? description : "");
    if (!d->id || !d->title || !d->description) {
        AlarmDefinition_Dispose(d);
        return -2;
    }
    d->dynamic = ReadFlag(json, "dynamic");
    d->priority = (uint8_t)ReadUInt(json, "priority", 0, 255);
    d->aid = (uint16_t)ReadUInt(json, "aid", 0, 255);
    d->delay = ReadUInt(json, "delay", 0);
    d->evalInterval = ReadUInt(json, "eval_interval", 1000);
    d->state = ReadFlag(json, "state");
    d->alarming = ReadFlag(json, "alarming");
    d->isSigned = ReadFlag(json, "signed");
    d->blocked = ReadFlag(json, "blocked");
    d->counter = ReadUInt(json, "counter", 0);
    *out = d;
    return 0;
}

void AlarmDefinition_Dispose(AlarmDefinition* d)
{
    if (!d) return;
    WAllocator_Free(d->id);
    WAllocator_Free(d->title);
    WAllocator_Free(d->description);
    WAllocator_Free(d);
}

int AlarmDefinition_Sign(AlarmDefinition* d)
{
    if (!d) return -1;
    if (!d->alarming) return -2;
    d->isSigned = 1;
    d->counter = 0;
    d->dirty = 1;
    return 0;
}

static int SetFlag(AlarmDefinition* d, uint8_t AlarmDefinition::*flag, uint8_t value)
{
    if (!d) return -1;
    d->*flag = value;
    d->dirty = 1;
    return 0;
}

int AlarmDefinition_Unsign(AlarmDefinition* d) { return SetFlag(d, &AlarmDefinition::isSigned, 0); }
int AlarmDefinition_Block(AlarmDefinition* d) { return SetFlag(d, &AlarmDefinition::blocked, 1); }
int AlarmDefinition_Unblock(AlarmDefinition* d) { return SetFlag(d, &AlarmDefinition::blocked, 0); }

int Alarms_Initialize()
{
    if (g_Alarms) return 1;
    g_Alarms = (Alarms*)WAllocator_Calloc(sizeof(Alarms));
    if (!g_Alarms) return -1;
    LinkedList_Initialize(&g_Alarms->definitions);
    return 0;
}

void Alarms_Dispose()
{
    if (!g_Alarms) return;
    while (AlarmDefinition* d = (AlarmDefinition*)LinkedList_RemoveFirst(&g_Alarms->definitions))
        AlarmDefinition_Dispose(d);
    LinkedList_Dispose(&g_Alarms->definitions);
    WAllocator_Free(g_Alarms);
    g_Alarms = nullptr;
}

AlarmDefinition* Alarms_FindDefinition(const char* id)
{
    if (!g_Alarms || !id) return nullptr;
    for (LinkedListNode* n = g_Alarms->definitions.first; n; n = n->next) {
        AlarmDefinition* d = (AlarmDefinition*)n->item;
        if (strcmp(d->id, id) == 0) return d;
    }
    return nullptr;
}

int Alarms_CreateDefinition(const json_t* json)
{
    if (!g_Alarms) return -1;
    if (!json) return -2;
    const char* id = json_string_value(json_object_get(json, "id"));
    if (!id) return -3;
    if (Alarms_FindDefinition(id)) return -4;
    AlarmDefinition* d = nullptr;
    if (AlarmDefinition_Create(json, &d) != 0) return -5;
    if (LinkedList_AddLast(&g_Alarms->definitions, d) != 0) {
        AlarmDefinition_Dispose(d);
        return -5;
    }
    return 0;
}

int Alarms_RemoveDefinition(const char* id)
{
    if (!g_Alarms) return -1;
    if (!id) return -2;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (!d) return -3;
    if (!d->dynamic) return -4;
    LinkedList_Remove(&g_Alarms->definitions, d);
    AlarmDefinition_Dispose(d);
    return 0;
}

int Alarms_SetState(const char* id, uint8_t state)
{
    if (!g_Alarms) return -1;
    if (!id) return -2;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (!d) return -3;
    d->state = state ? 1 : 0;
    return 0;
}

// The operations that answer -2 for an unknown id.
static int WithDefinition(const char* id, int (*operation)(AlarmDefinition*), bool save)
{
    if (!g_Alarms) return -1;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (!d || operation(d) != 0) return -2;
    if (save) g_Alarms->saveRequested = 1;
    return 0;
}

int Alarms_Sign(const char* id) { return WithDefinition(id, AlarmDefinition_Sign, true); }
int Alarms_Unsign(const char* id) { return WithDefinition(id, AlarmDefinition_Unsign, true); }
int Alarms_Block(const char* id) { return WithDefinition(id, AlarmDefinition_Block, true); }
int Alarms_Unblock(const char* id) { return WithDefinition(id, AlarmDefinition_Unblock, true); }

int Alarms_SetDelay(const char* id, uint32_t delayMs)
{
    if (!g_Alarms) return -1;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (!d) return -2;
    d->delay = delayMs;
    return 0;
}

int Alarms_GetStatus(const char* id, uint8_t* alarming, uint8_t* isSigned, uint8_t* blocked, uint32_t* counter)
{
    if (!g_Alarms) return -1;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (!d) return -2;
    if (alarming) *alarming = d->alarming;
    if (isSigned) *isSigned = d->isSigned;
    if (blocked) *blocked = d->blocked;
    if (counter) *counter = d->counter;
    return 0;
}

int Alarms_GetRemainingDelay(const char* id, uint64_t nowMs, uint64_t* out)
{
    if (!g_Alarms) return -1;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (!d) return -2;
    uint64_t due = d->pendingSince + d->delay;
    if (out) *out = d->pending && due > nowMs ? due - nowMs : 0;
    return 0;
}
