// Libs/Logics/Blocks/Timing/Logics_Clock.h
// Blocks that give time to the others: the wall clock (SystemTime), the monotonic clock of the
// run (TimeSinceBoot), both in seconds with the millisecond fraction, and an on/off pulse train
// with separate on and off periods (Pulser). All work on every run; none keeps state.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

inline constexpr double Logics_Pulser_MIN_PERIOD_S = 0.001;  // shorter periods are raised to it

struct Logics_SystemTime {
    LogicBlock* block;
    double time;  // seconds since 1970; 0 only when the clock reads 0
};

struct Logics_TimeSinceBoot {
    LogicBlock* block;
    double time;  // the run's monotonic seconds
};

// Starts with an on phase; each switch is scheduled from the previous one, so the train keeps
// its phase when runs come late.
struct Logics_Pulser {
    LogicBlock* block;
    uint8_t* enabled;     // connected and not 1: stopped, every output 0
    uint8_t* reset;       // a rising edge restarts the cycle
    double* onPeriodIn;
    double* offPeriodIn;
    double onPeriod;      // "OnPeriod", 1.0 seconds
    double offPeriod;     // "OffPeriod", 1.0 seconds
    uint8_t started;      // 0: the next run switches on
    double nextSwitch;    // monotonic seconds; 0 = none
    uint8_t resetLatch;
    uint8_t state;
    double timeToOn;      // seconds until the next on switch while off, else 0
    double timeToOff;     // seconds until the next off switch while on, else 0
};

LOGICS_BLOCK_TYPE(SystemTime)
LOGICS_BLOCK_TYPE(TimeSinceBoot)
LOGICS_BLOCK_TYPE(Pulser)
