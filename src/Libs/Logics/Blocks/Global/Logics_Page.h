// Libs/Logics/Blocks/Global/Logics_Page.h
// The blocks that connect an application to the outside and structure it: input and output
// blocks for BOOL, DEC and STRING values, which publish points of the application's "LOGIC"
// device, and the inline page, which runs a nested application from its "pageData" and
// exposes the nested input and output blocks (found by their "Name") as its own ports.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

struct Logic;
struct LogicBlock;
struct VirtualPoint;

// "Scope" of an input or output block.
enum LogicsScope : uint32_t {
    LogicsScope_Port = 0,     // a plain port (0 and 2)
    LogicsScope_Link = 1,     // input blocks: follow the output block named by "link"
    LogicsScope_Point = 3,    // 3 to 5: a point of the application's device
    LogicsScope_MAX = 5,      // larger values read as 0
};

inline constexpr int Logics_POINT_MAX_STRING = 128;  // characters a string point receives

// Input blocks: "Output" is the held value (or the linked output block's value). The input
// pointer is set only by an enclosing inline page or by the link.
struct Logics_BooleanInput {
    LogicBlock* block;
    uint8_t* input;
    uint8_t value;
    uint32_t scope;
    uint8_t error;           // a link failed: Work does nothing
    LogicBlock* linked;      // the linked block, once found
    VirtualPoint* point;     // null without a point
};
struct Logics_DecimalInput {
    LogicBlock* block;
    double* input;
    double value;
    uint32_t scope;
    uint8_t error;
    LogicBlock* linked;
    VirtualPoint* point;
};
struct Logics_StringInput {
    LogicBlock* block;
    wString* input;
    wString value;           // initial capacity 8
    uint32_t scope;
    uint8_t error;
    LogicBlock* linked;
    VirtualPoint* point;
};

// Output blocks: "Input" is copied into "Value" (and written to the point) on every run.
struct Logics_BooleanOutput {
    LogicBlock* block;
    uint8_t* input;
    uint8_t value;
    uint32_t scope;
    VirtualPoint* point;
};
struct Logics_DecimalOutput {
    LogicBlock* block;
    double* input;
    double value;
    uint32_t scope;
    VirtualPoint* point;
};
struct Logics_StringOutput {
    LogicBlock* block;
    wString* input;
    wString value;
    uint32_t scope;
    VirtualPoint* point;
};

enum {
    Logics_InlinePage_RETRY_FIRST_S = 1,   // wait after a failed build, doubled per failure
    Logics_InlinePage_RETRY_MAX_S = 60,
};

struct Logics_InlinePage {
    LogicBlock* block;
    uint8_t* pageEnable;
    uint8_t pageEnabled;
    uint8_t pageError;       // 1 while the nested application could not be built
    Logic* nested;           // null while disabled or not built
    uint32_t buildFailures;  // failed builds in a row (the first one is logged)
    double nextBuild;        // seconds; no build is tried before it
};

LOGICS_BLOCK_TYPE(InlinePage)
LOGICS_BLOCK_TYPE(BooleanInput)
LOGICS_BLOCK_TYPE(BooleanOutput)
LOGICS_BLOCK_TYPE(DecimalInput)
LOGICS_BLOCK_TYPE(DecimalOutput)
LOGICS_BLOCK_TYPE(StringInput)
LOGICS_BLOCK_TYPE(StringOutput)
