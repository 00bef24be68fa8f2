// Libs/Logics/Blocks/Scheduling/Logics_AdvancedSchedule.h
// The schedule block: opens a calendar schedule by uuid (creating the registry on its first
// tick) and shows its state and its eight outputs. Works on 1-second ticks.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/wString.h"

struct Logics_AdvancedSchedule {
    LogicBlock* block;
    uint8_t* disabled;  // input
    uint8_t active;
    double value;
    double timeToNext;
    double timeToEnd;
    double nextStart;
    double nextEnd;
    wString nextTitle;
    double nextOutput;
    uint8_t output[wScheduleV2_OUTPUTS];
    wString uuidText;
    double maxLength;
    uint8_t valueEnabled;
    wString valueUnit;
    double valueMin;
    double valueMax;
    wScheduleV2_OutputNames outputNames;
    // The schedule is found again by its registry serial on every tick rather than kept as a
    // pointer: the cloud may close it at any time. 0 while none is open.
    uint32_t serial;
    uint8_t failed;
};

LOGICS_BLOCK_TYPE(AdvancedSchedule)
