#include "Libs/Modbus/ModbusService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Linux/Platform.h"
#include "Libs/Modbus/ModbusDevice.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuSession.h"

static const char* kTag = "Modbus";

ModbusService* g_ModbusService = nullptr;

int ModbusService_AcceptableProgram(const char* path)
{
    struct stat st;
    if (!path || path[0] != '/' || strlen(path) > ModbusDaemon_MAX_PROGRAM) return 0;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, X_OK) != 0) return 0;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? 1 : 0;
}

json_t* ModbusService_Configure(void* user, json_t* request)
{
    auto* h = (ModbusService*)user;
    const json_t* given = json_object_get(request, "daemon_path");
    const char* path = json_string_value(given);
    // The stored configuration names the default as the answer below gave it: that is no path
    // of the owner's, and it lies under the platform root like every platform path.
    if (path && strcmp(path, ModbusService_DEFAULT_PROGRAM) == 0) {
        given = nullptr;
        path = nullptr;
    }
    if (given && (!path || !ModbusService_AcceptableProgram(path))) {
        NLOG_WRN(kTag, "ModbusService: daemon_path refused (absolute path to an executable nobody else may change)");
        json_decref(request);
        return nullptr;
    }
    if (path) {
        snprintf(h->program, sizeof(h->program), "%s", path);
        snprintf(h->configured, sizeof(h->configured), "%s", path);
    } else {
        snprintf(h->program, sizeof(h->program), "%s", Platform_Path(ModbusService_DEFAULT_PROGRAM));
        h->configured[0] = 0;
    }
    json_t* effective = json_pack("{s:s}", "daemon_path", path ? path : ModbusService_DEFAULT_PROGRAM);
    json_decref(request);
    return effective;
}

static int IsModbus(VirtualDevice* device)
{
    return device->model && device->model->name && strcmp(device->model->name, MBS_MODEL_NAME) == 0;
}

static const char* TypeOf(VirtualDevice* device)
{
    const char* t = json_string_value(json_object_get(json_object_get(device->document, "data"), "type"));
    return t ? t : "";
}

int32_t ModbusService_Start(void* user)
{
    auto* h = (ModbusService*)user;
    int r = ModbusMasterRegistry_InitializeGlobal(h->program);
    if (r != 0 && r != 1) {
        NLOG_ERR(kTag, "ModbusService: ModbusMasterRegistry_InitializeGlobal failed: %d", r);
        return -1;
    }
    VirtualModel* model = VirtualManager_GetModel(MBS_MODEL_NAME);
    if (!model) return MBS_Register() == 0 ? 0 : -1;
    // Started again after a stop: the devices the point model still holds get their Modbus state back.
    if (!g_VirtualManager) return 0;
    for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
        auto* device = (VirtualDevice*)n->item;
        if (!IsModbus(device) || device->modelData) continue;
        MBS_Create(model, model->context, json_object_get(device->document, "data"), device);
    }
    return 0;
}

int32_t ModbusService_Work(void* user, uint64_t now)
{
    (void)user;
    (void)now;
    if (!g_VirtualManager) return 0;
    int32_t result = 1;
    for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
        auto* device = (VirtualDevice*)n->item;
        if (!IsModbus(device) || !device->modelData) continue;
        const char* type = TypeOf(device);
        int r = 1;
        if (strcmp(type, "master") == 0) r = ModbusMasterDevice_Work((ModbusMasterDevice*)device->modelData);
        else if (strcmp(type, "slave") == 0) r = ModbusSlaveDevice_Work((ModbusSlaveDevice*)device->modelData);
        if (r != 1) result = 0;
    }
    return result;
}

int32_t ModbusService_Stop(void* user)
{
    (void)user;
    if (g_VirtualManager)
        for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
            auto* device = (VirtualDevice*)n->item;
            if (!IsModbus(device) || !device->modelData) continue;
            if (strcmp(TypeOf(device), "slave") == 0) ModbusSlaveDevice_Destroy(nullptr, device->id.text);
            else ModbusMasterDevice_Destroy(nullptr, device->id.text);
            device->modelData = nullptr;
        }
    ModbusMasterRegistry_DisposeGlobal();
    return 0;
}

int32_t ModbusService_MessageReceived(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now)
{
    auto* service = (Service*)user;
    const ModbusService* h = service ? (const ModbusService*)service->user : nullptr;
    if (h && message && message->method.type == ComValue_Type_STRING &&
        strcmp(message->method.value.STRING, "write_config") == 0) {
        const json_t* given = json_object_get(body, "daemon_path");
        const char* current = h->configured[0] ? h->configured : ModbusService_DEFAULT_PROGRAM;
        bool changes = given && (!json_is_string(given) || strcmp(json_string_value(given), current) != 0);
        if (changes && OwnerTrust_AuthorizeOwnerCommand(message) != 1) return -403;
    }
    return Service_MessageReceived(user, message, body, data, now);
}

int ModbusService_Initialize()
{
    if (g_ModbusService) return 1;
    auto* h = (ModbusService*)WAllocator_Calloc(sizeof(ModbusService));
    if (!h) return -1;
    snprintf(h->program, sizeof(h->program), "%s", Platform_Path(ModbusService_DEFAULT_PROGRAM));
    int32_t r = Services_Register(ModbusService_UUID, "Modbus", "5881095", 1, h);
    if (r != 0 || !h->service) {
        NLOG_ERR(kTag, "ModbusService: Services_Register failed: %d", (int)r);
        WAllocator_Free(h);
        return -2;
    }
    Service* s = h->service;
    s->user = h;
    s->Start = ModbusService_Start;
    s->Configure = ModbusService_Configure;
    s->Work = ModbusService_Work;
    s->Stop = ModbusService_Stop;
    if (s->session) s->session->upper.JSONMessageReceived = reinterpret_cast<void*>(&ModbusService_MessageReceived);
    g_ModbusService = h;
    return 0;
}

void ModbusService_Dispose()
{
    if (!g_ModbusService) return;
    if (g_ModbusService->service) Services_Unregister(g_ModbusService->service);
    WAllocator_Free(g_ModbusService);
    g_ModbusService = nullptr;
}
