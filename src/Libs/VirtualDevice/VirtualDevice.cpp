#include "Libs/VirtualDevice/VirtualDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

static const char* kTag = "VirtualDevice";

namespace {

struct Path {
    char text[Folder_BUFFER_SIZE];
};

const char* FolderName()
{
    return g_VirtualManager && g_VirtualManager->folder ? g_VirtualManager->folder : VirtualManager_FOLDER;
}

// The uuid part is the canonical text of the parsed id, never a text as received, so a
// document cannot steer the path.
Path DevicePath(const VirtualDevice* device)
{
    Path p;
    snprintf(p.text, sizeof p.text, "%s/%s.%s", FolderName(), device->id.text,
             device->model && device->model->name ? device->model->name : "");
    return p;
}

Path SavePath(const VirtualDevice* device)
{
    Path p;
    snprintf(p.text, sizeof p.text, "%s/%s.save", FolderName(), device->id.text);
    return p;
}

// The text goes to "<path>.tmp", is synced and renamed over the file, so a power cut leaves
// the old or the new document and never half of one. 0 or negative.
int WriteJsonDurable(const json_t* value, const char* path, size_t flags)
{
    int r = jansson_dump_file_durable(value, path, flags, File_MODE_PUBLIC);
    return r == -7 ? -1 : r;
}

json_t* LoadObject(const char* path)
{
    json_error_t error;
    json_t* value = jansson_load_file(path, 0, &error);
    if (value && !json_is_object(value)) {
        json_decref(value);
        return nullptr;
    }
    return value;
}

}  // namespace

int VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* document)
{
    memset(device, 0, sizeof *device);
    device->model = model;
    device->document = json_incref(document);
    json_t* bindings = json_object_get(document, "bindings");
    if (json_is_object(bindings)) device->bindings = json_incref(bindings);
    LinkedList_Initialize(&device->points);
    device->pointHashStale = 1;
    uuid_Clear(&device->id);
    uuid_Parse(&device->id, jansson_readString(document, "id"));
    json_t* given = json_object_get(device->document, "data");
    if (model && model->seal && json_is_object(given)) model->seal(model->context, device->id.text, given);

    bool fresh = VirtualDevice_LoadFile(device) != 0;
    if (fresh) {
        int r = VirtualDevice_SaveFile(device, VirtualDirtyLevel_settings);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualDevice_SaveFile failed with error code: %d", r);
            return -2;
        }
    }
    if (model && model->create) {
        json_t* data = json_object_get(device->document, "data");
        int r = model->create(model, model->context, json_is_object(data) ? data : nullptr, device);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualDevice_Initialize: create > _Model->create failed: %i", r);
            // A device its model refused does not come back at the next start.
            if (fresh) VirtualDevice_Delete(device);
            return -3;
        }
    }
    return 0;
}

int VirtualDevice_InitializePtr(VirtualModel* model, json_t* document, VirtualDevice** out)
{
    VirtualDevice* device = (VirtualDevice*)WAllocator_Alloc(sizeof(VirtualDevice));
    if (!device) return -1;
    int r = VirtualDevice_Initialize(device, model, document);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualDevice_InitializePtr failed with error code: %d", r);
        VirtualDevice_DisposePtr(&device);
        return -2;
    }
    *out = device;
    return 0;
}

void VirtualDevice_Dispose(VirtualDevice* device)
{
    if (!device) return;
    for (LinkedListNode* n = device->points.first; n; n = n->next) {
        VirtualPoint* point = (VirtualPoint*)n->item;
        VirtualPoint_DisposePtr(&point);
    }
    LinkedList_Dispose(&device->points);
    json_decref(device->bindings);
    device->bindings = nullptr;
    json_decref(device->document);
    device->document = nullptr;
}

void VirtualDevice_DisposePtr(VirtualDevice** device)
{
    if (!device || !*device) return;
    VirtualDevice_Dispose(*device);
    WAllocator_Free(*device);
    *device = nullptr;
}

int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* description, VirtualPoint** out)
{
    const json_t* nameValue = json_object_get(description, "name");
    if (!json_is_string(nameValue)) {
        json_decref(description);
        return -1;
    }
    const char* name = json_string_value(nameValue);
    const char* valueText = nullptr;
    const json_t* settings = nullptr;
    const json_t* stored = json_object_get(json_object_get(device->document, "values"), name);
    if (json_is_object(stored)) {
        const json_t* v = json_object_get(stored, "value");
        if (json_is_string(v)) valueText = json_string_value(v);
        const json_t* s = json_object_get(stored, "settings");
        if (json_is_object(s)) settings = s;
    } else if (json_is_string(stored)) {
        // The older plain form: rewritten in the object form by the next turn.
        valueText = json_string_value(stored);
        if (device->dirtyLevel < VirtualDirtyLevel_settings) device->dirtyLevel = VirtualDirtyLevel_settings;
    } else if (stored) {
        NLOG_WRN(kTag, "VirtualDevice_CreatePoint: Unexpected entry type for point %s", name);
    }

    VirtualPoint* point = nullptr;
    int r = VirtualPoint_InitializePtr(device, description, valueText, settings, &point);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualPoint_InitializePtr failed with error code: %d", r);
        return -2;
    }
    if (LinkedList_AddLast(&device->points, point) != 0) {
        VirtualPoint_DisposePtr(&point);
        return -2;
    }
    device->pointHashStale = 1;
    device->wakeAt = 0;
    VirtualDevice_ConnectPoints(device);
    if (out) *out = point;
    return 0;
}

int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point)
{
    if (!point || !*point) return -1;
    LinkedList_Remove(&device->points, *point);
    VirtualPoint_DisposePtr(point);
    device->pointHashStale = 1;
    device->wakeAt = 0;
    return 0;
}

int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out)
{
    if (!device || !name) return 1;
    const char* gt = strchr(name, '>');
    size_t length = gt ? (size_t)(gt - name) : strlen(name);
    for (LinkedListNode* n = device->points.first; n; n = n->next) {
        VirtualPoint* point = (VirtualPoint*)n->item;
        if (strlen(point->name) == length && strncmp(point->name, name, length) == 0) {
            if (out) *out = point;
            return 0;
        }
    }
    return 1;
}

int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* pointName, const char* destination)
{
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, pointName, &point) != 0) return -1;
    return VirtualPoint_Connect(point, destination);
}

int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* pointName, const char* destination)
{
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, pointName, &point) != 0) return -1;
    return VirtualPoint_Disconnect(point, destination);
}

int VirtualDevice_ConnectPoints(VirtualDevice* device)
{
    const json_t* connections = json_object_get(device->document, "connections");
    if (!json_is_array(connections)) return 0;
    int made = 0;
    size_t i;
    const json_t* entry;
    json_array_foreach(connections, i, entry) {
        if (!json_is_string(entry)) continue;
        const char* text = json_string_value(entry);
        const char* gt = strchr(text, '>');
        if (!gt) continue;
        VirtualPoint* point = nullptr;
        if (VirtualDevice_GetPoint(device, text, &point) != 0) continue;
        if (VirtualPoint_Connect(point, gt + 1) == 0) made++;
    }
    return made;
}

int VirtualDevice_ReceivePoint(const char* destination, ComValue* out)
{
    return VirtualManager_ReceivePoint(destination, out);
}

int VirtualDevice_TransmitPoint(VirtualPoint* point, const char* destination, const ComValue* value)
{
    return VirtualManager_TransmitPoint(point, destination, value);
}

int VirtualDevice_PointUpdate(VirtualPoint* point, const ComValue* value)
{
    return VirtualManager_PointUpdate(point, value);
}

int VirtualDevice_LoadFile(VirtualDevice* device)
{
    Path path = DevicePath(device);
    if (!File_Exist(path.text)) return 1;
    json_t* file = LoadObject(path.text);
    if (!file) {
        // Kept aside rather than overwritten by the first write of an empty document.
        char aside[sizeof path.text + 32];
        snprintf(aside, sizeof aside, "%s.%llu.damaged", path.text, (unsigned long long)SystemTimeMS(nullptr));
        NLOG_ERR(kTag, "VirtualDevice_LoadFile: %s is unreadable, kept as %s", path.text, aside);
        File_Rename(path.text, aside);
        return 1;
    }
    json_t* connections = json_object_get(file, "connections");
    if (json_is_array(connections)) json_object_set(device->document, "connections", connections);
    json_t* values = json_object_get(file, "values");
    if (json_is_object(values)) json_object_set(device->document, "values", values);
    json_t* bindings = json_object_get(file, "bindings");
    if (json_is_object(bindings)) {
        json_object_set(device->document, "bindings", bindings);
        json_decref(device->bindings);
        device->bindings = json_incref(bindings);
    }
    json_decref(file);
    return 0;
}

int VirtualDevice_SaveFile(VirtualDevice* device, uint32_t level)
{
    if (level < 1 || level > 5) return -1;
    if (!device || !json_is_object(device->document)) return -2;
    json_t* document = device->document;

    json_t* connections = json_object_get(document, "connections");
    if (!json_is_array(connections)) {
        connections = json_array();
        if (!connections || json_object_set_new(document, "connections", connections) != 0) return -3;
    }
    json_array_clear(connections);
    json_t* values = json_object();
    if (!values) return -3;
    for (LinkedListNode* n = device->points.first; n; n = n->next) {
        VirtualPoint* point = (VirtualPoint*)n->item;
        ComValue stored;
        VirtualPoint_GetStoredValue(point, &stored);
        json_t* entry = json_object();
        json_object_set_new(entry, "value", json_string(ComValue_ToString(&stored)));
        json_object_set_new(entry, "settings", point->settings ? json_deep_copy(point->settings) : json_object());
        json_object_set_new(values, point->name, entry);
        for (const char* c : point->connections) {
            if (!c) continue;
            size_t size = strlen(point->name) + strlen(c) + 2;
            char* text = (char*)WAllocator_Alloc((int32_t)size);
            if (!text) continue;
            snprintf(text, size, "%s>%s", point->name, c);
            json_array_append_new(connections, json_string(text));
            WAllocator_Free(text);
        }
    }
    json_object_set_new(document, "values", values);
    if (device->bindings)
        json_object_set(document, "bindings", device->bindings);
    else
        json_object_del(document, "bindings");

    // Devices of such models are rebuilt by their module at start; their file keeps no "data".
    json_t* heldData = nullptr;
    if (device->model && device->model->noAutoLoad) {
        heldData = json_incref(json_object_get(document, "data"));
        if (heldData) json_object_del(document, "data");
    }
    Path path = DevicePath(device);
    int w = WriteJsonDurable(document, path.text, JSON_INDENT(1));
    if (heldData) json_object_set_new(document, "data", heldData);
    if (w != 0) return -3;

    for (LinkedListNode* n = device->points.first; n; n = n->next) ((VirtualPoint*)n->item)->dirtyLevel = 0;
    device->dirtyLevel = 0;
    device->wakeLevel = 0;
    device->lastSaveTime = SystemMonotonicMS(nullptr);
    return 0;
}

int VirtualDevice_SetBindings(VirtualDevice* device, const json_t* bindings)
{
    json_t* copy = nullptr;
    if (bindings) {
        copy = json_deep_copy(bindings);
        if (!copy) return -3;
    }
    json_decref(device->bindings);
    device->bindings = copy;
    return VirtualDevice_SaveFile(device, VirtualDirtyLevel_settings);
}

json_t* VirtualDevice_GetBindings(VirtualDevice* device)
{
    return device ? device->bindings : nullptr;
}

json_t* VirtualDevice_GetData(VirtualDevice* device)
{
    Path save = SavePath(device);
    if (File_Exist(save.text)) {
        json_t* pending = LoadObject(save.text);
        if (pending) {
            json_object_set_new(pending, "commited", json_false());
            return pending;
        }
        File_Remove(save.text);
        NLOG_ERR(kTag, "VirtualDevice_GetData: Failed to load save file for device %s, deleting save file",
                 device->id.text);
    }
    json_t* data = json_object_get(device->document, "data");
    if (!data) return nullptr;
    json_t* copy = json_deep_copy(data);
    if (!copy) {
        NLOG_ERR(kTag, "VirtualDevice_GetData: Failed to copy data for device %s", device->id.text);
        return nullptr;
    }
    if (json_is_object(copy)) json_object_set_new(copy, "commited", json_true());
    return copy;
}

int VirtualDevice_SetData(VirtualDevice* device, const json_t* data)
{
    if (!device || !data) return -1;
    Path save = SavePath(device);
    VirtualModel* model = device->model;
    if (!model || !model->seal || !json_is_object(data)) return WriteJsonDurable(data, save.text, JSON_INDENT(1)) == 0 ? 0 : -1;
    // The pending edit is a file too: its secrets go in their stored form.
    json_t* sealed = json_deep_copy(data);
    if (!sealed) return -1;
    model->seal(model->context, device->id.text, sealed);
    int r = WriteJsonDurable(sealed, save.text, JSON_INDENT(1)) == 0 ? 0 : -1;
    json_decref(sealed);
    return r;
}

int VirtualDevice_CommitData(VirtualDevice* device)
{
    Path save = SavePath(device);
    if (!File_Exist(save.text)) return -1;
    json_t* data = LoadObject(save.text);
    if (!data) {
        NLOG_ERR(kTag, "VirtualDevice_CommitData: Failed to load save file for device %s", device->id.text);
        File_Remove(save.text);
        return -2;
    }
    VirtualModel* model = device->model;
    const char* id = device->id.text;
    if (model && model->destroy) {
        int r = model->destroy(model->context, id);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualDevice_CommitData: Model destroy function failed for device %s with error code: %d",
                     id, r);
            json_decref(data);
            return -3;
        }
    }
    json_t* old = json_object_get(device->document, "data");
    if (model && model->create) {
        int r = model->create(model, model->context, data, device);
        if (r != 0) {
            NLOG_ERR(kTag, "VirtualDevice_CommitData: Model create failed for device %s with error code: %d", id, r);
            if (old) {
                int rr = model->create(model, model->context, old, device);
                if (rr != 0)
                    NLOG_ERR(kTag, "VirtualDevice_CommitData: Restore create also failed for device %s with error code: %d",
                             id, rr);
            }
            json_decref(data);
            return -4;
        }
    }
    json_incref(old);
    json_object_set_new(device->document, "data", data);
    int w = VirtualDevice_SaveFile(device, VirtualDirtyLevel_settings);
    if (w != 0) {
        NLOG_ERR(kTag, "VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: %d", w);
        if (old)
            json_object_set(device->document, "data", old);
        else
            json_object_del(device->document, "data");
        if (model && model->destroy) {
            int r = model->destroy(model->context, id);
            if (r != 0)
                NLOG_ERR(kTag, "VirtualDevice_CommitData: Rollback destroy failed for device %s with error code: %d", id, r);
        }
        if (old && model && model->create) {
            int r = model->create(model, model->context, old, device);
            if (r != 0)
                NLOG_ERR(kTag, "VirtualDevice_CommitData: Rollback create failed for device %s with error code: %d", id, r);
        }
        json_decref(old);
        return -5;
    }
    json_decref(old);
    File_Remove(save.text);
    return 0;
}

int VirtualDevice_Delete(VirtualDevice* device)
{
    Path path = DevicePath(device);
    if (File_Remove(path.text) != 0) {
        NLOG_ERR(kTag, "VirtualDevice_Delete: Failed to remove file %s with error code: %d", path.text, errno);
        return -1;
    }
    // A pending edit of a deleted device must not come back with a new device of that id.
    Path save = SavePath(device);
    if (File_Exist(save.text) && File_Remove(save.text) != 0)
        NLOG_ERR(kTag, "VirtualDevice_Delete: Failed to remove file %s with error code: %d", save.text, errno);
    return 0;
}

int VirtualDevice_Work(VirtualDevice* device, uint64_t now)
{
    if (device->lastSaveTime == 0) device->lastSaveTime = now;
    int32_t level = (int32_t)device->dirtyLevel;
    int alive = VirtualManager_HeartbeatAlive();
    if (now < device->wakeAt && alive == device->wakeAlive && !device->wakeWatch) {
        if (device->wakeLevel > level) level = device->wakeLevel;
    } else {
        // A point woken during the visit (a push to a point of the same device) sets wakeAt
        // to 0 again, which the visit keeps.
        device->wakeAt = UINT64_MAX;
        uint64_t wake = UINT64_MAX;
        int32_t pointLevel = VirtualDirtyLevel_clean;
        uint8_t watch = 0;
        for (LinkedListNode* n = device->points.first; n; n = n->next) {
            VirtualPoint* point = (VirtualPoint*)n->item;
            VirtualPoint_Work(point, now);
            if (point->dirtyLevel > pointLevel) pointLevel = point->dirtyLevel;
            if (point->wakeAt < wake) wake = point->wakeAt;
            watch |= point->wakeWatch;
        }
        if (device->wakeAt != 0) device->wakeAt = wake;
        device->wakeLevel = pointLevel;
        device->wakeAlive = (uint8_t)alive;
        device->wakeWatch = watch;
        if (pointLevel > level) level = pointLevel;
    }
    // Without its model (unregistered) the device has no file name of its own any more; the
    // file stays as last written.
    if (level == VirtualDirtyLevel_clean || !device->model) return 0;
    if (level < VirtualDirtyLevel_written && now < device->lastSaveTime + VirtualDevice_SAVE_PERIOD_MS) return 0;
    if (device->saveRetryAt && now < device->saveRetryAt) return 0;

    int r = VirtualDevice_SaveFile(device, (uint32_t)level);
    if (r == 0) {
        if (device->saveFailures)
            NLOG_WRN(kTag, "VirtualDevice_Work: %s written after %u failed attempts", device->id.text,
                     (unsigned)device->saveFailures);
        device->saveFailures = 0;
        device->saveRetryAt = 0;
        return 0;
    }
    // A failing card is not hammered on every pass: the wait doubles up to a limit.
    device->saveFailures++;
    uint64_t wait = VirtualDevice_SAVE_RETRY_MS;
    for (uint32_t i = 1; i < device->saveFailures && wait < VirtualDevice_SAVE_RETRY_MAX_MS; i++) wait *= 2;
    if (wait > VirtualDevice_SAVE_RETRY_MAX_MS) wait = VirtualDevice_SAVE_RETRY_MAX_MS;
    device->saveRetryAt = now + wait;
    NLOG_ERR(kTag, "VirtualDevice_Work: VirtualDevice_SaveFile(%s) failed with error code: %d (attempt %u, next in %llu ms)",
             device->id.text, r, (unsigned)device->saveFailures, (unsigned long long)wait);
    return 0;
}

uint32_t VirtualDevice_JSONHash(const json_t* value)
{
    if (!value) return 0;
    size_t size = json_dumpb(value, nullptr, 0, JSON_COMPACT | JSON_SORT_KEYS);
    if (size == 0) return 0;
    char* text = (char*)WAllocator_Alloc((int32_t)size);
    if (!text) return 0;
    uint32_t hash = 0;
    if (json_dumpb(value, text, size, JSON_COMPACT | JSON_SORT_KEYS) == size) hash = crc32(0, (const uint8_t*)text, (uint32_t)size);
    WAllocator_Free(text);
    return hash;
}

void VirtualDevice_InvalidateHash(VirtualDevice* device)
{
    if (device) device->pointHashStale = 1;
}

uint32_t VirtualDevice_GetHash(VirtualDevice* device)
{
    if (!device) return 0;
    if (!device->pointHashStale) return device->pointHash;
    json_t* list = json_array();
    for (LinkedListNode* n = device->points.first; n; n = n->next) {
        VirtualPoint* point = (VirtualPoint*)n->item;
        json_t* entry = json_object();
        json_object_set_new(entry, "name", json_string(point->name));
        json_object_set_new(entry, "direction", json_integer(point->direction));
        json_object_set_new(entry, "type", json_integer(point->value.type));
        json_object_set_new(entry, "unit", json_string(point->unit));
        json_object_set_new(entry, "isPulse", json_boolean(point->pulse.type != ComValue_Type_NONE));
        json_object_set_new(entry, "settings", point->settings ? json_deep_copy(point->settings) : json_object());
        json_t* connections = json_array();
        for (const char* c : point->connections)
            if (c) json_array_append_new(connections, json_string(c));
        json_object_set_new(entry, "connections", connections);
        json_array_append_new(list, entry);
    }
    device->pointHash = VirtualDevice_JSONHash(list);
    json_decref(list);
    device->pointHashStale = 0;
    return device->pointHash;
}
