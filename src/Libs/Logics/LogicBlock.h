// Libs/Logics/LogicBlock.h
// One function block of a logic application: its ids and borrowed parts of the application
// document, its storage document (one file per block uuid, written at most once per save
// interval), its tick divisor, the type's instance and the four slots through which the
// application wires and runs it; plus the dispatch from the "type" number to the block type.
#pragma once
#include <cstdint>

#include <cstring>

#include <jansson.h>

#include "Libs/uuid.h"

struct Logic;
struct LogicBlock;

// The value type names under which ports are matched (exactly, case-sensitive).
inline constexpr const char* LogicValueType_BOOL = "BOOL";      // uint8_t, 0 or 1
inline constexpr const char* LogicValueType_DEC = "DEC";        // double
inline constexpr const char* LogicValueType_STRING = "STRING";  // wString owned by the producer
inline constexpr const char* LogicValueType_CARRIER_LINE = "CARRIER_LINE";
inline constexpr const char* LogicValueType_NETWORK_LINE = "NETWORK_LINE";

// The "type" number of a block element.
enum LogicBlockType : uint32_t {
    LogicBlockType_InlinePage = 0,
    LogicBlockType_BooleanInput = 2,
    LogicBlockType_BooleanOutput = 3,
    LogicBlockType_DecimalInput = 4,
    LogicBlockType_DecimalOutput = 5,
    LogicBlockType_StringInput = 6,
    LogicBlockType_StringOutput = 7,
    LogicBlockType_DigitalInput = 101,
    LogicBlockType_AnalogInput = 102,
    LogicBlockType_DigitalOutput = 103,
    LogicBlockType_AnalogOutput = 104,
    LogicBlockType_RGB = 105,
    LogicBlockType_InternalDigtalOutput = 106,
    LogicBlockType_AND = 201,
    LogicBlockType_OR = 202,
    LogicBlockType_XOR = 203,
    LogicBlockType_NOT = 204,
    LogicBlockType_ToggleSwitch = 301,
    LogicBlockType_DecimalSelector = 302,
    LogicBlockType_StringSelector = 303,
    LogicBlockType_Inverter = 304,
    LogicBlockType_BinaryAlarm = 305,
    LogicBlockType_BinarySequencer = 306,
    LogicBlockType_Dimmer = 307,
    LogicBlockType_OnOff = 308,
    LogicBlockType_16Bitstate = 309,
    LogicBlockType_Sequencer = 310,
    LogicBlockType_Hand0Auto = 311,
    LogicBlockType_SecondsToString = 501,
    LogicBlockType_Alarm = 502,
    LogicBlockType_Converter = 503,
    LogicBlockType_TimeToString = 504,
    LogicBlockType_Memory = 505,
    LogicBlockType_StringConcat = 506,
    LogicBlockType_Timer = 601,
    LogicBlockType_Pulser = 602,
    LogicBlockType_SystemTime = 603,
    LogicBlockType_SystemMonotonic = 604,
    LogicBlockType_PWM = 606,
    LogicBlockType_IncreaseDecrease = 607,
    LogicBlockType_ZYTBokning = 608,
    LogicBlockType_Solar = 609,
    LogicBlockType_MultiStage = 610,
    LogicBlockType_TimeCounter = 611,
    LogicBlockType_TimeSinceBoot = 612,
    LogicBlockType_TimeSinceStart = 613,
    LogicBlockType_MinOnMinOff = 614,
    LogicBlockType_PreheatPlanner = 615,
    LogicBlockType_Math = 701,
    LogicBlockType_If = 702,
    LogicBlockType_Span = 703,
    LogicBlockType_Min = 704,
    LogicBlockType_Max = 705,
    LogicBlockType_PulseCounter = 706,
    LogicBlockType_Dewpoint = 707,
    LogicBlockType_Constant = 708,
    LogicBlockType_Damper = 709,
    LogicBlockType_AnalogScaler = 710,
    LogicBlockType_Average = 711,
    LogicBlockType_InstantaneousCounter = 712,
    LogicBlockType_SineWave = 713,
    LogicBlockType_AnalogFilter = 714,
    LogicBlockType_AdvancedSchedule = 801,
    LogicBlockType_Thermostat = 1001,
    LogicBlockType_PIDRegulator = 1003,
    LogicBlockType_SerialCarrier = 1101,
    LogicBlockType_TCPCarrier = 1102,
    LogicBlockType_vUzuDataLink = 1112,
    LogicBlockType_UDPDataLink = 1114,
    LogicBlockType_vUzuNetwork = 1121,
    LogicBlockType_AnalogAlarm = 1303,
    LogicBlockType_MoldRisk = 1304,
    LogicBlockType_Spotprice = 1401,
    LogicBlockType_SpotpriceDisplacement = 1402,
    LogicBlockType_SpotpriceSelector = 1403,
    LogicBlockType_Weather = 1601,
};

// The interface slots every type's Initialize fills.
// 1 when the block has an output (input) port of exactly that name and value type; *out then
// receives the address of the port's field (of the input-pointer field). 0 otherwise, *out untouched.
typedef int  (*LogicBlock_GetOutputPtrSlot)(void* instance, const char* valueType, const char* port, void** out);
typedef int  (*LogicBlock_GetInputPtrSlot)(void* instance, const char* valueType, const char* port, void*** out);
// One step: now is the run's monotonic time in seconds, tick the 1-second tick number or -1.
typedef void (*LogicBlock_WorkSlot)(void* instance, double now, int tick);
// Releases everything the instance owns and frees it.
typedef void (*LogicBlock_DisposeSlot)(void* instance);
// A type's Initialize: 0 and *instance set; negative refuses the block.
typedef int  (*LogicBlock_TypeInitialize)(LogicBlock* block, void** instance);

struct LogicBlock {
    uint8_t storageDirty;   // a storage value was set and not yet written
    uint8_t saveNow;        // the save-now argument of the last storage write: write on the next run
    Logic* owner;           // the application holding the block
    json_t* json;           // borrowed: the block's element of the document's "block" array
    json_t* input;          // borrowed: its "input" member, or null
    json_t* constant;       // borrowed: its "constant" member, or null
    json_t* persistent;     // borrowed: its "persistent" member, or null
    json_t* storage;        // owned: the storage document, null until first used
    double nextSave;        // seconds; a deferred write waits until a run's time reaches it
    uuid blockUuid;         // from "uuid"; its text names the storage file
    uint32_t id;            // "id": the number by which "input" entries name the block
    uint32_t type;          // LogicBlockType
    int32_t divisor;        // 0 Work on every run; n > 0 only on ticks that are multiples of n
    void* instance;         // the type's record
    LogicBlock_GetOutputPtrSlot GetOutputPtr;
    LogicBlock_GetInputPtrSlot GetInputPtr;
    LogicBlock_WorkSlot Work;
    LogicBlock_DisposeSlot Dispose;
    uint8_t noStorageFile;  // "uuid" did not parse: state is kept in memory only, never in a file
    uint32_t saveFailures;  // failed writes in a row; each one lengthens the wait before the next
};

enum {
    LogicBlock_SAVE_RETRY_FIRST_S = 1,  // wait after the first failed write, doubled per failure
};

// One row of the dispatch table.
struct LogicBlockTypeInfo {
    uint32_t type;                        // LogicBlockType
    const char* name;                     // the type name ("AND"); also its log tag
    uint8_t onTicks;                      // 1: the type works on 1-second ticks (divisor 1)
    LogicBlock_TypeInitialize initialize; // null: the type is not part of this build
};

// The rows of every known type, in ascending type order.
extern const LogicBlockTypeInfo LogicBlock_Types[];
extern const uint32_t LogicBlock_TYPE_COUNT;  // 76
// The row of that type number, null for numbers that name no type.
const LogicBlockTypeInfo* LogicBlock_GetTypeInfo(uint32_t type);

// Declares the five functions of a block type T: Logics_T_Initialize, _GetOutputPtr,
// _GetInputPtr, _Work and _Dispose, with the slot signatures above.
#define LOGICS_BLOCK_TYPE(T)                                                                  \
    int  Logics_##T##_Initialize(LogicBlock* block, void** instance);                         \
    int  Logics_##T##_GetOutputPtr(void* instance, const char* valueType, const char* port,  \
                                   void** out);                                               \
    int  Logics_##T##_GetInputPtr(void* instance, const char* valueType, const char* port,   \
                                  void*** out);                                               \
    void Logics_##T##_Work(void* instance, double now, int tick);                             \
    void Logics_##T##_Dispose(void* instance);

// Base operations.
// 0 and *out set; -1 out of memory; -2 "id", "type" or "uuid" missing or mistyped (or "id" /
// "type" not a whole number in the u32 range), a type number that names no type, or the type's
// Initialize failed; -3 a known type that this build does not carry (logged).
int  LogicBlock_Initialize(Logic* owner, json_t* element, LogicBlock** out);
// Deferred storage write, then the type's Work unless the divisor skips this run.
void LogicBlock_Work(LogicBlock* block, double now, int tick);
// The slot's result; 0 when the slot or the instance is missing.
int  LogicBlock_GetOutput(LogicBlock* block, const char* valueType, const char* port, void** out);
int  LogicBlock_GetInput(LogicBlock* block, const char* valueType, const char* port, void*** out);
// The type's Dispose, a write of unsaved storage, then the record is freed. Null is ignored.
void LogicBlock_Dispose(LogicBlock* block);

// Constants: 2 found in "persistent", 1 found only in "constant", 0 neither. *out (when not
// null) receives the borrowed member. "persistent" wins even when its member has a wrong type.
int LogicBlock_GetConstant(LogicBlock* block, const char* name, json_t** out);
// What LogicBlock_GetConstant returned (1 or 2) when the member exists and reads as the kind
// asked for; 0 otherwise with *out untouched (the caller's default applies).
int LogicBlock_GetConstant_BOOL(LogicBlock* block, const char* name, uint8_t* out);      // true/false, number > 0
int LogicBlock_GetConstant_WLDEC(LogicBlock* block, const char* name, double* out);     // number, numeric string
int LogicBlock_GetConstant_STRING(LogicBlock* block, const char* name, const char** out);  // borrowed text
int LogicBlock_GetConstant_ENUM(LogicBlock* block, const char* name, uint32_t* out);    // integer, real (truncated)

// Storage values. GetStorageValue loads the document on first use: 0 and *out set (borrowed);
// -1 no document; -2 no member of that name.
int LogicBlock_GetStorageValue(LogicBlock* block, const char* name, json_t** out);
// Loads the document, or starts an empty one; sets the member (value's reference taken over,
// also on failure); saveNow := the argument; dirty := 1. 0; -1 the member could not be set.
int LogicBlock_SetStorageValue(LogicBlock* block, const char* name, json_t* value, int saveNow);
// 0 and *out set; -1 no document or no such key; -2 the member has another kind.
int LogicBlock_GetStorage_WLDEC(LogicBlock* block, const char* name, double* out);
int LogicBlock_GetStorage_Bool(LogicBlock* block, const char* name, uint8_t* out);
// 1 when the loaded document already holds that number; else SetStorageValue's result.
int LogicBlock_SetStorage_WLDEC(LogicBlock* block, const char* name, double value, int saveNow);

// Port matching of the slots: both names exactly as given.
inline bool LogicBlock_IsPort(const char* valueType, const char* port, const char* wantType, const char* wantPort)
{
    return valueType && port && strcmp(valueType, wantType) == 0 && strcmp(port, wantPort) == 0;
}

// Fills the four slots of block with the functions of block type T.
#define LOGICS_SET_SLOTS(block, T)                  \
    do {                                            \
        (block)->GetOutputPtr = Logics_##T##_GetOutputPtr; \
        (block)->GetInputPtr = Logics_##T##_GetInputPtr;   \
        (block)->Work = Logics_##T##_Work;                 \
        (block)->Dispose = Logics_##T##_Dispose;           \
    } while (0)

// Reads member name of object as a whole number in the u32 range: a JSON integer from 0 to
// 4294967295, or a finite real in that range (truncated). 0 and *out set; -1 missing; -2 any
// other kind or a value outside the range.
int LogicBlock_ReadU32(const json_t* object, const char* name, uint32_t* out);
