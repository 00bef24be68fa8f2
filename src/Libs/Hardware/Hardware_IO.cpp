// Libs/Hardware/Hardware_IO.cpp
#include "Libs/Hardware/Hardware_IO.h"

#include <cstdio>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "Hardware";

void CopyText(char* to, size_t size, const char* from) { snprintf(to, size, "%s", from); }

json_t* PeripheralJSON(const Peripheral* p) {
    const uint8_t type = p->record.type;
    json_t* settings = nullptr;
    if (type < Peripheral_TYPE_COUNT && p->settings && Peripheral_Functions_ToJSON[type])
        settings = Peripheral_Functions_ToJSON[type](p->settings);
    if (!settings) settings = json_object();
    return json_pack("{s:i, s:i, s:s, s:s, s:s, s:b, s:b, s:I, s:o}", "index", (int)p->index, "id", (int)p->record.id,
                     "type", Peripheral_Type_Name(type), "direction", Peripheral_Direction_Name(p->record.direction),
                     "name", p->record.name, "enabled", (p->record.flags & Peripheral_FLAG_ENABLED) != 0, "configured",
                     (p->record.flags & Peripheral_FLAG_CONFIGURED) != 0, "logInterval", (json_int_t)p->record.logInterval,
                     "settings", settings);
}

bool IsDirectionName(const char* text) {
    for (const char* name : Peripheral_Direction_Names)
        if (strcmp(text, name) == 0) return true;
    return false;
}

void ApplyPeripheral(Hardware* hw, json_t* entry) {
    json_t* index = json_object_get(entry, "index");
    if (!json_is_object(entry) || !json_is_integer(index)) return;
    Peripheral* p = Hardware_GetPeripheral(hw, (uint16_t)(json_integer_value(index) & 0xFFFF));
    if (!p) return;
    json_t* v = json_object_get(entry, "name");
    if (json_is_string(v)) CopyText(p->record.name, sizeof(p->record.name), json_string_value(v));
    v = json_object_get(entry, "direction");
    if (json_is_string(v)) {
        // A misspelt direction must not turn an input into something the controller drives.
        if (IsDirectionName(json_string_value(v))) p->record.direction = Peripheral_Direction_FromName(json_string_value(v));
        else NLOG_WRN(kTag, "Hardware_CreateHandle: unknown direction '%.16s' for peripheral %u refused",
                      json_string_value(v), (unsigned)p->index);
    }
    v = json_object_get(entry, "enabled");
    if (v) {
        bool on = json_is_true(v) || (json_is_integer(v) && json_integer_value(v) != 0);
        p->record.flags = (uint8_t)(on ? p->record.flags | Peripheral_FLAG_ENABLED : p->record.flags & ~Peripheral_FLAG_ENABLED);
    }
    v = json_object_get(entry, "logInterval");
    if (json_is_integer(v) && (uint32_t)json_integer_value(v) != p->record.logInterval) {
        p->record.logInterval = (uint32_t)json_integer_value(v);
        if (p->point && hw->ioDevice) VirtualDevice_DestroyPoint(hw->ioDevice, &p->point);
        p->point = nullptr;
    }
    v = json_object_get(entry, "settings");
    const uint8_t type = p->record.type < Peripheral_TYPE_COUNT ? p->record.type : 0;
    if (json_is_object(v) && Peripheral_Functions_FromJSON[type]) {
        Buffer b{};
        if (Buffer_Allocate(&b, 64, 1) == 0) {
            if (Peripheral_Functions_FromJSON[type](v, &b) == 0) {
                Buffer_ResetRead(&b);
                Peripheral_SetupType(p, type, &b);
            }
            Buffer_Free(&b);
        }
    }
    Peripheral_SyncVirtualPoint(p);
    p->record.saveTime = SystemTimeMS(nullptr);
    p->syncState = Peripheral_SyncState_NeedsSync;
    Peripheral_Save(p);
}

}  // namespace

void Hardware_IO_SetHandlers(VirtualModel* model) {
    if (!model) return;
    model->create = Hardware_CreateHandle;
    model->get = Hardware_GetHandle;
    model->destroy = Hardware_DestroyHandle;
    model->reset = Hardware_ResetHandle;
    model->resetStatus = Hardware_ResetStatus;
    model->sensorInstall = Hardware_SensorInstall;
    model->sensorDelete = Hardware_SensorDelete;
    model->firmwareStatus = Hardware_FirmwareStatus;
    model->firmwareStart = Hardware_FirmwareStart;
}

int Hardware_CreateHandle(VirtualModel*, void* context, json_t* data, VirtualDevice*) {
    auto* hw = (Hardware*)context;
    if (!hw || !json_is_object(data)) return 0;
    json_t* board = json_object_get(data, "hardware");
    if (json_is_object(board)) {
        bool changed = false;
        json_t* target = json_object_get(board, "fwTarget");
        if (json_is_integer(target) && (int32_t)json_integer_value(target) != hw->device.fwTarget) {
            hw->device.fwTarget = hw->identity.fwTarget = (int32_t)json_integer_value(target);
            changed = true;
        }
        json_t* release = json_object_get(board, "fwRelease");
        if (json_is_string(release) && strncmp(json_string_value(release), hw->device.fwRelease, Hardware_MAX_RELEASE) != 0) {
            CopyText(hw->device.fwRelease, sizeof(hw->device.fwRelease), json_string_value(release));
            CopyText(hw->identity.channel, sizeof(hw->identity.channel), hw->device.fwRelease);
            changed = true;
        }
        if (changed) {
            Hardware_Save(hw, 1);
            hw->synced = 0;
        }
    }
    json_t* list = json_object_get(data, "peripherals");
    if (json_is_array(list)) {
        size_t i;
        json_t* entry;
        json_array_foreach(list, i, entry) ApplyPeripheral(hw, entry);
        Hardware_Save(hw, 1);
        Hardware_RefreshVirtualData(hw);
    }
    return 0;
}

json_t* Hardware_GetHandle(void* context) {
    auto* hw = (Hardware*)context;
    if (!hw) return nullptr;
    const VarnelBootloader_HWInfo& id = hw->identity;
    json_t* board = json_pack("{s:i, s:s, s:s, s:i, s:i, s:s, s:i, s:i, s:b, s:I, s:I}", "fwTarget",
                              (int)hw->device.fwTarget, "fwRelease", hw->device.fwRelease, "deviceType",
                              TuloCore_DEVICE_TYPE_UUID, "revision", 1, "mode", (int)id.mode, "modelName", id.modelName,
                              "modelID", (int)id.modelID, "hwVersion", (int)id.hwVersion, "hwBeta", id.hwBeta != 0,
                              "fwVersion", (json_int_t)id.fwVersion, "fwLatest", (json_int_t)id.fwLatest);
    json_t* peripherals = json_array();
    for (LinkedListNode* n = hw->peripherals.first; n && peripherals; n = n->next)
        json_array_append_new(peripherals, PeripheralJSON((const Peripheral*)n->item));
    json_t* sensors = SensorCurve_ListJSON();
    return json_pack("{s:i, s:o*, s:o*, s:o*}", "version", 2, "hardware", board, "peripherals", peripherals, "sensors",
                     sensors);
}

int Hardware_DestroyHandle(void*, const char*) { return 0; }

int Hardware_ResetHandle(void* context, const char*) { return Hardware_Reset((Hardware*)context); }

json_t* Hardware_ResetStatus(void* context) {
    auto* hw = (Hardware*)context;
    if (!hw) return nullptr;
    uint32_t state = hw->eraseState <= Hardware_EraseState_Failed ? hw->eraseState : 0;
    int32_t error = hw->eraseError >= 0 && hw->eraseError <= Hardware_EraseError_NoResync ? hw->eraseError : 0;
    return json_pack("{s:i, s:s, s:i, s:s, s:b}", "state", (int)state, "stateStr", Hardware_EraseState_Str[state], "error",
                     (int)error, "errorStr", Hardware_EraseError_Str[error], "peerOnline", hw->peerOnline == 1);
}

int Hardware_SensorInstall(void* context, const char* name, json_t* curve) {
    int r = SensorCurve_Install(name, curve);
    if (r == 0) Hardware_RefreshVirtualData((Hardware*)context);
    return r;
}

int Hardware_SensorDelete(void* context, const char* name) {
    int r = SensorCurve_Delete(name);
    if (r == 0) Hardware_RefreshVirtualData((Hardware*)context);
    return r;
}

json_t* Hardware_FirmwareStatus(void* context) {
    auto* hw = (Hardware*)context;
    if (!hw) return nullptr;
    const VarnelBootloader_HWInfo& id = hw->identity;
    const VarnelBootloaderClient* c = hw->client;
    const uint32_t state = c && c->state <= VarnelBootloaderClient_State_SPRCHALT ? c->state : 0;
    return json_pack("{s:s, s:i, s:i, s:s, s:i, s:i, s:b, s:i, s:s, s:f, s:I, s:I, s:I, s:i}", "deviceType",
                     TuloCore_DEVICE_TYPE_UUID, "revision", 1, "mode", (int)id.mode, "modelName", id.modelName, "modelID",
                     (int)id.modelID, "hwVersion", (int)id.hwVersion, "hwBeta", id.hwBeta != 0, "state", (int)state,
                     "stateStr", VarnelBootloaderClient_State_Str[state], "progress", c ? (double)c->progress : 0.0,
                     "current", (json_int_t)id.fwVersion, "target", (json_int_t)(c ? c->target : 0), "latest",
                     (json_int_t)id.fwLatest, "error", c ? (int)c->error : 0);
}

int Hardware_FirmwareStart(void* context, const char*, json_t* request) {
    auto* hw = (Hardware*)context;
    if (!hw) return 0;
    json_t* v = json_object_get(request, "version");
    uint32_t version = json_is_integer(v) ? (uint32_t)json_integer_value(v) : 0;
    NLOG_WRN(kTag, "Hardware_FirmwareStart: immediate firmware update requested (version=%u)", version);
    hw->device.fwTarget = hw->identity.fwTarget = (int32_t)version;
    Hardware_Save(hw, 1);
    hw->synced = 0;
    if (hw->client) VarnelBootloaderClient_StartUpdate(hw->client, version);
    return 0;
}
