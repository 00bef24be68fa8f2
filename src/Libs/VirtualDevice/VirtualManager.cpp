#include "Libs/VirtualDevice/VirtualManager.h"

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/StringHelper.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

VirtualManager* g_VirtualManager = nullptr;

static const char* kTag = "VirtualManager";

namespace {

void FreeModel(VirtualModel* model)
{
    WAllocator_Free(model->type);
    WAllocator_Free(model->name);
    WAllocator_Free(model->description);
    WAllocator_Free(model);
}

void LoadTimer(void* user, uint64_t monotonicNow, uint64_t wallNow, uint64_t nextDue)
{
    VirtualModel* model = (VirtualModel*)user;
    if (!model->noAutoLoad) VirtualManager_LoadDevices(model);
}

// The sessions live on the controller's cloud network, which the cloud client brings up. A
// controller without it still runs its local point model: devices, files, connections
// between local points and the logs; only the cloud API, the "value" updates and the
// exchange with other controllers are missing. 0 opened; 1 no cloud network.
// The device session on the cloud network's device (exchange between controllers) and the
// cloud session under "Core" (the cloud API and the "value" messages). 0 both open; 1 without
// a cloud network; -2 the cloud session could not be spawned (the device session stays).
int OpenSessions(VirtualManager* m)
{
    if (!g_CloudNetwork || !g_CloudNetwork->device) return 1;
    ComValue function, channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    ComValue_SetString(&function, "VirtualDevice", 1);
    ComValue_SetUInt8(&channel, 0);
    if (vUzuDevice_CreateSession(g_CloudNetwork->device, VirtualManager_DEVICE_SESSION_TYPE, &function, &channel,
                                 nullptr, &m->deviceSession) != 0) {
        m->deviceSession = nullptr;
        return 1;
    }
    RemotePoints_Initialize(m->deviceSession);
    ComValue cloudChannel;
    ComValue_Clear(&cloudChannel);
    ComValue_SetString(&cloudChannel, "VirtualDevice", 1);
    if (TuloCore_SpawnSession(&cloudChannel, VirtualManager_CLOUD_SESSION_TYPE, &m->cloudSession) != 0) {
        m->cloudSession = nullptr;
        NLOG_WRN(kTag, "VirtualManager_Initialize: the cloud session could not be spawned");
        return -2;
    }
    m->cloudSession->upper.user = m;
    m->cloudSession->upper.JSONMessageReceived = reinterpret_cast<void*>(&VirtualManager_JSON_Received);
    return 0;
}

void CloseSession(VirtualManager* m, vUzuSession** session)
{
    vUzuSession* s = *session;
    *session = nullptr;
    if (!s) return;
    // No callback of a message still queued may reach the manager once it is gone.
    vUzuSession_RemoveCallbacks(s, m);
    s->upper.user = nullptr;
    s->upper.MessageReceived = nullptr;
    s->upper.NextMessage = nullptr;
    s->upper.JSONMessageReceived = nullptr;
    if (s->parent)
        vUzuSession_Unspawn(s->parent, s);
    else if (s->device)
        vUzuDevice_DestroySession(s->device, s);
    else
        vUzuSession_Dispose(s);
}

void CloseSessions(VirtualManager* m)
{
    CloseSession(m, &m->deviceSession);
    CloseSession(m, &m->cloudSession);
}

}  // namespace

int VirtualManager_Initialize()
{
    if (g_VirtualManager) return 1;
    VirtualManager* m = (VirtualManager*)WAllocator_Calloc(sizeof(VirtualManager));
    if (!m) return -1;
    LinkedList_Initialize(&m->models);
    LinkedList_Initialize(&m->devices);
    m->deviceListHashStale = 1;
    m->logOldest = m->logOldestNext = UINT64_MAX;
    g_VirtualManager = m;

    if (OpenSessions(m) != 0)
        NLOG_WRN(kTag, "VirtualManager_Initialize: no cloud network; the local point model runs without the cloud "
                       "API, cloud updates and remote points");

    m->folder = strdup_(VirtualManager_FOLDER);
    if (!m->folder) {
        VirtualManager_Dispose();
        return -3;
    }
    if (Folder_Create(m->folder) < 0) {
        NLOG_ERR(kTag, "Failed to create folder: %s", m->folder);
        VirtualManager_Dispose();
        return -4;
    }
    if (!VirtualManager_RegisterModel(m, VirtualModelType_process, "process", "Process controller")) {
        VirtualManager_Dispose();
        return -1;
    }
    m->task = StateMachineWorker_CreateTask(m, VirtualManager_TaskWork, "VirtualManager", nullptr);
    if (!m->task) {
        VirtualManager_Dispose();
        return -1;
    }
    return 0;
}

void VirtualManager_Dispose()
{
    VirtualManager* m = g_VirtualManager;
    if (!m) return;
    RemotePoints_Dispose();
    CloseSessions(m);
    for (LinkedListNode* n = m->devices.first; n; n = n->next) {
        VirtualDevice* device = (VirtualDevice*)n->item;
        VirtualDevice_DisposePtr(&device);
    }
    LinkedList_Dispose(&m->devices);
    for (LinkedListNode* n = m->models.first; n; n = n->next) {
        VirtualModel* model = (VirtualModel*)n->item;
        while (Scheduler_Remove(model) == 0) {
        }
        FreeModel(model);
    }
    LinkedList_Dispose(&m->models);
    if (m->task) StateMachineWorker_DeleteTask(m->task);
    WAllocator_Free(m->folder);
    WAllocator_Free(m);
    g_VirtualManager = nullptr;
}

VirtualModel* VirtualManager_RegisterModel(void* context, const char* type, const char* name, const char* description)
{
    VirtualManager* m = g_VirtualManager;
    if (!m || !type || !name || !description) return nullptr;
    VirtualModel* model = (VirtualModel*)WAllocator_Calloc(sizeof(VirtualModel));
    if (!model) return nullptr;
    model->context = context;
    model->type = strdup_(type);
    model->name = strdup_(name);
    model->description = strdup_(description);
    if (!model->type || !model->name || !model->description || LinkedList_AddLast(&m->models, model) != 0) {
        FreeModel(model);
        return nullptr;
    }
    if (!Scheduler_New(model, LoadTimer, VirtualManager_LOAD_DELAY_MS, 0))
        NLOG_ERR(kTag, "VirtualManager_RegisterModel: no load timer for %s, its device files are not loaded", name);
    return model;
}

void VirtualManager_UnregisterModel(VirtualModel* model)
{
    VirtualManager* m = g_VirtualManager;
    if (!m || !model) return;
    while (Scheduler_Remove(model) == 0) {
    }
    if (!LinkedList_Remove(&m->models, model)) return;
    // A device must not keep a pointer to the freed model; it keeps running on its points and
    // its file stays as last written.
    for (LinkedListNode* n = m->devices.first; n; n = n->next) {
        VirtualDevice* device = (VirtualDevice*)n->item;
        if (device->model == model) device->model = nullptr;
    }
    FreeModel(model);
}

VirtualModel* VirtualManager_GetModel(const char* name)
{
    if (!g_VirtualManager || !name) return nullptr;
    for (LinkedListNode* n = g_VirtualManager->models.first; n; n = n->next) {
        VirtualModel* model = (VirtualModel*)n->item;
        if (strcmp(model->name, name) == 0) return model;
    }
    return nullptr;
}

int VirtualManager_CreateDevice(const char* modelName, json_t* document, VirtualDevice** out)
{
    VirtualManager* m = g_VirtualManager;
    VirtualModel* model = VirtualManager_GetModel(modelName);
    if (!m || !model || !json_is_object(document)) return -1;
    json_object_set_new(document, "type", json_string(model->type));

    VirtualDevice* existing = nullptr;
    const char* id = jansson_readString(document, "id");
    if (uuid_Validate(id)) {
        VirtualManager_GetDeviceByID(id, &existing);
    } else {
        uuid fresh;
        uuid_Generate(&fresh);
        json_object_set_new(document, "id", json_string(fresh.text));
        const char* name = jansson_readString(document, "name");
        if (!name[0]) return -2;
        VirtualManager_GetDeviceByName(name, &existing);
    }
    if (existing) {
        if (out) *out = existing;
        return 1;
    }

    VirtualDevice* device = nullptr;
    int r = VirtualDevice_InitializePtr(model, document, &device);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualDevice_InitializePtr failed with error code: %d", r);
        return -3;
    }
    if (LinkedList_AddLast(&m->devices, device) != 0) {
        // The model's create handler has run: what it built on the device's points (a logic
        // application, say) goes before the points do.
        if (model->destroy) model->destroy(model->context, device->id.text);
        VirtualDevice_DisposePtr(&device);
        return -3;
    }
    VirtualManager_InvalidateHash();
    if (out) *out = device;
    return 0;
}

int VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile)
{
    if (!device || !*device) return -1;
    if (deleteFile && VirtualDevice_Delete(*device) != 0) return -2;
    if (g_VirtualManager) LinkedList_Remove(&g_VirtualManager->devices, *device);
    VirtualDevice_DisposePtr(device);
    VirtualManager_InvalidateHash();
    return 0;
}

int VirtualManager_GetDeviceByID(const char* uuidText, VirtualDevice** out)
{
    if (!g_VirtualManager || !uuid_Validate(uuidText)) return 1;
    uuid id;
    uuid_Parse(&id, uuidText);
    for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
        VirtualDevice* device = (VirtualDevice*)n->item;
        if (strcmp(device->id.text, id.text) == 0) {
            if (out) *out = device;
            return 0;
        }
    }
    return 1;
}

int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out)
{
    if (!g_VirtualManager || !name) return 1;
    for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
        VirtualDevice* device = (VirtualDevice*)n->item;
        const json_t* v = json_object_get(device->document, "name");
        if (json_is_string(v) && strcmp(json_string_value(v), name) == 0) {
            if (out) *out = device;
            return 0;
        }
    }
    return 1;
}

// ParseDestination without its log lines: 0; -1 null; -4 no dot; -5 no uuid at the start.
static int SplitDestination(const char* destination, uuid* id, const char** pointName)
{
    if (!destination || !id || !pointName) return -1;
    const char* dot = strchr(destination, '.');
    if (!dot) return -4;
    if (uuid_Parse(id, destination) != 0) return -5;
    *pointName = dot + 1;
    return 0;
}

int VirtualManager_ParseDestination(const char* caller, const char* destination, uuid* id, const char** pointName)
{
    int r = SplitDestination(destination, id, pointName);
    if (r == -4)
        NLOG_ERR(kTag, "%s: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \"%s\"",
                 caller ? caller : "", destination);
    else if (r == -5)
        NLOG_ERR(kTag, "%s: VirtualManager_ParseDestination: Failed to parse device ID from destination: \"%s\"",
                 caller ? caller : "", destination);
    return r;
}

// Splits a destination and finds its device on this controller. 0 parsed (*device null when
// the device is not local); else the parse result, logged with the caller's name when caller
// is given. A point's own turn passes none: it reports its failing connections itself, at
// most once a minute, instead of at every poll and push.
static int Locate(const char* caller, const char* destination, VirtualDevice** device, const char** name)
{
    uuid id;
    int r = caller ? VirtualManager_ParseDestination(caller, destination, &id, name)
                   : SplitDestination(destination, &id, name);
    if (r != 0) {
        if (caller) NLOG_ERR(kTag, "%s: VirtualManager_ParseDestination failed with error code: %d", caller, r);
        return r;
    }
    *device = nullptr;
    VirtualManager_GetDeviceByID(id.text, device);
    return 0;
}

int VirtualManager_GetPoint(const char* destination, VirtualPoint** out)
{
    VirtualDevice* device = nullptr;
    const char* name = nullptr;
    if (Locate("VirtualManager_GetPoint", destination, &device, &name) != 0) return -1;
    if (!device) return -3;
    int r = VirtualDevice_GetPoint(device, name, out);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", destination, r);
        return -2;
    }
    return 0;
}

int VirtualManager_ReceivePoint(const char* destination, ComValue* out)
{
    if (!out) return -1;
    VirtualDevice* device = nullptr;
    const char* name = nullptr;
    if (Locate(nullptr, destination, &device, &name) != 0) return -2;
    if (!device) return RemotePoints_GetCached(destination, out);
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, name, &point) != 0) return -2;
    return VirtualPoint_PeekValue(point, out);
}

int VirtualManager_TransmitPoint(VirtualPoint* point, const char* destination, const ComValue* value)
{
    if (!destination) return 0;
    VirtualDevice* device = nullptr;
    const char* name = nullptr;
    if (Locate(nullptr, destination, &device, &name) != 0) return -2;
    if (!device) return RemotePoints_Send(destination, value) < 0 ? -5 : 0;
    VirtualPoint* target = nullptr;
    if (VirtualDevice_GetPoint(device, name, &target) != 0) return -4;
    return VirtualPoint_ReceivedValue(target, value) < 0 ? -3 : 0;
}

int VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value)
{
    if (!point || !value) return -1;
    char source[VirtualManager_SOURCE_SIZE];
    snprintf(source, sizeof source, "%s.%s",
             point->device ? point->device->id.text : "00000000-0000-0000-0000-000000000000", point->name);
    char text[VirtualManager_VALUE_SIZE];
    snprintf(text, sizeof text, "%s", ComValue_ToString(value));
    int r = VirtualManager_EnqueueUpdate(source, text);
    if (r == 0) VirtualManager_PumpUpdates();
    return r;
}

int VirtualManager_EnqueueUpdate(const char* source, const char* valueText)
{
    VirtualManager* m = g_VirtualManager;
    if (!m || !source || !valueText) return -1;
    for (uint32_t i = 0, k = m->ringHead; i < m->ringCount; i++, k = (k + 1) % VirtualManager_RING_SIZE) {
        VirtualManagerUpdate& entry = m->ring[k];
        if (strcmp(entry.source, source) == 0) {
            snprintf(entry.value, sizeof entry.value, "%s", valueText);
            return 0;
        }
    }
    if (m->ringCount >= VirtualManager_RING_SIZE) return -2;
    VirtualManagerUpdate& entry = m->ring[m->ringTail];
    snprintf(entry.source, sizeof entry.source, "%s", source);
    snprintf(entry.value, sizeof entry.value, "%s", valueText);
    m->ringTail = (m->ringTail + 1) % VirtualManager_RING_SIZE;
    m->ringCount++;
    return 0;
}

// Hands the oldest entry to the cloud session. 0 sent; -1 not sent (the entry stays queued).
static int SendUpdate(VirtualManager* m, const VirtualManagerUpdate& entry)
{
    if (!m->cloudSession) return -1;
    json_t* body = json_pack("{s:s, s:s}", "src", entry.source, "value", entry.value);
    ComMessage* message = nullptr;
    if (!body || vUzuSession_CreateJSONMessage(m->cloudSession, nullptr, ComMessage_Type_UnAck, "value", body,
                                               &message) != 0) {
        json_decref(body);
        NLOG_ERR(kTag, "VirtualManager_PumpUpdates: vUzuSession_CreateJSONMessage failed for %s", entry.source);
        return -1;
    }
    json_decref(body);
    int r = vUzuSession_SendMessage(m->cloudSession, message, 0, 1, VirtualManager_PointUpdateCallback, m);
    if (r != 0) {
        vUzuSession_DestroyMessage(m->cloudSession, message);
        NLOG_ERR(kTag, "VirtualManager_PumpUpdates: vUzuSession_SendMessage failed with error code: %d", r);
        return -1;
    }
    return 0;
}

int VirtualManager_PumpUpdates()
{
    VirtualManager* m = g_VirtualManager;
    if (!m) return 0;
    uint64_t now = SystemMonotonicMS(nullptr);
    // Nobody asked for values lately: the cloud is not listening, so nothing is kept for it.
    if (m->lastAuthorisedRequest == 0 || now > m->lastAuthorisedRequest + VirtualManager_REQUEST_ALIVE_MS) {
        m->ringHead = m->ringTail = m->ringCount = 0;
        return 0;
    }
    while (m->ringCount > 0 && m->updatesInFlight < VirtualManager_MAX_IN_FLIGHT) {
        if (m->lastUpdateSend && now < m->lastUpdateSend + VirtualManager_SEND_SPACING_MS) break;
        if (SendUpdate(m, m->ring[m->ringHead]) != 0) break;
        m->updatesInFlight++;
        m->lastUpdateSend = now;
        m->ringHead = (m->ringHead + 1) % VirtualManager_RING_SIZE;
        m->ringCount--;
    }
    return 0;
}

int VirtualManager_PointUpdateCallback(void* user, uint32_t event, ComMessage* message, ComMessage* answer,
                                       uint64_t now)
{
    (void)user;
    VirtualManager* m = g_VirtualManager;
    if (!m || event != ComMessage_Event_REMOVED) return 0;
    if (m->updatesInFlight > 0) m->updatesInFlight--;
    VirtualManager_PumpUpdates();
    return 0;
}

int VirtualManager_HeartbeatAlive()
{
    return g_VirtualManager && g_VirtualManager->heartbeatTime != 0;
}

namespace {
void StartLogPass(VirtualManager* m, uint64_t now)
{
    m->logPassNow = now;
    m->logTurnsLeft = VirtualManager_LOG_TURNS_PER_PASS;
    m->logOldest = m->logOldestNext;
    m->logOldestNext = UINT64_MAX;
}
}  // namespace

int VirtualManager_TakeLogTurn(uint64_t now, uint64_t slot)
{
    VirtualManager* m = g_VirtualManager;
    if (!m) return 1;
    if (m->logPassNow != now) StartLogPass(m, now);
    bool turn = m->logTurnsLeft > 0 && slot <= m->logOldest;
    uint64_t t = SystemMonotonicMS(nullptr);
    if (turn && m->logTurnsLeft == VirtualManager_LOG_TURNS_PER_PASS) {
        m->logPassStart = t;
    } else if (turn && t >= m->logPassStart + VirtualManager_LOG_PASS_MS) {
        m->logTurnsLeft = 0;
        turn = false;
    }
    if (!turn) {
        if (slot < m->logOldestNext) m->logOldestNext = slot;
        return 0;
    }
    m->logTurnsLeft--;
    return 1;
}

int VirtualManager_Work(uint64_t now)
{
    VirtualManager* m = g_VirtualManager;
    if (!m) return 0;
    StartLogPass(m, now);
    if (m->heartbeatTime && now > m->heartbeatTime + VirtualManager_HEARTBEAT_MS) {
        NLOG_WRN(kTag, "VirtualManager_Work: Heartbeat timeout");
        m->heartbeatTime = 0;
    }
    for (LinkedListNode* n = m->devices.first; n; n = n->next) VirtualDevice_Work((VirtualDevice*)n->item, now);
    VirtualManager_PumpUpdates();
    RemotePoints_Work(now);
    return 0;
}

void VirtualManager_TaskWork(StateMachineTask* task, uint64_t now)
{
    (void)task;
    VirtualManager_Work(now);
}

void VirtualManager_InvalidateHash()
{
    if (g_VirtualManager) g_VirtualManager->deviceListHashStale = 1;
    RemotePoints_NotifyLocalChange();
}

uint32_t VirtualManager_GetHash()
{
    VirtualManager* m = g_VirtualManager;
    if (!m) return 0;
    if (!m->deviceListHashStale) return m->deviceListHash;
    json_t* list = json_array();
    for (LinkedListNode* n = m->devices.first; n; n = n->next) {
        VirtualDevice* device = (VirtualDevice*)n->item;
        const json_t* type = json_object_get(device->document, "type");
        const json_t* name = json_object_get(device->document, "name");
        json_t* entry = json_object();
        json_object_set_new(entry, "id", json_string(device->id.text));
        json_object_set_new(entry, "type", json_string(json_is_string(type) ? json_string_value(type) : "device"));
        json_object_set_new(entry, "model", json_string(device->model ? device->model->name : ""));
        json_object_set_new(entry, "name", json_string(json_is_string(name) ? json_string_value(name) : ""));
        json_array_append_new(list, entry);
    }
    m->deviceListHash = VirtualDevice_JSONHash(list);
    m->deviceListHashStale = 0;
    json_decref(list);
    return m->deviceListHash;
}

uint32_t VirtualManager_GetCombinedPointsHash()
{
    if (!g_VirtualManager) return 0;
    uint32_t crc = 0;
    for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
        char text[16];
        int length = snprintf(text, sizeof text, "%x", VirtualDevice_GetHash((VirtualDevice*)n->item));
        crc = crc32(crc, (const uint8_t*)text, (uint32_t)length);
    }
    return crc;
}

json_t* VirtualManager_Scan(json_t* request)
{
    json_t* devices = json_array();
    int done = 1;
    if (g_VirtualManager) {
        for (LinkedListNode* n = g_VirtualManager->models.first; n; n = n->next) {
            VirtualModel* model = (VirtualModel*)n->item;
            if (!model->scan) continue;
            uint8_t modelDone = 1;
            model->scan(model->context, request, devices, &modelDone);
            if (modelDone != 1) done = 0;
        }
    }
    json_t* reply = json_object();
    json_object_set_new(reply, "done", json_boolean(done));
    json_object_set_new(reply, "devices", devices);
    return reply;
}

int VirtualManager_LoadDevices(VirtualModel* model)
{
    VirtualManager* m = g_VirtualManager;
    if (!m || !model) return 0;
    Folder folder;
    if (Folder_Open(&folder, m->folder) != 0) return 0;
    FolderItem* item = (FolderItem*)WAllocator_Alloc(sizeof(FolderItem));
    while (item && Folder_HasNext(&folder)) {
        uuid id;
        if (Folder_ReadItem(&folder, item) == 0 && !item->isDirectory && strlen(item->name) >= 8 &&
            strcmp(item->extension, model->name) == 0 && uuid_Parse(&id, item->name) == 0) {
            int r = VirtualManager_LoadDevice(model, id.text);
            if (r != 0) NLOG_ERR(kTag, "VirtualManager_LoadDevices(%s): %i", item->fullPath, r);
        }
        Folder_Next(&folder);
    }
    WAllocator_Free(item);
    Folder_Close(&folder);
    return 0;
}

int VirtualManager_LoadDevice(VirtualModel* model, const char* uuidText)
{
    VirtualManager* m = g_VirtualManager;
    if (!m || !model || !uuidText) return -1;
    char path[Folder_BUFFER_SIZE];
    snprintf(path, sizeof path, "%s/%s.%s", m->folder, uuidText, model->name);
    json_error_t error;
    json_t* document = jansson_load_file(path, 0, &error);
    if (!json_is_object(document)) {
        json_decref(document);
        NLOG_ERR(kTag, "Failed to load virtual device data from file: %s", path);
        return -1;
    }
    int result = 0;
    if (!model->create) {
        result = -4;
    } else if (!json_is_object(json_object_get(document, "data"))) {
        NLOG_ERR(kTag, "Data object missing in device file: %s", path);
        result = -5;
    } else {
        int r = VirtualManager_CreateDevice(model->name, document, nullptr);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualManager_LoadDevice: VirtualManager_CreateDevice(%s) failed with error code: %d", path, r);
            result = -2;
        }
    }
    json_decref(document);
    return result;
}
