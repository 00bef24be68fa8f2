#include "Libs/Metrics/MetricsExpression.h"

#include <cstdlib>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

static const char* const TAG = "MetricsExpression";

namespace {

struct MetricsExpressionParser {
    const char* text;
    int32_t position;
    int32_t length;
    const MetricsSource* sources;
    int32_t sourceCount;
    uint8_t error;
    int32_t depth;  // nesting of the factor being parsed
    int32_t nodes;  // nodes made so far
};

constexpr struct {
    const char* name;
    MetricsFunction function;
} kFunctions[] = {
    {"delta", MetricsFunction_delta}, {"last", MetricsFunction_last}, {"first", MetricsFunction_first},
    {"avg", MetricsFunction_avg},     {"mean", MetricsFunction_avg},  {"min", MetricsFunction_min},
    {"max", MetricsFunction_max},     {"sum", MetricsFunction_sum},   {"count", MetricsFunction_count},
};

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }

void skip_whitespace(MetricsExpressionParser* p)
{
    while (p->position < p->length) {
        char c = p->text[p->position];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        p->position++;
    }
}

char peek_char(const MetricsExpressionParser* p) { return p->position < p->length ? p->text[p->position] : 0; }

char next_char(MetricsExpressionParser* p) { return p->position < p->length ? p->text[p->position++] : 0; }

MetricsExpression* node_new(MetricsExpressionParser* p, MetricsExpressionKind kind)
{
    if (p->nodes >= MetricsExpression_MAX_NODES) {
        NLOG_ERR(TAG, "MetricsExpression: More than %i terms at position %i", (int)MetricsExpression_MAX_NODES,
                 (int)p->position);
        p->error = 1;
        return nullptr;
    }
    MetricsExpression* n = (MetricsExpression*)WAllocator_Calloc(sizeof(MetricsExpression));
    if (!n) {
        p->error = 1;
        return nullptr;
    }
    p->nodes++;
    n->kind = kind;
    return n;
}

// Copies a run of accepted characters (at most the token size) into out; its length.
template <typename Accept>
int32_t take_run(MetricsExpressionParser* p, char* out, Accept accept)
{
    int32_t n = 0;
    while (n < MetricsExpression_MAX_TOKEN && p->position < p->length && accept(p->text[p->position]))
        out[n++] = p->text[p->position++];
    out[n] = 0;
    return n;
}

int32_t parse_identifier(MetricsExpressionParser* p, char* out)
{
    if (!IsLetter(peek_char(p)) && peek_char(p) != '_') {
        out[0] = 0;
        return 0;
    }
    return take_run(p, out, IsIdentChar);
}

MetricsExpression* parse_expression(MetricsExpressionParser* p);

MetricsExpression* parse_number(MetricsExpressionParser* p)
{
    char token[MetricsExpression_MAX_TOKEN + 1];
    take_run(p, token, [](char c) { return IsDigit(c) || c == '.'; });
    // Only the leading decimal number counts: "1.2.3" reads as 1.2.
    char* second = strchr(token, '.');
    if (second) second = strchr(second + 1, '.');
    if (second) *second = 0;
    MetricsExpression* n = node_new(p, MetricsExpressionKind_number);
    if (n) n->operand.number = (float)strtod(token, nullptr);
    return n;
}

MetricsExpression* parse_term_of_source(MetricsExpressionParser* p)
{
    char name[MetricsExpression_MAX_TOKEN + 1];
    parse_identifier(p, name);
    skip_whitespace(p);
    if (peek_char(p) != '(') {
        NLOG_ERR(TAG, "Expected '(' after identifier '%s' at pos %i", name, (int)p->position);
        p->error = 1;
        return nullptr;
    }
    int function = -1;
    for (const auto& f : kFunctions)
        if (strcmp(f.name, name) == 0) {
            function = f.function;
            break;
        }
    if (function < 0) {
        NLOG_ERR(TAG, "MetricsExpression: Unknown function '%s'", name);
        p->error = 1;
        return nullptr;
    }
    next_char(p);
    skip_whitespace(p);
    char id[MetricsExpression_MAX_TOKEN + 1];
    if (take_run(p, id, IsIdentChar) == 0) {
        p->error = 1;
        return nullptr;
    }
    int32_t index = -1;
    for (int32_t i = 0; i < p->sourceCount; i++)
        if (p->sources[i].id && strcmp(p->sources[i].id, id) == 0) {
            index = i;
            break;
        }
    if (index < 0) {
        NLOG_ERR(TAG, "MetricsExpression: Unknown source '%s'", id);
        p->error = 1;
        return nullptr;
    }
    skip_whitespace(p);
    if (peek_char(p) != ')') {
        p->error = 1;
        return nullptr;
    }
    next_char(p);
    MetricsExpression* n = node_new(p, MetricsExpressionKind_source);
    if (n) {
        n->operand.function = function;
        n->left.sourceIndex = index;
    }
    return n;
}

MetricsExpression* parse_factor(MetricsExpressionParser* p)
{
    skip_whitespace(p);
    // Parentheses and unary minus recurse; a bound keeps hostile text from exhausting the stack.
    if (p->depth > MetricsExpression_MAX_DEPTH) {
        NLOG_ERR(TAG, "MetricsExpression: Nested deeper than %i levels at position %i",
                 (int)MetricsExpression_MAX_DEPTH, (int)p->position);
        p->error = 1;
        return nullptr;
    }
    char c = peek_char(p);
    if (c == '(') {
        next_char(p);
        p->depth++;
        MetricsExpression* inner = parse_expression(p);
        p->depth--;
        if (!inner) return nullptr;
        skip_whitespace(p);
        if (peek_char(p) != ')') {
            MetricsExpression_Dispose(inner);
            p->error = 1;
            return nullptr;
        }
        next_char(p);
        return inner;
    }
    if (c == '-') {
        next_char(p);
        p->depth++;
        MetricsExpression* child = parse_factor(p);
        p->depth--;
        if (!child) return nullptr;
        MetricsExpression* n = node_new(p, MetricsExpressionKind_negate);
        if (!n) {
            MetricsExpression_Dispose(child);
            return nullptr;
        }
        n->operand.op = '-';
        n->left.child = child;
        return n;
    }
    if (IsDigit(c) || c == '.') return parse_number(p);
    if (IsLetter(c) || c == '_') return parse_term_of_source(p);
    if (c == 0 && p->position >= p->length)
        NLOG_WRN(TAG, "MetricsExpression: Unexpected end of text at position %i", (int)p->position);
    else
        NLOG_WRN(TAG, "MetricsExpression: Unexpected character '%c' at position %i", c, (int)p->position);
    p->error = 1;
    return nullptr;
}

// One left-associative level: operand { op operand }.
MetricsExpression* parse_level(MetricsExpressionParser* p, const char* ops,
                               MetricsExpression* (*operand)(MetricsExpressionParser*))
{
    MetricsExpression* left = operand(p);
    while (left) {
        skip_whitespace(p);
        char c = peek_char(p);
        if (c == 0 || !strchr(ops, c)) break;
        next_char(p);
        MetricsExpression* right = operand(p);
        MetricsExpression* n = right ? node_new(p, MetricsExpressionKind_operator) : nullptr;
        if (!n) {
            MetricsExpression_Dispose(left);
            MetricsExpression_Dispose(right);
            return nullptr;
        }
        n->operand.op = c;
        n->left.child = left;
        n->right = right;
        left = n;
    }
    return left;
}

MetricsExpression* parse_term(MetricsExpressionParser* p) { return parse_level(p, "*/", parse_factor); }

MetricsExpression* parse_expression(MetricsExpressionParser* p) { return parse_level(p, "+-", parse_term); }

}  // namespace

MetricsExpression* MetricsExpression_Parse(const char* text, const MetricsSource* sources, int32_t sourceCount)
{
    if (!text) return nullptr;
    MetricsExpressionParser p{};
    p.text = text;
    size_t length = strlen(text);
    p.length = length > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)length;
    p.sources = sourceCount > 0 ? sources : nullptr;
    p.sourceCount = sources && sourceCount > 0 ? sourceCount : 0;
    MetricsExpression* tree = parse_expression(&p);
    if (tree) {
        skip_whitespace(&p);
        if (p.position < p.length) p.error = 1;
    }
    if (p.error || !tree) {
        MetricsExpression_Dispose(tree);
        NLOG_ERR(TAG, "Parse error in \"%s\" at position %i", text, (int)p.position);
        return nullptr;
    }
    return tree;
}

static const MetricsAggregateItem* ItemOf(const MetricsExpression* n, const MetricsSlotData* slot)
{
    int32_t i = n->left.sourceIndex;
    return i >= 0 && i < slot->count ? &slot->items[i] : nullptr;
}

uint8_t MetricsExpression_CanEvaluate(const MetricsExpression* n, const MetricsSlotData* slot)
{
    if (!n || !slot || !slot->items) return 0;
    switch (n->kind) {
    case MetricsExpressionKind_number:
        return 1;
    case MetricsExpressionKind_source: {
        const MetricsAggregateItem* item = ItemOf(n, slot);
        if (!item) return 0;
        switch (n->operand.function) {
        case MetricsFunction_delta:
            return item->hasDelta;
        case MetricsFunction_sum:
        case MetricsFunction_count:
            return 1;
        default:
            return item->hasValues;
        }
    }
    case MetricsExpressionKind_operator:
        return MetricsExpression_CanEvaluate(n->left.child, slot) && MetricsExpression_CanEvaluate(n->right, slot);
    case MetricsExpressionKind_negate:
        return MetricsExpression_CanEvaluate(n->left.child, slot);
    default:
        return 0;
    }
}

float MetricsExpression_Evaluate(const MetricsExpression* n, const MetricsSlotData* slot)
{
    if (!n || !slot || !slot->items) return 0;
    switch (n->kind) {
    case MetricsExpressionKind_number:
        return n->operand.number;
    case MetricsExpressionKind_source: {
        const MetricsAggregateItem* item = ItemOf(n, slot);
        if (!item) return 0;
        switch (n->operand.function) {
        case MetricsFunction_delta: return item->delta;
        case MetricsFunction_last: return item->last;
        case MetricsFunction_first: return item->first;
        case MetricsFunction_avg: return item->avg;
        case MetricsFunction_min: return item->min;
        case MetricsFunction_max: return item->max;
        case MetricsFunction_sum: return item->sum;
        case MetricsFunction_count: return (float)item->count;
        default: return 0;
        }
    }
    case MetricsExpressionKind_operator: {
        float a = MetricsExpression_Evaluate(n->left.child, slot);
        float b = MetricsExpression_Evaluate(n->right, slot);
        switch (n->operand.op) {
        case '+': return a + b;
        case '-': return a - b;
        case '*': return a * b;
        case '/': return b == 0 ? 0 : a / b;
        default: return 0;
        }
    }
    case MetricsExpressionKind_negate: {
        float v = MetricsExpression_Evaluate(n->left.child, slot);
        return n->operand.op == '-' ? -v : v;
    }
    default:
        return 0;
    }
}

void MetricsExpression_CollectSources(const MetricsExpression* n, uint8_t* flags, int32_t length)
{
    if (!n || !flags) return;
    switch (n->kind) {
    case MetricsExpressionKind_source:
        if (n->left.sourceIndex >= 0 && n->left.sourceIndex < length) flags[n->left.sourceIndex] = 1;
        break;
    case MetricsExpressionKind_operator:
        MetricsExpression_CollectSources(n->left.child, flags, length);
        MetricsExpression_CollectSources(n->right, flags, length);
        break;
    case MetricsExpressionKind_negate:
        MetricsExpression_CollectSources(n->left.child, flags, length);
        break;
    default:
        break;
    }
}

void MetricsExpression_Dispose(MetricsExpression* n)
{
    if (!n) return;
    if (n->kind == MetricsExpressionKind_operator) {
        MetricsExpression_Dispose(n->left.child);
        MetricsExpression_Dispose(n->right);
    } else if (n->kind == MetricsExpressionKind_negate) {
        MetricsExpression_Dispose(n->left.child);
    }
    WAllocator_Free(n);
}
