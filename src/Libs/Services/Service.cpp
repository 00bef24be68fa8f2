#include "Libs/Services/Service.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

static const char* kTag = "Services";

const char* Service_GetIdText(const Service* service) { return service->id.text; }

// "apps/<uuid>/config.json" or "apps/<uuid>"; the uuid text is the canonical text of the
// parsed id, so no outside text ever reaches the path.
static void ConfigPath(const Service* service, char* out, size_t size)
{
    snprintf(out, size, "apps/%s/config.json", service->id.text);
}

static json_t* DefaultConfig(uint8_t enabled)
{
    return json_pack("{ s:i s:b s:o }", "version", 1, "enabled", enabled ? 1 : 0, "app", json_object());
}

// Writes the configuration through ".tmp", flush, fsync, rename and a sync of the folder, so a
// power cut leaves the previous or the new file, never a torn one.
static int32_t WriteConfigFile(Service* service)
{
    char path[160];
    ConfigPath(service, path, sizeof(path));
    int r = jansson_dump_file_durable(service->config, path, JSON_INDENT(1), File_MODE_PUBLIC);
    return r == 0 || r == -6 ? 0 : r;
}

int32_t Service_SaveConfig(Service* service, uint8_t reset)
{
    if (reset || !service->config) {
        json_t* fresh = DefaultConfig(service->enabled);
        if (!fresh) return -2;
        if (service->config) json_decref(service->config);
        service->config = fresh;
    }
    int32_t r = WriteConfigFile(service);
    if (r != 0) {
        NLOG_ERR(kTag, "Service_SaveConfig(%s \"%s\"): Failed to save config.json > Errorcode = %i", service->id.text, service->name, r);
        return -2;
    }
    return 0;
}

int32_t Service_LoadConfig(Service* service)
{
    if (service->config) {
        json_decref(service->config);
        service->config = nullptr;
    }
    char path[160];
    ConfigPath(service, path, sizeof(path));
    if (File_Exist(path) != 1) {
        // A service's first start: nothing is wrong, its defaults are written below.
        NLOG_INF(kTag, "Service_LoadConfig(%s \"%s\"): no config.json yet, the service starts %s", service->id.text,
                 service->name, service->enabled ? "enabled" : "disabled");
        return -1;
    }
    json_error_t error;
    json_t* loaded = jansson_load_file(path, 0, &error);
    if (!loaded || !json_is_object(loaded)) {
        NLOG_ERR(kTag, "Service_LoadConfig(%s \"%s\"): Failed to load config.json > %s", service->id.text,
                 service->name, loaded ? "not an object" : error.text);
        if (loaded) json_decref(loaded);
        return -1;
    }
    int status = 0;
    int32_t version = JSON_getInt(loaded, "version", 1, &status);
    if (version != 1) {
        NLOG_ERR(kTag, "Service_LoadConfig(%s \"%s\"): Unknown version > %i", service->id.text, service->name, version);
        json_decref(loaded);
        return -2;
    }
    // A file without "app" still configures: it reads as an empty one.
    if (!json_is_object(json_object_get(loaded, "app"))) json_object_set_new(loaded, "app", json_object());
    service->config = loaded;
    uint8_t enabled = 0;
    if (jansson_extend_getBoolValueByName(loaded, "enabled", &enabled) != 0) return 1;
    service->enabled = enabled ? 1 : 0;
    return 0;
}

// The service's own session under the "Core" session, on the channel of its uuid. Without it
// the service still works locally; the cloud just cannot reach it.
static void SpawnSession(Service* service)
{
    ComValue channel{};
    channel.type = ComValue_Type_UUID;
    channel.size = uuid_SIZE;
    memcpy(channel.value.UUID, service->id.bytes, uuid_SIZE);
    int32_t r = TuloCore_SpawnSession(&channel, Service_SESSION_TYPE, &service->session);
    if (r != 0 || !service->session) {
        NLOG_ERR(kTag, "Service_Initialize(%s \"%s\"): Failed to spawn session > Errorcode = %i", service->id.text, service->name, r);
        service->session = nullptr;
        return;
    }
    service->session->upper.user = service;
    service->session->upper.MessageReceived = nullptr;
    service->session->upper.JSONMessageReceived = reinterpret_cast<void*>(&Service_MessageReceived);
}

int32_t Service_MessageReceived(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now)
{
    auto* service = static_cast<Service*>(user);
    if (!service || !message) return -1;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    if (message->method.type == ComValue_Type_STRING) {
        const char* method = message->method.value.STRING;
        if (strcmp(method, "read_config") == 0) {
            *data = Service_GetConfig(service);
            return 0;
        }
        if (strcmp(method, "write_config") == 0) {
            if (Service_UpdateConfig(service, body) < 0) return -1;
            *data = Service_GetConfig(service);
            return 0;
        }
    }
    return service->Received ? service->Received(service->user, message, body, data, now) : 0;
}

int32_t Service_InitializePtr(const char* uuidText, const char* name, const char* icon, uint8_t enabledByDefault,
                              Service** out)
{
    auto* service = (Service*)WAllocator_Calloc(sizeof(Service));
    if (!service) return -1;
    int32_t r = 0;
    char folder[64];
    if (!uuidText || uuid_Parse(&service->id, uuidText) != 0) {
        r = -1;
    } else {
        snprintf(service->name, sizeof(service->name), "%s", name ? name : "");
        snprintf(service->icon, sizeof(service->icon), "%s", icon ? icon : "");
        snprintf(folder, sizeof(folder), "apps/%s", service->id.text);
        int fr = Folder_Create(folder);
        if (fr < 0) {
            NLOG_ERR(kTag, "Service_Initialize(%s \"%s\"): Failed to create folder > Errorcode = %i", service->id.text, service->name, fr);
            r = -2;
        }
    }
    if (r == 0) {
        service->enabled = enabledByDefault ? 1 : 0;
        int32_t lr = Service_LoadConfig(service);
        if (lr == 1) {
            // No usable "enabled": keep the stored "app", record the default and write it back.
            json_object_set_new(service->config, "enabled", json_boolean(service->enabled));
            int32_t sr = Service_SaveConfig(service, 0);
            if (sr != 0) NLOG_ERR(kTag, "Service_Initialize(%s): Failed to save config.json > Errorcode = %i",
                                  service->id.text, sr);
        } else if (lr != 0) {
            int32_t sr = Service_SaveConfig(service, 1);
            if (sr != 0) {
                NLOG_ERR(kTag, "Service_Initialize(%s): Failed to save config.json > Errorcode = %i",
                         service->id.text, sr);
                r = -2;
            }
        }
    }
    if (r != 0) {
        NLOG_ERR(kTag, "Service_InitializePtr: Failed to initialize Service. Errorocode: %i", r);
        if (service->config) json_decref(service->config);
        WAllocator_Free(service);
        return -2;
    }
    SpawnSession(service);
    *out = service;
    return 0;
}

json_t* Service_GetConfig(Service* service)
{
    json_t* app = service->config ? json_object_get(service->config, "app") : nullptr;
    return app ? json_incref(app) : nullptr;
}

int Service_AppFits(const json_t* app)
{
    if (!app) return 1;
    size_t size = json_dumpb(app, nullptr, 0, JSON_COMPACT | JSON_SORT_KEYS);
    return size > 0 && size <= Service_MAX_APP_BYTES ? 1 : 0;
}

int32_t Service_SetConfig(Service* service, json_t* request)
{
    if (!service->Configure) return -1;
    json_t* app = service->config ? json_object_get(service->config, "app") : nullptr;
    char* oldText = app ? json_dumps(app, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
    if (!oldText) {
        NLOG_ERR(kTag, "Failed to dump old config for service %s \"%s\"!", service->id.text, service->name);
        return -2;
    }
    // The slot takes over a reference: hand it one of its own so the caller's stays valid.
    json_t* handed = request ? json_incref(request) : json_object();
    json_t* result = service->Configure(service->user, handed);
    if (!result) {
        NLOG_ERR(kTag, "Failed to configure service %s \"%s\"!", service->id.text, service->name);
        WAllocator_Free(oldText);
        return -3;
    }
    char* newText = json_dumps(result, JSON_COMPACT | JSON_SORT_KEYS);
    if (!newText) {
        NLOG_ERR(kTag, "Failed to dump new config for service %s \"%s\"!", service->id.text, service->name);
        WAllocator_Free(oldText);
        json_decref(result);
        return -4;
    }
    int same = strcmp(oldText, newText) == 0;
    WAllocator_Free(oldText);
    WAllocator_Free(newText);
    if (same) {
        json_decref(result);
        return 1;
    }
    json_object_set_new(service->config, "app", result);
    int32_t r = Service_SaveConfig(service, 0);
    if (r != 0) {
        NLOG_ERR(kTag, "Failed to save service config! Errorcode: %i", r);
        return -5;
    }
    return 0;
}

int32_t Service_UpdateConfig(Service* service, json_t* changes)
{
    if (!changes) return -1;
    json_t* app = service->config ? json_object_get(service->config, "app") : nullptr;
    json_t* merged = app ? json_deep_copy(app) : json_object();
    if (!merged) {
        NLOG_ERR(kTag, "Service_UpdateConfig: Failed to copy the current config");
        return -2;
    }
    json_t* incoming = json_deep_copy(changes);
    if (!incoming) {
        NLOG_ERR(kTag, "Service_UpdateConfig: Failed to copy the incoming config");
        json_decref(merged);
        return -3;
    }
    int u = jansson_update(incoming, merged);
    json_decref(incoming);
    if (u != 0) {
        NLOG_ERR(kTag, "Service_UpdateConfig: Failed to merge the incoming config");
        json_decref(merged);
        return -3;
    }
    // Merged writes add up: a bound keeps the file, the heap and the write time small.
    if (!Service_AppFits(merged)) {
        NLOG_ERR(kTag, "The config for service %s \"%s\" would be larger than %zu bytes; refused", service->id.text, service->name,
                 Service_MAX_APP_BYTES);
        json_decref(merged);
        return -6;
    }
    int32_t r = Service_SetConfig(service, merged);
    json_decref(merged);
    return r;
}

static void ServiceTask(StateMachineTask* task, uint64_t now)
{
    auto* service = (Service*)task->user;
    if (service->Work && service->Work(service->user, now) == 1) StateMachineWorker_SuspendTask(task, 1000);
}

static void EndTask(Service* service)
{
    if (service->task) {
        StateMachineWorker_DeleteTask(service->task);
        service->task = nullptr;
    }
}

int32_t Service_Start(Service* service)
{
    if (service->running) return 1;
    json_t* app = Service_GetConfig(service);
    Service_SetConfig(service, app);
    if (app) json_decref(app);
    if (service->Start) {
        int32_t r = service->Start(service->user);
        if (r != 0) {
            NLOG_ERR(kTag, "Service_Work(%s \"%s\"): Failed to start > Errorcode = %i", service->id.text, service->name, r);
            return -1;
        }
    }
    if (!service->task) service->task = StateMachineWorker_CreateTask(service, ServiceTask, "Service", service->name);
    if (!service->task) {
        NLOG_ERR(kTag, "Service_Work(%s \"%s\"): Failed to create task!", service->id.text, service->name);
        // The module did start: undo that through its Stop slot.
        if (service->Stop) service->Stop(service->user);
        return -2;
    }
    service->running = 1;
    return 0;
}

int32_t Service_Stop(Service* service)
{
    EndTask(service);
    if (!service->running) return 1;
    if (service->Stop) {
        int32_t r = service->Stop(service->user);
        if (r != 0) {
            NLOG_ERR(kTag, "Service_Work(%s \"%s\"): Failed to stop > Errorcode = %i", service->id.text, service->name, r);
            return -1;
        }
    }
    service->running = 0;
    return 0;
}

static int32_t SetEnabled(Service* service, uint8_t enabled)
{
    if (!service) return -1;
    if (service->enabled != enabled) {
        service->enabled = enabled;
        if (!service->config) service->config = DefaultConfig(enabled);
        if (service->config) json_object_set_new(service->config, "enabled", json_boolean(enabled));
        if (Service_SaveConfig(service, 0) != 0) {
            NLOG_ERR(kTag, enabled ? "Service_Enable(%s): Failed to save config.json > Errorcode = %i"
                                   : "Service_Disable(%s): Failed to save config.json > Errorcode = %i",
                     service->id.text, -2);
            return -2;
        }
    }
    if (enabled && !service->running) Service_Start(service);
    if (!enabled && service->running) Service_Stop(service);
    return 0;
}

int32_t Service_Enable(Service* service) { return SetEnabled(service, 1); }
int32_t Service_Disable(Service* service) { return SetEnabled(service, 0); }

void Service_Dispose(Service* service)
{
    if (!service) return;
    // The record goes whatever the module answers, so its session must not outlive it.
    if (Service_Stop(service) < 0) NLOG_ERR(kTag, "Service_Dispose(%s \"%s\"): Failed to stop service!", service->id.text, service->name);
    service->running = 0;
    if (service->config) {
        json_decref(service->config);
        service->config = nullptr;
    }
    if (service->session) {
        TuloCore_UnSpawnSession(service->session);
        service->session = nullptr;
    }
}

void Service_DisposePtr(Service** service)
{
    if (!service || !*service) return;
    Service_Dispose(*service);
    if ((*service)->config) json_decref((*service)->config);
    WAllocator_Free(*service);
    *service = nullptr;
}
