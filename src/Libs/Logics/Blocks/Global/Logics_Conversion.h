// Libs/Logics/Blocks/Global/Logics_Conversion.h
// Blocks that turn one value into another form: seconds into a duration text, a time into a
// formatted text, any scalar into the other two, two texts into one, and a sample-and-hold
// memory kept in the block's storage. The text producers work on 1-second ticks.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

struct Logics_SecondsToString {
    LogicBlock* block;
    double* input;
    wString output;
};

struct Logics_TimeToString {
    LogicBlock* block;
    double* time;       // seconds since 1970; unconnected: the wall clock
    wString* format;
    uint8_t* utc;
    wString heldFormat; // a strftime format
    uint8_t heldUtc;
    wString output;
};

struct Logics_Converter {
    LogicBlock* block;
    uint8_t* boolIn;
    double* decIn;
    wString* stringIn;
    uint8_t boolOut;
    double decOut;
    wString stringOut;
    uint8_t set;        // the outputs have been set once
};

struct Logics_StringConcat {
    LogicBlock* block;
    wString* input1;
    wString* input2;
    wString held1;
    wString held2;
    wString output;
};

struct Logics_Memory {
    LogicBlock* block;
    double* value;
    uint8_t* store;
    double held;        // also the storage key "value"
};

LOGICS_BLOCK_TYPE(SecondsToString)
LOGICS_BLOCK_TYPE(TimeToString)
LOGICS_BLOCK_TYPE(Converter)
LOGICS_BLOCK_TYPE(StringConcat)
LOGICS_BLOCK_TYPE(Memory)

// The duration text of a count of seconds: "1d 1h 1m 1s", "1h 0m 0s", "1m 0s" or "59s".
// Fractions drop; a negative count or NaN is 0 s, a count too large for 64 bits the largest.
void Logics_SecondsToString_Format(double seconds, char* out, uint32_t size);
