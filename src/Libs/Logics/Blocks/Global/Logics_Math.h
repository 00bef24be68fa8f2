// Libs/Logics/Blocks/Global/Logics_Math.h
// Blocks that compute a value from their inputs on every run: arithmetic (Math), comparison
// (If), linear scaling with clamps (Span), the smaller or larger of two weighted values, the
// dewpoint, a constant in three value types and a weighted average. None keeps state.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

// "Type" of Math: Output from the operands a and b; other numbers leave Output as it is.
enum Logics_MathOperation : uint32_t {
    Logics_Math_Add = 0,
    Logics_Math_Subtract = 1,
    Logics_Math_Multiply = 2,
    Logics_Math_Divide = 3,     // 0 when either operand is 0
    Logics_Math_Remainder = 4,  // fmod; 0 when either operand is 0
    Logics_Math_Abs = 5,
    Logics_Math_Floor = 6,
    Logics_Math_Ceil = 7,
    Logics_Math_Sin = 8,        // radians
    Logics_Math_Cos = 9,
};

// "Type" of If: Output = a op b; other numbers leave Output as it is.
enum Logics_IfComparison : uint32_t {
    Logics_If_Equal = 0,
    Logics_If_Greater = 1,
    Logics_If_Less = 2,
    Logics_If_GreaterOrEqual = 3,
    Logics_If_LessOrEqual = 4,
};

// A connected "Input1" / "Input2" replaces its operand on every run; the constants of the same
// names are used until then.
struct Logics_Math {
    LogicBlock* block;
    double* input1;
    double* input2;
    uint32_t operation;  // "Type"
    double operand1;
    double operand2;
    double output;
    uint8_t error;       // Output is NaN
};

struct Logics_If {
    LogicBlock* block;
    double* input1;
    double* input2;
    uint32_t comparison;  // "Type"
    double operand1;
    double operand2;
    uint8_t output;
};

// Works only while "Input" is connected; connected X1..Y2 replace the held constants.
struct Logics_Span {
    LogicBlock* block;
    double* input;
    double* x1In;
    double* x2In;
    double* y1In;
    double* y2In;
    double x1, x2, y1, y2;
    uint8_t y1Clamp;  // below X1 the output is Y1 (else the input itself)
    uint8_t y2Clamp;  // above X2 the output is Y2 (else the input itself)
    double output;
};

// Min and Max: Factor1 × Input1 against Factor2 × Input2.
struct Logics_MinMax {
    LogicBlock* block;
    double* input1;
    double* input2;
    double held1;    // "Input1", then the last connected value
    double held2;
    double factor1;
    double factor2;
    double output;
    uint8_t selected;  // the second operand was taken
};
typedef Logics_MinMax Logics_Min;
typedef Logics_MinMax Logics_Max;

// Works only while both inputs are connected: degrees Celsius and percent relative humidity.
struct Logics_Dewpoint {
    LogicBlock* block;
    double* temperature;
    double* humidity;
    double output;
};

// Set once from the text "Value"; no inputs and no Work.
struct Logics_Constant {
    LogicBlock* block;
    uint8_t boolean;   // the text is "true", "True" or "TRUE"
    double decimal;    // the number the text begins with, else 0
    wString string;    // the text
};

// Output = weight × Input1 + (1 − weight) × Input2, the weight being "Percent" ÷ 100.
struct Logics_Average {
    LogicBlock* block;
    double* input1;
    double* input2;
    double* percent;
    double held1;
    double held2;
    double weight;   // 0.5 without "Percent"; not limited to 0..1
    double output;
};

LOGICS_BLOCK_TYPE(Math)
LOGICS_BLOCK_TYPE(If)
LOGICS_BLOCK_TYPE(Span)
LOGICS_BLOCK_TYPE(Min)
LOGICS_BLOCK_TYPE(Max)
LOGICS_BLOCK_TYPE(Dewpoint)
LOGICS_BLOCK_TYPE(Average)
int  Logics_Constant_Initialize(LogicBlock* block, void** instance);
int  Logics_Constant_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out);
int  Logics_Constant_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out);  // always 0
void Logics_Constant_Dispose(void* instance);
