#include "Libs/Logics/Blocks/Global/Logics_Signals.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Libs/Logics/Blocks/BlockTest.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class SignalBlocksTest : public BlockTest {};

TEST_F(SignalBlocksTest, PulseCounterCountsRisingEdgesWithAutoResetAndReset)
{
    struct Step {
        uint8_t input, reset;
        double out;
    };
    struct Case {
        const char* constants;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // Already true at the start counts once; a held input counts once.
        {"{}", {{1, 0, 1}, {1, 0, 1}, {0, 0, 1}, {1, 0, 2}, {2, 0, 2}, {1, 0, 3}}},
        // The fourth edge reaches AutoResetAt and starts again from 0.
        {R"({"Factor": 0.5, "AutoResetAt": 2})",
         {{1, 0, 0.5}, {0, 0, 0.5}, {1, 0, 1}, {0, 0, 1}, {1, 0, 1.5}, {0, 0, 1.5}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0.5}}},
        // Held in Reset, edges are not counted, nor an input already true at release.
        {"{}", {{1, 0, 1}, {0, 1, 0}, {1, 1, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 1}}},
        {R"({"Factor": -2, "AutoResetAt": "x"})", {{1, 0, -2}, {0, 0, -2}, {1, 0, -4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        Make(706, c.constants);
        uint8_t input = 0, reset = 0;
        Run(1);
        EXPECT_EQ(0, *Out<double>("DEC", "Output"));  // nothing counts while unconnected
        In("BOOL", "Input", &input);
        In("BOOL", "Reset", &reset);
        double now = 2;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(now);
            input = s.input;
            reset = s.reset;
            Run(now++);
            EXPECT_EQ(s.out, *Out<double>("DEC", "Output"));
        }
    }
}

TEST_F(SignalBlocksTest, CountersKeepTheirCountAcrossARestart)
{
    // Pulses: each change is in the block's storage at once; the file follows at the next run
    // or, within the save interval, at disposal.
    Make(706);
    uint8_t input = 0;
    In("BOOL", "Input", &input);
    for (int i = 0; i < 3; i++) {
        input = 1;
        Run(10 + 2 * i);
        input = 0;
        Run(11 + 2 * i);
    }
    EXPECT_EQ(1, Stored("output"));  // written at the first change, the rest waits for the interval
    Restart();
    EXPECT_EQ(3, *Out<double>("DEC", "Output"));
    EXPECT_EQ(3, Stored("output"));

    // An integrated count between ticks is written at disposal too.
    Make(712);
    double value = 3600;
    In("DEC", "Value", &value);
    for (double now = 100; now <= 110; now += 0.5) Run(now);
    EXPECT_TRUE(std::isnan(Stored("output")));  // no tick yet
    Restart();
    EXPECT_DOUBLE_EQ(10, *Out<double>("DEC", "Output"));
    In("DEC", "Value", &value);
    Run(5000);  // a new time base: the time the block was away is not counted
    Run(5001);
    EXPECT_DOUBLE_EQ(11, *Out<double>("DEC", "Output"));

    // A state file without a number leaves the count at 0.
    Unload(logic);
    logic = nullptr;
    ASSERT_TRUE(WriteFileText(root.file(std::string("storage/") + kUuid + ".json"), R"({"output": "many"})"));
    Restart();
    EXPECT_EQ(0, *Out<double>("DEC", "Output"));
}

TEST_F(SignalBlocksTest, DamperLimitsTheRateTowardsTheInput)
{
    Make(709, R"({"Span": 10, "Time": 5})");  // 2 per second
    double input = 10;
    uint8_t set = 0, pause = 0;
    In("DEC", "Input", &input);
    In("BOOL", "Set", &set);
    In("BOOL", "Pause", &pause);
    double* out = Out<double>("DEC", "Output");
    struct Step {
        double now, input;
        uint8_t set, pause;
        double out;
    };
    const Step steps[] = {
        {100, 10, 0, 0, 0},  // the first run takes the time base
        {101, 10, 0, 0, 2},     {103, 10, 0, 0, 6},   {105, 10, 0, 0, 10}, {109, 10, 0, 0, 10},
        {110, 0, 0, 0, 8},      {110.5, 0, 0, 0, 7},  {111, 0, 0, 1, 7},   {120, 0, 0, 1, 7},  // paused
        {121, 0, 0, 0, 5},      {122, -3, 1, 0, -3},  {130, -3, 1, 0, -3}, // set: follows, time stays
        {131, 5, 0, 0, 5},      // the time under Set counts: 10 s since 121
        {132, kNaN, 0, 0, 0},   {133, 4, 0, 0, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        input = s.input;
        set = s.set;
        pause = s.pause;
        Run(s.now);
        EXPECT_DOUBLE_EQ(s.out, *out);
    }

    // A connected Time changes the rate; Span 0 passes the input through.
    double span = 1, time = 0.5;
    In("DEC", "Span", &span);
    In("DEC", "Time", &time);
    input = 0;
    Run(134);
    EXPECT_DOUBLE_EQ(0, *out);  // 2 per second for one second
    input = 10;
    Run(135.5);
    EXPECT_DOUBLE_EQ(3, *out);
    span = 0;
    Run(136);
    EXPECT_EQ(10, *out);
}

TEST_F(SignalBlocksTest, AnalogScalerFollowsItsCurveAndSaturates)
{
    struct Case {
        double v, out;
        uint8_t high, low;
    };
    const Case cases[] = {
        {5, 50, 0, 0}, {-1, 0, 0, 1}, {0, 0, 0, 0}, {10, 100, 0, 0}, {11, 130, 0, 0},
        {12.5, 175, 0, 0}, {20, 400, 0, 0}, {21, 400, 1, 0}, {2.5, 25, 0, 0},
    };
    // The same curve in any token order, with a trailing separator.
    for (const char* curve : {"0>0;10>100;20>400", "20>400;0>0;10>100;", " 1e1>1e2;0x0>0;20>400"}) {
        SCOPED_TRACE(curve);
        Make(710, std::string("{\"Curve\": \"") + curve + "\"}");
        double v = 0;
        In("DEC", "Input", &v);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.v);
            v = c.v;
            Run(1);
            EXPECT_DOUBLE_EQ(c.out, *Out<double>("DEC", "Output"));
            EXPECT_EQ(0, *Out<uint8_t>("BOOL", "Error"));
            EXPECT_EQ(c.high, *Out<uint8_t>("BOOL", "SaturatedHigh"));
            EXPECT_EQ(c.low, *Out<uint8_t>("BOOL", "SaturatedLow"));
        }
        v = kNaN;  // no place on the curve: the output holds
        Run(2);
        EXPECT_DOUBLE_EQ(25, *Out<double>("DEC", "Output"));
        EXPECT_EQ(1, *Out<uint8_t>("BOOL", "Error"));
    }
}

TEST_F(SignalBlocksTest, AnalogScalerRefusesBadCurves)
{
    struct Case {
        const char* curve;
        int parse;
        uint32_t points;  // kept either way
    };
    const Case cases[] = {
        {"0>0;10>100", 0, 2}, {"", 1, 0},       {";;", 1, 0},        {"0>0;0>5", 2, 1},    {"0>0;x>5;10>1", 2, 2},
        {"5>", 2, 0},         {"5", 2, 0},      {"5 >1", 2, 0},      {">1", 2, 0},         {"nan>1;1>1", 2, 1},
        {"1>2junk", 0, 1},    {"-1>-2", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curve);
        LogicBlock* b = Make(710, std::string("{\"Curve\": \"") + c.curve + "\"}");
        Logics_AnalogScaler* s = (Logics_AnalogScaler*)b->instance;
        EXPECT_EQ(c.parse, Logics_AnalogScaler_Parse(s, c.curve));
        EXPECT_EQ(c.points, s->count);
        EXPECT_EQ(c.parse != 0, s->curveInvalid != 0);
        double v = 5;
        In("DEC", "Input", &v);
        Run(1);
        EXPECT_EQ(c.parse != 0 ? 1 : 0, *Out<uint8_t>("BOOL", "Error"));
        if (c.parse != 0) {
            EXPECT_EQ(0, *Out<double>("DEC", "Output"));  // nothing else changes
        }
    }

    // Points stay in x order; a repeated x is refused; the curve has a bound.
    LogicBlock* b = Make(710, R"({"Curve": "5>5"})");
    Logics_AnalogScaler* s = (Logics_AnalogScaler*)b->instance;
    EXPECT_EQ(0, Logics_AnalogScaler_AddPoint(s, 1, 10));
    EXPECT_EQ(0, Logics_AnalogScaler_AddPoint(s, 9, 90));
    EXPECT_EQ(1, Logics_AnalogScaler_AddPoint(s, 5, 0));
    const Logics_AnalogScalerPoint *below, *above;
    Logics_AnalogScaler_GetPoints(s, 5, &below, &above);
    ASSERT_TRUE(below && above);
    EXPECT_EQ(1, below->x);
    EXPECT_EQ(5, above->x);
    Logics_AnalogScaler_Clear(s);
    EXPECT_EQ(0u, s->count);
    std::string curve;
    for (int i = 0; i < Logics_AnalogScaler_MAX_POINTS; i++) curve += std::to_string(i) + ">" + std::to_string(i) + ";";
    EXPECT_EQ(0, Logics_AnalogScaler_Parse(s, curve.c_str()));
    EXPECT_EQ((uint32_t)Logics_AnalogScaler_MAX_POINTS, s->count);
    curve += "-1>0";
    EXPECT_EQ(2, Logics_AnalogScaler_Parse(s, curve.c_str()));
    EXPECT_EQ((uint32_t)Logics_AnalogScaler_MAX_POINTS, s->count);

    // Any text leaves points in strictly ascending x, and only a clean parse a valid curve.
    uint32_t seed = 12345;
    auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
    const char alphabet[] = "0123456789.-+e>;x ";
    for (int round = 0; round < 2000; round++) {
        std::string text;
        for (uint32_t i = 0, length = next() % 40; i < length; i++) text += alphabet[next() % (sizeof(alphabet) - 1)];
        SCOPED_TRACE(text);
        int r = Logics_AnalogScaler_Parse(s, text.c_str());
        ASSERT_TRUE(r >= 0 && r <= 2);
        EXPECT_EQ(r != 0, s->curveInvalid != 0);
        for (uint32_t i = 1; i < s->count; i++) ASSERT_LT(s->points[i - 1].x, s->points[i].x);
    }
}

TEST_F(SignalBlocksTest, InstantaneousCounterIntegratesARatePerTimeframe)
{
    struct Step {
        double now, value;
        int enable, reset;  // -1: unconnected
        double out;
    };
    struct Case {
        const char* constants;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // 3600 per hour: 1 per second; the first run takes the time base.
        {"{}", {{100, 3600, -1, -1, 0}, {101, 3600, -1, -1, 1}, {102.5, 3600, -1, -1, 2.5}, {103, -7200, -1, -1, 1.5}}},
        // Disabled time is not made up; Reset clears after the step.
        {R"({"Timeframe": 60, "Factor": 2})",
         {{100, 30, 1, 0, 0}, {101, 30, 1, 0, 1}, {111, 30, 0, 0, 1}, {112, 30, 1, 0, 2}, {113, 30, 1, 1, 0},
          {114, 30, 1, 0, 1}, {115, 30, 2, 0, 1}}},
        // Timeframe 0: the count stays 0, never inf or NaN.
        {R"({"Timeframe": 0})", {{100, 5, -1, -1, 0}, {101, 5, -1, -1, 0}, {102, -5, -1, -1, 0}}},
        // A reading that is not a number leaves the count as it was.
        {R"({"Timeframe": 1})", {{100, 1, -1, -1, 0}, {101, 1, -1, -1, 1}, {102, kNaN, -1, -1, 1}, {103, 1, -1, -1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        Make(712, c.constants);
        double value = 0;
        uint8_t enable = 0, reset = 0;
        Run(50);
        In("DEC", "Value", &value);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.now);
            value = s.value;
            In("BOOL", "Enable", s.enable < 0 ? nullptr : &enable);
            In("BOOL", "Reset", s.reset < 0 ? nullptr : &reset);
            enable = (uint8_t)(s.enable < 0 ? 0 : s.enable);
            reset = (uint8_t)(s.reset < 0 ? 0 : s.reset);
            Run(s.now);
            EXPECT_DOUBLE_EQ(s.out, *Out<double>("DEC", "Output"));
        }
    }

    // A connected Factor replaces the constant; the count is stored on ticks only.
    Make(712, R"({"Timeframe": 1})");
    double value = 1, factor = 3;
    In("DEC", "Value", &value);
    In("DEC", "Factor", &factor);
    Run(10);
    Run(11);
    EXPECT_EQ(3, *Out<double>("DEC", "Output"));
    EXPECT_TRUE(std::isnan(Stored("output")));
    Run(12, 7);
    Run(12.5);  // the base writes the changed state on the next run
    EXPECT_EQ(6, Stored("output"));
}

TEST_F(SignalBlocksTest, UnusableReadingsAreLoggedAtMostOncePerHour)
{
    Make(712, R"({"Timeframe": 0})");
    double value = 5;
    In("DEC", "Value", &value);
    for (double now = 100; now < 3600; now += 1) Run(now);
    EXPECT_EQ(1, CountLines("WRN InstantaneousCounter Block #1: \"Timeframe\" is 0"));
    Run(3701);
    EXPECT_EQ(2, CountLines("\"Timeframe\" is 0"));
    EXPECT_EQ(1, CountLines("the count stays 0 (3498 lines left out)"));

    Make(714, R"({"StartupTime": 0})");
    double input = kNaN;
    In("DEC", "Input", &input);
    for (double now = 100; now < 200; now += 1) Run(now);
    EXPECT_EQ(1, CountLines("WRN AnalogFilter Block #1: input nan"));
    EXPECT_EQ(0, *Out<double>("DEC", "Output"));
}

TEST_F(SignalBlocksTest, SineWaveAdvancesItsPhaseWithTheClock)
{
    Make(713, R"({"Frequency": 0.25})");
    double* out = Out<double>("DEC", "Output");
    double* phase = Out<double>("DEC", "Phase");
    uint8_t enable = 1, sync = 0, pause = 0;
    In("BOOL", "Enable", &enable);
    In("BOOL", "Sync", &sync);
    In("BOOL", "Pause", &pause);
    struct Step {
        double now;
        uint8_t enable, sync, pause;
        double phase, out;
    };
    const Step steps[] = {
        {100.4, 1, 0, 0, 0, 0},    // the time base: the whole second
        {101, 1, 0, 0, 90, 2},     {102, 1, 0, 0, 180, 1},   {103, 1, 0, 0, 270, 0},  {104, 1, 0, 0, 0, 1},
        {105, 1, 0, 1, 0, 1},      {108, 1, 0, 1, 0, 1},     {109, 1, 0, 0, 90, 2},   // paused time not counted
        {110, 1, 1, 0, 0, 1},      {111, 1, 1, 0, 90, 2},    // a rising Sync restarts at phase 0
        {112, 1, 0, 0, 180, 1},    {112.5, 1, 1, 0, 0, 1},
        {113, 0, 0, 0, 0, 0},      {120, 0, 0, 0, 0, 0},     // disabled: zeros, time not advanced
        {121, 1, 0, 0, 45, 1 + M_SQRT1_2},  // 8.5 s since the last enabled run: 765 = 2 × 360 + 45
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        enable = s.enable;
        sync = s.sync;
        pause = s.pause;
        Run(s.now);
        EXPECT_NEAR(s.phase, *phase, 1e-9);
        EXPECT_NEAR(s.out, *out, 1e-9);
    }

    // Connected amplitude, offset and a negative frequency: the remainder keeps its sign.
    Make(713, "{}");
    double frequency = -0.25, amplitude = 3, offset = 10;
    In("DEC", "Frequency", &frequency);
    In("DEC", "Amplitude", &amplitude);
    In("DEC", "Offset", &offset);
    Run(200);
    Run(201);
    EXPECT_NEAR(-90, *Out<double>("DEC", "Phase"), 1e-9);
    EXPECT_NEAR(7, *Out<double>("DEC", "Output"), 1e-9);
}

TEST_F(SignalBlocksTest, AnalogFilterSmoothsSmallStepsHarderAndHoldsDuringStartup)
{
    Make(714);
    double input = 5;
    uint8_t bypass = 0;
    double* out = Out<double>("DEC", "Output");
    Run(99);
    EXPECT_EQ(0, *out);  // no input: no start-up either
    In("DEC", "Input", &input);
    Run(100);
    Run(109.9);
    EXPECT_EQ(0, *out);  // ten seconds of start-up
    Run(110);
    EXPECT_DOUBLE_EQ(5.0 / 21.0, *out);  // a step of 5 (below Threshold 10): Level + Aggression 20
    EXPECT_DOUBLE_EQ(20, *Out<double>("DEC", "Strength"));
    double before = *out;
    Run(111);
    double strength = (1.0 / 1000 + 1) * 20;  // the elapsed seconds count by the thousand
    EXPECT_DOUBLE_EQ(before + (5 - before) / (strength + 1), *out);

    input = 50 + *out;  // a step of 50: Level 10 only
    before = *out;
    Run(111);
    EXPECT_NEAR(before + 50.0 / 11.0, *out, 1e-12);

    In("BOOL", "Bypass", &bypass);
    bypass = 1;
    input = 42;
    Run(112, 3);
    EXPECT_EQ(42, *out);

    // Connected parameters replace the constants.
    bypass = 0;
    double level = 0, aggression = 0;
    In("DEC", "Level", &level);
    In("DEC", "Aggression", &aggression);
    input = 7;
    Run(113);
    EXPECT_EQ(7, *out);  // Strength 0: follows at once

    // The output comes back after a restart and holds through the start-up.
    fed.clear();  // only the input is connected again
    Restart(R"({"StartupTime": 2})");
    out = Out<double>("DEC", "Output");
    EXPECT_EQ(7, *out);
    input = 100;
    In("DEC", "Input", &input);
    Run(500);
    Run(501.9);
    EXPECT_EQ(7, *out);
    Run(502);
    EXPECT_GT(*out, 7);
}

TEST_F(SignalBlocksTest, OnlyCountsThatMovedLeaveAStateFile)
{
    // Shaping blocks keep nothing; a counter or filter that still reads 0 leaves no file behind.
    for (uint32_t type : {706u, 709u, 710u, 712u, 713u, 714u}) {
        SCOPED_TRACE(type);
        Make(type, R"({"Curve": "0>0;1>1", "StartupTime": 0})");
        double v = 0.5;
        uint8_t pulse = 0;
        In("DEC", "Input", &v);
        In("DEC", "Value", &v);
        In("BOOL", "Input", &pulse);
        for (double now = 10; now < 12; now += 0.25) Run(now, now == 11 ? 1 : -1);
        Restart();
        bool keeps = type == 712 || type == 714;  // these two moved towards 0.5
        EXPECT_EQ(keeps, !std::isnan(Stored("output")));
    }
}

}  // namespace
