// Libs/Logics/Blocks/Global/Logics_Dimmer.h
// A light dimmer: push-button, up/down contacts, scene commands and a numeric input drive a
// level between an off value and a minimum-to-maximum range. Switching on returns to the last
// lit level; a held button dims, reversing at the ends; a second short press soon after the
// first reverses the direction. Works on every run.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_Dimmer {
    LogicBlock* block;
    uint8_t* push;
    uint8_t* toogle;
    uint8_t* up;
    uint8_t* down;
    uint8_t* setMax;
    uint8_t* setMin;
    uint8_t* setLast;
    uint8_t* setOff;
    uint8_t* setInput;
    uint8_t* holdInput;
    uint8_t* tempInput;
    double* input;
    double* maxIn;
    double* minIn;
    double* speedIn;
    double output;
    uint8_t active;
    uint8_t atMax;
    uint8_t atMin;
    double delayLeft;      // the "Delay" output
    double maxValue, minValue, offValue, speedValue, delayValue;  // constants
    double max, min, off, speed, delay;                            // this run's working values
    uint8_t directionUp;   // down at start
    double pressDeadline;  // 0 = none
    double releaseEnd;
    double travelEnd;
    double lastFade;
    double lastLevel;
    uint8_t toogleMemory, upMemory, downMemory, setInputMemory;
    uint8_t temporary;
};

LOGICS_BLOCK_TYPE(Dimmer)

void Logics_Dimmer_WorkPush(Logics_Dimmer* d, double now);
void Logics_Dimmer_WorkToggle(Logics_Dimmer* d);
void Logics_Dimmer_WorkUp(Logics_Dimmer* d, double now);
void Logics_Dimmer_WorkDown(Logics_Dimmer* d, double now);
void Logics_Dimmer_WorkSetMax(Logics_Dimmer* d);
void Logics_Dimmer_WorkSetMin(Logics_Dimmer* d);
void Logics_Dimmer_WorkSetLast(Logics_Dimmer* d);
void Logics_Dimmer_WorkSetOff(Logics_Dimmer* d);
void Logics_Dimmer_WorkSetInput(Logics_Dimmer* d);
void Logics_Dimmer_WorkHoldInput(Logics_Dimmer* d);
void Logics_Dimmer_WorkTempInput(Logics_Dimmer* d);
// One step of a fade; the first step of a fade only records the time. A speed of 0 (or not a
// number) crosses the whole range at once.
void Logics_Dimmer_Fade(Logics_Dimmer* d, uint8_t up, double now);
