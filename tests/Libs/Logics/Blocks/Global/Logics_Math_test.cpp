#include "Libs/Logics/Blocks/Global/Logics_Math.h"

#include <cmath>
#include <limits>

#include "Libs/Logics/Blocks/BlockTest.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class MathBlocksTest : public BlockTest {
protected:
    // One run of a block of blockType with the constant "Type" and both inputs connected.
    void RunOnce(uint32_t blockType, uint32_t type, double a, double b)
    {
        Make(blockType, "{\"Type\": " + std::to_string(type) + "}");
        in1 = a;
        in2 = b;
        ASSERT_TRUE(In("DEC", "Input1", &in1));
        ASSERT_TRUE(In("DEC", "Input2", &in2));
        Run(1);
    }
    double in1 = 0, in2 = 0;
};

TEST_F(MathBlocksTest, MathOperationsWithZeroOperandsAndNaN)
{
    struct Case {
        uint32_t type;
        double a, b;
        double out;  // NaN: the output is NaN
        uint8_t error;
    };
    const Case cases[] = {
        {0, 2, 3, 5, 0},       {1, 2, 3, -1, 0},        {2, 2, -3, -6, 0},     {3, 6, 3, 2, 0},
        {3, 0, 5, 0, 0},       {3, 5, 0, 0, 0},         {4, 7, 3, 1, 0},       {4, -7, 3, -1, 0},
        {4, 7, 0, 0, 0},       {5, -2.5, 9, 2.5, 0},    {6, -1.5, 0, -2, 0},   {7, 1.2, 0, 2, 0},
        {8, M_PI / 2, 0, 1, 0}, {9, 0, 0, 1, 0},        {0, kInf, -kInf, kNaN, 1}, {2, kNaN, 1, kNaN, 1},
        {2, 1e308, 10, kInf, 0}, {3, kNaN, 2, kNaN, 1},  {12, 4, 5, 0, 0},       {10, kNaN, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Type " << c.type << " " << c.a << " " << c.b);
        RunOnce(701, c.type, c.a, c.b);
        double* out = Out<double>("DEC", "Output");
        if (std::isnan(c.out)) EXPECT_TRUE(std::isnan(*out)) << *out;
        else EXPECT_DOUBLE_EQ(c.out, *out);
        EXPECT_EQ(c.error, *Out<uint8_t>("BOOL", "Error"));
    }
}

TEST_F(MathBlocksTest, OperandsComeFromConstantsUntilInputsAreConnected)
{
    // Numbers may be texts; "Type" as a real is truncated, as a negative number it is unreadable.
    Make(701, R"({"Type": 1.9, "Input1": "10", "Input2": 4})");
    Run(1);
    EXPECT_EQ(6, *Out<double>("DEC", "Output"));
    double fed = 1;
    In("DEC", "Input2", &fed);
    Run(2);
    EXPECT_EQ(9, *Out<double>("DEC", "Output"));
    In("DEC", "Input2", nullptr);  // the last connected value stays the operand
    Run(3);
    EXPECT_EQ(9, *Out<double>("DEC", "Output"));
    EXPECT_FALSE(In("BOOL", "Input1", &fed));
    EXPECT_FALSE(In("DEC", "input1", &fed));
    void* field = nullptr;
    EXPECT_EQ(0, LogicBlock_GetOutput(Logic_GetBlock(logic, 1), "BOOL", "Output", &field));

    Make(701, R"({"Type": -2, "Input1": 1, "Input2": 2})");
    Run(1);
    EXPECT_EQ(3, *Out<double>("DEC", "Output"));  // the default "Type" 0 adds
    Make(701, R"({"Type": 3, "Input1": 5, "Input2": 0})");
    Run(1);
    EXPECT_EQ(0, *Out<double>("DEC", "Output"));
}

TEST_F(MathBlocksTest, IfComparesExactlyAndNaNIsNeverTrue)
{
    struct Case {
        uint32_t type;
        double a, b;
        uint8_t out;
    };
    const Case cases[] = {
        {0, 3, 3, 1}, {0, 3, 4, 0}, {1, 4, 3, 1}, {1, 3, 3, 0}, {2, 3, 4, 1}, {2, 4, 4, 0},
        {3, 4, 4, 1}, {3, 3, 4, 0}, {4, 4, 4, 1}, {4, 5, 4, 0}, {0, kNaN, kNaN, 0}, {3, kNaN, 1, 0},
        {4, 1, kNaN, 0}, {1, kInf, 1e308, 1}, {5, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Type " << c.type << " " << c.a << " " << c.b);
        RunOnce(702, c.type, c.a, c.b);
        EXPECT_EQ(c.out, *Out<uint8_t>("BOOL", "Output"));
    }

    // 0.1 + 0.2 computed by a Math block and wired in is not the constant 0.3.
    logic = nullptr;
    Logic* app = Load(R"({"version": 3, "block": [
        {"id": 1, "type": 701, "uuid": "00000000-0000-4000-8000-0000000000d1", "constant": {"Input1": 0.1, "Input2": 0.2}},
        {"id": 2, "type": 702, "uuid": "00000000-0000-4000-8000-0000000000d2", "constant": {"Type": 4, "Input2": 0.3},
         "input": [{"type": "DEC", "name": "Input1", "output": "Output", "block": 1}]},
        {"id": 3, "type": 702, "uuid": "00000000-0000-4000-8000-0000000000d3", "constant": {"Type": 0, "Input2": 0.3},
         "input": [{"type": "DEC", "name": "Input1", "output": "Output", "block": 1}]}]})");
    ASSERT_NE(nullptr, app);
    Logic_Work(app, 1, 1);
    EXPECT_EQ(0, *Output<uint8_t>(app, 2, "BOOL", "Output"));  // 0.30000000000000004 <= 0.3
    EXPECT_EQ(0, *Output<uint8_t>(app, 3, "BOOL", "Output"));
}

TEST_F(MathBlocksTest, SpanInterpolatesAndClamps)
{
    struct Case {
        const char* constants;
        double v;
        double out;
    };
    const char* kRange = R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100)";
    const Case cases[] = {
        {"", 5, 50},
        {"", 12, 100},
        {R"(, "Y2Clamp": false)", 12, 12},
        {"", -3, 0},
        {R"(, "Y1Clamp": 0)", -3, -3},
        {"", 0, 0},
        {"", 10, 100},
        {R"(, "Y1Clamp": false, "Y2Clamp": false)", 2.5, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.constants << " " << c.v);
        Make(703, std::string(kRange) + c.constants + "}");
        double v = c.v;
        ASSERT_TRUE(In("DEC", "Input", &v));
        Run(1);
        EXPECT_DOUBLE_EQ(c.out, *Out<double>("DEC", "Output"));
    }

    // X1 = X2: no interpolation, the Y1 case.
    Make(703, R"({"X1": 5, "X2": 5, "Y1": 7, "Y2": 9})");
    double v = 5;
    In("DEC", "Input", &v);
    Run(1);
    EXPECT_EQ(7, *Out<double>("DEC", "Output"));
    // X1 > X2: at or above X1 the Y2 case, below it the Y1 case.
    Make(703, R"({"X1": 10, "X2": 0, "Y1": 1, "Y2": 2})");
    In("DEC", "Input", &v);
    Run(1);
    EXPECT_EQ(1, *Out<double>("DEC", "Output"));
    v = 10;
    Run(2);
    EXPECT_EQ(2, *Out<double>("DEC", "Output"));

    // Connected bounds replace the constants; without "Input" the output holds.
    Make(703, kRange + std::string("}"));
    double x2 = 20;
    v = 5;
    In("DEC", "Input", &v);
    In("DEC", "X2", &x2);
    Run(1);
    EXPECT_EQ(25, *Out<double>("DEC", "Output"));
    In("DEC", "Input", nullptr);
    x2 = 5;
    Run(2);
    EXPECT_EQ(25, *Out<double>("DEC", "Output"));
}

TEST_F(MathBlocksTest, MinAndMaxTakeTheSecondOperandOnTiesAndNaN)
{
    struct Case {
        uint32_t type;
        const char* constants;
        double in1, in2;
        double out;
        uint8_t selected;
    };
    const Case cases[] = {
        {704, "{}", 2, 3, 2, 0},
        {704, "{}", 3, 2, 2, 1},
        {704, "{}", 2, 2, 2, 1},
        {704, "{}", kNaN, 2, 2, 1},
        {704, R"({"Factor1": 2})", 2, 3, 3, 1},
        {704, R"({"Factor2": -1})", 2, 3, -3, 1},
        {705, "{}", 2, 3, 3, 1},
        {705, "{}", 3, 2, 3, 0},
        {705, "{}", 2, 2, 2, 1},
        {705, "{}", 2, kNaN, kNaN, 1},
        {705, R"({"Factor1": 0.5, "Factor2": "0.1"})", 2, 3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.constants << " " << c.in1 << " " << c.in2);
        Make(c.type, c.constants);
        double a = c.in1, b = c.in2;
        In("DEC", "Input1", &a);
        In("DEC", "Input2", &b);
        Run(1);
        double out = *Out<double>("DEC", "Output");
        if (std::isnan(c.out)) EXPECT_TRUE(std::isnan(out));
        else EXPECT_DOUBLE_EQ(c.out, out);
        EXPECT_EQ(c.selected, *Out<uint8_t>("BOOL", "Selected"));
    }
    // Unconnected: the constants, 1.0 each by default.
    Make(704, "{}");
    Run(1);
    EXPECT_EQ(1, *Out<double>("DEC", "Output"));
    EXPECT_EQ(1, *Out<uint8_t>("BOOL", "Selected"));
    Make(705, R"({"Input1": 4, "Factor2": 3})");
    Run(1);
    EXPECT_EQ(4, *Out<double>("DEC", "Output"));
    EXPECT_EQ(0, *Out<uint8_t>("BOOL", "Selected"));
}

TEST_F(MathBlocksTest, DewpointFollowsTheMagnusForm)
{
    struct Case {
        double t, rh, out;
    };
    const Case cases[] = {
        {20, 50, 9.261106882999986}, {25, 60, 16.6976637084412}, {-10, 80, -12.795103725122953},
        {30, 100, 30}, {20, 0, 0}, {20, -5, 0},
    };
    Make(707);
    double t = 0, rh = 0;
    In("DEC", "Temperature", &t);
    Run(1);
    EXPECT_EQ(0, *Out<double>("DEC", "Output"));  // one input alone: no work
    In("DEC", "Humidity", &rh);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t << " " << c.rh);
        t = c.t;
        rh = c.rh;
        Run(2);
        EXPECT_NEAR(c.out, *Out<double>("DEC", "Output"), 1e-9);
    }
    t = 20;
    rh = 50;
    Run(3);
    In("DEC", "Humidity", nullptr);
    rh = 10;
    Run(4);
    EXPECT_NEAR(9.26, *Out<double>("DEC", "Output"), 0.005);  // held while unconnected
}

TEST_F(MathBlocksTest, ConstantReadsItsTextOnceInThreeTypes)
{
    struct Case {
        const char* value;  // the JSON of "Value"
        uint8_t boolean;
        double decimal;
        const char* text;
    };
    const Case cases[] = {
        {R"("12.5abc")", 0, 12.5, "12.5abc"},
        {R"("TRUE")", 1, 0, "TRUE"},
        {R"("True")", 1, 0, "True"},
        {R"("true")", 1, 0, "true"},
        {R"("tRUE")", 0, 0, "tRUE"},
        {R"("  -0x1p3 V")", 0, -8, "  -0x1p3 V"},
        {R"("-INF")", 0, -kInf, "-INF"},
        {R"("")", 0, 0, ""},
        {"12", 0, 0, ""},
        {"true", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        LogicBlock* b = Make(708, std::string("{\"Value\": ") + c.value + "}");
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(c.boolean, *Out<uint8_t>("BOOL", "Boolean"));
        EXPECT_EQ(c.decimal, *Out<double>("DEC", "Decimal"));
        EXPECT_STREQ(c.text, Out<wString>("STRING", "String")->text);
        Run(1);  // no Work: nothing changes
        EXPECT_STREQ(c.text, Out<wString>("STRING", "String")->text);
        double fed = 1;
        EXPECT_FALSE(In("DEC", "Value", &fed));
    }
    Make(708, R"({"Value": "NaN"})");
    EXPECT_TRUE(std::isnan(*Out<double>("DEC", "Decimal")));
}

TEST_F(MathBlocksTest, AverageWeighsByPercentWithoutLimit)
{
    struct Case {
        const char* constants;
        double out;
    };
    const Case cases[] = {
        {"{}", 1.0},
        {R"({"Input1": 10, "Input2": 20})", 15},
        {R"({"Input1": 10, "Input2": 20, "Percent": 25})", 17.5},
        {R"({"Input1": 10, "Input2": 20, "Percent": 150})", 5},  // 1.5 × 10 − 0.5 × 20
        {R"({"Input1": 10, "Input2": 20, "Percent": 0})", 20},
        {R"({"Input1": 10, "Input2": 20, "Percent": "x"})", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        Make(711, c.constants);
        Run(1);
        EXPECT_DOUBLE_EQ(c.out, *Out<double>("DEC", "Output"));
    }
    Make(711, R"({"Input1": 10, "Input2": 20})");
    double a = 0, percent = 100;
    In("DEC", "Input1", &a);
    In("DEC", "Percent", &percent);
    Run(1);
    EXPECT_EQ(0, *Out<double>("DEC", "Output"));
    In("DEC", "Percent", nullptr);  // the last connected weight stays
    a = 8;
    Run(2);
    EXPECT_EQ(8, *Out<double>("DEC", "Output"));
}

}  // namespace
