#include "Libs/Logics/Blocks/Timing/Logics_Timers.h"

#include <cmath>
#include <cstdio>

#include <jansson.h>

#include "Libs/Folder.h"
#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/SystemTime.h"

// ---- Timer ----

static const Logics_Port kTimerOutputs[] = {
    LOGICS_PORT(Logics_Timer, BOOL, "Active", active),
    LOGICS_PORT(Logics_Timer, DEC, "Time", time),
};
static const Logics_Port kTimerInputs[] = {
    LOGICS_PORT(Logics_Timer, BOOL, "Enabled", enabled),
    LOGICS_PORT(Logics_Timer, BOOL, "Reset", reset),
    LOGICS_PORT(Logics_Timer, BOOL, "Toggle", toggle),
    LOGICS_PORT(Logics_Timer, DEC, "Time", timeIn),
};
LOGICS_PORT_SLOTS(Timer, kTimerOutputs, kTimerInputs)

int Logics_Timer_Initialize(LogicBlock* block, void** instance)
{
    Logics_Timer* t = Logics_NewInstance<Logics_Timer>(block);
    if (!t) return -1;
    LOGICS_SET_SLOTS(block, Timer);
    t->mode = Logics_Timer_RETRIG_PULSE;
    t->duration = 1.0;
    LogicBlock_GetConstant_ENUM(block, "Type", &t->mode);
    LogicBlock_GetConstant_WLDEC(block, "Time", &t->duration);
    if (instance) *instance = t;
    return 0;
}

static void Timer_Stop(Logics_Timer* t)
{
    t->active = 0;
    t->time = 0;
    t->running = 0;
    t->resetLatch = 0;
    t->retrigger = 0;
    t->start = 0;
}

static inline uint8_t Timer_Reset(const Logics_Timer* t) { return Logics_ReadBool(t->reset); }
static inline double Timer_Left(const Logics_Timer* t, double now) { return t->duration - (now - t->start); }

void Logics_Timer_Internal_Work_RetrigPulse(Logics_Timer* t, uint8_t enable, double now)
{
    if (t->running) {
        if (Timer_Reset(t)) {
            t->active = 0;
            t->time = t->duration;
            t->start = 0;
            t->running = 0;
            t->resetLatch = 1;
        } else if (now <= t->start + t->duration) {
            if (!enable) {
                t->retrigger = 0;
            } else if (!t->retrigger) {
                t->start = now;
                t->active = 1;
                t->resetLatch = 0;
                t->retrigger = 1;
            }
            t->time = Timer_Left(t, now);
        } else {
            t->active = 0;
            t->time = 0;
            t->start = 0;
            if (!enable) t->running = 0;  // a held enable gives one pulse
        }
        return;
    }
    if (t->resetLatch) {
        if (Timer_Reset(t) || enable) return;
        t->active = 0;
        t->time = t->duration;
        t->resetLatch = 0;
    } else if (enable) {
        t->start = now;
        t->active = 1;
        t->time = t->duration;
        t->running = 1;
    } else {
        t->active = 0;
        t->time = t->duration;
    }
}

void Logics_Timer_Internal_Work_OnDelay(Logics_Timer* t, uint8_t enable, double now)
{
    if (t->running) {
        if (Timer_Reset(t)) {
            t->active = 0;
            t->time = t->duration;
            t->start = 0;
            t->running = 0;
        } else if (!enable && t->mode == Logics_Timer_ON_DELAY) {
            t->active = 0;
            t->time = 0;
            t->start = 0;
            t->running = 0;
        } else if (now > t->start + t->duration) {
            t->active = 1;
            t->time = 0;
        } else {
            t->time = Timer_Left(t, now);
        }
        return;
    }
    t->active = 0;
    t->time = t->duration;
    if (enable) {
        t->start = now;
        t->running = 1;
    }
}

void Logics_Timer_Internal_Work_OffDelay(Logics_Timer* t, uint8_t enable, double now)
{
    if (Timer_Reset(t)) {
        t->active = 0;
        t->time = t->duration;
        t->start = 0;
        t->running = 0;
    } else if (enable) {
        t->start = now;
        t->active = 1;
        t->time = t->duration;
        t->running = 1;
    } else if (!t->running) {
        t->active = 0;
        t->time = t->duration;
    } else if (now < t->start + t->duration) {
        t->time = Timer_Left(t, now);
    } else {
        t->active = 0;
        t->time = 0;
    }
}

void Logics_Timer_Internal_Work_MinOn(Logics_Timer* t, uint8_t enable, double now)
{
    if (!t->running) {
        t->active = enable;
        t->time = t->duration;
        if (enable) {
            t->start = now;
            t->running = 1;
        }
    } else if (now < t->start + t->duration) {
        t->time = Timer_Left(t, now);
    } else if (enable) {
        t->time = 0;
    } else {
        t->active = 0;
        t->time = 0;
        t->running = 0;
    }
}

void Logics_Timer_Internal_Work_MinOff(Logics_Timer* t, uint8_t enable, double now)
{
    if (!t->running) {
        t->active = enable;
        t->time = t->duration;
        if (enable) {
            t->start = 0;
            t->running = 1;
        }
    } else if (t->start == 0) {
        t->active = enable;
        t->time = t->duration;
        if (!enable) t->start = now;
    } else if (now < t->start + t->duration) {
        t->active = 0;
        t->time = Timer_Left(t, now);
    } else {
        t->active = enable;
        t->time = t->duration;
        t->start = 0;
        if (!enable) t->running = 0;
    }
}

void Logics_Timer_Internal_Work_MaxOn(Logics_Timer* t, uint8_t enable, double now)
{
    if (!t->running) {
        t->active = enable;
        if (enable) {
            t->start = now;
            t->time = t->duration;
            t->running = 1;
        }
    } else if (!enable) {
        t->active = 0;
        t->time = 0;
        t->running = 0;
    } else if (t->start + t->duration > now) {
        t->time = Timer_Left(t, now);
    } else {
        t->active = 0;
        t->time = 0;
    }
}

void Logics_Timer_Work(void* instance, double now, int)
{
    Logics_Timer* t = (Logics_Timer*)instance;
    uint8_t enable = Logics_ReadBool(t->enabled, 1);
    if (t->timeIn) t->duration = *t->timeIn;
    if (t->toggle) {
        if (!*t->toggle) {
            t->toggleMemory = 0;
        } else if (!t->toggleMemory) {
            t->toggleMemory = 1;
            if (t->active) {
                Timer_Stop(t);
                return;
            }
            enable = 1;
        }
    }
    switch (t->mode) {
    case Logics_Timer_RETRIG_PULSE: Logics_Timer_Internal_Work_RetrigPulse(t, enable, now); break;
    case Logics_Timer_ON_DELAY:
    case Logics_Timer_ON_DELAY_KEEP: Logics_Timer_Internal_Work_OnDelay(t, enable, now); break;
    case Logics_Timer_OFF_DELAY: Logics_Timer_Internal_Work_OffDelay(t, enable, now); break;
    case Logics_Timer_MIN_ON: Logics_Timer_Internal_Work_MinOn(t, enable, now); break;
    case Logics_Timer_MIN_OFF: Logics_Timer_Internal_Work_MinOff(t, enable, now); break;
    case Logics_Timer_MAX_ON: Logics_Timer_Internal_Work_MaxOn(t, enable, now); break;
    default: break;
    }
}

void Logics_Timer_Dispose(void* instance) { delete (Logics_Timer*)instance; }

// ---- PWM ----

static const Logics_Port kPwmOutputs[] = {
    LOGICS_PORT(Logics_PWM, BOOL, "Output", output),
    LOGICS_PORT(Logics_PWM, DEC, "TimeToNext", timeToNext),
};
static const Logics_Port kPwmInputs[] = {
    LOGICS_PORT(Logics_PWM, DEC, "Duty", duty),
    LOGICS_PORT(Logics_PWM, DEC, "Interval", intervalIn),
};
LOGICS_PORT_SLOTS(PWM, kPwmOutputs, kPwmInputs)

int Logics_PWM_Initialize(LogicBlock* block, void** instance)
{
    Logics_PWM* p = Logics_NewInstance<Logics_PWM>(block);
    if (!p) return -1;
    LOGICS_SET_SLOTS(block, PWM);
    p->interval = 240.0;
    p->minWidth = 1.0;
    p->lastSwitch = -1.0;
    LogicBlock_GetConstant_WLDEC(block, "Interval", &p->interval);
    LogicBlock_GetConstant_WLDEC(block, "MinWidth", &p->minWidth);
    LogicBlock_GetConstant_BOOL(block, "StartMode", &p->startMode);
    if (instance) *instance = p;
    return 0;
}

void Logics_PWM_Work(void* instance, double now, int)
{
    Logics_PWM* p = (Logics_PWM*)instance;
    if (!p->duty) return;
    double duty = *p->duty;
    double interval = Logics_ReadDec(p->intervalIn, p->interval);
    // A duty that is not a number switches off: a NaN phase would never end and would be
    // published as "TimeToNext".
    if (duty <= 0 || std::isnan(duty) || std::isnan(interval)) {
        p->output = 0;
        p->timeToNext = 0;
        return;
    }
    if (duty >= 100) {
        p->output = 1;
        p->timeToNext = 0;
        return;
    }
    double on = duty / 100.0 * interval;
    double off = interval - on;
    double onTime = on, offTime = off;
    if (on < p->minWidth) {
        onTime = p->minWidth;
        offTime = interval - p->minWidth;
    } else if (off < p->minWidth) {
        onTime = interval - p->minWidth;
        offTime = p->minWidth;
    }
    // Equal: the off phase, which ends with the output on; unequal: the on phase.
    uint8_t offPhase = p->output == p->startMode;
    double end = p->lastSwitch + (offPhase ? offTime : onTime);
    p->timeToNext = end - now;
    if (end <= now) {
        p->lastSwitch = now;
        p->output = offPhase ? 1 : 0;
    }
    if (p->timeToNext < 0) p->timeToNext = 0;
}

void Logics_PWM_Dispose(void* instance) { delete (Logics_PWM*)instance; }

// ---- TimeCounter ----

static const Logics_Port kCounterOutputs[] = {
    LOGICS_PORT(Logics_TimeCounter, DEC, "Time", time),
};
static const Logics_Port kCounterInputs[] = {
    LOGICS_PORT(Logics_TimeCounter, BOOL, "Active", active),
    LOGICS_PORT(Logics_TimeCounter, BOOL, "Reset", reset),
};
LOGICS_PORT_SLOTS(TimeCounter, kCounterOutputs, kCounterInputs)

int Logics_TimeCounter_Initialize(LogicBlock* block, void** instance)
{
    Logics_TimeCounter* c = Logics_NewInstance<Logics_TimeCounter>(block);
    if (!c) return -1;
    LOGICS_SET_SLOTS(block, TimeCounter);
    LogicBlock_GetConstant_BOOL(block, "Persistent", &c->persistent);
    double stored = 0;
    if (LogicBlock_GetStorage_WLDEC(block, "time", &stored) == 0 && std::isfinite(stored)) c->time = stored;
    if (instance) *instance = c;
    return 0;
}

void Logics_TimeCounter_Work(void* instance, double now, int tick)
{
    Logics_TimeCounter* c = (Logics_TimeCounter*)instance;
    if (c->active) {
        if (*c->active) {
            if (c->lastActive > 0) c->time += now - c->lastActive;
            c->lastActive = now;
        } else {
            c->lastActive = 0;
        }
    }
    if (Logics_ReadBool(c->reset)) {
        c->time = 0;
        c->lastActive = 0;
    }
    if (tick >= 0) LogicBlock_SetStorage_WLDEC(c->block, "time", c->time, 0);
}

// The seconds counted since the last tick go into the storage that the base writes after
// this, so that a restart loses none of them.
void Logics_TimeCounter_Dispose(void* instance)
{
    Logics_TimeCounter* c = (Logics_TimeCounter*)instance;
    if (c->time != 0 || c->block->storage) LogicBlock_SetStorage_WLDEC(c->block, "time", c->time, 0);
    delete c;
}

// ---- MinOnMinOff ----

static const Logics_Port kGuardOutputs[] = {
    LOGICS_PORT(Logics_MinOnMinOff, BOOL, "Output", output),
    LOGICS_PORT(Logics_MinOnMinOff, BOOL, "Blocked", blocked),
    LOGICS_PORT(Logics_MinOnMinOff, DEC, "Time", time),
};
static const Logics_Port kGuardInputs[] = {
    LOGICS_PORT(Logics_MinOnMinOff, BOOL, "Input", input),
    LOGICS_PORT(Logics_MinOnMinOff, DEC, "MinOn", minOnIn),
    LOGICS_PORT(Logics_MinOnMinOff, DEC, "MinOff", minOffIn),
};
LOGICS_PORT_SLOTS(MinOnMinOff, kGuardOutputs, kGuardInputs)

int Logics_MinOnMinOff_Initialize(LogicBlock* block, void** instance)
{
    Logics_MinOnMinOff* g = Logics_NewInstance<Logics_MinOnMinOff>(block);
    if (!g) return -1;
    LOGICS_SET_SLOTS(block, MinOnMinOff);
    g->minOn = 60.0;
    g->minOff = 60.0;
    LogicBlock_GetConstant_WLDEC(block, "MinOn", &g->minOn);
    LogicBlock_GetConstant_WLDEC(block, "MinOff", &g->minOff);
    LogicBlock_GetStorage_Bool(block, "currentOutput", &g->output);
    double next = 0;
    if (LogicBlock_GetStorage_WLDEC(block, "nextTime", &next) == 0 && std::isfinite(next)) g->deadline = next;
    if (instance) *instance = g;
    return 0;
}

static void Guard_Store(Logics_MinOnMinOff* g)
{
    uint8_t stored = 2;
    if (LogicBlock_GetStorage_Bool(g->block, "currentOutput", &stored) != 0 || stored != g->output)
        LogicBlock_SetStorageValue(g->block, "currentOutput", json_boolean(g->output), 0);
    LogicBlock_SetStorage_WLDEC(g->block, "nextTime", g->deadline, 1);
}

void Logics_MinOnMinOff_Work(void* instance, double, int)
{
    Logics_MinOnMinOff* g = (Logics_MinOnMinOff*)instance;
    if (!g->input) {
        g->output = 0;
        g->time = 0;
        return;
    }
    if (!g->started) {
        g->started = 1;
        return;
    }
    double now = (double)SystemTimeMS(nullptr) / 1000.0;
    double minOn = Logics_ReadDec(g->minOnIn, g->minOn);
    double minOff = Logics_ReadDec(g->minOffIn, g->minOff);
    uint8_t in = *g->input != 0;
    if (g->deadline != 0) {
        // A clock set back (or a deadline stored before such a step) would block for as long
        // as the step: no deadline lies further ahead than the minimum time it stands for.
        double hold = g->output ? minOn : minOff;
        if (g->deadline > now + hold) {
            g->deadline = now + hold;
            Guard_Store(g);
        }
        if (g->deadline <= now) {
            g->deadline = 0;
            Guard_Store(g);
        }
    } else if (in != g->output) {
        g->deadline = now + (in ? minOn : minOff);
        g->output = in;
        Guard_Store(g);
    }
    if (g->deadline > now) {
        g->blocked = 1;
        g->time = g->deadline - now;
    } else {
        g->blocked = 0;
        g->time = 0;
    }
}

void Logics_MinOnMinOff_Dispose(void* instance) { delete (Logics_MinOnMinOff*)instance; }

// ---- SystemMonotonic and TimeSinceStart ----

static int NoInput(void*, const char*, const char*, void***) { return 0; }

int Logics_SystemMonotonic_Initialize(LogicBlock* block, void** instance)
{
    Logics_SystemMonotonic* m = Logics_NewInstance<Logics_SystemMonotonic>(block);
    if (!m) return -1;
    LOGICS_SET_SLOTS(block, SystemMonotonic);
    if (instance) *instance = m;
    return 0;
}
int Logics_SystemMonotonic_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_DEC, "Monotonic")) return 0;
    *out = &((Logics_SystemMonotonic*)instance)->monotonic;
    return 1;
}
int Logics_SystemMonotonic_GetInputPtr(void* i, const char* t, const char* p, void*** o) { return NoInput(i, t, p, o); }
void Logics_SystemMonotonic_Work(void* instance, double now, int)
{
    ((Logics_SystemMonotonic*)instance)->monotonic = now;
}
void Logics_SystemMonotonic_Dispose(void* instance) { delete (Logics_SystemMonotonic*)instance; }

int Logics_TimeSinceStart_Initialize(LogicBlock* block, void** instance)
{
    Logics_TimeSinceStart* s = Logics_NewInstance<Logics_TimeSinceStart>(block);
    if (!s) return -1;
    LOGICS_SET_SLOTS(block, TimeSinceStart);
    s->start = (double)SystemMonotonicMS(nullptr) / 1000.0;
    if (instance) *instance = s;
    return 0;
}
int Logics_TimeSinceStart_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_DEC, "Time")) return 0;
    *out = &((Logics_TimeSinceStart*)instance)->time;
    return 1;
}
int Logics_TimeSinceStart_GetInputPtr(void* i, const char* t, const char* p, void*** o) { return NoInput(i, t, p, o); }
void Logics_TimeSinceStart_Work(void* instance, double now, int)
{
    Logics_TimeSinceStart* s = (Logics_TimeSinceStart*)instance;
    s->time = now - s->start;
}
void Logics_TimeSinceStart_Dispose(void* instance) { delete (Logics_TimeSinceStart*)instance; }

// ---- PreheatPlanner ----

static const Logics_Port kPreheatOutputs[] = {
    LOGICS_PORT(Logics_PreheatPlanner, BOOL, "Active", active),
    LOGICS_PORT(Logics_PreheatPlanner, DEC, "TimeToOn", timeToOn),
};
static const Logics_Port kPreheatInputs[] = {
    LOGICS_PORT(Logics_PreheatPlanner, DEC, "IndoorTemp", indoorTemp),
    LOGICS_PORT(Logics_PreheatPlanner, DEC, "Setpoint", setpoint),
    LOGICS_PORT(Logics_PreheatPlanner, DEC, "OutdoorTemp", outdoorTemp),
    LOGICS_PORT(Logics_PreheatPlanner, DEC, "LeadTime", leadTimeIn),
};
LOGICS_PORT_SLOTS(PreheatPlanner, kPreheatOutputs, kPreheatInputs)

void Logics_PreheatPlanner_Dispose(void* instance)
{
    Logics_PreheatPlanner* p = (Logics_PreheatPlanner*)instance;
    if (p->file) FileEEPROM_DisposePtr(&p->file);
    delete p;
}

int Logics_PreheatPlanner_Initialize(LogicBlock* block, void** instance)
{
    Logics_PreheatPlanner* p = Logics_NewInstance<Logics_PreheatPlanner>(block);
    if (!p) return -1;
    LOGICS_SET_SLOTS(block, PreheatPlanner);
    p->leadTime = 3600.0;
    LogicBlock_GetConstant_WLDEC(block, "LeadTime", &p->leadTime);
    LogicBlock_GetConstant_BOOL(block, "UseWeatherForecast", &p->useWeatherForecast);
    // Without a parsable uuid every such block would share one file.
    if (!block->noStorageFile) {
        char path[64];
        snprintf(path, sizeof path, "PH/%s.ph", block->blockUuid.text);
        if (Folder_Create("PH") < 0 || FileEEPROM_InitializePtr(path, &p->file) < 0) {
            Logics_PreheatPlanner_Dispose(p);
            return -2;
        }
    }
    if (instance) *instance = p;
    return 0;
}

void Logics_PreheatPlanner_Work(void*, double, int) {}
