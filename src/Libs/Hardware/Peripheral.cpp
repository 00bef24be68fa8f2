// Libs/Hardware/Peripheral.cpp
#include "Libs/Hardware/Peripheral.h"

#include <cstdio>
#include <cstring>
#include <jansson.h>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComUnit.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuSession.h"

const char* const Peripheral_Type_Names[Peripheral_TYPE_COUNT] = {
    "None", "Data", "DigitalInput", "DigitalOutput", "DigitalInternal", "AnalogInput",
    "AnalogOutput", "AnalogInternal", "Serial", "RGB", "RTC",
};
const uint8_t Peripheral_ComValueType[Peripheral_TYPE_COUNT] = {
    ComValue_Type_NONE, ComValue_Type_BUFFER, ComValue_Type_BOOL, ComValue_Type_BOOL, ComValue_Type_BOOL,
    ComValue_Type_FLOAT, ComValue_Type_FLOAT, ComValue_Type_FLOAT, ComValue_Type_BUFFER, ComValue_Type_BUFFER,
    ComValue_Type_UI64,
};
const char* const Peripheral_Direction_Names[3] = {"MWSW", "MRSW", "MWSR"};

namespace {

constexpr const char* kTag = "Hardware";

struct PioPath {
    char text[24];
    explicit PioPath(uint16_t index) { snprintf(text, sizeof(text), "/PIO/%u.pio", (unsigned)index); }
};

uint8_t WireFlags(uint8_t flags) {
    return (uint8_t)(((flags & Peripheral_FLAG_ENABLED) ? 2 : 0) | ((flags & Peripheral_FLAG_CONFIGURED) ? 1 : 0));
}

bool Enabled(const Peripheral* p) { return (p->record.flags & Peripheral_FLAG_ENABLED) != 0; }

// Takes a received record over with its settings (the rest of the buffer) and stores it.
// 0 saved, -1 not saved (the record stays in memory).
int Adopt(Peripheral* p, const Peripheral_Record& record, Buffer* settings) {
    Peripheral_SetupType(p, record.type, settings);
    p->record = record;
    return Peripheral_Save(p) == 0 ? 0 : -1;
}

void Answer(Peripheral* p, ComMessage* request, int8_t code) {
    vUzuSession* session = p->owner->session;
    ComMessage* response = nullptr;
    if (vUzuSession_CreateResponseMessage(session, -1, request, &response) != 0 || !response) {
        NLOG_ERR(kTag, "Hardware.Peripheral: Sync: Failed to create response message");
        return;
    }
    int r = Buffer_AddInt8(&response->body, code);
    if (r == 0 && code == Hardware_SyncAnswer_ReceiverNewer) r = Peripheral_BuildBuffer(p, &response->body);
    if (r != 0 || vUzuSession_SendMessage(session, response, 0, 0, nullptr, nullptr) != 0)
        vUzuSession_DestroyMessage(session, response);
}

}  // namespace

const char* Peripheral_Type_Name(uint8_t type) { return type < Peripheral_TYPE_COUNT ? Peripheral_Type_Names[type] : "None"; }
const char* Peripheral_Direction_Name(uint8_t d) { return d <= 2 ? Peripheral_Direction_Names[d] : "MWSW"; }

uint8_t Peripheral_Type_FromName(const char* text) {
    for (uint8_t i = 0; text && i < Peripheral_TYPE_COUNT; i++)
        if (strcmp(text, Peripheral_Type_Names[i]) == 0) return i;
    return 0;
}

uint8_t Peripheral_Direction_FromName(const char* text) {
    for (uint8_t i = 0; text && i < 3; i++)
        if (strcmp(text, Peripheral_Direction_Names[i]) == 0) return i;
    return 0;
}

// ---- Record ----

int Peripheral_ReadBuffer(Buffer* b, Peripheral_Record* out) {
    Peripheral_Record r{};
    uint8_t version, wire;
    if (Buffer_ReadUInt8(b, &version) != 0) return -1;
    if (version != 2 && version != 3) return -2;
    if (Buffer_ReadUInt64(b, &r.saveTime) != 0) return -3;
    if (Buffer_ReadUInt8(b, &r.type) != 0) return -4;
    if (Buffer_ReadUInt8(b, &r.id) != 0) return -5;
    if (Buffer_ReadUInt8(b, &r.direction) != 0) return -6;
    if (Buffer_ReadUInt8(b, &wire) != 0) return -7;
    const char* name = nullptr;
    if (Buffer_ReadString(b, &name) != 0 || !name) return -8;
    if (version == 3 && Buffer_ReadUInt32(b, &r.logInterval) != 0) return -9;
    if (r.type >= Peripheral_TYPE_COUNT) return -10;
    r.flags = (uint8_t)(((wire & 2) ? Peripheral_FLAG_ENABLED : 0) | ((wire & 1) ? Peripheral_FLAG_CONFIGURED : 0));
    snprintf(r.name, sizeof(r.name), "%s", name);
    *out = r;
    return 0;
}

int Peripheral_BuildBuffer(const Peripheral* p, Buffer* b) {
    const Peripheral_Record& r = p->record;
    int w = Buffer_AddUInt8(b, Peripheral_RECORD_VERSION) | Buffer_AddUInt64(b, r.saveTime) | Buffer_AddUInt8(b, r.type) |
            Buffer_AddUInt8(b, r.id) | Buffer_AddUInt8(b, r.direction) | Buffer_AddUInt8(b, WireFlags(r.flags)) |
            Buffer_AddString(b, r.name) | Buffer_AddUInt32(b, r.logInterval);
    if (w != 0) return -1;
    if (p->settings && r.type < Peripheral_TYPE_COUNT && Peripheral_Functions_Write[r.type])
        return Peripheral_Functions_Write[r.type](p->settings, b) == 0 ? 0 : -1;
    return 0;
}

int Peripheral_SetupType(Peripheral* p, uint8_t type, Buffer* buffer) {
    if (type >= Peripheral_TYPE_COUNT) type = Peripheral_Type_None;
    uint8_t current = p->record.type < Peripheral_TYPE_COUNT ? p->record.type : 0;
    if (p->settings && (type != current || !Peripheral_Functions_Init[type])) {
        if (Peripheral_Functions_Dispose[current]) Peripheral_Functions_Dispose[current](&p->settings);
        p->settings = nullptr;
    }
    if (!Peripheral_Functions_Init[type]) return 0;
    if (!p->settings && Peripheral_Functions_Init[type](p, &p->settings) != 0) return -1;
    if (buffer && Peripheral_Functions_Read[type](p->settings, buffer) != 0) return -2;
    return 0;
}

int Peripheral_Load(Peripheral* p) {
    PioPath path(p->index);
    HWFS* fs = p->owner->store;
    int h = HWFS_Open(fs, path.text, "r");
    if (h < 0) return -1;
    uint8_t bytes[Peripheral_FILE_MAX];
    uint32_t size = HWFS_GetSize(fs, h);
    uint32_t want = size < sizeof(bytes) ? size : (uint32_t)sizeof(bytes);
    int got = want ? HWFS_Read(fs, h, bytes, want) : 0;
    HWFS_Close(fs, h);
    if (got <= 0 || (uint32_t)got < want) return -2;
    Buffer b{};
    Buffer_Set(&b, bytes, (uint32_t)got);
    Buffer_ForwardWrite(&b, (uint32_t)got);
    Peripheral_Record record{};
    int r = Peripheral_ReadBuffer(&b, &record);
    if (r == -10) {
        NLOG_ERR(kTag, "Hardware.Peripheral: PIO: %s > Invalid type: %u", path.text, (unsigned)bytes[9]);
        return -4;
    }
    if (r != 0) return -3;
    Peripheral_SetupType(p, record.type, &b);
    p->record = record;
    return 0;
}

int Peripheral_Save(Peripheral* p) {
    uint8_t bytes[Peripheral_FILE_MAX + 64];
    Buffer b{};
    Buffer_Set(&b, bytes, sizeof(bytes));
    if (Peripheral_BuildBuffer(p, &b) != 0) return -2;
    PioPath path(p->index);
    HWFS* fs = p->owner->store;
    return HWFS_Replace(fs, path.text, bytes, b.length) == 0 ? 0 : -1;
}

// ---- Lifetime ----

int Peripheral_Initialize(Peripheral* p, Hardware* hw, uint16_t index) {
    memset(p, 0, sizeof(*p));
    p->owner = hw;
    p->index = index;
    p->syncState = Peripheral_SyncState_NeedsSync;
    ComValue_Clear(&p->local);
    ComValue_Clear(&p->remote);
    if (++hw->nextGeneration == 0) ++hw->nextGeneration;
    p->generation = hw->nextGeneration;
    int result = 0;
    if (Peripheral_Load(p) != 0) {
        // No readable record: an empty one stamped 0, so that the board's record wins the sync.
        Peripheral_SetupType(p, Peripheral_Type_None, nullptr);
        p->record = {};
        if (Peripheral_Save(p) != 0) return -3;
        result = 1;
    }
    p->isRTC = strcmp(p->record.name, "INT/RTC") == 0 ? 1 : 0;
    p->remoteSeen = 0;
    Peripheral_SyncVirtualPoint(p);
    Hardware_RegisterPeripheral(hw, p);
    return result;
}

int Peripheral_InitializePtr(Hardware* hw, uint16_t index, Peripheral** out) {
    auto* p = (Peripheral*)WAllocator_Calloc((int32_t)sizeof(Peripheral));
    if (!p) return -1;
    int r = Peripheral_Initialize(p, hw, index);
    if (r < 0) {
        Peripheral_Dispose(p);
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return r;
}

void Peripheral_Dispose(Peripheral* p) {
    if (!p) return;
    Hardware* hw = p->owner;
    if (hw) {
        // A request still queued for this peripheral must not call back into freed memory.
        vUzuTransport_RemoveCallbacks(&hw->transport, p);
        if (hw->inFlight == p) hw->inFlight = nullptr;
        if (p->point && hw->ioDevice) VirtualDevice_DestroyPoint(hw->ioDevice, &p->point);
    }
    p->point = nullptr;
    uint8_t type = p->record.type < Peripheral_TYPE_COUNT ? p->record.type : 0;
    if (p->settings && Peripheral_Functions_Dispose[type]) Peripheral_Functions_Dispose[type](&p->settings);
    p->settings = nullptr;
}

void Peripheral_DisposePtr(Peripheral** p) {
    if (!p || !*p) return;
    Peripheral_Dispose(*p);
    WAllocator_Free(*p);
    *p = nullptr;
}

int Peripheral_Setup(Peripheral* p, uint8_t id, uint8_t type, uint8_t direction, const char* name) {
    Peripheral_SetupType(p, Peripheral_Type_None, nullptr);
    p->record.type = Peripheral_Type_None;
    p->record.id = id;
    p->record.direction = direction;
    if (name) snprintf(p->record.name, sizeof(p->record.name), "%s", name);
    if (Peripheral_SetupType(p, type, nullptr) != 0) return -1;
    p->record.type = type < Peripheral_TYPE_COUNT ? type : 0;
    p->record.saveTime = SystemTimeMS(nullptr);
    return Peripheral_Save(p) == 0 ? 0 : -2;
}

// ---- The point ----

int Peripheral_SyncVirtualPoint(Peripheral* p) {
    VirtualDevice* device = p->owner ? p->owner->ioDevice : nullptr;
    if (!device) return 0;
    const uint8_t type = p->record.type;
    const char* unit = "";
    if (p->settings && type == Peripheral_Type_AnalogInput)
        unit = ComUnit_ToString(((Peripheral_AnalogInput*)p->settings)->unit);
    else if (p->settings && type == Peripheral_Type_AnalogOutput)
        unit = ComUnit_ToString(((Peripheral_AnalogOutput*)p->settings)->unit);
    if (p->point && (strcmp(p->point->name, p->record.name) != 0 || strcmp(p->point->unit ? p->point->unit : "", unit) != 0))
        VirtualDevice_DestroyPoint(device, &p->point);
    if (!Enabled(p)) {
        if (!p->point) return 0;
        int r = VirtualDevice_DestroyPoint(device, &p->point);
        p->point = nullptr;
        if (r != 0) NLOG_ERR(kTag, "VirtualDevice_DestroyPoint failed: %i", r);
        return r;
    }
    if (p->point) return 0;
    json_t* description = json_pack(
        "{s:s, s:i, s:i, s:s, s:s, s:s, s:s, s:s, s:I}", "name", p->record.name, "direction",
        p->record.direction == Peripheral_Direction_MRSW ? 1 : 0, "type",
        (int)Peripheral_ComValueType[type < Peripheral_TYPE_COUNT ? type : 0], "pulse", "NONE()", "default", "NONE()",
        "value", ComValue_ToString(&p->local), "description", "", "unit", unit, "logInterval", (json_int_t)p->record.logInterval);
    int r = VirtualDevice_CreatePoint(device, description, &p->point);
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualDevice_CreatePoint failed: %i", r);
        p->point = nullptr;
    }
    return r;
}

// ---- Values and ownership ----

int Peripheral_SetValue(Peripheral* p, const ComValue* value) {
    if (ComValue_Compare(&p->local, value) == 0) return 1;
    p->local = *value;
    p->nextSend = 0;
    return 0;
}

int Peripheral_SetRemote(Peripheral* p, const ComValue* value) {
    p->remote = *value;
    if (p->record.direction == Peripheral_Direction_MRSW) Peripheral_SetValue(p, value);
    p->remoteSeen = 1;
    return 0;
}

int Peripheral_GetValue(Peripheral* p, uint8_t type, ComValue* out, int consume) {
    if (p->remote.type != type) return -1;
    if (out) *out = p->remote;
    if (consume) ComValue_Clear(&p->remote);
    return 0;
}

int Peripheral_TakeOwnership(Peripheral* p, void** settings, const void* token) {
    if (p->ownerToken && p->ownerToken != token) return -1;
    int result = p->ownerToken == token ? 1 : 0;
    p->ownerToken = token;
    if (settings) *settings = p->settings;
    return result;
}

int Peripheral_ReleaseOwnership(Peripheral* p, void** settings, const void* token) {
    if (p->ownerToken != token) return -1;
    p->ownerToken = nullptr;
    if (settings) *settings = nullptr;
    return 0;
}

Peripheral_Handle Peripheral_GetHandle(const Peripheral* p) {
    return p ? Peripheral_Handle{p->index, p->generation} : Peripheral_Handle{0, 0};
}

// ---- Work and sync ----

int Peripheral_Work(Peripheral* p, uint64_t now, int mayRequest) {
    if (p->syncState == Peripheral_SyncState_InFlight) return 1;
    if (p->syncState == Peripheral_SyncState_NeedsSync && mayRequest) {
        vUzuSession* session = p->owner->session;
        ComMessage* m = nullptr;
        if (vUzuSession_CreateMessage(session, nullptr, ComMessage_Type_Request, "Peripheral", -1, &m) == 0 && m) {
            bool built = Buffer_AddUInt16(&m->body, p->index) == 0 && Peripheral_BuildBuffer(p, &m->body) == 0;
            if (built && vUzuSession_SendMessage(session, m, Peripheral_SYNC_TIMEOUT_MS, 1, Peripheral_Sync_Callback, p) == 0) {
                p->syncState = Peripheral_SyncState_InFlight;
                return 1;
            }
            vUzuSession_DestroyMessage(session, m);
        }
    }
    if (!Enabled(p)) return 0;
    uint8_t type = p->record.type < Peripheral_TYPE_COUNT ? p->record.type : 0;
    if (p->settings && Peripheral_Functions_Work[type] && Peripheral_Functions_Work[type](p->settings, now) != 0) return 2;
    if (!p->point) {
        if (NLog_Throttle_Allow(&p->noPointLog, now, 1000, nullptr))
            NLOG_ERR(kTag, "Hardware: Peripheral %s has no virtual point", p->record.name);
        return 0;
    }
    if (p->record.direction == Peripheral_Direction_MRSW) {
        if (!p->remoteSeen) return 0;
        ComValue value = p->local;
        if (type == Peripheral_Type_AnalogInput && p->settings && ComValue_IsNumber(&p->remote)) {
            ComValue_Clear(&value);
            ComValue_SetFloat(&value, Peripheral_AnalogInput_Convert((Peripheral_AnalogInput*)p->settings,
                                                                     ComValue_ToDouble(&p->remote)), 1);
        } else if (type == Peripheral_Type_DigitalInput && p->settings) {
            int level = Peripheral_DigitalInput_Apply((Peripheral_DigitalInput*)p->settings, ComValue_ToBool(&p->local), now);
            ComValue_Clear(&value);
            value.type = ComValue_Type_BOOL;
            value.size = 1;
            value.value.BOOL = (uint8_t)level;
        }
        VirtualPoint_SetValue(p->point, &value);
        return 0;
    }
    if (!p->ownerToken) {
        ComValue value;
        if (VirtualPoint_GetValue(p->point, &value) == 0) Peripheral_SetValue(p, &value);
    }
    return 0;
}

int Peripheral_MessageReceived(Peripheral* p, ComMessage* message) {
    const uint8_t* boardBytes = Buffer_GetReadPtr(&message->body);
    const uint32_t boardLength = message->body.unread;
    Peripheral_Record board{};
    if (Peripheral_ReadBuffer(&message->body, &board) != 0) return 0;
    int8_t answer;
    // Equal stamps over different records (both never stamped, after an EEPROM reset): the
    // board's record is taken, so both sides end with the same one, never half of each.
    bool differs = false;
    if (board.saveTime == p->record.saveTime) {
        uint8_t own[Peripheral_FILE_MAX + 64];
        Buffer b{};
        Buffer_Set(&b, own, sizeof(own));
        differs = Peripheral_BuildBuffer(p, &b) != 0 || b.length != boardLength || memcmp(own, boardBytes, boardLength) != 0;
    }
    if (board.saveTime > p->record.saveTime || differs) {
        if (Adopt(p, board, &message->body) == 0) {
            p->syncState = Peripheral_SyncState_Synced;
            Peripheral_SyncVirtualPoint(p);
            Hardware_RefreshVirtualData(p->owner);
            answer = Hardware_SyncAnswer_Adopted;
        } else {
            answer = Hardware_SyncAnswer_SaveFailed;
        }
    } else if (board.saveTime == p->record.saveTime) {
        p->syncState = Peripheral_SyncState_Synced;
        answer = Hardware_SyncAnswer_Equal;
    } else {
        answer = Hardware_SyncAnswer_ReceiverNewer;
    }
    Answer(p, message, answer);
    return 0;
}

int Peripheral_Sync_Callback(void* user, uint32_t event, ComMessage* request, ComMessage* answer, uint64_t now) {
    auto* p = (Peripheral*)user;
    if (event == ComMessage_Event_TIMEOUT) {
        p->syncState = Peripheral_SyncState_NeedsSync;
        return 0;
    }
    if (event == ComMessage_Event_REMOVED) {
        if (p->syncState == Peripheral_SyncState_InFlight) p->syncState = Peripheral_SyncState_NeedsSync;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || !answer) return 0;
    int8_t code;
    if (Buffer_ReadInt8(&answer->body, &code) != 0) return 0;
    if (code == Hardware_SyncAnswer_Adopted || code == Hardware_SyncAnswer_Equal) {
        p->syncState = Peripheral_SyncState_Synced;
    } else if (code < 0) {
        NLOG_ERR(kTag, "Hardware.Peripheral: Sync peripheral response error: %i", code);
        p->syncState = Peripheral_SyncState_NeedsSync;
    } else if (code == Hardware_SyncAnswer_ReceiverNewer) {
        Peripheral_Record board{};
        if (Peripheral_ReadBuffer(&answer->body, &board) != 0) return 0;
        if (Adopt(p, board, &answer->body) == 0) {
            p->syncState = Peripheral_SyncState_Synced;
            Peripheral_SyncVirtualPoint(p);
            Hardware_RefreshVirtualData(p->owner);
        } else {
            NLOG_ERR(kTag, "Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save");
        }
    } else {
        NLOG_ERR(kTag, "Hardware.Peripheral: Sync peripheral response unknown code: %i", code);
    }
    return 1;
}
