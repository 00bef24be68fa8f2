#include "Libs/Metrics/MetricsExpression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

namespace {

std::vector<std::string> g_Lines;
void Capture(NLogSink*, const NLogEntry* entry) { g_Lines.emplace_back(entry->message, entry->messageLength); }

// Sources "a" (a meter that ran but had no samples inside the window), "x" (figures of a full
// window) and "c" (no samples at all).
class Expression : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Lines.clear();
        NLog_Initialize();
        NLog_AddSink(&sink_);
        items_[0].delta = 5;
        items_[0].hasDelta = 1;
        items_[1] = MetricsAggregateItem{2, 7, 1, 4, -3, 9, 40, 10, 10, 1, 1, 0};
    }
    void TearDown() override { NLog_Shutdown(); }

    MetricsExpression* Parse(const std::string& text) { return MetricsExpression_Parse(text.c_str(), sources_, 3); }

    char a_[2] = "a", x_[2] = "x", c_[2] = "c";
    MetricsSource sources_[3] = {{a_, nullptr, nullptr, nullptr}, {x_, nullptr, nullptr, nullptr},
                                 {c_, nullptr, nullptr, nullptr}};
    MetricsAggregateItem items_[3] = {};
    MetricsSlotData slot_{items_, 3};
    NLogSink sink_{"capture", NLog_TRC, Capture, nullptr, nullptr};
};

TEST_F(Expression, EvaluatesWithPrecedenceAndAssociativity)
{
    struct Case {
        const char* text;
        float value;
    };
    const Case cases[] = {
        {"-2*3", -6},
        {"8/2/2", 2},
        {"1+2*3", 7},
        {"10-4-3", 3},
        {"(1+2)*3", 9},
        {"--4", 4},
        {"-max(x)*2", -18},
        {" \t1\n+\r2 ", 3},
        {"1.2.3", 1.2f},
        {".5+1.", 1.5f},
        {"1/0", 0},
        {"delta(a)/count(a)", 0},  // a zero divisor gives 0
        {"delta(a)", 5},
        {"max(x) - min(x)", 12},
        {"mean(x)", 4},
        {"avg(x)", 4},
        {"first(x) + last(x) * 10", 71},
        {"sum( x )/count(x)", 4},
        {"sum(c) + count(c)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MetricsExpression* tree = Parse(c.text);
        ASSERT_NE(nullptr, tree);
        EXPECT_EQ(1, MetricsExpression_CanEvaluate(tree, &slot_));
        EXPECT_FLOAT_EQ(c.value, MetricsExpression_Evaluate(tree, &slot_));
        MetricsExpression_Dispose(tree);
    }
    EXPECT_TRUE(g_Lines.empty());
}

TEST_F(Expression, CanEvaluateOnlyWithTheFiguresItReads)
{
    struct Case {
        const char* text;
        uint8_t can;
    };
    const Case cases[] = {
        {"last(c)", 0}, {"first(c)", 0}, {"avg(c)", 0},   {"min(c)", 0}, {"max(c)", 0},
        {"delta(c)", 0}, {"sum(c)", 1},  {"count(c)", 1}, {"1+last(c)", 0}, {"-last(c)", 0},
        {"last(x)*delta(a)", 1}, {"delta(x)", 1}, {"2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MetricsExpression* tree = Parse(c.text);
        ASSERT_NE(nullptr, tree);
        EXPECT_EQ(c.can, MetricsExpression_CanEvaluate(tree, &slot_));
        MetricsExpression_Dispose(tree);
    }
    // Slot data with fewer items than the tree's sources: nothing out of range is read.
    MetricsExpression* tree = Parse("last(c)+1");
    MetricsSlotData shorter{items_, 2};
    EXPECT_EQ(0, MetricsExpression_CanEvaluate(tree, &shorter));
    EXPECT_EQ(1, MetricsExpression_Evaluate(tree, &shorter));
    EXPECT_EQ(0, MetricsExpression_CanEvaluate(tree, nullptr));
    EXPECT_EQ(0, MetricsExpression_Evaluate(tree, nullptr));

    uint8_t flags[3] = {0, 0, 7};
    MetricsExpression* both = Parse("delta(a) + -max(x) * 2");
    MetricsExpression_CollectSources(both, flags, 2);
    EXPECT_EQ(1, flags[0]);
    EXPECT_EQ(1, flags[1]);
    EXPECT_EQ(7, flags[2]);
    MetricsExpression_Dispose(both);
    MetricsExpression_Dispose(tree);
}

TEST_F(Expression, ErrorsNameWhatFailedAndWhere)
{
    struct Case {
        std::string text;
        int position;
        const char* ownLine;  // nullptr: only the parse-error line
    };
    const std::string deep = std::string(65, '(') + "1" + std::string(65, ')');
    const Case cases[] = {
        {"1 +", 3, "MetricsExpression: Unexpected end of text at position 3"},
        {"", 0, "MetricsExpression: Unexpected end of text at position 0"},
        {"1 + $", 4, "MetricsExpression: Unexpected character '$' at position 4"},
        {"max(x", 5, nullptr},
        {"max(x]", 5, nullptr},
        {"2 3", 2, nullptr},
        {"(1+2", 4, nullptr},
        {"max()", 4, nullptr},
        {"Avg(x)", 3, "MetricsExpression: Unknown function 'Avg'"},
        {"max(nope)", 8, "MetricsExpression: Unknown source 'nope'"},
        {"x + 1", 2, "Expected '(' after identifier 'x' at pos 2"},
        {"1e3", 1, nullptr},
        {deep, 65, "MetricsExpression: Nested deeper than 64 levels at position 65"},
        {std::string(65, '-') + "1", 65, "MetricsExpression: Nested deeper than 64 levels at position 65"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g_Lines.clear();
        EXPECT_EQ(nullptr, Parse(c.text));
        ASSERT_EQ(c.ownLine ? 2u : 1u, g_Lines.size());
        if (c.ownLine) {
            EXPECT_EQ(c.ownLine, g_Lines[0]);
        }
        EXPECT_EQ("Parse error in \"" + c.text + "\" at position " + std::to_string(c.position), g_Lines.back());
    }
    EXPECT_EQ(nullptr, MetricsExpression_Parse(nullptr, sources_, 3));

    // 64 levels still parse.
    MetricsExpression* ok = Parse(std::string(64, '(') + "1" + std::string(64, ')'));
    EXPECT_NE(nullptr, ok);
    MetricsExpression_Dispose(ok);
}

TEST_F(Expression, LongChainsAreBoundedAndOutOfMemoryLeavesNothing)
{
    std::string chain = "1";
    for (int i = 1; i < 500; i++) chain += "+1";  // 999 nodes
    MetricsExpression* tree = Parse(chain);
    ASSERT_NE(nullptr, tree);
    EXPECT_EQ(500, MetricsExpression_Evaluate(tree, &slot_));
    MetricsExpression_Dispose(tree);
    for (int i = 500; i < 513; i++) chain += "+1";
    EXPECT_EQ(nullptr, Parse(chain));

    // The captured log lines come from the same allocator: only their count is kept.
    g_Lines.clear();
    g_Lines.reserve(64);
    WAllocator_Stats before;
    WAllocator_GetStats(&before);
    int failures = 0;
    for (int skip = 0; skip < 20; skip++) {
        WAllocator_FailAfter(skip);
        MetricsExpression* t = Parse("-(max(x) + 2) * delta(a)");
        WAllocator_FailAfter(-1);
        if (t) {
            EXPECT_FLOAT_EQ(-55, MetricsExpression_Evaluate(t, &slot_));
            MetricsExpression_Dispose(t);
            break;
        }
        failures++;
    }
    EXPECT_EQ(6, failures);  // one per node
    EXPECT_EQ(6u, g_Lines.size());
    g_Lines.clear();
    WAllocator_Stats after;
    WAllocator_GetStats(&after);
    EXPECT_EQ(before.blocks, after.blocks);
}

}  // namespace
