// Libs/Logics/Blocks/Global/Logics_Gates.h
// Boolean gates (AND, OR, XOR, NOT, Inverter), the two-way selectors for DEC and STRING
// values, the latches (ToggleSwitch, OnOff; both keep "output" in the block's storage) and
// sixteen booleans as a text (16Bitstate). All work on every run.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

struct LogicBlock;

// AND, OR and XOR: "Input1", "Input2" (unconnected reads 0) -> "Output".
struct Logics_Gate {
    LogicBlock* block;
    uint8_t* input1;
    uint8_t* input2;
    uint8_t invertInput1;
    uint8_t invertInput2;
    uint8_t invertOutput;
    uint8_t output;
};
typedef Logics_Gate Logics_AND;
typedef Logics_Gate Logics_OR;
typedef Logics_Gate Logics_XOR;

// NOT (unconnected: 0) and Inverter (unconnected: keeps its output).
struct Logics_NOT {
    LogicBlock* block;
    uint8_t* input;
    uint8_t output;
};
typedef Logics_NOT Logics_Inverter;

struct Logics_DecimalSelector {
    LogicBlock* block;
    uint8_t* select;
    double* input1;
    double* input2;
    double held1;   // the constant "Input1", then the last connected value
    double held2;
    double output;
};

struct Logics_StringSelector {
    LogicBlock* block;
    uint8_t* select;
    wString* input1;
    wString* input2;
    wString held1;  // the constants "Input1" and "Input2"
    wString held2;
    wString output;
};

struct Logics_ToggleSwitch {
    LogicBlock* block;
    uint8_t* input;
    double minTime;          // seconds the button must stay pressed
    uint8_t invertInput;     // read, not applied
    uint8_t invertOutput;    // read, not applied
    uint8_t output;
    double deadline;         // seconds; 0 = no press timed
    uint8_t released;        // 0 until the button is let go after a toggle
};

struct Logics_OnOff {
    LogicBlock* block;
    uint8_t* on;
    uint8_t* off;
    uint8_t* trigger;
    uint8_t output;
    uint8_t triggerLatch;
};

enum { Logics_16Bitstate_BITS = 16 };

struct Logics_16Bitstate {
    LogicBlock* block;
    uint8_t* bits[Logics_16Bitstate_BITS];  // "Bit1".."Bit16"
    uint16_t last;
    wString output;                          // "0,0,...,0": 31 characters
};

LOGICS_BLOCK_TYPE(AND)
LOGICS_BLOCK_TYPE(OR)
LOGICS_BLOCK_TYPE(XOR)
LOGICS_BLOCK_TYPE(NOT)
LOGICS_BLOCK_TYPE(Inverter)
LOGICS_BLOCK_TYPE(DecimalSelector)
LOGICS_BLOCK_TYPE(StringSelector)
LOGICS_BLOCK_TYPE(ToggleSwitch)
LOGICS_BLOCK_TYPE(OnOff)
LOGICS_BLOCK_TYPE(16Bitstate)
