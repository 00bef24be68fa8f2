#include "Libs/Logics/LogicBlock.h"

#include <cmath>
#include <cstring>
#include <new>

#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/Blocks/Alarms/Logics_Alarms.h"
#include "Libs/Logics/Blocks/Communication/Logics_Communication.h"
#include "Libs/Logics/Blocks/Global/Logics_Conversion.h"
#include "Libs/Logics/Blocks/Global/Logics_Dimmer.h"
#include "Libs/Logics/Blocks/Global/Logics_Gates.h"
#include "Libs/Logics/Blocks/Global/Logics_Math.h"
#include "Libs/Logics/Blocks/Global/Logics_Page.h"
#include "Libs/Logics/Blocks/Global/Logics_Regulators.h"
#include "Libs/Logics/Blocks/Global/Logics_Signals.h"
#include "Libs/Logics/Blocks/Global/Logics_Stages.h"
#include "Libs/Logics/Blocks/IO/Logics_BoardIO.h"
#include "Libs/Logics/Blocks/Market/Logics_Market.h"
#include "Libs/Logics/Blocks/Scheduling/Logics_AdvancedSchedule.h"
#include "Libs/Logics/Blocks/Scheduling/Logics_ZYTBokning.h"
#include "Libs/Logics/Blocks/Timing/Logics_Clock.h"
#include "Libs/Logics/Blocks/Timing/Logics_Solar.h"
#include "Libs/Logics/Blocks/Timing/Logics_Timers.h"
#include "Libs/Logics/Logic.h"
#include "Libs/NLog/NLog.h"

static const char* kTag = "Logics";

// Types with a null Initialize are known to documents but not carried by this build: such a
// block is refused with its own result, like a number between the rows.
const LogicBlockTypeInfo LogicBlock_Types[] = {
    {LogicBlockType_InlinePage, "InlinePage", 0, Logics_InlinePage_Initialize},
    {LogicBlockType_BooleanInput, "BooleanInput", 0, Logics_BooleanInput_Initialize},
    {LogicBlockType_BooleanOutput, "BooleanOutput", 0, Logics_BooleanOutput_Initialize},
    {LogicBlockType_DecimalInput, "DecimalInput", 0, Logics_DecimalInput_Initialize},
    {LogicBlockType_DecimalOutput, "DecimalOutput", 0, Logics_DecimalOutput_Initialize},
    {LogicBlockType_StringInput, "StringInput", 0, Logics_StringInput_Initialize},
    {LogicBlockType_StringOutput, "StringOutput", 0, Logics_StringOutput_Initialize},
    {LogicBlockType_DigitalInput, "DigitalInput", 0, Logics_DigitalInput_Initialize},
    {LogicBlockType_AnalogInput, "AnalogInput", 0, Logics_AnalogInput_Initialize},
    {LogicBlockType_DigitalOutput, "DigitalOutput", 0, Logics_DigitalOutput_Initialize},
    {LogicBlockType_AnalogOutput, "AnalogOutput", 0, Logics_AnalogOutput_Initialize},
    {LogicBlockType_RGB, "RGB", 0, Logics_RGB_Initialize},
    {LogicBlockType_InternalDigtalOutput, "InternalDigtalOutput", 0, Logics_InternalDigtalOutput_Initialize},
    {LogicBlockType_AND, "AND", 0, Logics_AND_Initialize},
    {LogicBlockType_OR, "OR", 0, Logics_OR_Initialize},
    {LogicBlockType_XOR, "XOR", 0, Logics_XOR_Initialize},
    {LogicBlockType_NOT, "NOT", 0, Logics_NOT_Initialize},
    {LogicBlockType_ToggleSwitch, "ToggleSwitch", 0, Logics_ToggleSwitch_Initialize},
    {LogicBlockType_DecimalSelector, "DecimalSelector", 0, Logics_DecimalSelector_Initialize},
    {LogicBlockType_StringSelector, "StringSelector", 0, Logics_StringSelector_Initialize},
    {LogicBlockType_Inverter, "Inverter", 0, Logics_Inverter_Initialize},
    {LogicBlockType_BinaryAlarm, "BinaryAlarm", 0, Logics_BinaryAlarm_Initialize},
    {LogicBlockType_BinarySequencer, "BinarySequencer", 0, Logics_BinarySequencer_Initialize},
    {LogicBlockType_Dimmer, "Dimmer", 0, Logics_Dimmer_Initialize},
    {LogicBlockType_OnOff, "OnOff", 0, Logics_OnOff_Initialize},
    {LogicBlockType_16Bitstate, "16Bitstate", 0, Logics_16Bitstate_Initialize},
    {LogicBlockType_Sequencer, "Sequencer", 0, Logics_Sequencer_Initialize},
    {LogicBlockType_Hand0Auto, "Hand0Auto", 0, Logics_Hand0Auto_Initialize},
    {LogicBlockType_SecondsToString, "SecondsToString", 1, Logics_SecondsToString_Initialize},
    {LogicBlockType_Alarm, "Alarm", 0, Logics_Alarm_Initialize},
    {LogicBlockType_Converter, "Converter", 0, Logics_Converter_Initialize},
    {LogicBlockType_TimeToString, "TimeToString", 1, Logics_TimeToString_Initialize},
    {LogicBlockType_Memory, "Memory", 0, Logics_Memory_Initialize},
    {LogicBlockType_StringConcat, "StringConcat", 1, Logics_StringConcat_Initialize},
    {LogicBlockType_Timer, "Timer", 0, Logics_Timer_Initialize},
    {LogicBlockType_Pulser, "Pulser", 0, Logics_Pulser_Initialize},
    {LogicBlockType_SystemTime, "SystemTime", 0, Logics_SystemTime_Initialize},
    {LogicBlockType_SystemMonotonic, "SystemMonotonic", 0, Logics_SystemMonotonic_Initialize},
    {LogicBlockType_PWM, "PWM", 0, Logics_PWM_Initialize},
    {LogicBlockType_IncreaseDecrease, "IncreaseDecrease", 0, Logics_IncreaseDecrease_Initialize},
    {LogicBlockType_ZYTBokning, "ZYTBokning", 1, Logics_ZYTBokning_Initialize},
    {LogicBlockType_Solar, "Solar", 1, Logics_Solar_Initialize},
    {LogicBlockType_MultiStage, "MultiStage", 0, Logics_MultiStage_Initialize},
    {LogicBlockType_TimeCounter, "TimeCounter", 0, Logics_TimeCounter_Initialize},
    {LogicBlockType_TimeSinceBoot, "TimeSinceBoot", 0, Logics_TimeSinceBoot_Initialize},
    {LogicBlockType_TimeSinceStart, "TimeSinceStart", 0, Logics_TimeSinceStart_Initialize},
    {LogicBlockType_MinOnMinOff, "MinOnMinOff", 0, Logics_MinOnMinOff_Initialize},
    {LogicBlockType_PreheatPlanner, "PreheatPlanner", 0, Logics_PreheatPlanner_Initialize},
    {LogicBlockType_Math, "Math", 0, Logics_Math_Initialize},
    {LogicBlockType_If, "If", 0, Logics_If_Initialize},
    {LogicBlockType_Span, "Span", 0, Logics_Span_Initialize},
    {LogicBlockType_Min, "Min", 0, Logics_Min_Initialize},
    {LogicBlockType_Max, "Max", 0, Logics_Max_Initialize},
    {LogicBlockType_PulseCounter, "PulseCounter", 0, Logics_PulseCounter_Initialize},
    {LogicBlockType_Dewpoint, "Dewpoint", 0, Logics_Dewpoint_Initialize},
    {LogicBlockType_Constant, "Constant", 0, Logics_Constant_Initialize},
    {LogicBlockType_Damper, "Damper", 0, Logics_Damper_Initialize},
    {LogicBlockType_AnalogScaler, "AnalogScaler", 0, Logics_AnalogScaler_Initialize},
    {LogicBlockType_Average, "Average", 0, Logics_Average_Initialize},
    {LogicBlockType_InstantaneousCounter, "InstantaneousCounter", 0, Logics_InstantaneousCounter_Initialize},
    {LogicBlockType_SineWave, "SineWave", 0, Logics_SineWave_Initialize},
    {LogicBlockType_AnalogFilter, "AnalogFilter", 0, Logics_AnalogFilter_Initialize},
    {LogicBlockType_AdvancedSchedule, "AdvancedSchedule", 1, Logics_AdvancedSchedule_Initialize},
    {LogicBlockType_Thermostat, "Thermostat", 0, Logics_Thermostat_Initialize},
    {LogicBlockType_PIDRegulator, "PIDRegulator", 0, Logics_PIDRegulator_Initialize},
    {LogicBlockType_SerialCarrier, "SerialCarrier", 0, Logics_SerialCarrier_Initialize},
    {LogicBlockType_TCPCarrier, "TCPCarrier", 0, Logics_TCPCarrier_Initialize},
    {LogicBlockType_vUzuDataLink, "vUzuDataLink", 0, Logics_vUzuDataLink_Initialize},
    {LogicBlockType_UDPDataLink, "UDPDataLink", 0, Logics_UDPDataLink_Initialize},
    {LogicBlockType_vUzuNetwork, "vUzuNetwork", 0, Logics_vUzuNetwork_Initialize},
    {LogicBlockType_AnalogAlarm, "AnalogAlarm", 0, Logics_AnalogAlarm_Initialize},
    {LogicBlockType_MoldRisk, "MoldRisk", 0, Logics_MoldRisk_Initialize},
    {LogicBlockType_Spotprice, "Spotprice", 1, Logics_Spotprice_Initialize},
    {LogicBlockType_SpotpriceDisplacement, "SpotpriceDisplacement", 1, Logics_SpotpriceDisplacement_Initialize},
    {LogicBlockType_SpotpriceSelector, "SpotpriceSelector", 1, Logics_SpotpriceSelector_Initialize},
    {LogicBlockType_Weather, "Weather", 1, Logics_Weather_Initialize},
};
const uint32_t LogicBlock_TYPE_COUNT = sizeof(LogicBlock_Types) / sizeof(LogicBlock_Types[0]);
static_assert(sizeof(LogicBlock_Types) / sizeof(LogicBlock_Types[0]) == 76);

const LogicBlockTypeInfo* LogicBlock_GetTypeInfo(uint32_t type)
{
    uint32_t lo = 0, hi = LogicBlock_TYPE_COUNT;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (LogicBlock_Types[mid].type == type) return &LogicBlock_Types[mid];
        if (LogicBlock_Types[mid].type < type) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

static int NodeToU32(const json_t* v, uint32_t* out)
{
    if (json_is_integer(v)) {
        json_int_t n = json_integer_value(v);
        if (n < 0 || n > (json_int_t)UINT32_MAX) return -2;
        *out = (uint32_t)n;
        return 0;
    }
    if (json_is_real(v)) {
        double d = json_real_value(v);
        if (!std::isfinite(d) || d < 0.0 || d >= 4294967296.0) return -2;
        *out = (uint32_t)d;
        return 0;
    }
    return -2;
}

int LogicBlock_ReadU32(const json_t* object, const char* name, uint32_t* out)
{
    json_t* v = object ? json_object_get(object, name) : nullptr;
    if (!v) return -1;
    return NodeToU32(v, out);
}

int LogicBlock_Initialize(Logic* owner, json_t* element, LogicBlock** out)
{
    if (!element || !json_is_object(element)) return -2;
    LogicBlock* block = new (std::nothrow) LogicBlock();
    if (!block) return -1;
    block->owner = owner;
    block->json = element;
    block->input = json_object_get(element, "input");
    block->constant = json_object_get(element, "constant");
    block->persistent = json_object_get(element, "persistent");
    uuid_Clear(&block->blockUuid);

    json_t* uuidNode = json_object_get(element, "uuid");
    if (LogicBlock_ReadU32(element, "id", &block->id) != 0 || LogicBlock_ReadU32(element, "type", &block->type) != 0 ||
        !json_is_string(uuidNode)) {
        delete block;
        return -2;
    }
    // Blocks whose uuid does not parse would all share the file of the all-zero uuid and
    // overwrite one another's state; they keep their state in memory only.
    if (uuid_Parse(&block->blockUuid, json_string_value(uuidNode)) != 0) {
        block->noStorageFile = 1;
        NLOG_WRN(kTag, "Block #%u: uuid \"%s\" does not parse; its state is not kept in a file", block->id,
                 json_string_value(uuidNode));
    }

    const LogicBlockTypeInfo* info = LogicBlock_GetTypeInfo(block->type);
    if (!info) {
        delete block;
        return -2;
    }
    if (!info->initialize) {
        NLOG_WRN(kTag, "Block #%u: type %u (%s) is not available in this build", block->id, block->type, info->name);
        delete block;
        return -3;
    }
    int r = info->initialize(block, &block->instance);
    if (r != 0) {
        // The type released what it made; a half-filled record must not run its slots.
        block->instance = nullptr;
        LogicBlock_Dispose(block);
        return -2;
    }
    *out = block;
    return 0;
}

// Writes the storage document now. 0 written (flags cleared), -1 failed (flags kept, the next
// attempt waits longer each time).
static int LogicBlock_Save(LogicBlock* block, double now)
{
    if (!block->owner || block->noStorageFile) {
        block->storageDirty = 0;
        block->saveNow = 0;
        return 0;
    }
    if (Logic_SetBlockStorage(block->owner, block->blockUuid.text, block->storage) == 0) {
        if (block->saveFailures) NLOG_INF(kTag, "Block #%u: state written again", block->id);
        block->storageDirty = 0;
        block->saveNow = 0;
        block->saveFailures = 0;
        return 0;
    }
    if (block->saveFailures == 0) NLOG_WRN(kTag, "Block #%u: failed to write its state file", block->id);
    if (block->saveFailures < 31) block->saveFailures++;
    double wait = (double)LogicBlock_SAVE_RETRY_FIRST_S * (double)(1u << (block->saveFailures - 1));
    double interval = block->owner->saveInterval;
    if (wait > interval) wait = interval;
    block->nextSave = now + wait;
    return -1;
}

void LogicBlock_Work(LogicBlock* block, double now, int tick)
{
    if (block->storage && (block->storageDirty || block->saveNow)) {
        // While writes fail, a save-now request waits for the back-off like a plain change.
        bool due = block->saveFailures ? block->nextSave <= now : (block->saveNow || block->nextSave <= now);
        if (due) {
            block->nextSave = now + (block->owner ? block->owner->saveInterval : Logic_SAVE_INTERVAL_S);
            LogicBlock_Save(block, now);
        }
    }
    if (block->divisor > 0 && (tick < 0 || tick % block->divisor != 0)) return;
    if (block->Work && block->instance) block->Work(block->instance, now, tick);
}

int LogicBlock_GetOutput(LogicBlock* block, const char* valueType, const char* port, void** out)
{
    if (!block || !block->GetOutputPtr || !block->instance) return 0;
    return block->GetOutputPtr(block->instance, valueType, port, out);
}

int LogicBlock_GetInput(LogicBlock* block, const char* valueType, const char* port, void*** out)
{
    if (!block || !block->GetInputPtr || !block->instance) return 0;
    return block->GetInputPtr(block->instance, valueType, port, out);
}

void LogicBlock_Dispose(LogicBlock* block)
{
    if (!block) return;
    if (block->Dispose && block->instance) block->Dispose(block->instance);
    block->instance = nullptr;
    // A change still waiting for its interval would otherwise be lost at a restart or update.
    if (block->storage && (block->storageDirty || block->saveNow)) LogicBlock_Save(block, 0);
    if (block->storage) json_decref(block->storage);
    delete block;
}

int LogicBlock_GetConstant(LogicBlock* block, const char* name, json_t** out)
{
    if (!block || !name) return 0;
    json_t* v = json_is_object(block->persistent) ? json_object_get(block->persistent, name) : nullptr;
    if (v) {
        if (out) *out = v;
        return 2;
    }
    v = json_is_object(block->constant) ? json_object_get(block->constant, name) : nullptr;
    if (v) {
        if (out) *out = v;
        return 1;
    }
    return 0;
}

int LogicBlock_GetConstant_BOOL(LogicBlock* block, const char* name, uint8_t* out)
{
    json_t* v = nullptr;
    int where = LogicBlock_GetConstant(block, name, &v);
    if (!where) return 0;
    uint8_t b;
    if (jansson_extend_getBoolValueByName(v, nullptr, &b) != 0) return 0;
    *out = b;
    return where;
}

int LogicBlock_GetConstant_WLDEC(LogicBlock* block, const char* name, double* out)
{
    json_t* v = nullptr;
    int where = LogicBlock_GetConstant(block, name, &v);
    if (!where) return 0;
    double d;
    if (jansson_extend_getDblValueByName(v, nullptr, &d) != 0) return 0;
    *out = d;
    return where;
}

int LogicBlock_GetConstant_STRING(LogicBlock* block, const char* name, const char** out)
{
    json_t* v = nullptr;
    int where = LogicBlock_GetConstant(block, name, &v);
    if (!where) return 0;
    const char* s;
    if (jansson_extend_getStringValueByName(v, nullptr, &s) != 0) return 0;
    *out = s;
    return where;
}

int LogicBlock_GetConstant_ENUM(LogicBlock* block, const char* name, uint32_t* out)
{
    json_t* v = nullptr;
    int where = LogicBlock_GetConstant(block, name, &v);
    if (!where) return 0;
    uint32_t n;
    // A negative or too large number is unreadable (the default applies), never wrapped.
    if (NodeToU32(v, &n) != 0) return 0;
    *out = n;
    return where;
}

static void LogicBlock_LoadStorage(LogicBlock* block)
{
    if (block->storage || block->noStorageFile || !block->owner) return;
    json_t* doc = Logic_GetBlockStorage(block->owner, block->blockUuid.text);
    if (doc && !json_is_object(doc)) {
        NLOG_WRN(kTag, "Block #%u: state file is not an object; starting afresh", block->id);
        json_decref(doc);
        doc = nullptr;
    }
    block->storage = doc;
}

int LogicBlock_GetStorageValue(LogicBlock* block, const char* name, json_t** out)
{
    if (!block || !name) return -1;
    LogicBlock_LoadStorage(block);
    if (!block->storage) return -1;
    json_t* v = json_object_get(block->storage, name);
    if (!v) return -2;
    if (out) *out = v;
    return 0;
}

int LogicBlock_SetStorageValue(LogicBlock* block, const char* name, json_t* value, int saveNow)
{
    if (!block || !name || !value) {
        if (value) json_decref(value);
        return -1;
    }
    LogicBlock_LoadStorage(block);
    if (!block->storage) {
        block->storage = json_object();
        if (!block->storage) {
            json_decref(value);
            return -1;
        }
    }
    if (json_object_set_new(block->storage, name, value) != 0) return -1;
    block->saveNow = saveNow ? 1 : 0;
    block->storageDirty = 1;
    return 0;
}

int LogicBlock_GetStorage_WLDEC(LogicBlock* block, const char* name, double* out)
{
    json_t* v = nullptr;
    if (LogicBlock_GetStorageValue(block, name, &v) != 0) return -1;
    double d;
    if (jansson_extend_getDblValueByName(v, nullptr, &d) != 0) return -2;
    *out = d;
    return 0;
}

int LogicBlock_GetStorage_Bool(LogicBlock* block, const char* name, uint8_t* out)
{
    json_t* v = nullptr;
    if (LogicBlock_GetStorageValue(block, name, &v) != 0) return -1;
    uint8_t b;
    if (jansson_extend_getBoolValueByName(v, nullptr, &b) != 0) return -2;
    *out = b;
    return 0;
}

int LogicBlock_SetStorage_WLDEC(LogicBlock* block, const char* name, double value, int saveNow)
{
    if (block && block->storage) {
        double d;
        if (jansson_extend_getDblValueByName(block->storage, name, &d) == 0 && d == value) return 1;
    }
    return LogicBlock_SetStorageValue(block, name, json_real(value), saveNow);
}
