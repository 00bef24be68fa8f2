// Libs/Logics/Blocks/Global/Logics_Stages.h
// Blocks that turn a demand into stage outputs or drive commands: the six-stage threshold
// Sequencer with minimum times and stage delays, the binary-weighted BinarySequencer, the
// eight-stage cyclic MultiStage, the Hand0Auto selector and the three-point IncreaseDecrease
// drive that models the actuator position from run time. All work on every run.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

enum {
    Logics_Sequencer_STAGES = 6,
    Logics_BinarySequencer_STAGES = 4,
    Logics_MultiStage_STAGES = 8,
};

struct Logics_Sequencer {
    LogicBlock* block;
    uint8_t* enable;
    double* input;
    uint8_t enabled;
    uint8_t stage[Logics_Sequencer_STAGES];
    double stageCount;
    double minOn, minOff, delayOn, delayOff;
    double on[Logics_Sequencer_STAGES];   // thresholds
    double off[Logics_Sequencer_STAGES];
    uint8_t mode[Logics_Sequencer_STAGES];  // 0 not used, 1 rising, 2 falling
    double minEnd[Logics_Sequencer_STAGES]; // 0 = none
    double nextOn;                          // the next time any stage may switch on
    double nextOff;
};

struct Logics_BinarySequencer {
    LogicBlock* block;
    double* input;        // percent demand
    double* stageNumberIn;
    uint8_t* disable;     // accepted, without effect
    uint8_t stage[Logics_BinarySequencer_STAGES];
    double effective;
    double remaining;
    double stageNumber;
    uint32_t type;        // 1 rounds up, anything else down
};

struct Logics_MultiStage {
    LogicBlock* block;
    uint8_t* enabledIn;   // unconnected: enabled
    uint8_t* pause;
    uint8_t* nextStage;
    uint8_t* inhibit;
    double* forceStage;
    double* stageTimeIn[Logics_MultiStage_STAGES];
    uint8_t active;
    double currentStage;
    double timeToNext;
    uint8_t stage[Logics_MultiStage_STAGES];
    double delay;         // the gap between two stages
    double stageTime[Logics_MultiStage_STAGES];
    int index;            // -1 = none
    double nextSwitch;    // 0 = the sequence has not started
    double gapEnd;
    double pausedLeft;
    uint8_t nextMemory;
};

struct Logics_Hand0Auto {
    LogicBlock* block;
    uint8_t* handInput;
    uint8_t* offInput;
    uint8_t* autoInput;
    uint8_t* handOverride;
    uint8_t* offOverride;
    uint8_t* autoOverride;
    double* overrideValue;
    uint8_t hand, off, autoOut, overriden;
    double value;         // 0 hand, 1 off, 2 auto
};

struct Logics_IncreaseDecrease {
    LogicBlock* block;
    double* input;        // target, percent
    uint8_t* disable;
    double position;
    uint8_t increase;
    uint8_t decrease;
    double startup;       // seconds left of the start-up stroke
    double time, max, min, edges, deadZone;
    double lastRun;       // 0 = none
    uint8_t moving;
    double startupEnd;    // 0 not started, -1 done
};

LOGICS_BLOCK_TYPE(Sequencer)
LOGICS_BLOCK_TYPE(BinarySequencer)
LOGICS_BLOCK_TYPE(MultiStage)
LOGICS_BLOCK_TYPE(Hand0Auto)
LOGICS_BLOCK_TYPE(IncreaseDecrease)

// 1 when on > off, 2 when on < off, else 0.
uint8_t Logics_Sequencer_GetMode(double on, double off);
// One stage's step with the demand x; hasValue 0: there is no usable demand, and an on stage
// switches off as it would below its thresholds.
void Logics_Sequencer_SetState(Logics_Sequencer* s, int stage, double x, uint8_t hasValue, double now);
