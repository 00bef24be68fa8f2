#include "Libs/Services/DefinitionEngine.h"

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

namespace {

enum { kPathSize = 320, kTextSize = 128 };

struct PointSet {
    DefinitionEnginePoint points[DefinitionEngine_MAX_POINTS];
    int count = 0;
};

void Describe(void* definition, const DefinitionEngineKind* kind, PointSet* set)
{
    memset(set->points, 0, sizeof(set->points));
    set->count = kind->Points ? kind->Points(definition, set->points) : 0;
    if (set->count < 0) set->count = 0;
    if (set->count > DefinitionEngine_MAX_POINTS) set->count = DefinitionEngine_MAX_POINTS;
}

void Reply(json_t** reply, json_t* value) { *reply = value; }

json_t* Error(const char* format, const char* noun)
{
    char text[kTextSize];
    snprintf(text, sizeof(text), format, noun);
    return DefinitionEngine_MakeError(text);
}

void SetUpDevice(DefinitionEngine* engine)
{
    const DefinitionEngineKind* k = engine->kind;
    if (!g_VirtualManager) {
        NLOG_ERR(k->tag, "%s: Warning — failed to set up VirtualDevice", k->tag);
        return;
    }
    VirtualModel* model = VirtualManager_GetModel(k->model);
    if (!model) model = VirtualManager_RegisterModel(engine, VirtualModelType_device, k->model, k->modelDescription);
    if (!model) {
        NLOG_ERR(k->tag, "%s: VirtualManager_RegisterModel failed", k->tag);
        NLOG_ERR(k->tag, "%s: Warning — failed to set up VirtualDevice", k->tag);
        return;
    }
    model->context = engine;
    model->create = DefinitionEngine_DeviceCreate;
    model->get = DefinitionEngine_DeviceGet;
    model->destroy = DefinitionEngine_DeviceDestroy;
    engine->model = model;

    char seed[kTextSize];
    snprintf(seed, sizeof(seed), "%s-device", k->model);
    uuid id;
    uuid_GenerateHash(&id, seed);
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) == 0 && device) {
        engine->device = device;
        return;
    }
    json_t* document = json_pack("{s:s, s:s, s:s, s:{}, s:{}}", "id", id.text, "name", k->modelDescription, "model",
                                 k->model, "data", "values");
    if (!document) {
        NLOG_ERR(k->tag, "%s: Failed to build device JSON", k->tag);
        NLOG_ERR(k->tag, "%s: Warning — failed to set up VirtualDevice", k->tag);
        return;
    }
    device = nullptr;
    int r = VirtualManager_CreateDevice(k->model, document, &device);
    json_decref(document);
    if (r < 0 || !device) {
        NLOG_ERR(k->tag, "%s: VirtualManager_CreateDevice failed (%i)", k->tag, r);
        NLOG_ERR(k->tag, "%s: Warning — failed to set up VirtualDevice", k->tag);
        return;
    }
    engine->device = device;
}

// The definition from a "create" body: its "definition" object, else the body itself.
json_t* CreatedDocument(DefinitionEngine* engine, json_t* body, json_t** reply)
{
    const DefinitionEngineKind* k = engine->kind;
    json_t* given = json_object_get(body, "definition");
    json_t* copy = json_deep_copy(json_is_object(given) ? given : body);
    if (!copy) {
        Reply(reply, DefinitionEngine_MakeError("Failed to copy definition"));
        return nullptr;
    }
    uuid id;
    const char* text = json_string_value(json_object_get(copy, "id"));
    if (text && uuid_Parse(&id, text) == 0) {
        if (DefinitionEngine_FindByID(engine, id.text)) {
            json_decref(copy);
            Reply(reply, Error("A %s with this id already exists", k->lowerNoun));
            return nullptr;
        }
    } else {
        uuid_Generate(&id);
    }
    if (json_object_set_new(copy, "id", json_string(id.text)) != 0) {
        json_decref(copy);
        Reply(reply, DefinitionEngine_MakeError("Failed to copy definition"));
        return nullptr;
    }
    return copy;
}

void HandleList(DefinitionEngine* engine, json_t* body, json_t** reply)
{
    const DefinitionEngineKind* k = engine->kind;
    bool documents = json_is_true(json_object_get(body, "definitions"));
    json_t* list = json_array();
    for (LinkedListNode* n = engine->definitions.first; list && n; n = n->next) {
        json_t* item = documents ? json_incref(k->Document(n->item)) : k->Summary(n->item);
        if (item) json_array_append_new(list, item);
    }
    Reply(reply, list);
}

void HandleGet(DefinitionEngine* engine, json_t* body, json_t** reply)
{
    const DefinitionEngineKind* k = engine->kind;
    if (!body) return Reply(reply, DefinitionEngine_MakeError("Missing request body"));
    const char* id = json_string_value(json_object_get(body, "id"));
    if (!id) return Reply(reply, DefinitionEngine_MakeError("Missing 'id'"));
    void* definition = DefinitionEngine_FindByID(engine, id);
    if (!definition) return Reply(reply, Error("%s not found", k->noun));
    json_t* details = k->Details(definition, body);
    Reply(reply, details ? details : DefinitionEngine_MakeError("Out of memory"));
}

// Appends a definition that was just loaded and saved, and gives it its points.
int Adopt(DefinitionEngine* engine, void* definition)
{
    if (LinkedList_AddLast(&engine->definitions, definition) != 0) return -1;
    if (engine->device) DefinitionEngine_EnsurePoint(engine, definition);
    return 0;
}

void HandleCreate(DefinitionEngine* engine, json_t* body, json_t** reply)
{
    const DefinitionEngineKind* k = engine->kind;
    if (!json_is_object(body)) return Reply(reply, DefinitionEngine_MakeError("Missing request body"));
    json_t* document = CreatedDocument(engine, body, reply);
    if (!document) return;
    void* definition = nullptr;
    int r = k->Load(document, &definition);
    if (r != 0 || !definition) {
        if (k->logCreateFailure) NLOG_ERR(k->tag, "Failed to initialize %s (err=%i)", k->lowerNoun, r);
        json_decref(document);
        return Reply(reply, Error("Failed to initialize %s", k->lowerNoun));
    }
    if (k->Created) k->Created(definition);
    if (k->Save(definition) != 0 || Adopt(engine, definition) != 0) {
        k->Dispose(definition);
        return Reply(reply, Error("Failed to save %s file", k->lowerNoun));
    }
    Reply(reply, json_pack("{s:b, s:s}", "ok", 1, "id", k->IdText(definition)));
}

bool SameName(const char* a, const char* b)
{
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

void HandleUpdate(DefinitionEngine* engine, json_t* body, json_t** reply)
{
    const DefinitionEngineKind* k = engine->kind;
    if (!json_is_object(body)) return Reply(reply, DefinitionEngine_MakeError("Missing request body"));
    const char* id = json_string_value(json_object_get(body, "id"));
    if (!id) return Reply(reply, DefinitionEngine_MakeError("Missing 'id'"));
    void* old = DefinitionEngine_FindByID(engine, id);
    if (!old) return Reply(reply, Error("%s not found", k->noun));
    json_t* stored = k->Document(old);
    json_t* document = stored ? json_deep_copy(stored) : json_object();
    if (!document) return Reply(reply, DefinitionEngine_MakeError("Failed to copy old definition"));
    const char* key;
    json_t* value;
    int failed = 0;
    json_object_foreach(body, key, value) {
        if (strcmp(key, "id") == 0 || strcmp(key, "method") == 0) continue;
        failed |= json_object_set_new(document, key, json_deep_copy(value));
    }
    failed |= json_object_set_new(document, "id", json_string(k->IdText(old)));
    if (failed) {
        json_decref(document);
        return Reply(reply, DefinitionEngine_MakeError("Failed to copy old definition"));
    }
    void* updated = nullptr;
    if (k->Load(document, &updated) != 0 || !updated) {
        json_decref(document);
        return Reply(reply, Error("Failed to initialize updated %s", k->lowerNoun));
    }
    if (k->Save(updated) != 0) {
        k->Dispose(updated);
        return Reply(reply, Error("Failed to save %s file", k->lowerNoun));
    }
    // Points are found by name: the same name hands the old points on, a new one drops them.
    if (!SameName(k->Name(old), k->Name(updated))) DefinitionEngine_RemovePoint(engine, old);
    LinkedList_Remove(&engine->definitions, old);
    k->Dispose(old);
    if (Adopt(engine, updated) != 0) {
        k->Dispose(updated);
        return Reply(reply, DefinitionEngine_MakeError("Out of memory"));
    }
    Reply(reply, DefinitionEngine_MakeOK("Updated"));
}

}  // namespace

int DefinitionEngine_HandleDelete(DefinitionEngine* engine, json_t* body, json_t** reply)
{
    if (!engine || !reply) return -1;
    const DefinitionEngineKind* k = engine->kind;
    if (!json_is_object(body)) {
        Reply(reply, DefinitionEngine_MakeError("Missing request body"));
        return 0;
    }
    const char* id = json_string_value(json_object_get(body, "id"));
    if (!id) {
        Reply(reply, DefinitionEngine_MakeError("Missing 'id'"));
        return 0;
    }
    void* definition = DefinitionEngine_FindByID(engine, id);
    if (!definition) {
        Reply(reply, Error("%s not found", k->noun));
        return 0;
    }
    // Paths come from the definition's own canonical id, never from the request's text.
    char path[kPathSize];
    snprintf(path, sizeof(path), "%s/%s.json", k->folder, k->IdText(definition));
    if (File_Remove(path) != 0) NLOG_WRN(k->tag, "%s: Failed to remove %s", k->tag, path);
    DefinitionEngine_RemovePoint(engine, definition);
    if (k->DeleteOutput) k->DeleteOutput(definition);
    LinkedList_Remove(&engine->definitions, definition);
    k->Dispose(definition);
    Reply(reply, DefinitionEngine_MakeOK("Deleted"));
    return 0;
}

namespace {

const char* MethodOf(ComMessage* message, json_t* body)
{
    if (message->method.type == ComValue_Type_STRING && message->method.value.STRING[0])
        return message->method.value.STRING;
    return json_string_value(json_object_get(body, "method"));
}

// The file name is exactly "<id>.json", the name its saves use.
bool NamedByID(const char* name, const char* id)
{
    size_t n = strlen(id);
    return strncmp(name, id, n) == 0 && strcmp(name + n, ".json") == 0;
}

}  // namespace

json_t* DefinitionEngine_MakeOK(const char* message) { return json_pack("{s:b, s:s}", "ok", 1, "message", message); }

json_t* DefinitionEngine_MakeError(const char* message)
{
    return json_pack("{s:b, s:s}", "ok", 0, "error", message);
}

int DefinitionEngine_LoadAll(DefinitionEngine* engine)
{
    if (!engine) return 0;
    const DefinitionEngineKind* k = engine->kind;
    Folder folder;
    if (Folder_Open(&folder, k->folder) != 0) {
        NLOG_ERR(k->tag, "%s: Failed to open folder '%s'", k->tag, k->folder);
        return 0;
    }
    int loaded = 0;
    auto* item = (FolderItem*)WAllocator_Alloc(sizeof(FolderItem));
    while (item && Folder_HasNext(&folder)) {
        if (Folder_ReadItem(&folder, item) == 0 && !item->isDirectory && strcmp(item->extension, "json") == 0 &&
            strchr(item->name, '.')) {
            char path[kPathSize];
            snprintf(path, sizeof(path), "%s/%s", k->folder, item->name);
            json_error_t error;
            json_t* document = jansson_load_file(path, 0, &error);
            void* definition = nullptr;
            int r = 0;
            if (!document) {
                NLOG_ERR(k->tag, "%s: Failed to load %s — %s", k->tag, path, error.text);
            } else if ((r = k->Load(document, &definition)) != 0 || !definition) {
                NLOG_ERR(k->tag, "%s: Failed to parse %s (err=%i)", k->tag, path, r);
                json_decref(document);
            } else if (!NamedByID(item->name, k->IdText(definition))) {
                // Its saves would go to the file of the id it names, another definition's own.
                NLOG_WRN(k->tag, "%s: %s holds the id %s, not its own name; skipped", k->tag, path, k->IdText(definition));
                k->Dispose(definition);
            } else if (DefinitionEngine_FindByID(engine, k->IdText(definition))) {
                NLOG_WRN(k->tag, "%s: %s repeats the id %s; skipped", k->tag, path, k->IdText(definition));
                k->Dispose(definition);
            } else if (LinkedList_AddLast(&engine->definitions, definition) != 0) {
                k->Dispose(definition);
            } else {
                loaded++;
            }
        }
        Folder_Next(&folder);
    }
    WAllocator_Free(item);
    Folder_Close(&folder);
    return loaded;
}

int DefinitionEngine_Initialize(const DefinitionEngineKind* kind, DefinitionEngine** out)
{
    if (!out || !kind) return -1;
    *out = nullptr;
    auto* engine = (DefinitionEngine*)WAllocator_Calloc(sizeof(DefinitionEngine));
    if (!engine) return -2;
    LinkedList_Initialize(&engine->definitions);
    engine->kind = kind;
    if (Folder_Create(kind->folder) < 0) {
        NLOG_ERR(kind->tag, "%s: Failed to create folder '%s'", kind->tag, kind->folder);
        WAllocator_Free(engine);
        return -3;
    }
    if (kind->outputFolder && Folder_Create(kind->outputFolder) < 0)
        NLOG_ERR(kind->tag, "%s: Failed to create folder '%s'", kind->tag, kind->outputFolder);
    DefinitionEngine_LoadAll(engine);
    SetUpDevice(engine);
    if (engine->device)
        for (LinkedListNode* n = engine->definitions.first; n; n = n->next) DefinitionEngine_EnsurePoint(engine, n->item);
    *out = engine;
    return 0;
}

void DefinitionEngine_SyncAll(DefinitionEngine* engine)
{
    if (!engine || !engine->kind->Sync) return;
    for (LinkedListNode* n = engine->definitions.first; n; n = n->next) engine->kind->Sync(n->item);
}

void DefinitionEngine_Dispose(DefinitionEngine* engine)
{
    if (!engine) return;
    DefinitionEngine_SyncAll(engine);
    while (void* definition = LinkedList_RemoveFirst(&engine->definitions)) engine->kind->Dispose(definition);
    LinkedList_Dispose(&engine->definitions);
    // The model outlives the engine: its handlers must find no engine until the next start.
    VirtualModel* model = VirtualManager_GetModel(engine->kind->model);
    if (model && model->context == engine) model->context = nullptr;
    WAllocator_Free(engine);
}

void DefinitionEngine_Work(DefinitionEngine* engine, uint64_t now)
{
    if (!engine) return;
    int32_t count = engine->definitions.count;
    if (count <= 0) return;
    uint32_t budget = DefinitionEngine_PASS_BUDGET;
    int32_t begin = engine->spentAt > 0 ? engine->spentAt : engine->rotation + 1;
    engine->rotation = engine->kind->rotate && begin < count ? begin : 0;
    engine->spentAt = 0;
    int32_t position = engine->rotation;
    LinkedListNode* n = engine->definitions.first;
    for (int32_t i = 0; i < position && n; i++) n = n->next;
    for (int32_t visited = 0; visited < count; visited++, position++) {
        if (!n) {
            n = engine->definitions.first;
            position = 0;
        }
        if (!n) break;
        void* definition = n->item;
        n = n->next;
        if (engine->device && !DefinitionEngine_PointsHeld(definition, engine->kind))
            DefinitionEngine_EnsurePoint(engine, definition);
        uint32_t before = budget;
        engine->kind->Work(definition, now, &budget);
        if (before > 0 && budget == 0) engine->spentAt = position + 1;
    }
}

void* DefinitionEngine_FindByID(DefinitionEngine* engine, const char* id)
{
    if (!engine || !id) return nullptr;
    for (LinkedListNode* n = engine->definitions.first; n; n = n->next)
        if (strcmp(engine->kind->IdText(n->item), id) == 0) return n->item;
    return nullptr;
}

int DefinitionEngine_HandleMessage(DefinitionEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
    if (!engine || !message || !reply) return -1;
    const char* method = MethodOf(message, body);
    if (!method || !method[0]) {
        *reply = DefinitionEngine_MakeError("Missing 'method'");
        return -2;
    }
    if (strcmp(method, "list") == 0) HandleList(engine, body, reply);
    else if (strcmp(method, "get") == 0) HandleGet(engine, body, reply);
    else if (strcmp(method, "create") == 0) HandleCreate(engine, body, reply);
    else if (strcmp(method, "update") == 0) HandleUpdate(engine, body, reply);
    else if (strcmp(method, "delete") == 0) DefinitionEngine_HandleDelete(engine, body, reply);
    else {
        *reply = DefinitionEngine_MakeError("Unknown method");
        return -3;
    }
    return 0;
}

int DefinitionEngine_PointsHeld(void* definition, const DefinitionEngineKind* kind)
{
    if (!definition || !kind) return 0;
    PointSet set;
    Describe(definition, kind, &set);
    for (int i = 0; i < set.count; i++)
        if (set.points[i].held && !*set.points[i].held) return 0;
    return 1;
}

void DefinitionEngine_ForgetPoints(void* definition, const DefinitionEngineKind* kind)
{
    if (!definition || !kind) return;
    PointSet set;
    Describe(definition, kind, &set);
    for (int i = 0; i < set.count; i++)
        if (set.points[i].held) *set.points[i].held = nullptr;
}

int DefinitionEngine_EnsureNamedPoint(DefinitionEngine* engine, const DefinitionEnginePoint* point, VirtualPoint** out)
{
    if (!engine || !point || !out || !engine->device) return -1;
    VirtualPoint* found = nullptr;
    if (VirtualDevice_GetPoint(engine->device, point->name, &found) == 0 && found) {
        *out = found;
        return 0;
    }
    json_t* description = json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", point->name, "direction", (int)point->direction,
                                    "type", (int)point->type, "value", point->value ? point->value : "", "unit",
                                    point->unit ? point->unit : "");
    int r = description ? VirtualDevice_CreatePoint(engine->device, description, &found) : -100;
    if (r != 0 || !found) {
        NLOG_ERR(engine->kind->tag, "Failed to create point '%s' (%i)", point->name, r);
        return -2;
    }
    *out = found;
    return 0;
}

int DefinitionEngine_EnsurePoint(DefinitionEngine* engine, void* definition)
{
    if (!engine || !definition) return -1;
    if (!engine->device) return -2;
    const DefinitionEngineKind* k = engine->kind;
    PointSet set;
    Describe(definition, k, &set);
    for (int i = 0; i < set.count; i++)
        if (!set.points[i].name[0]) return -3;
    int result = 0;
    for (int i = 0; i < set.count; i++) {
        DefinitionEnginePoint& p = set.points[i];
        if (!p.held || *p.held) continue;
        if (DefinitionEngine_EnsureNamedPoint(engine, &p, p.held) != 0) result = -4 - i;
    }
    if (k->Publish) k->Publish(definition);
    return result;
}

void DefinitionEngine_RemovePoint(DefinitionEngine* engine, void* definition)
{
    if (!engine || !definition) return;
    const DefinitionEngineKind* k = engine->kind;
    PointSet set;
    Describe(definition, k, &set);
    for (int i = 0; i < set.count; i++) {
        VirtualPoint** held = set.points[i].held;
        if (!held || !*held) continue;
        VirtualPoint* point = *held;
        *held = nullptr;
        if (!engine->device) continue;
        // Definitions of the same name share their points: none may keep a destroyed one.
        for (LinkedListNode* n = engine->definitions.first; n; n = n->next) {
            PointSet other;
            Describe(n->item, k, &other);
            for (int j = 0; j < other.count; j++)
                if (other.points[j].held && *other.points[j].held == point) *other.points[j].held = nullptr;
        }
        VirtualDevice_DestroyPoint(engine->device, &point);
    }
}

int DefinitionEngine_DeviceCreate(VirtualModel* model, void* context, json_t* data, VirtualDevice* device)
{
    (void)model;
    (void)data;
    auto* engine = (DefinitionEngine*)context;
    if (!engine || !device) return -1;
    engine->device = device;
    for (LinkedListNode* n = engine->definitions.first; n; n = n->next) DefinitionEngine_ForgetPoints(n->item, engine->kind);
    for (LinkedListNode* n = engine->definitions.first; n; n = n->next) DefinitionEngine_EnsurePoint(engine, n->item);
    return 0;
}

json_t* DefinitionEngine_DeviceGet(void* context)
{
    auto* engine = (DefinitionEngine*)context;
    if (!engine) return nullptr;
    return json_pack("{s:s}", "description", engine->kind->deviceDescription);
}

int DefinitionEngine_DeviceDestroy(void* context, const char* deviceId)
{
    (void)deviceId;
    auto* engine = (DefinitionEngine*)context;
    if (!engine) return 0;
    for (LinkedListNode* n = engine->definitions.first; n; n = n->next) DefinitionEngine_ForgetPoints(n->item, engine->kind);
    engine->device = nullptr;
    return 0;
}

// ---- Service ----

int32_t DefinitionService_Start(void* user)
{
    auto* holder = (DefinitionService*)user;
    if (!holder) return -1;
    if (holder->engine) return 0;
    int r = DefinitionEngine_Initialize(holder->kind, &holder->engine);
    if (r != 0 || !holder->engine) {
        NLOG_ERR(holder->kind->serviceTag, "%s: %s_Initialize failed: %i", holder->kind->serviceTag, holder->kind->tag, r);
        holder->engine = nullptr;
        return -2;
    }
    return 0;
}

int32_t DefinitionService_Stop(void* user)
{
    auto* holder = (DefinitionService*)user;
    if (!holder) return -1;
    DefinitionEngine_Dispose(holder->engine);
    holder->engine = nullptr;
    return 0;
}

int32_t DefinitionService_Work(void* user, uint64_t now)
{
    auto* holder = (DefinitionService*)user;
    if (holder) DefinitionEngine_Work(holder->engine, now);
    return 0;
}

int32_t DefinitionService_Received(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    (void)now;
    auto* holder = (DefinitionService*)user;
    if (!holder || !holder->engine) return -1;
    return DefinitionEngine_HandleMessage(holder->engine, message, body, reply);
}

int32_t DefinitionService_Initialize(const DefinitionEngineKind* kind, const char* uuidText, const char* name,
                                     const char* icon, DefinitionService** global)
{
    if (!kind || !global) return -1;
    if (*global) return 1;
    auto* holder = (DefinitionService*)WAllocator_Calloc(sizeof(DefinitionService));
    if (!holder) return -1;
    holder->kind = kind;
    holder->uuidText = uuidText;
    // Dispose leaves the record registered: a later start of the controller's modules takes it up.
    Service* kept = nullptr;
    int32_t r = 0;
    if (Services_Get(uuidText, &kept) == 0 && kept) holder->service = kept;
    else r = Services_Register(uuidText, name, icon, 0, holder);
    if (r != 0 || !holder->service) {
        NLOG_ERR(kind->serviceTag, "%s: Services_Register failed: %i", kind->serviceTag, (int)r);
        WAllocator_Free(holder);
        return -2;
    }
    Service* s = holder->service;
    s->user = holder;
    s->Start = DefinitionService_Start;
    s->Stop = DefinitionService_Stop;
    s->Work = DefinitionService_Work;
    s->Received = DefinitionService_Received;
    *global = holder;
    return 0;
}

void DefinitionService_Dispose(DefinitionService** global)
{
    if (!global || !*global) return;
    DefinitionService* holder = *global;
    Service* live = nullptr;
    // While the registry disposes its services the record may be gone already (it ran Stop then).
    if (Services_Get(holder->uuidText, &live) != 0 || live != holder->service) holder->service = nullptr;
    if (!holder->service || Service_Stop(holder->service) != 0) DefinitionService_Stop(holder);
    if (holder->service) holder->service->user = nullptr;
    *global = nullptr;
    WAllocator_Free(holder);
}
