// Libs/Metrics/MetricsExpression.h
// A small arithmetic language over the figures of an aggregation, e.g. delta(meter) / count(meter)
// or max(t1) - min(t1): + - * / with the usual precedence, unary minus, parentheses, decimal
// numbers and function(sourceId) terms. Parsed once into a tree, evaluated without allocation.
#pragma once
#include <cstdint>

#include "Libs/Metrics/MetricsAggregate.h"

struct TimeSeries;

enum {
    MetricsExpression_MAX_TOKEN = 63,   // longest number, name or source id
    MetricsExpression_MAX_DEPTH = 64,   // nested parentheses and unary minus
    MetricsExpression_MAX_NODES = 1024,  // so that evaluating a long chain stays shallow
};

// One input of a metric or report. The parser reads only id; the rest belongs to the owner.
struct MetricsSource {
    char* id;            // name used in the expression (heap)
    char* source;        // series uuid text or point destination (heap)
    char* seriesId;      // uuid text of the series held, null while none (heap)
    TimeSeries* series;  // held as a reader through the series registry, null while none
};

enum MetricsExpressionKind {
    MetricsExpressionKind_number = 0,
    MetricsExpressionKind_source = 1,
    MetricsExpressionKind_operator = 2,
    MetricsExpressionKind_negate = 3,
};

// The aggregate a source term reads.
enum MetricsFunction {
    MetricsFunction_delta = 0,
    MetricsFunction_last = 1,
    MetricsFunction_first = 2,
    MetricsFunction_avg = 3,  // written "avg" or "mean"
    MetricsFunction_min = 4,
    MetricsFunction_max = 5,
    MetricsFunction_sum = 6,
    MetricsFunction_count = 7,
};

// A node; every node is its own allocation, the root owns the tree.
struct MetricsExpression {
    int32_t kind;  // MetricsExpressionKind
    union {
        float number;      // number
        int32_t function;  // source: MetricsFunction
        char op;           // operator: '+', '-', '*', '/'; negate: '-'
    } operand;
    union {
        int32_t sourceIndex;        // source: position in the caller's source list
        MetricsExpression* child;   // operator: left child; negate: the only child
    } left;
    MetricsExpression* right;       // operator: right child
};

// The tree, or null for a null text or any error (logged, tag "MetricsExpression", ending with
// ERR "Parse error in \"<text>\" at position <n>"). Source ids are matched exactly against
// sources[0..sourceCount), first match wins.
MetricsExpression* MetricsExpression_Parse(const char* text, const MetricsSource* sources, int32_t sourceCount);
// 1 when every figure the tree reads is valid in slot (sum and count always are); 0 otherwise
// or for a null tree or slot. Evaluate only after a 1.
uint8_t MetricsExpression_CanEvaluate(const MetricsExpression* tree, const MetricsSlotData* slot);
// The value; a zero divisor gives 0, an index outside the items gives 0; 0 for null arguments.
// A result that is not finite is the caller's to handle.
float MetricsExpression_Evaluate(const MetricsExpression* tree, const MetricsSlotData* slot);
// flags[i] = 1 for each source index i < length that the tree reads; nothing else changes.
void MetricsExpression_CollectSources(const MetricsExpression* tree, uint8_t* flags, int32_t length);
void MetricsExpression_Dispose(MetricsExpression* tree);  // null allowed
