// Libs/Logics/Blocks/Timing/Logics_Timers.h
// Time-based blocks: the seven-mode Timer, time-proportioning PWM, the run-time counter
// TimeCounter and the minimum on/off guard MinOnMinOff (both resume from the block's storage),
// the clocks SystemMonotonic and TimeSinceStart, and the PreheatPlanner placeholder. All work
// on every run; durations are seconds.
#pragma once
#include <cstdint>

#include "Libs/FileEEPROM.h"
#include "Libs/Logics/LogicBlock.h"

struct Logics_Timer {
    LogicBlock* block;
    uint8_t* enabled;   // unconnected: enabled
    uint8_t* reset;
    uint8_t* toggle;
    double* timeIn;     // replaces the duration on every run while connected
    uint8_t active;
    double time;        // remaining time, as each mode defines it
    uint32_t mode;      // 1 RetrigPulse .. 7 MaxOn
    double duration;
    uint8_t running;
    uint8_t resetLatch;
    uint8_t retrigger;
    uint8_t toggleMemory;
    double start;
};

enum {
    Logics_Timer_RETRIG_PULSE = 1,
    Logics_Timer_ON_DELAY = 2,
    Logics_Timer_ON_DELAY_KEEP = 3,  // keeps timing (and then stays active) when enable drops
    Logics_Timer_OFF_DELAY = 4,
    Logics_Timer_MIN_ON = 5,
    Logics_Timer_MIN_OFF = 6,
    Logics_Timer_MAX_ON = 7,
};

struct Logics_PWM {
    LogicBlock* block;
    double* duty;       // percent; unconnected: the block does nothing
    double* intervalIn;
    uint8_t output;
    double timeToNext;
    double interval;
    double minWidth;
    uint8_t startMode;
    double lastSwitch;  // -1 at start, so the first run switches at once
};

struct Logics_TimeCounter {
    LogicBlock* block;
    uint8_t* active;
    uint8_t* reset;
    double time;        // accumulated active seconds; also the storage key "time"
    double lastActive;  // 0: none
    uint8_t persistent; // read, without effect: the time is always kept
};

struct Logics_MinOnMinOff {
    LogicBlock* block;
    uint8_t* input;
    double* minOnIn;
    double* minOffIn;
    uint8_t output;
    uint8_t blocked;
    double time;        // seconds left of the running minimum time
    double minOn;
    double minOff;
    uint8_t started;
    double deadline;    // wall-clock seconds, 0 = none
};

struct Logics_SystemMonotonic {
    LogicBlock* block;
    double monotonic;
};

struct Logics_TimeSinceStart {
    LogicBlock* block;
    double start;
    double time;
};

struct Logics_PreheatPlanner {
    LogicBlock* block;
    double* indoorTemp;
    double* setpoint;
    double* outdoorTemp;
    double* leadTimeIn;
    uint8_t active;
    double timeToOn;
    double leadTime;
    uint8_t useWeatherForecast;
    FileEEPROM* file;   // null when the block has no storage name
};

LOGICS_BLOCK_TYPE(Timer)
LOGICS_BLOCK_TYPE(PWM)
LOGICS_BLOCK_TYPE(TimeCounter)
LOGICS_BLOCK_TYPE(MinOnMinOff)
LOGICS_BLOCK_TYPE(SystemMonotonic)
LOGICS_BLOCK_TYPE(TimeSinceStart)
LOGICS_BLOCK_TYPE(PreheatPlanner)

// The modes of the Timer, called with the effective enable value.
void Logics_Timer_Internal_Work_RetrigPulse(Logics_Timer* t, uint8_t enable, double now);
void Logics_Timer_Internal_Work_OnDelay(Logics_Timer* t, uint8_t enable, double now);
void Logics_Timer_Internal_Work_OffDelay(Logics_Timer* t, uint8_t enable, double now);
void Logics_Timer_Internal_Work_MinOn(Logics_Timer* t, uint8_t enable, double now);
void Logics_Timer_Internal_Work_MinOff(Logics_Timer* t, uint8_t enable, double now);
void Logics_Timer_Internal_Work_MaxOn(Logics_Timer* t, uint8_t enable, double now);
