#include "Libs/Services/Services.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Services/Service.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

static const char* kTag = "Services";

Services* g_Services = nullptr;

int32_t Services_InitializeGlobal()
{
    if (g_Services) return 1;
    auto* s = (Services*)WAllocator_Calloc(sizeof(Services));
    if (!s) return -1;
    LinkedList_Initialize(&s->list);
    Folder_Create("apps");
    s->task = StateMachineWorker_CreateTask(s, Services_Work, "Services", nullptr);
    if (!s->task) {
        WAllocator_Free(s);
        return -2;
    }
    g_Services = s;
    ComValue channel{};
    ComValue_SetString(&channel, "Services", 1);
    int32_t r = TuloCore_SpawnSession(&channel, Services_SESSION_TYPE, &s->session);
    if (r == 0 && s->session) {
        s->session->upper.user = s;
        s->session->upper.MessageReceived = nullptr;
        s->session->upper.JSONMessageReceived = reinterpret_cast<void*>(&Services_JSONMessageReceived);
    } else {
        NLOG_ERR(kTag, "{Services} Failed to spawn the session: %i", r);
        s->session = nullptr;
    }
    Services_LoadDynamics();
    return 0;
}

int32_t Services_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now)
{
    if (!message) return -1;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    if (message->method.type != ComValue_Type_STRING || !g_Services) return 0;
    const char* method = message->method.value.STRING;
    if (strcmp(method, "Discover") == 0) {
        *data = json_object();
        return 0;
    }
    if (strcmp(method, "list") == 0) {
        json_t* list = json_array();
        for (LinkedListNode* n = g_Services->list.first; list && n; n = n->next) {
            auto* service = (Service*)n->item;
            json_array_append_new(list, json_pack("{ s:s s:s s:s s:b }", "id", service->id.text, "name", service->name,
                                                  "icon", service->icon, "enabled", service->enabled ? 1 : 0));
        }
        *data = list;
        return 0;
    }
    bool enable = strcmp(method, "enable") == 0;
    if (enable || strcmp(method, "disable") == 0) {
        const char* id = json_string_value(json_object_get(body, "id"));
        if (!id) return -1;
        Service* service = nullptr;
        if (Services_Get(id, &service) != 0) return -2;
        int32_t r = enable ? Service_Enable(service) : Service_Disable(service);
        if (r != 0) {
            if (enable) NLOG_ERR(kTag, "{Services} Failed to enable service %s! Errorcode: %i", id, r);
            else NLOG_ERR(kTag, "{Services} Failed to disable service %s! Errorcode: %i", id, r);
            return -3;
        }
        *data = json_pack("{ s:s s:b }", "id", service->id.text, "enabled", service->enabled ? 1 : 0);
        return 0;
    }
    return 0;
}

int32_t Services_Register(const char* uuidText, const char* name, const char* icon, uint8_t enabledByDefault,
                          void* holder)
{
    if (!g_Services) {
        NLOG_ERR(kTag, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", -3);
        return -1;
    }
    // A second record of one id would be listed twice and never reached by Services_Get.
    if (Services_Get(uuidText, nullptr) == 0) {
        NLOG_ERR(kTag, "{Services} Services_Register: %s is registered already", uuidText);
        return -1;
    }
    Service* service = nullptr;
    int32_t r = Service_InitializePtr(uuidText, name, icon, enabledByDefault, &service);
    if (r == 0 && LinkedList_AddLast(&g_Services->list, service) != 0) {
        Service_DisposePtr(&service);
        r = -1;
    }
    if (r != 0) {
        NLOG_ERR(kTag, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", r);
        return -1;
    }
    if (holder) *(Service**)holder = service;
    return 0;
}

int32_t Services_Get(const char* uuidText, Service** out)
{
    if (!g_Services || !uuidText) return 1;
    uuid wanted;
    if (uuid_Parse(&wanted, uuidText) != 0) return 1;
    for (LinkedListNode* n = g_Services->list.first; n; n = n->next) {
        auto* s = (Service*)n->item;
        if (memcmp(s->id.bytes, wanted.bytes, uuid_SIZE) == 0) {
            if (out) *out = s;
            return 0;
        }
    }
    return 1;
}

LinkedList* Services_GetList() { return g_Services ? &g_Services->list : nullptr; }

int32_t Services_Unregister(Service* service)
{
    if (!g_Services || g_Services->disposing || !service) return 0;
    if (LinkedList_Remove(&g_Services->list, service)) Service_DisposePtr(&service);
    return 0;
}

void Services_Work(StateMachineTask* task, uint64_t now)
{
    (void)now;
    if (!g_Services) return;
    // The successor is read after each service is handled, so a service that a Start slot
    // registers in this turn is started in this same turn.
    for (LinkedListNode* n = g_Services->list.first; n; n = n->next) {
        auto* s = (Service*)n->item;
        if (s->enabled && !s->running) Service_Start(s);
        else if (!s->enabled && s->running) Service_Stop(s);
    }
    StateMachineWorker_SuspendTask(task, 1000);
}

void Services_DisposeGlobal()
{
    Services* s = g_Services;
    if (!s) return;
    s->disposing = 1;
    while (s->list.count > 0) {
        auto* service = (Service*)LinkedList_RemoveLast(&s->list);
        Service_DisposePtr(&service);
    }
    LinkedList_Dispose(&s->list);
    if (s->session) TuloCore_UnSpawnSession(s->session);
    s->session = nullptr;
    if (s->task) StateMachineWorker_DeleteTask(s->task);
    WAllocator_Free(s);
    g_Services = nullptr;
}

int32_t Services_LoadDynamics()
{
    Folder folder;
    if (Folder_Open(&folder, "apps") != 0) return 0;
    int32_t count = 0;
    while (Folder_HasNext(&folder)) {
        FolderItem item;
        if (Folder_ReadItem(&folder, &item) == 0 && item.isDirectory && uuid_Validate(item.name)) {
            char path[sizeof(item.name) + sizeof("apps//config.json")];
            snprintf(path, sizeof(path), "apps/%s/config.json", item.name);
            json_t* config = jansson_load_file(path, 0, nullptr);
            int status = 0;
            if (config && JSON_getBool(config, "dynamic", 0, &status) == 1 &&
                JSON_getBool(config, "enabled", 0, &status) == 1) {
                const char* name = JSON_getString(config, "app/name", "No Name", &status);
                char nameCopy[65];
                snprintf(nameCopy, sizeof(nameCopy), "%s", name ? name : "No Name");
                if (Services_Register(item.name, nameCopy, "@", 1, nullptr) == 0) count++;
            }
            if (config) json_decref(config);
        }
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    return count;
}
