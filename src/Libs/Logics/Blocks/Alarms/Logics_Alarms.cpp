#include "Libs/Logics/Blocks/Alarms/Logics_Alarms.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/Alarms/Alarms.h"
#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/StringHelper.h"
#include "Libs/WAllocator.h"

// ---- BinaryAlarm ----

static const Logics_Port kBinaryOutputs[] = {
    LOGICS_PORT(Logics_BinaryAlarm, BOOL, "Status", status),
    LOGICS_PORT(Logics_BinaryAlarm, BOOL, "Latch", latch),
    LOGICS_PORT(Logics_BinaryAlarm, DEC, "LatchCounter", latchCounter),
    LOGICS_PORT(Logics_BinaryAlarm, DEC, "LatchTimer", latchTimer),
};
static const Logics_Port kBinaryInputs[] = {
    LOGICS_PORT(Logics_BinaryAlarm, BOOL, "Input", input),
    LOGICS_PORT(Logics_BinaryAlarm, BOOL, "Reset", reset),
    LOGICS_PORT(Logics_BinaryAlarm, DEC, "LatchTime", latchTimeIn),
    LOGICS_PORT(Logics_BinaryAlarm, DEC, "LatchCount", latchCountIn),
};
LOGICS_PORT_SLOTS(BinaryAlarm, kBinaryOutputs, kBinaryInputs)

int Logics_BinaryAlarm_Initialize(LogicBlock* block, void** instance)
{
    Logics_BinaryAlarm* a = Logics_NewInstance<Logics_BinaryAlarm>(block);
    if (!a) return -1;
    LogicBlock_GetConstant_WLDEC(block, "LatchTime", &a->latchTime);
    LogicBlock_GetConstant_WLDEC(block, "LatchCount", &a->latchCount);
    LOGICS_SET_SLOTS(block, BinaryAlarm);
    if (instance) *instance = a;
    return 0;
}

void Logics_BinaryAlarm_Work(void* instance, double now, int)
{
    Logics_BinaryAlarm* a = (Logics_BinaryAlarm*)instance;
    double T = Logics_ReadDec(a->latchTimeIn, a->latchTime);
    double N = Logics_ReadDec(a->latchCountIn, a->latchCount);
    if (Logics_ReadBool(a->reset)) {
        a->status = a->latch = 0;
        a->latchCounter = a->latchTimer = 0;
        a->windowStart = 0;
        return;
    }
    if (!a->input) return;
    if (a->latch) {
        // The latch holds until a reset.
        a->status = 1;
        a->latchTimer = T;
        a->latchCounter = N + 1;
        return;
    }
    bool inside = !(T > 0) || (a->windowStart != 0 && a->windowStart + T > now);
    if (!inside) {
        a->windowStart = now;
        a->latchCounter = 0;
        a->latchTimer = std::floor(T);
        return;
    }
    uint8_t x = Logics_ReadBool(a->input);
    if (x != a->lastInput && x) {
        a->latchCounter += 1;
        if (a->latchCounter >= N) a->latch = 1;
    }
    a->lastInput = x;
    a->status = a->latch ? 1 : x;
    a->latchTimer = !(T > 0) ? 0 : std::floor(a->windowStart + T - now);
}

void Logics_BinaryAlarm_Dispose(void* instance) { delete (Logics_BinaryAlarm*)instance; }

// ---- AnalogAlarm ----

static const Logics_Port kAnalogOutputs[] = {
    LOGICS_PORT(Logics_AnalogAlarm, BOOL, "Status", status),
    LOGICS_PORT(Logics_AnalogAlarm, DEC, "TimeToAlarm", timeToAlarm),
};
static const Logics_Port kAnalogInputs[] = {
    LOGICS_PORT(Logics_AnalogAlarm, DEC, "Input", input),
    LOGICS_PORT(Logics_AnalogAlarm, DEC, "Reference", referenceIn),
    LOGICS_PORT(Logics_AnalogAlarm, DEC, "ReferenceShift", referenceShiftIn),
    LOGICS_PORT(Logics_AnalogAlarm, DEC, "Differential", differentialIn),
    LOGICS_PORT(Logics_AnalogAlarm, DEC, "DelayTime", delayTimeIn),
    LOGICS_PORT(Logics_AnalogAlarm, BOOL, "Disable", disable),
};
LOGICS_PORT_SLOTS(AnalogAlarm, kAnalogOutputs, kAnalogInputs)

int Logics_AnalogAlarm_Initialize(LogicBlock* block, void** instance)
{
    Logics_AnalogAlarm* a = Logics_NewInstance<Logics_AnalogAlarm>(block);
    if (!a) return -1;
    LogicBlock_GetConstant_ENUM(block, "Type", &a->type);
    LogicBlock_GetConstant_WLDEC(block, "Reference", &a->reference);
    LogicBlock_GetConstant_WLDEC(block, "ReferenceShift", &a->referenceShift);
    LogicBlock_GetConstant_WLDEC(block, "Differential", &a->differential);
    LogicBlock_GetConstant_WLDEC(block, "DelayTime", &a->delayTime);
    LOGICS_SET_SLOTS(block, AnalogAlarm);
    if (instance) *instance = a;
    return 0;
}

static void Clear(Logics_AnalogAlarm* a)
{
    a->status = 0;
    a->timeToAlarm = 0;
    a->delayStart = 0;
}

void Logics_AnalogAlarm_Work(void* instance, double now, int)
{
    Logics_AnalogAlarm* a = (Logics_AnalogAlarm*)instance;
    if (!a->input) return;
    if (Logics_ReadBool(a->disable)) {
        Clear(a);
        return;
    }
    a->reference = Logics_ReadDec(a->referenceIn, a->reference);
    a->referenceShift = Logics_ReadDec(a->referenceShiftIn, a->referenceShift);
    a->differential = Logics_ReadDec(a->differentialIn, a->differential);
    a->delayTime = Logics_ReadDec(a->delayTimeIn, a->delayTime);
    double x = *a->input;
    double L = a->reference + a->referenceShift;
    double D = a->differential;
    bool high = a->type == Logics_AnalogAlarm_Type_High;
    bool low = a->type == Logics_AnalogAlarm_Type_Low;
    if (a->status) {
        if ((high && x <= L - D) || (low && x >= L + D)) Clear(a);
        return;
    }
    if (!((high && x >= L) || (low && x <= L))) {
        Clear(a);
    } else if (a->delayStart == 0) {
        a->delayStart = now;
        a->timeToAlarm = a->delayTime;
    } else if (a->delayStart + a->delayTime <= now) {
        a->status = 1;
        a->timeToAlarm = 0;
    } else {
        a->timeToAlarm = a->delayStart + a->delayTime - now;
    }
}

void Logics_AnalogAlarm_Dispose(void* instance) { delete (Logics_AnalogAlarm*)instance; }

// ---- MoldRisk ----

static const Logics_Port kMoldOutputs[] = {
    LOGICS_PORT(Logics_MoldRisk, DEC, "Risk", risk),
    LOGICS_PORT(Logics_MoldRisk, DEC, "Cumulative", cumulativeOut),
};
static const Logics_Port kMoldInputs[] = {
    LOGICS_PORT(Logics_MoldRisk, DEC, "Temperature", temperature),
    LOGICS_PORT(Logics_MoldRisk, DEC, "Humidity", humidity),
    LOGICS_PORT(Logics_MoldRisk, DEC, "Speed", speedIn),
    LOGICS_PORT(Logics_MoldRisk, DEC, "TrigThreshold", trigThresholdIn),
    LOGICS_PORT(Logics_MoldRisk, DEC, "TrigHysteresis", trigHysteresisIn),
    LOGICS_PORT(Logics_MoldRisk, DEC, "TempThreshold", tempThresholdIn),
    LOGICS_PORT(Logics_MoldRisk, DEC, "HumidThreshold", humidThresholdIn),
    LOGICS_PORT(Logics_MoldRisk, BOOL, "Reset", reset),
};

int Logics_MoldRisk_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    // The trigger answers to any name of a boolean output.
    if (valueType && port && strcmp(valueType, LogicValueType_BOOL) == 0) {
        *out = &((Logics_MoldRisk*)instance)->trigger;
        return 1;
    }
    return Logics_FindPort(instance, kMoldOutputs, valueType, port, out);
}

int Logics_MoldRisk_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    return Logics_FindInput(instance, kMoldInputs, valueType, port, out);
}

int Logics_MoldRisk_Initialize(LogicBlock* block, void** instance)
{
    Logics_MoldRisk* m = Logics_NewInstance<Logics_MoldRisk>(block);
    if (!m) return -1;
    m->speed = 1.0;
    m->tempThreshold = 20.0;
    m->humidThreshold = 60.0;
    LogicBlock_GetConstant_WLDEC(block, "Speed", &m->speed);
    LogicBlock_GetConstant_WLDEC(block, "TrigThreshold", &m->trigThreshold);
    LogicBlock_GetConstant_WLDEC(block, "TrigHysteresis", &m->trigHysteresis);
    LogicBlock_GetConstant_WLDEC(block, "TempThreshold", &m->tempThreshold);
    LogicBlock_GetConstant_WLDEC(block, "HumidThreshold", &m->humidThreshold);
    LOGICS_SET_SLOTS(block, MoldRisk);
    if (instance) *instance = m;
    return 0;
}

double Logics_MoldRisk_Rate(const Logics_MoldRisk*) { return 0; }

void Logics_MoldRisk_Work(void* instance, double now, int)
{
    Logics_MoldRisk* m = (Logics_MoldRisk*)instance;
    if (!m->temperature || !m->humidity || Logics_ReadBool(m->reset)) {
        // The cumulative risk itself is kept.
        m->trigger = 0;
        m->risk = 0;
        m->cumulativeOut = 0;
        m->lastRun = 0;
        return;
    }
    if (m->lastRun == 0) {
        m->lastRun = now;
        return;
    }
    m->speed = Logics_ReadDec(m->speedIn, m->speed);
    m->trigThreshold = Logics_ReadDec(m->trigThresholdIn, m->trigThreshold);
    m->trigHysteresis = Logics_ReadDec(m->trigHysteresisIn, m->trigHysteresis);
    m->tempThreshold = Logics_ReadDec(m->tempThresholdIn, m->tempThreshold);
    m->humidThreshold = Logics_ReadDec(m->humidThresholdIn, m->humidThreshold);
    m->risk = Logics_MoldRisk_Rate(m);
    m->cumulative += (now - m->lastRun) / 1000.0 * m->risk * m->speed;
    if (m->cumulative > m->trigThreshold) m->trigger = 1;
    else if (m->cumulative < m->trigThreshold - m->trigHysteresis && m->trigger) m->trigger = 0;
    m->lastRun = now;
    m->cumulativeOut = m->cumulative;
}

void Logics_MoldRisk_Dispose(void* instance) { delete (Logics_MoldRisk*)instance; }

// ---- Alarm ----

static const Logics_Port kAlarmOutputs[] = {
    LOGICS_PORT(Logics_Alarm, BOOL, "Active", active),
    LOGICS_PORT(Logics_Alarm, BOOL, "Signed", isSigned),
    LOGICS_PORT(Logics_Alarm, BOOL, "Blocked", blocked),
    LOGICS_PORT(Logics_Alarm, DEC, "Counter", counter),
    LOGICS_PORT(Logics_Alarm, DEC, "Delay", delayOut),
};
static const Logics_Port kAlarmInputs[] = {
    LOGICS_PORT(Logics_Alarm, BOOL, "State", state),
    LOGICS_PORT(Logics_Alarm, BOOL, "Sign", sign),
    LOGICS_PORT(Logics_Alarm, BOOL, "Block", blockIn),
    LOGICS_PORT(Logics_Alarm, DEC, "Delay", delayIn),
};
LOGICS_PORT_SLOTS(Alarm, kAlarmOutputs, kAlarmInputs)

// Milliseconds as the registry holds them: negative and NaN as 0, saturated at the top.
static uint32_t ToMs(double v)
{
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)v;
}

static void DisposeAlarm(Logics_Alarm* a)
{
    WAllocator_Free(a->title);
    WAllocator_Free(a->description);
    delete a;
}

int Logics_Alarm_Initialize(LogicBlock* block, void** instance)
{
    Logics_Alarm* a = Logics_NewInstance<Logics_Alarm>(block);
    if (!a) return -1;
    const char* title = "";
    const char* description = "";
    double delay = 0;
    LogicBlock_GetConstant_STRING(block, "Title", &title);
    LogicBlock_GetConstant_STRING(block, "Description", &description);
    LogicBlock_GetConstant_WLDEC(block, "Delay", &delay);
    snprintf(a->id, sizeof a->id, "%s", block->blockUuid.text);
    a->title = strdup_(title);
    a->description = strdup_(description);
    if (!a->title || !a->description) {
        DisposeAlarm(a);
        return -1;
    }
    json_t* json = json_pack("{s:s s:b s:s s:s s:I}", "id", a->id, "dynamic", 1, "title", a->title, "description",
                             a->description, "delay", (json_int_t)ToMs(delay));
    // An alarm of that id that is already there keeps its definition; only the alarm this
    // block made is removed with it.
    a->owns = json && Alarms_CreateDefinition(json) == 0;
    json_decref(json);
    LOGICS_SET_SLOTS(block, Alarm);
    if (instance) *instance = a;
    return 0;
}

void Logics_Alarm_Work(void* instance, double now, int)
{
    Logics_Alarm* a = (Logics_Alarm*)instance;
    if (a->delayIn) Alarms_SetDelay(a->id, ToMs(*a->delayIn));
    if (a->state) Alarms_SetState(a->id, *a->state ? 1 : 0);
    if (a->sign && Logics_ReadBool(a->sign) != a->lastSign) {
        a->lastSign = Logics_ReadBool(a->sign);
        if (a->lastSign) Alarms_Sign(a->id);
        else Alarms_Unsign(a->id);
    }
    if (a->blockIn && Logics_ReadBool(a->blockIn) != a->lastBlock) {
        a->lastBlock = Logics_ReadBool(a->blockIn);
        if (a->lastBlock) Alarms_Block(a->id);
        else Alarms_Unblock(a->id);
    }
    uint8_t alarming = 0, isSigned = 0, blocked = 0;
    uint32_t counter = 0;
    if (Alarms_GetStatus(a->id, &alarming, &isSigned, &blocked, &counter) != 0) alarming = isSigned = blocked = 0, counter = 0;
    a->active = alarming;
    a->isSigned = isSigned;
    a->blocked = blocked;
    a->counter = counter;
    uint64_t remaining = 0;
    uint64_t nowMs = now > 0 ? (uint64_t)(now * 1000.0) : 0;
    if (Alarms_GetRemainingDelay(a->id, nowMs, &remaining) != 0) remaining = 0;
    a->delayOut = (double)remaining;
}

void Logics_Alarm_Dispose(void* instance)
{
    Logics_Alarm* a = (Logics_Alarm*)instance;
    if (!a) return;
    if (a->owns) Alarms_RemoveDefinition(a->id);
    DisposeAlarm(a);
}
