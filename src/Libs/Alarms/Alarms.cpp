// Libs/Alarms/Alarms.cpp
// The registry: its lifetime, its task, the alarm files and the calls of the alarm block.
#include "Libs/Alarms/Alarms.h"

#include <cstdio>
#include <cstring>

#include "Libs/Alarms/Alarms_Internal.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/StringHelper.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "TuloCore.h"

Alarms* g_Alarms = nullptr;

namespace {

constexpr const char* kTag = "Alarms";
constexpr const char* kExtension = ".alarm";
constexpr uint64_t kSaveLogIntervalMs = 60000;

uint64_t s_lastSaveLog = 0;  // a card that refuses writes fails every save: one line a minute

// "alarms/<id>.alarm" for a canonical id; false for anything else, which never becomes a path.
bool AlarmPath(const char* id, char* out, size_t size)
{
    char canonical[uuid_TEXT_SIZE];
    if (Alarms_CanonicalId(id, canonical) != 0 || strcmp(canonical, id) != 0) return false;
    int n = snprintf(out, size, "%s/%s%s", Alarms_FOLDER, id, kExtension);
    return n > 0 && (size_t)n < size;
}

// The object in an alarm file, or null (absent, too large, not an object).
json_t* LoadFile(const char* path)
{
    int size = 0;
    uint8_t* bytes = File_ReadAllToHeap(path, Alarms_MAX_FILE_BYTES, &size);
    if (!bytes) return nullptr;
    json_error_t error;
    json_t* json = json_loadb((const char*)bytes, (size_t)size, 0, &error);
    WAllocator_Free(bytes);
    if (json && !json_is_object(json)) {
        json_decref(json);
        return nullptr;
    }
    return json;
}

// Writes one definition durably: 0, or the failing step.
int Save(AlarmDefinition* d)
{
    char path[128];
    if (!AlarmPath(d->id, path, sizeof path)) return -1;
    json_t* json = AlarmDefinition_ToJSON(d);
    if (!json) return -2;
    int r = jansson_dump_file_durable(json, path, JSON_INDENT(1), File_MODE_PUBLIC);
    json_decref(json);
    return r == 0 ? 0 : -3;
}

// Saves every dirty definition; a definition that could not be written stays dirty so that the
// next save tries again. 0 all written, else the number that failed.
int SaveDirty()
{
    int failed = 0;
    for (LinkedListNode* n = g_Alarms->definitions.first; n; n = n->next) {
        auto* d = (AlarmDefinition*)n->item;
        if (!d->dirty) continue;
        if (Save(d) == 0) {
            d->dirty = 0;
            continue;
        }
        failed++;
        uint64_t now = SystemMonotonicMS(nullptr);
        if (s_lastSaveLog == 0 || now - s_lastSaveLog >= kSaveLogIntervalMs) {
            s_lastSaveLog = now;
            NLOG_ERR(kTag, "Alarms: Failed to save definition %s", d->id);
        }
    }
    return failed;
}

// Adds a definition made from json (its id already canonical): 0, -5 not made.
int Append(const json_t* json, const char* id)
{
    AlarmDefinition* d = nullptr;
    if (AlarmDefinition_Create(json, &d) != 0) return -5;
    if (strcmp(d->id, id) != 0) {
        char* copy = strdup_(id);
        if (!copy) {
            AlarmDefinition_Dispose(d);
            return -5;
        }
        WAllocator_Free(d->id);
        d->id = copy;
    }
    if (LinkedList_AddLast(&g_Alarms->definitions, d) != 0) {
        AlarmDefinition_Dispose(d);
        return -5;
    }
    return 0;
}

void LoadFolder()
{
    Folder folder;
    if (Folder_Open(&folder, Alarms_FOLDER) != 0) return;
    for (; Folder_HasNext(&folder); Folder_Next(&folder)) {
        FolderItem item;
        if (Folder_ReadItem(&folder, &item) != 0 || item.isDirectory) continue;
        size_t length = strlen(item.name);
        size_t ext = strlen(kExtension);
        if (length <= ext || strcmp(item.name + length - ext, kExtension) != 0) continue;
        json_t* json = LoadFile(item.relativePath);
        if (!json) {
            NLOG_WRN(kTag, "Alarms: %s is not an alarm file, skipped", item.name);
            continue;
        }
        if (!json_is_true(json_object_get(json, "dynamic"))) {
            char name[Folder_MAX_NAME + 1];
            snprintf(name, sizeof name, "%.*s", (int)(length - ext), item.name);
            const char* id = json_string_value(json_object_get(json, "id"));
            if (!id) id = name;
            char canonical[uuid_TEXT_SIZE];
            if (Alarms_CanonicalId(id, canonical) != 0)
                NLOG_WRN(kTag, "Alarms: %s has no uuid for an id, skipped", item.name);
            else if (strcmp(name, canonical) != 0)
                // Its saves would go to the file of the id it names, another alarm's own.
                NLOG_WRN(kTag, "Alarms: %s holds the id %s, not its own name, skipped", item.name, canonical);
            else if (Alarms_FindDefinition(canonical))
                NLOG_WRN(kTag, "Alarms: %s repeats the id %s, skipped", item.name, canonical);
            else if (Append(json, canonical) != 0)
                NLOG_ERR(kTag, "Alarms: %s could not be loaded", item.name);
        }
        json_decref(json);
    }
    Folder_Close(&folder);
}

// The API comes with the Core session: a controller without the cloud network runs its alarms
// all the same.
void AttachSession()
{
    vUzuSession* session = nullptr;
    int r = Alarms_SpawnSession(&session);
    if (r == -2) return;
    if (r != 0 || !session) {
        NLOG_ERR(kTag, "Alarms_Initialize: the session could not be spawned (%i)", r);
        return;
    }
    g_Alarms->session = session;
}

// The operations that answer -2 for an unknown id.
int WithDefinition(const char* id, int (*operation)(AlarmDefinition*), bool save)
{
    if (!g_Alarms) return -1;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (!d || operation(d) != 0) return -2;
    if (save) g_Alarms->saveRequested = 1;
    return 0;
}

}  // namespace

int Alarms_CanonicalId(const char* text, char out[uuid_TEXT_SIZE])
{
    uuid id;
    if (!text || uuid_Validate(text) != 1 || uuid_Parse(&id, text) != 0) return -1;
    memcpy(out, id.text, uuid_TEXT_SIZE);
    return 0;
}

int Alarms_Initialize()
{
    if (g_Alarms) return 1;
    g_Alarms = (Alarms*)WAllocator_Calloc(sizeof(Alarms));
    if (!g_Alarms) return -1;
    LinkedList_Initialize(&g_Alarms->definitions);
    s_lastSaveLog = 0;
    g_Alarms->task = StateMachineWorker_CreateTask(g_Alarms, Alarms_Work, "Alarms", nullptr);
    if (!g_Alarms->task) {
        WAllocator_Free(g_Alarms);
        g_Alarms = nullptr;
        return -1;
    }
    if (Folder_Create(Alarms_FOLDER) < 0) NLOG_ERR(kTag, "Alarms_Initialize: the folder \"%s\" cannot be made", Alarms_FOLDER);
    LoadFolder();
    AttachSession();
    return 0;
}

void Alarms_Dispose()
{
    if (!g_Alarms) return;
    SaveDirty();
    // A spawned session is freed only by its unspawning, not with the Core session.
    if (g_Alarms->session) TuloCore_UnSpawnSession(g_Alarms->session);
    StateMachineWorker_DeleteTask(g_Alarms->task);
    while (auto* d = (AlarmDefinition*)LinkedList_RemoveFirst(&g_Alarms->definitions)) AlarmDefinition_Dispose(d);
    LinkedList_Dispose(&g_Alarms->definitions);
    WAllocator_Free(g_Alarms);
    g_Alarms = nullptr;
}

void Alarms_Work(StateMachineTask* task, uint64_t now)
{
    if (!g_Alarms) return;
    if (now < g_Alarms->nextPassTime) return;
    g_Alarms->nextPassTime = now + Alarms_PASS_MS;
    if (task) StateMachineWorker_SuspendTask(task, Alarms_PASS_MS);
    for (LinkedListNode* n = g_Alarms->definitions.first; n; n = n->next) {
        auto* d = (AlarmDefinition*)n->item;
        if (now < d->nextEvaluation) continue;
        AlarmDefinition_Evaluate(d, now);
        if (d->dirty) g_Alarms->saveRequested = 1;
    }
    if (g_Alarms->saveRequested && now >= g_Alarms->nextSaveTime) {
        // A failed write keeps the request: the next save time tries again.
        g_Alarms->saveRequested = SaveDirty() != 0;
        g_Alarms->nextSaveTime = now + Alarms_SAVE_INTERVAL_MS;
    }
}

AlarmDefinition* Alarms_FindDefinition(const char* id)
{
    if (!g_Alarms || !id) return nullptr;
    for (LinkedListNode* n = g_Alarms->definitions.first; n; n = n->next) {
        auto* d = (AlarmDefinition*)n->item;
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
    char canonical[uuid_TEXT_SIZE];
    if (Alarms_CanonicalId(id, canonical) != 0) {
        NLOG_WRN(kTag, "Alarms_CreateDefinition: the id \"%.40s\" is not a uuid", id);
        return -5;
    }
    if (Alarms_FindDefinition(canonical)) return -4;
    if (!json_is_true(json_object_get(json, "dynamic"))) return Append(json, canonical);
    // A dynamic alarm made again (a restart, a reloaded application) takes its saved state.
    char path[128];
    json_t* saved = AlarmPath(canonical, path, sizeof path) ? LoadFile(path) : nullptr;
    if (!saved) return Append(json, canonical);
    int r = json_object_update(saved, const_cast<json_t*>(json)) == 0 ? Append(saved, canonical) : -5;
    json_decref(saved);
    return r;
}

int Alarms_RemoveDefinition(const char* id)
{
    if (!g_Alarms) return -1;
    if (!id) return -2;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (!d) return -3;
    if (!d->dynamic) return -4;
    // The application that drives it may be back at once (a reload): what changed since the
    // last save must be in the file it will merge.
    if (d->dirty && Save(d) != 0) NLOG_ERR(kTag, "Alarms: Failed to save definition %s", d->id);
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
    AlarmDefinition_SetState(d, state);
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
    AlarmDefinition_SetDelay(d, delayMs);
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
    if (out) *out = AlarmDefinition_GetRemainingDelay(d, nowMs);
    return 0;
}

int Alarms_RemoveFile(const AlarmDefinition* d)
{
    char path[128];
    if (!d || !AlarmPath(d->id, path, sizeof path)) return -1;
    if (!File_Exist(path)) return 0;
    return File_Remove(path) == 0 ? 0 : -1;
}
