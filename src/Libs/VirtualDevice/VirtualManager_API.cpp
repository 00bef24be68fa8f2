// The "VirtualDevice" cloud API: the JSON handler of the manager's cloud session. Every request
// but the controller's own "value" messages is authorised first; the result becomes the reply's
// "code" and the reply object its "data".
#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kTag = "VirtualManager";

json_t* HexText(uint32_t hash)
{
    char text[12];
    snprintf(text, sizeof text, "%x", hash);
    return json_string(text);
}

// A string member, or null when it is missing or not a string.
const char* StringMember(const json_t* request, const char* name)
{
    const json_t* v = json_object_get(request, name);
    return json_is_string(v) ? json_string_value(v) : nullptr;
}

const char* DocumentText(const VirtualDevice* device, const char* name, const char* fallback)
{
    const json_t* v = json_object_get(device->document, name);
    return json_is_string(v) ? json_string_value(v) : fallback;
}

json_t* PointViews(VirtualDevice* device)
{
    json_t* points = json_array();
    for (LinkedListNode* n = device->points.first; n; n = n->next)
        json_array_append_new(points, VirtualPoint_GetData((VirtualPoint*)n->item));
    return points;
}

json_t* DeviceView(VirtualDevice* device)
{
    json_t* view = json_object();
    json_object_set_new(view, "id", json_string(device->id.text));
    json_object_set_new(view, "type", json_string(DocumentText(device, "type", "device")));
    json_object_set_new(view, "model", json_string(DocumentText(device, "model", "")));
    json_object_set_new(view, "name", json_string(DocumentText(device, "name", "No name!")));
    json_object_set_new(view, "points", PointViews(device));
    return view;
}

json_t* SettingsCopy(VirtualPoint* point)
{
    json_t* copy = json_is_object(point->settings) ? json_deep_copy(point->settings) : nullptr;
    return copy ? copy : json_object();
}

int List(VirtualManager* m, json_t** reply)
{
    json_t* devices = json_array();
    for (LinkedListNode* n = m->devices.first; n; n = n->next) {
        VirtualDevice* device = (VirtualDevice*)n->item;
        json_t* entry = json_object();
        json_object_set_new(entry, "id", json_string(device->id.text));
        json_object_set_new(entry, "type", json_string(DocumentText(device, "type", "device")));
        json_object_set_new(entry, "model", json_string(device->model ? device->model->name : ""));
        json_object_set_new(entry, "name", json_string(DocumentText(device, "name", "No name!")));
        json_object_set_new(entry, "pointHash", HexText(VirtualDevice_GetHash(device)));
        json_array_append_new(devices, entry);
    }
    json_t* out = json_object();
    json_object_set_new(out, "hash", HexText(VirtualManager_GetHash()));
    json_object_set_new(out, "pointsHash", HexText(VirtualManager_GetCombinedPointsHash()));
    json_object_set_new(out, "devices", devices);
    *reply = out;
    return 0;
}

int Heartbeat(VirtualManager* m, json_t* request, json_t** reply, uint64_t now)
{
    m->heartbeatTime = now;
    char hash[12], pointsHash[12];
    snprintf(hash, sizeof hash, "%x", VirtualManager_GetHash());
    snprintf(pointsHash, sizeof pointsHash, "%x", VirtualManager_GetCombinedPointsHash());
    const char* theirHash = StringMember(request, "hash");
    const char* theirPoints = StringMember(request, "pointsHash");
    bool match = theirHash && theirPoints && strcmp(theirHash, hash) == 0 && strcmp(theirPoints, pointsHash) == 0;
    *reply = json_pack("{s:i, s:s, s:s, s:s, s:b}", "version", 1, "status", "alive", "hash", hash, "pointsHash",
                       pointsHash, "match", match);
    return 0;
}

int Points(VirtualManager* m, json_t* request, json_t** reply)
{
    const char* cmd = StringMember(request, "cmd");
    if (!cmd) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: points > cmd missing");
        *reply = json_object();
        return -1;
    }
    json_t* out = json_array();
    if (strcmp(cmd, "get") == 0) {
        for (LinkedListNode* d = m->devices.first; d; d = d->next) {
            VirtualDevice* device = (VirtualDevice*)d->item;
            for (LinkedListNode* p = device->points.first; p; p = p->next)
                json_array_append_new(out, json_pack("{s:s, s:s}", "id", device->id.text, "name",
                                                     ((VirtualPoint*)p->item)->name));
        }
    }
    *reply = out;
    return 0;
}

// "point" "set" and "pulse".
int PointSet(VirtualDevice* device, VirtualPoint* point, bool isSet, json_t* request, json_t** reply)
{
    json_t* settings = json_object_get(request, "settings");
    if (settings && !json_is_object(settings)) {
        *reply = json_string("Settings must be an object!");
        return -7;
    }
    const char* valueText = StringMember(request, "value");
    ComValue value;
    ComValue_Clear(&value);
    bool parsed = false;
    if (valueText) {
        int r = ComValue_Parse(valueText, &value);
        parsed = r > 0;
        if (!parsed && isSet) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > set > ComValue_Parse failed: %d", r);
            *reply = json_string("Invalid value!");
            return -6;
        }
        if (!parsed) valueText = nullptr;  // a pulse with a bad value pulses as without one
    }
    if (!valueText && isSet && !settings) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > set > value missing");
        *reply = json_string("Value missing!");
        return -5;
    }
    if (settings) {
        int r = VirtualPoint_SetSettings(point, settings);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > set > VirtualPoint_SetSettings failed: %d", r);
            *reply = json_string("Failed to set settings!");
            return -8;
        }
        VirtualDevice_InvalidateHash(device);
    }
    if (valueText || !isSet) {
        bool typed = parsed && value.type != ComValue_Type_NONE;
        int r = VirtualPoint_ReceivedValue(point, typed ? &value : nullptr);
        if (r != 0 && r != 1) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > set > VirtualPoint_ReceivedValue failed: %d", r);
            *reply = json_string("Failed to set value!");
            return 1;
        }
    }
    *reply = json_pack("{s:s, s:o}", "value", ComValue_ToString(&point->pending), "settings", SettingsCopy(point));
    return 0;
}

int PointWrite(VirtualPoint* point, json_t* request, json_t** reply)
{
    const char* valueText = StringMember(request, "value");
    if (!valueText) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > write > value missing");
        *reply = json_string("Value missing!");
        return -1;
    }
    ComValue value;
    ComValue_Clear(&value);
    int r = ComValue_Parse(valueText, &value);
    if (r <= 0) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > write > ComValue_Parse failed: %d", r);
        *reply = json_string("Invalid value!");
        return -1;
    }
    if (value.type == ComValue_Type_NONE) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > write > value invalid");
        *reply = json_string("Invalid value!");
        return -2;
    }
    r = VirtualPoint_WriteValue(point, &value);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > write > VirtualPoint_WriteValue failed: %d", r);
        *reply = json_string("Failed to write value!");
        return 1;
    }
    *reply = json_pack("{s:s}", "value", ComValue_ToString(&point->pending));
    return 0;
}

int Point(json_t* request, json_t** reply)
{
    const char* cmd = StringMember(request, "cmd");
    if (!cmd) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > cmd missing");
        *reply = json_object();
        return -1;
    }
    const char* id = StringMember(request, "id");
    if (strcmp(cmd, "list") == 0) {
        if (!id) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > list > id missing");
            *reply = json_string("Device id missing!");
            return -1;
        }
        VirtualDevice* device = nullptr;
        if (VirtualManager_GetDeviceByID(id, &device) != 0) {
            *reply = json_string("Device not found!");
            return -2;
        }
        json_t* out = json_object();
        json_object_set_new(out, "hash", HexText(VirtualDevice_GetHash(device)));
        json_object_set_new(out, "points", PointViews(device));
        *reply = out;
        return 0;
    }

    uuid deviceId;
    const char* name = nullptr;
    int r = VirtualManager_ParseDestination("VirtualManager_JSON_Received", id, &deviceId, &name);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > ParseDestination failed: %d", r);
        *reply = json_object();
        return -1;
    }
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(deviceId.text, &device) != 0) return 0;  // another controller's
    VirtualPoint* point = nullptr;
    r = VirtualDevice_GetPoint(device, name, &point);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: point > VirtualDevice_GetPoint failed: %d", r);
        *reply = json_string("Point not found!");
        return -2;
    }
    if (strcmp(cmd, "get") == 0) {
        *reply = json_pack("{s:s, s:o}", "value", ComValue_ToString(&point->value), "settings", SettingsCopy(point));
        return 0;
    }
    if (strcmp(cmd, "write") == 0) return PointWrite(point, request, reply);
    if (strcmp(cmd, "set") == 0) return PointSet(device, point, true, request, reply);
    if (strcmp(cmd, "pulse") == 0) return PointSet(device, point, false, request, reply);
    *reply = json_string("Unknown command!");
    return -3;
}

int Connect(const char* command, json_t* request, json_t** reply)
{
    const char* src = StringMember(request, "src");
    const char* dst = StringMember(request, "dst");
    if (!src || !dst) return 0;
    uuid srcId, dstId;
    if (!uuid_tryParse(&srcId, src) || !uuid_tryParse(&dstId, dst)) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: %s > uuid_tryParse failed", command);
        return 0;
    }
    VirtualDevice* device = nullptr;
    const char* dot = strchr(src, '.');
    if (VirtualManager_GetDeviceByID(srcId.text, &device) != 0 || !dot || !dot[1]) return 0;
    int r = strcmp(command, "connect") == 0 ? VirtualDevice_ConnectPoint(device, dot + 1, dst)
                                            : VirtualDevice_DisconnectPoint(device, dot + 1, dst);
    if (r == 0) VirtualDevice_InvalidateHash(device);
    *reply = json_object();
    return r;
}

int Model(VirtualManager* m, json_t* request, json_t** reply)
{
    const char* cmd = StringMember(request, "cmd");
    if (!cmd) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: model > cmd missing");
        *reply = json_object();
        return -1;
    }
    if (strcmp(cmd, "list") == 0) {
        json_t* out = json_array();
        for (LinkedListNode* n = m->models.first; n; n = n->next) {
            VirtualModel* model = (VirtualModel*)n->item;
            json_array_append_new(out, json_pack("{s:s, s:s, s:s}", "type", model->type, "model", model->name,
                                                 "name", model->description));
        }
        *reply = out;
        return 0;
    }
    if (strcmp(cmd, "get") == 0) {
        const char* name = StringMember(request, "model");
        if (!name) return -1;
        VirtualModel* model = VirtualManager_GetModel(name);
        if (!model) return -2;
        json_t* out = json_pack("{s:s, s:s, s:s}", "type", model->type, "model", model->name, "name",
                                model->description);
        json_t* data = model->get ? model->get(model->context) : nullptr;
        if (data) json_object_set_new(out, "data", data);
        *reply = out;
        return 0;
    }
    NLOG_ERR(kTag, "VirtualManager_JSON_Received: model > unknown cmd: %s", cmd);
    return -3;
}

int Create(json_t* request, json_t** reply)
{
    const char* name = StringMember(request, "model");
    if (!name) return -1;
    VirtualModel* model = VirtualManager_GetModel(name);
    if (!model) return -2;
    if (!model->create) return -3;
    if (!json_is_object(json_object_get(request, "data"))) return -4;
    VirtualDevice* device = nullptr;
    int r = VirtualManager_CreateDevice(name, request, &device);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: create > VirtualManager_CreateDevice failed: %i", r);
        return -5;
    }
    *reply = DeviceView(device);
    return 0;
}

// The device a command names by "id": 0 found; -1 "id" missing; -2 no such device (logged).
int FindDevice(const char* command, json_t* request, VirtualDevice** device)
{
    const char* id = StringMember(request, "id");
    if (!id) return -1;
    int r = VirtualManager_GetDeviceByID(id, device);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: %s > VirtualManager_GetDeviceByID(%s) failed: %i", command, id, r);
        return -2;
    }
    return 0;
}

int Get(VirtualDevice* device, json_t* request, json_t** reply)
{
    const char* type = StringMember(request, "type");
    if (type && strcmp(type, "device") == 0) {
        *reply = DeviceView(device);
        return 0;
    }
    json_t* data = VirtualDevice_GetData(device);
    if (!data) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: VirtualDevice_GetData failed!");
        return -3;
    }
    *reply = data;
    return 0;
}

int Set(VirtualDevice* device, json_t* request, json_t** reply)
{
    json_t* data = json_object_get(request, "data");
    if (json_is_object(data)) {
        int r = VirtualDevice_SetData(device, data);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: set > VirtualDevice_SetData failed: %i", r);
            return -4;
        }
    }
    json_t* bindings = json_object_get(request, "bindings");
    if (json_is_object(bindings)) {
        int r = VirtualDevice_SetBindings(device, bindings);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: set > VirtualDevice_SetBindings failed: %i", r);
            return -4;
        }
    }
    *reply = json_object();
    return 0;
}

int Commit(VirtualDevice* device, json_t** reply)
{
    int r = VirtualDevice_CommitData(device);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: commit > VirtualDevice_CommitData failed: %i", r);
        return -4;
    }
    VirtualManager_InvalidateHash();
    VirtualDevice_InvalidateHash(device);
    *reply = json_object();
    return 0;
}

// The model-handler commands that name a device: "reset", "resetStatus", "firmwareStatus",
// "firmwareStart", "installSensor", "deleteSensor". 0 with *reply; -5 no handler; -4 it failed;
// -3 a member the handler needs is missing.
int Handler(const char* command, VirtualDevice* device, json_t* request, json_t** reply)
{
    VirtualModel* model = device->model;
    void* context = model ? model->context : nullptr;
    auto missing = [&](const char* slot) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: %s > model has no %s handler", command, slot);
        return -5;
    };
    if (strcmp(command, "reset") == 0) {
        if (!model || !model->reset) return missing("reset");
        int r = model->reset(context, device->id.text);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: reset > model->reset failed: %i", r);
            return -4;
        }
    } else if (strcmp(command, "resetStatus") == 0 || strcmp(command, "firmwareStatus") == 0) {
        bool reset = command[0] == 'r';
        VirtualModel_StatusFn fn = !model ? nullptr : reset ? model->resetStatus : model->firmwareStatus;
        if (!fn) return missing(command);
        json_t* out = fn(context);
        if (!out) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: %s > handler returned NULL", command);
            return -4;
        }
        *reply = out;
        return 0;
    } else if (strcmp(command, "firmwareStart") == 0) {
        if (!model || !model->firmwareStart) return missing("firmwareStart");
        int r = model->firmwareStart(context, device->id.text, request);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: firmwareStart > handler failed: %i", r);
            return -4;
        }
    } else if (strcmp(command, "installSensor") == 0) {
        if (!model || !model->sensorInstall) return missing("sensorInstall");
        const char* name = StringMember(request, "name");
        json_t* curve = json_object_get(request, "curve");
        if (!name || !curve) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: installSensor > missing name/curve");
            return -3;
        }
        int r = model->sensorInstall(context, name, curve);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: installSensor > handler failed: %i", r);
            return -4;
        }
    } else {  // deleteSensor
        if (!model || !model->sensorDelete) return missing("sensorDelete");
        const char* name = StringMember(request, "name");
        if (!name) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: deleteSensor > missing name");
            return -3;
        }
        int r = model->sensorDelete(context, name);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualManager_JSON_Received: deleteSensor > handler failed: %i", r);
            return -4;
        }
    }
    *reply = json_object();
    return 0;
}

int Delete(VirtualDevice* device, json_t** reply)
{
    VirtualModel* model = device->model;
    if (model && model->destroy) model->destroy(model->context, device->id.text);
    int r = VirtualManager_DestroyDevice(&device, 1);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualManager_JSON_Received: delete > VirtualManager_DestroyDevice failed: %i", r);
        return -3;
    }
    *reply = json_object();
    return 0;
}

constexpr const char* kDeviceCommands[] = {"get",           "set",           "commit",       "reset",
                                           "resetStatus",   "firmwareStatus", "firmwareStart", "installSensor",
                                           "deleteSensor",  "delete"};

}  // namespace

int VirtualManager_JSON_Received(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
    VirtualManager* m = g_VirtualManager;
    if (!m || !message || !reply) return 0;
    (void)user;
    const bool named = message->method.type == ComValue_Type_STRING;
    const char* method = named ? message->method.value.STRING : "";
    // The controller sends its own "value" messages on this session; one coming in is not a request.
    if (named && strcmp(method, "value") == 0) return 0;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    m->lastAuthorisedRequest = now;
    if (!named) return 0;
    if (!json_is_object(request)) request = nullptr;  // members read as missing

    if (strcmp(method, "list") == 0) return List(m, reply);
    if (strcmp(method, "heartbeat") == 0) return Heartbeat(m, request, reply, now);
    if (strcmp(method, "points") == 0) return Points(m, request, reply);
    if (strcmp(method, "point") == 0) return Point(request, reply);
    if (strcmp(method, "connect") == 0 || strcmp(method, "disconnect") == 0) return Connect(method, request, reply);
    if (strcmp(method, "model") == 0) return Model(m, request, reply);
    if (strcmp(method, "create") == 0) return request ? Create(request, reply) : -1;
    if (strcmp(method, "scan") == 0) {
        *reply = VirtualManager_Scan(request);
        return 0;
    }
    for (const char* command : kDeviceCommands) {
        if (strcmp(method, command) != 0) continue;
        VirtualDevice* device = nullptr;
        int r = FindDevice(command, request, &device);
        if (r != 0) return r;
        if (strcmp(command, "get") == 0) return Get(device, request, reply);
        if (strcmp(command, "set") == 0) return Set(device, request, reply);
        if (strcmp(command, "commit") == 0) return Commit(device, reply);
        if (strcmp(command, "delete") == 0) return Delete(device, reply);
        return Handler(command, device, request, reply);
    }
    return 0;
}
