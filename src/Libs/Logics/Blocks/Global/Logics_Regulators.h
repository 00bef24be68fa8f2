// Libs/Logics/Blocks/Global/Logics_Regulators.h
// The PID regulator block (a PID law with dead zone, pilot hand-over and a rate limiter on the
// published output) and the on/off thermostat with a hysteresis band. Both work on every run.
#pragma once
#include <cstdint>

#include "Libs/Logics/Blocks/Global/PID2.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/NLog/NLog.h"

struct Logics_PIDRegulator {
    LogicBlock* block;
    double* temperatureIn;
    double* setpointIn;
    double* proportionalIn;
    double* integralIn;
    double* derivativeIn;
    double* lowLimitIn;
    double* highLimitIn;
    double* positionIn;
    uint8_t* pilotIn;
    double output;       // published: damped
    double undamped;
    double raw;
    double error;        // measured - setpoint
    uint8_t integralActive;
    double setpoint;
    double proportional;
    double integralTime;
    double derivative;
    double lowLimit;
    double highLimit;
    double integralErrorLimit;
    double offset;
    double sampleTime;
    double deadZone;
    double damping;      // seconds to cross the whole range
    uint32_t direction;  // read, not applied: the regulator always acts directly
    double measured;     // what the law reads
    double regulated;    // what the law writes
    uint8_t computedOnce;
    PID2 pid;
    double damped;
    double lastDampTime;
    double dampRate;     // per second
    NLog_Throttle cannotRegulate;  // the "cannot regulate" line, at most once a minute
};

enum { Logics_PIDRegulator_WARN_INTERVAL_MS = 60000 };

struct Logics_Thermostat {
    LogicBlock* block;
    double* temperature;
    double* setpointIn;
    double* hysteresisIn;
    uint8_t active;
    uint8_t error;       // the temperature is not a number
    double setpoint;
    double hysteresis;
    uint8_t cooling;
};

LOGICS_BLOCK_TYPE(PIDRegulator)
LOGICS_BLOCK_TYPE(Thermostat)
