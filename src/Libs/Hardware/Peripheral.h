// Libs/Hardware/Peripheral.h
// One I/O point of the board addressed by index: its record (type, id, direction, flags, name,
// log interval, settings) kept in the board store and in step with the board's copy, its local
// and remote values, its point on the "IO" device, and the one owner that may claim it.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/Hardware/Peripheral_Settings.h"
#include "Libs/NLog/NLog.h"

struct Buffer;
struct ComMessage;
struct Hardware;
struct VirtualPoint;

enum Peripheral_Type : uint8_t {
    Peripheral_Type_None = 0, Peripheral_Type_Data = 1, Peripheral_Type_DigitalInput = 2,
    Peripheral_Type_DigitalOutput = 3, Peripheral_Type_DigitalInternal = 4, Peripheral_Type_AnalogInput = 5,
    Peripheral_Type_AnalogOutput = 6, Peripheral_Type_AnalogInternal = 7, Peripheral_Type_Serial = 8,
    Peripheral_Type_RGB = 9, Peripheral_Type_RTC = 10,
};
extern const char* const Peripheral_Type_Names[Peripheral_TYPE_COUNT];
extern const uint8_t Peripheral_ComValueType[Peripheral_TYPE_COUNT];  // ComValue_Type per type

enum Peripheral_Direction : uint8_t {
    Peripheral_Direction_MWSW = 0,
    Peripheral_Direction_MRSW = 1,  // the board writes, the controller reads: inputs
    Peripheral_Direction_MWSR = 2,  // the controller writes, the board reads: outputs
};
extern const char* const Peripheral_Direction_Names[3];

enum Peripheral_SyncState : int32_t {
    Peripheral_SyncState_NeedsSync = 0,
    Peripheral_SyncState_InFlight = 1,
    Peripheral_SyncState_Synced = 2,
};

enum {
    Peripheral_RECORD_VERSION = 3,
    Peripheral_MAX_NAME = 32,
    Peripheral_FILE_MAX = 114,          // bytes a record file is read up to
    Peripheral_FLAG_ENABLED = 0x40,     // wire bit 1
    Peripheral_FLAG_CONFIGURED = 0x80,  // wire bit 0
    Peripheral_SEND_INTERVAL_MS = 10000,
    Peripheral_SYNC_TIMEOUT_MS = 1000,
};

// The part of a peripheral that a record carries, replaced as one.
struct Peripheral_Record {
    uint64_t saveTime;  // wall-clock ms of the last change; 0 = never (the board's record wins)
    uint8_t type;       // Peripheral_Type
    uint8_t id;         // the board's number within the type
    uint8_t direction;  // Peripheral_Direction
    uint8_t flags;      // Peripheral_FLAG_*
    char name[Peripheral_MAX_NAME + 1];
    uint32_t logInterval;
};

// What a logic block keeps instead of a pointer: a resync may dispose the peripheral, after
// which the handle no longer resolves (Hardware_ResolvePeripheral gives NULL).
struct Peripheral_Handle {
    uint16_t index;
    uint32_t generation;  // 0 = none
};

struct Peripheral {
    Hardware* owner;
    uint16_t index;
    int32_t syncState;     // Peripheral_SyncState
    ComValue local;        // sent to the board
    ComValue remote;       // last value from the board
    uint64_t nextSend;     // monotonic ms when the local value is due again; 0 = now
    Peripheral_Record record;
    void* settings;        // the type's settings object, NULL for types without
    const void* ownerToken;  // the claiming block; NULL = unclaimed
    VirtualPoint* point;   // on the "IO" device; NULL while disabled or not created
    uint8_t isRTC;         // the name was "INT/RTC" at creation
    uint8_t remoteSeen;    // a remote value has arrived
    uint32_t generation;   // unique per creation within its Hardware, never 0
    NLog_Throttle noPointLog;  // "has no virtual point" at most once a second
};

// 0 loaded, 1 created with the file written, -3 neither.
int  Peripheral_Initialize(Peripheral* peripheral, Hardware* hardware, uint16_t index);
// 0 loaded, 1 created, -1 no memory, -2 failed (freed).
int  Peripheral_InitializePtr(Hardware* hardware, uint16_t index, Peripheral** out);
void Peripheral_Dispose(Peripheral* peripheral);
void Peripheral_DisposePtr(Peripheral** peripheral);

// "/PIO/%u.pio". Load: 0, -1 not opened, -2 short read, -3 unreadable, -4 type above 10.
int Peripheral_Load(Peripheral* peripheral);
int Peripheral_Save(Peripheral* peripheral);  // 0, -1 not written (the record saved before stays), -2 not built
int Peripheral_BuildBuffer(const Peripheral* peripheral, Buffer* buffer);  // 0, -1 settings writer failed
// Parses a record, leaving the settings unread. 0, -1 .. -9 by the missing field, -10 type above 10.
int Peripheral_ReadBuffer(Buffer* buffer, Peripheral_Record* out);
int Peripheral_SetupType(Peripheral* peripheral, uint8_t type, Buffer* buffer);  // 0, -1, -2
int Peripheral_Setup(Peripheral* peripheral, uint8_t id, uint8_t type, uint8_t direction, const char* name);
int Peripheral_SyncVirtualPoint(Peripheral* peripheral);

int Peripheral_SetValue(Peripheral* peripheral, const ComValue* value);   // 0 changed, 1 equal
int Peripheral_SetRemote(Peripheral* peripheral, const ComValue* value);  // 0
int Peripheral_GetValue(Peripheral* peripheral, uint8_t type, ComValue* out, int consume);  // 0, -1
int Peripheral_TakeOwnership(Peripheral* peripheral, void** settings, const void* token);   // 0, 1, -1
int Peripheral_ReleaseOwnership(Peripheral* peripheral, void** settings, const void* token);  // 0, -1
Peripheral_Handle Peripheral_GetHandle(const Peripheral* peripheral);

int Peripheral_Work(Peripheral* peripheral, uint64_t now, int mayRequest);  // 0, 1 in flight, 2 type work failed
int Peripheral_MessageReceived(Peripheral* peripheral, ComMessage* message);  // 0; index already read
int Peripheral_Sync_Callback(void* peripheral, uint32_t event, ComMessage* request, ComMessage* answer, uint64_t now);

uint8_t Peripheral_Type_FromName(const char* text);       // 0 when unknown
uint8_t Peripheral_Direction_FromName(const char* text);  // 0 when unknown
const char* Peripheral_Type_Name(uint8_t type);           // "None" above 10
const char* Peripheral_Direction_Name(uint8_t direction); // "MWSW" above 2
