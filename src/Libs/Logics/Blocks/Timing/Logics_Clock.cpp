#include "Libs/Logics/Blocks/Timing/Logics_Clock.h"

#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"

// ---- SystemTime ----

constexpr Logics_Port kOutputs_SystemTime[] = {
    LOGICS_PORT(Logics_SystemTime, DEC, "Time", time),
};
int Logics_SystemTime_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    return Logics_FindPort(instance, kOutputs_SystemTime, valueType, port, out);
}
int Logics_SystemTime_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

int Logics_SystemTime_Initialize(LogicBlock* block, void** instance)
{
    Logics_SystemTime* t = Logics_NewInstance<Logics_SystemTime>(block);
    if (!t) return -1;
    LOGICS_SET_SLOTS(block, SystemTime);
    if (instance) *instance = t;
    return 0;
}

void Logics_SystemTime_Work(void* instance, double, int)
{
    // Milliseconds in 64 bits and seconds as a double: no cut in 2038.
    uint64_t ms = SystemTimeMS(nullptr);
    ((Logics_SystemTime*)instance)->time = ms ? (double)ms / 1000.0 : 0;
}

void Logics_SystemTime_Dispose(void* instance) { delete (Logics_SystemTime*)instance; }

// ---- TimeSinceBoot ----

constexpr Logics_Port kOutputs_TimeSinceBoot[] = {
    LOGICS_PORT(Logics_TimeSinceBoot, DEC, "Time", time),
};
int Logics_TimeSinceBoot_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    return Logics_FindPort(instance, kOutputs_TimeSinceBoot, valueType, port, out);
}
int Logics_TimeSinceBoot_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

int Logics_TimeSinceBoot_Initialize(LogicBlock* block, void** instance)
{
    Logics_TimeSinceBoot* t = Logics_NewInstance<Logics_TimeSinceBoot>(block);
    if (!t) return -1;
    LOGICS_SET_SLOTS(block, TimeSinceBoot);
    if (instance) *instance = t;
    return 0;
}

void Logics_TimeSinceBoot_Work(void* instance, double now, int) { ((Logics_TimeSinceBoot*)instance)->time = now; }

void Logics_TimeSinceBoot_Dispose(void* instance) { delete (Logics_TimeSinceBoot*)instance; }

// ---- Pulser ----

constexpr Logics_Port kOutputs_Pulser[] = {
    LOGICS_PORT(Logics_Pulser, BOOL, "State", state),
    LOGICS_PORT(Logics_Pulser, DEC, "TimeToOn", timeToOn),
    LOGICS_PORT(Logics_Pulser, DEC, "TimeToOff", timeToOff),
};
constexpr Logics_Port kInputs_Pulser[] = {
    LOGICS_PORT(Logics_Pulser, BOOL, "Enabled", enabled),
    LOGICS_PORT(Logics_Pulser, BOOL, "Reset", reset),
    LOGICS_PORT(Logics_Pulser, DEC, "OnPeriod", onPeriodIn),
    LOGICS_PORT(Logics_Pulser, DEC, "OffPeriod", offPeriodIn),
};
LOGICS_PORT_SLOTS(Pulser, kOutputs_Pulser, kInputs_Pulser)

// A period that is not a number counts as too short, so the train keeps running.
static double Period(double seconds)
{
    return seconds >= Logics_Pulser_MIN_PERIOD_S ? seconds : Logics_Pulser_MIN_PERIOD_S;
}

int Logics_Pulser_Initialize(LogicBlock* block, void** instance)
{
    Logics_Pulser* p = Logics_NewInstance<Logics_Pulser>(block);
    if (!p) return -1;
    LOGICS_SET_SLOTS(block, Pulser);
    double on = 1.0, off = 1.0;
    LogicBlock_GetConstant_WLDEC(block, "OnPeriod", &on);
    LogicBlock_GetConstant_WLDEC(block, "OffPeriod", &off);
    p->onPeriod = Period(on);
    p->offPeriod = Period(off);
    if (instance) *instance = p;
    return 0;
}

// One phase of the train: at or after its end the next phase begins, scheduled from the end
// (or from now on the first switch); otherwise the time left, cut to the phase's period when
// the period was shortened.
static void Pulser_Phase(Logics_Pulser* p, double now, double period, double nextPeriod, double* left, double* nextLeft)
{
    if (!p->started || now >= p->nextSwitch) {
        *left = 0;
        *nextLeft = nextPeriod;
        p->nextSwitch = (p->nextSwitch != 0 ? p->nextSwitch : now) + nextPeriod;
        p->state = p->state ? 0 : 1;
        p->started = 1;
        return;
    }
    *nextLeft = 0;
    *left = p->nextSwitch - now;
    if (*left > period) {
        *left = period;
        p->nextSwitch = now + period;
    }
}

void Logics_Pulser_Work(void* instance, double now, int)
{
    Logics_Pulser* p = (Logics_Pulser*)instance;
    if (p->enabled && *p->enabled != 1) {
        p->state = 0;
        p->timeToOn = p->timeToOff = 0;
        p->started = 0;
        p->nextSwitch = 0;
        p->resetLatch = 0;
        return;
    }
    if (p->reset) {
        if (*p->reset != 1) {
            p->resetLatch = 0;
        } else if (!p->resetLatch) {
            p->state = 0;
            p->started = 0;
            p->nextSwitch = 0;
            p->resetLatch = 1;
        }
    }
    if (p->offPeriodIn) p->offPeriod = Period(*p->offPeriodIn);
    if (p->onPeriodIn) p->onPeriod = Period(*p->onPeriodIn);
    if (p->state) Pulser_Phase(p, now, p->onPeriod, p->offPeriod, &p->timeToOff, &p->timeToOn);
    else Pulser_Phase(p, now, p->offPeriod, p->onPeriod, &p->timeToOn, &p->timeToOff);
}

void Logics_Pulser_Dispose(void* instance) { delete (Logics_Pulser*)instance; }
