#include "Libs/Logics/Blocks/Global/Logics_Regulators.h"

#include <cmath>

#include "Libs/JSON/JSONConvert.h"
#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/NLog/NLog.h"

// ---- PIDRegulator ----

static const Logics_Port kPidOutputs[] = {
    LOGICS_PORT(Logics_PIDRegulator, DEC, "Output", output),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "Undamped", undamped),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "Raw", raw),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "Error", error),
    LOGICS_PORT(Logics_PIDRegulator, BOOL, "IntegralActive", integralActive),
};
static const Logics_Port kPidInputs[] = {
    LOGICS_PORT(Logics_PIDRegulator, DEC, "Temperature", temperatureIn),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "SetPoint", setpointIn),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "Proportional", proportionalIn),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "Integral", integralIn),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "Derivative", derivativeIn),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "LowLimit", lowLimitIn),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "HighLimit", highLimitIn),
    LOGICS_PORT(Logics_PIDRegulator, DEC, "Position", positionIn),
    LOGICS_PORT(Logics_PIDRegulator, BOOL, "Pilot", pilotIn),
};
LOGICS_PORT_SLOTS(PIDRegulator, kPidOutputs, kPidInputs)

int Logics_PIDRegulator_Initialize(LogicBlock* block, void** instance)
{
    Logics_PIDRegulator* r = Logics_NewInstance<Logics_PIDRegulator>(block);
    if (!r) return -1;
    LOGICS_SET_SLOTS(block, PIDRegulator);
    struct Constant {
        const char* name;
        double* field;
        double value;
    };
    const Constant constants[] = {
        {"SetPoint", &r->setpoint, 20.0},   {"Proportional", &r->proportional, 1.0},
        {"Integral", &r->integralTime, 1200.0}, {"Derivative", &r->derivative, 1.0},
        {"LowLimit", &r->lowLimit, 0.0},    {"HighLimit", &r->highLimit, 100.0},
        {"IntegrErrLimit", &r->integralErrorLimit, 0.0}, {"Offset", &r->offset, 0.0},
        {"SampleTime", &r->sampleTime, 1.0}, {"DeadZone", &r->deadZone, 0.0},
        {"Damping", &r->damping, 100.0},
    };
    for (const Constant& c : constants) {
        *c.field = c.value;
        LogicBlock_GetConstant_WLDEC(block, c.name, c.field);
    }
    if (!(r->derivative > 0)) r->derivative = 1.0;  // the derivative part cannot be switched off
    LogicBlock_GetConstant_ENUM(block, "Direction", &r->direction);
    PID2_init(&r->pid, &r->measured, &r->regulated, &r->setpoint, r->proportional, r->integralTime, r->derivative,
              r->integralErrorLimit, r->offset);
    PID2_limits(&r->pid, r->lowLimit, r->highLimit);
    PID2_setsampletime(&r->pid, r->sampleTime);
    r->dampRate = 1.0;
    if (r->damping > 0 && r->highLimit != r->lowLimit) r->dampRate = std::fabs(r->highLimit - r->lowLimit) / r->damping;
    if (instance) *instance = r;
    return 0;
}

// Takes an input value that differs from the held one; true when it did.
static bool Take(const double* input, double* held)
{
    if (!input || *input == *held) return false;
    *held = *input;
    return true;
}

static void PID_Compute(Logics_PIDRegulator* r, double now)
{
    if (PID2_compute(&r->pid, now)) return;
    uint32_t left = 0;
    uint64_t ms = JSONConvert::FromReal<uint64_t>(now * 1000.0);
    if (NLog_Throttle_Allow(&r->cannotRegulate, ms, Logics_PIDRegulator_WARN_INTERVAL_MS, &left))
        NLOG_WRN("PIDRegulator",
                 "Block #%u: cannot regulate with Proportional %g and SampleTime %g; output held (%u such left out)",
                 r->block->id, r->pid.band, r->pid.sampleTime, left);
}

void Logics_PIDRegulator_Work(void* instance, double now, int)
{
    Logics_PIDRegulator* r = (Logics_PIDRegulator*)instance;
    if (!r->temperatureIn) {
        r->output = 0;
        r->error = 0;
    } else {
        r->measured = *r->temperatureIn;
        if (r->setpointIn) r->setpoint = *r->setpointIn;
        bool tune = Take(r->proportionalIn, &r->proportional);
        tune = Take(r->integralIn, &r->integralTime) || tune;
        if (r->derivativeIn && *r->derivativeIn > 0) tune = Take(r->derivativeIn, &r->derivative) || tune;
        bool limits = Take(r->lowLimitIn, &r->lowLimit);
        limits = Take(r->highLimitIn, &r->highLimit) || limits;
        if (limits) PID2_limits(&r->pid, r->lowLimit, r->highLimit);
        if (limits || tune) PID2_tune(&r->pid, r->proportional, r->integralTime, r->derivative);

        bool pilot = r->pilotIn && r->positionIn && *r->pilotIn == 1;
        if (pilot) PID2_setOutput(&r->pid, *r->positionIn);
        if (!r->computedOnce) {
            PID_Compute(r, now);
            r->computedOnce = PID2_CanCompute(&r->pid) ? 1 : 0;
        } else if (std::fabs(r->measured - r->setpoint) > r->deadZone && PID2_need_compute(&r->pid, now)) {
            PID_Compute(r, now);
        }
        r->integralActive = r->pid.integrating;
        r->undamped = r->regulated;

        if (pilot) {
            r->output = r->damped = r->regulated;
        } else if (r->damping <= 0) {
            r->output = r->regulated;
        } else {
            double elapsed = r->lastDampTime > 0 ? now - r->lastDampTime : 0;
            r->lastDampTime = now;
            if (r->damped < r->lowLimit) r->damped = r->lowLimit;
            else if (r->damped > r->highLimit) r->damped = r->highLimit;
            double step = elapsed * r->dampRate;
            if (r->regulated > r->damped) r->damped = std::fmin(r->regulated, r->damped + step);
            else if (r->regulated < r->damped) r->damped = std::fmax(r->regulated, r->damped - step);
            r->output = std::trunc(r->damped * 100.0) / 100.0;
        }
        r->error = r->measured - r->setpoint;
    }
    if (std::isnan(r->output)) r->output = 0;
    if (std::isnan(r->undamped)) r->undamped = 0;
    r->raw = r->pid.rawOutput;
}

void Logics_PIDRegulator_Dispose(void* instance) { delete (Logics_PIDRegulator*)instance; }

// ---- Thermostat ----

static const Logics_Port kThermostatOutputs[] = {
    LOGICS_PORT(Logics_Thermostat, BOOL, "Active", active),
    LOGICS_PORT(Logics_Thermostat, BOOL, "Error", error),
};
static const Logics_Port kThermostatInputs[] = {
    LOGICS_PORT(Logics_Thermostat, DEC, "Temperature", temperature),
    LOGICS_PORT(Logics_Thermostat, DEC, "SetPoint", setpointIn),
    LOGICS_PORT(Logics_Thermostat, DEC, "Hysteresis", hysteresisIn),
};
LOGICS_PORT_SLOTS(Thermostat, kThermostatOutputs, kThermostatInputs)

int Logics_Thermostat_Initialize(LogicBlock* block, void** instance)
{
    Logics_Thermostat* t = Logics_NewInstance<Logics_Thermostat>(block);
    if (!t) return -1;
    LOGICS_SET_SLOTS(block, Thermostat);
    t->setpoint = 20.0;
    t->hysteresis = 2.0;
    LogicBlock_GetConstant_WLDEC(block, "SetPoint", &t->setpoint);
    LogicBlock_GetConstant_WLDEC(block, "Hysteresis", &t->hysteresis);
    LogicBlock_GetConstant_BOOL(block, "Cooling", &t->cooling);
    if (instance) *instance = t;
    return 0;
}

void Logics_Thermostat_Work(void* instance, double, int)
{
    Logics_Thermostat* t = (Logics_Thermostat*)instance;
    if (!t->temperature) return;
    double T = *t->temperature;
    if (std::isnan(T)) {
        t->active = 0;
        t->error = 1;
        return;
    }
    t->error = 0;
    if (t->setpointIn) t->setpoint = *t->setpointIn;
    if (t->hysteresisIn) t->hysteresis = *t->hysteresisIn;
    double low = t->setpoint - t->hysteresis, high = t->setpoint + t->hysteresis;
    if (!t->cooling) {
        if (T <= low) t->active = 1;
        else if (T >= high) t->active = 0;
    } else {
        if (T >= high) t->active = 1;
        else if (T <= low) t->active = 0;
    }
}

void Logics_Thermostat_Dispose(void* instance) { delete (Logics_Thermostat*)instance; }
