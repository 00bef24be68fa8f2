// Libs/Logics/Blocks/Alarms/Logics_Alarms.h
// Blocks that raise alarms inside a logic application: BinaryAlarm counts rising edges within a
// time window and latches, AnalogAlarm is a limit alarm with differential and delay, MoldRisk
// integrates a mould-risk rate against a trigger threshold, and Alarm drives one dynamic alarm
// of the alarm registry. All work on every run.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_BinaryAlarm {
    LogicBlock* block;
    uint8_t* input;
    uint8_t* reset;
    double* latchTimeIn;
    double* latchCountIn;
    uint8_t status;
    uint8_t latch;
    double latchCounter;
    double latchTimer;
    double latchTime;    // seconds
    double latchCount;
    uint8_t lastInput;
    double windowStart;  // seconds, 0 = no window
};

enum Logics_AnalogAlarm_Type : uint32_t {
    Logics_AnalogAlarm_Type_High = 0,
    Logics_AnalogAlarm_Type_Low = 1,  // any other type never raises the alarm
};

struct Logics_AnalogAlarm {
    LogicBlock* block;
    double* input;
    double* referenceIn;
    double* referenceShiftIn;
    double* differentialIn;
    double* delayTimeIn;
    uint8_t* disable;
    uint8_t status;
    double timeToAlarm;
    uint32_t type;
    double reference, referenceShift, differential, delayTime;  // held values
    double delayStart;  // seconds, 0 = none
};

struct Logics_MoldRisk {
    LogicBlock* block;
    double* temperature;
    double* humidity;
    double* speedIn;
    double* trigThresholdIn;
    double* trigHysteresisIn;
    double* tempThresholdIn;
    double* humidThresholdIn;
    uint8_t* reset;
    uint8_t trigger;   // every BOOL output port reads this
    double risk;
    double cumulativeOut;
    double speed, trigThreshold, trigHysteresis, tempThreshold, humidThreshold;  // held values
    double cumulative;
    double lastRun;    // seconds, 0 = not started
};

struct Logics_Alarm {
    LogicBlock* block;
    uint8_t* state;
    uint8_t* sign;
    uint8_t* blockIn;
    double* delayIn;   // ms
    uint8_t active;
    uint8_t isSigned;
    uint8_t blocked;
    double counter;
    double delayOut;   // ms
    char id[40];       // the block's uuid text
    char* title;
    char* description;
    uint8_t lastSign;
    uint8_t lastBlock;
    uint8_t owns;      // this block created the registry's alarm of its id
};

LOGICS_BLOCK_TYPE(BinaryAlarm)
LOGICS_BLOCK_TYPE(AnalogAlarm)
LOGICS_BLOCK_TYPE(MoldRisk)
LOGICS_BLOCK_TYPE(Alarm)

// The mould-risk rate per unit of time: no model of temperature and humidity is defined, so 0.
double Logics_MoldRisk_Rate(const Logics_MoldRisk* m);
