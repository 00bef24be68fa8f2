#include "Libs/Logics/LogicsService.h"

#include <cstring>
#include <new>

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/Logics.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

static const char* kTag = "Logics";

LogicsService* g_LogicsService = nullptr;

static char* CopyText(const char* text)
{
    size_t n = strlen(text) + 1;
    char* copy = (char*)WAllocator_Alloc((int32_t)n);
    if (copy) memcpy(copy, text, n);
    return copy;
}

static void FreeRegistration(LogicsRegistration* reg)
{
    if (!reg) return;
    WAllocator_Free(reg->id);
    WAllocator_Free(reg->name);
    if (reg->document) json_decref(reg->document);
    delete reg;
}

static LogicsRegistration* FindRegistration(const char* uuidText)
{
    for (LinkedListNode* n = g_LogicsService->registrations.first; n; n = n->next) {
        LogicsRegistration* reg = (LogicsRegistration*)n->item;
        if (strcmp(reg->uuidText, uuidText) == 0) return reg;
    }
    return nullptr;
}

// Creates the "LOGIC" device whose create handler builds and starts the application. 0; -2 out
// of memory; -3 description not built; -4 no new device (logged).
static int CreateDevice(LogicsRegistration* reg)
{
    json_t* description = json_object();
    if (!description) return -2;
    if (json_object_set_new(description, "id", json_string(reg->uuidText)) != 0 ||
        json_object_set_new(description, "name", json_string(reg->name)) != 0 ||
        json_object_set(description, "data", reg->document) != 0) {
        json_decref(description);
        return -3;
    }
    int r = VirtualManager_CreateDevice(Logics_MODEL_NAME, description, nullptr);
    json_decref(description);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_CreateDevice(%s/%s): %i", Logics_MODEL_NAME, reg->id, r);
        return -4;
    }
    return 0;
}

// Stops the application through the model's destroy slot and removes its device, keeping the
// device file. 0; 1 no such device; -3 the point model refused.
static int DestroyDevice(const char* uuidText, const char* id)
{
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(uuidText, &device) != 0) return 1;
    if (device->model && device->model->destroy) device->model->destroy(device->model->context, device->id.text);
    int r = VirtualManager_DestroyDevice(&device, 0);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_DestroyDevice(%s): %i", id, r);
        return -3;
    }
    return 0;
}

int LogicsService_Initialize()
{
    if (g_LogicsService) return 1;
    LogicsService* holder = new (std::nothrow) LogicsService();
    if (!holder) return -1;
    LinkedList_Initialize(&holder->registrations);
    g_LogicsService = holder;
    int r = Services_Register(LogicsService_UUID, LogicsService_NAME, LogicsService_ICON, 1, holder);
    if (r != 0) {
        NLOG_ERR(kTag, "Services_Register: Failed to initialize Service for %s. Errorocode: %i", LogicsService_NAME, r);
        g_LogicsService = nullptr;
        delete holder;
        return -2;
    }
    holder->service->user = holder;
    holder->service->Start = LogicsService_Start;
    holder->service->Stop = LogicsService_Stop;
    return 0;
}

int LogicsService_Start(void* user)
{
    LogicsService* s = g_LogicsService;
    if (!s) return -1;
    if (s->manager) return 0;
    int r = Logics_Initialize(&s->manager);
    if (r != 0) {
        NLOG_ERR(kTag, "Failed to initialize Logics! Errorcode: %i", r);
        s->manager = nullptr;
        return -2;
    }
    for (LinkedListNode* n = s->registrations.first; n; n = n->next) CreateDevice((LogicsRegistration*)n->item);
    return 0;
}

int LogicsService_Stop(void* user)
{
    LogicsService* s = g_LogicsService;
    if (!s) return -1;
    if (!s->manager) return 0;
    // The devices go too, so that a later start builds the applications again through them.
    for (LinkedListNode* n = s->registrations.first; n; n = n->next) {
        LogicsRegistration* reg = (LogicsRegistration*)n->item;
        DestroyDevice(reg->uuidText, reg->id);
    }
    Logics_Dispose(s->manager);
    s->manager = nullptr;
    return 0;
}

void LogicsService_Dispose()
{
    LogicsService* s = g_LogicsService;
    if (!s) return;
    LogicsService_Stop(s);
    // The service goes with the module, so that a later start registers it anew instead of
    // beside the old record. While the registry disposes itself it frees the record on its own
    // (it may be gone already) and this does nothing.
    Services_Unregister(s->service);
    for (LinkedListNode* n = s->registrations.first; n; n = n->next) FreeRegistration((LogicsRegistration*)n->item);
    LinkedList_Dispose(&s->registrations);
    g_LogicsService = nullptr;
    delete s;
}

int LogicsService_RegisterLogic(const char* id, const char* name, json_t* document)
{
    if (!id || !name || !document) return -1;
    LogicsService* s = g_LogicsService;
    if (!s) return -4;
    uuid appUuid;
    if (Logics_IdToUuid(id, &appUuid) < 0) return -3;
    if (FindRegistration(appUuid.text)) {
        NLOG_ERR(kTag, "VirtualManager_CreateDevice(%s/%s): %i", Logics_MODEL_NAME, id, 1);
        return -4;
    }
    LogicsRegistration* reg = new (std::nothrow) LogicsRegistration();
    if (!reg) return -2;
    reg->id = CopyText(id);
    reg->name = CopyText(name);
    reg->document = json_incref(document);
    memcpy(reg->uuidText, appUuid.text, sizeof(reg->uuidText));
    if (!reg->id || !reg->name) {
        FreeRegistration(reg);
        return -2;
    }
    if (s->manager) {
        int r = CreateDevice(reg);
        if (r != 0) {
            FreeRegistration(reg);
            return r;
        }
    }
    if (LinkedList_AddLast(&s->registrations, reg) != 0) {
        if (s->manager) DestroyDevice(reg->uuidText, reg->id);
        FreeRegistration(reg);
        return -2;
    }
    return 0;
}

int LogicsService_UnregisterLogic(const char* id)
{
    if (!id) return -1;
    uuid appUuid;
    if (Logics_IdToUuid(id, &appUuid) < 0) return -2;
    LogicsRegistration* reg = g_LogicsService ? FindRegistration(appUuid.text) : nullptr;
    if (reg) {
        LinkedList_Remove(&g_LogicsService->registrations, reg);
        FreeRegistration(reg);
    }
    int r = DestroyDevice(appUuid.text, id);
    if (r == 1) return reg ? 0 : -2;
    return r;
}
