// The alarm blocks run through input sequences: each step sets the inputs at a time and reads
// the alarm state after the run.
#include "Libs/Logics/Blocks/Alarms/Logics_Alarms.h"

#include <vector>

#include "Libs/Alarms/Alarms.h"
#include "Libs/Logics/Blocks/BlockTest.h"

namespace {

class AlarmBlocksTest : public BlockTest {};

struct EdgeStep {
    double now;
    uint8_t input, reset;
    uint8_t status, latch;
    double counter, timer;
};

TEST_F(AlarmBlocksTest, BinaryAlarmCountsEdgesPerWindowAndLatches)
{
    struct Case { const char* name; const char* constants; std::vector<EdgeStep> steps; };
    const Case cases[] = {
        // The first run opens the window without looking at the input; three edges inside it latch.
        {"three edges in a window", R"({"LatchTime": 10, "LatchCount": 3})",
         {{100, 1, 0, 0, 0, 0, 10}, {101, 1, 0, 1, 0, 1, 9}, {102, 0, 0, 0, 0, 1, 8}, {103, 1, 0, 1, 0, 2, 7},
          {104.5, 0, 0, 0, 0, 2, 5}, {105, 1, 0, 1, 1, 3, 5},
          // Latched: the counter shows N + 1 and the timer T until a reset.
          {130, 0, 0, 1, 1, 4, 10}, {131, 0, 1, 0, 0, 0, 0}, {132, 0, 0, 0, 0, 0, 10}}},
        // Two edges in one window and one in the next do not latch.
        {"edges split over windows", R"({"LatchTime": 10, "LatchCount": 3})",
         {{100, 0, 0, 0, 0, 0, 10}, {101, 1, 0, 1, 0, 1, 9}, {102, 0, 0, 0, 0, 1, 8}, {103, 1, 0, 1, 0, 2, 7},
          {110, 0, 0, 1, 0, 0, 10}, {111, 1, 0, 1, 0, 0, 9}, {112, 0, 0, 0, 0, 0, 8}, {113, 1, 0, 1, 0, 1, 7}}},
        // Without a time the count never restarts; a count of 1 latches on the first edge.
        {"no window", R"({"LatchTime": 0, "LatchCount": 2})",
         {{100, 1, 0, 1, 0, 1, 0}, {500, 0, 0, 0, 0, 1, 0}, {9000, 1, 0, 1, 1, 2, 0}}},
        {"count one", R"({"LatchTime": 0, "LatchCount": 1})", {{100, 0, 0, 0, 0, 0, 0}, {101, 1, 0, 1, 1, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(nullptr, Make(LogicBlockType_BinaryAlarm, c.constants));
        uint8_t input = 0, reset = 0;
        Bool("Input", &input);
        Bool("Reset", &reset);
        for (const EdgeStep& s : c.steps) {
            SCOPED_TRACE(s.now);
            input = s.input;
            reset = s.reset;
            Run(s.now);
            EXPECT_EQ(s.status, B("Status"));
            EXPECT_EQ(s.latch, B("Latch"));
            EXPECT_EQ(s.counter, D("LatchCounter"));
            EXPECT_EQ(s.timer, D("LatchTimer"));
        }
    }
    // Unconnected, the input leaves everything as it was.
    ASSERT_NE(nullptr, Make(LogicBlockType_BinaryAlarm, R"({"LatchTime": 10})"));
    Run(100);
    EXPECT_EQ(0, D("LatchTimer"));
}

struct LimitStep {
    double now;
    double input;
    uint8_t disable;
    uint8_t status;
    double timeToAlarm;
};

TEST_F(AlarmBlocksTest, AnalogAlarmWaitsItsDelayAndHoldsUntilTheDifferential)
{
    struct Case { const char* name; uint32_t type; std::vector<LimitStep> steps; };
    const Case cases[] = {
        {"high", 0,
         {{100, 26, 0, 0, 60}, {130, 26, 0, 0, 30}, {159, 26, 0, 0, 1}, {160, 26, 0, 1, 0}, {170, 24, 0, 1, 0},
          {171, 23.5, 0, 1, 0}, {172, 23, 0, 0, 0},
          // A new condition starts a new delay; falling below the limit ends it.
          {180, 25, 0, 0, 60}, {200, 24.9, 0, 0, 0}, {210, 30, 0, 0, 60}, {215, 30, 1, 0, 0}, {216, 30, 0, 0, 60}}},
        {"low", 1, {{100, 25, 0, 0, 60}, {160, 24, 0, 1, 0}, {170, 26.9, 0, 1, 0}, {171, 27, 0, 0, 0}}},
        {"other type", 2, {{100, 99, 0, 0, 0}, {200, -99, 0, 0, 0}, {900, 99, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string constants = R"({"Reference": 25, "ReferenceShift": 0, "Differential": 2, "DelayTime": 60, "Type": )" +
                                std::to_string(c.type) + "}";
        ASSERT_NE(nullptr, Make(LogicBlockType_AnalogAlarm, constants.c_str()));
        double input = 0;
        uint8_t disable = 0;
        Dec("Input", &input);
        Bool("Disable", &disable);
        for (const LimitStep& s : c.steps) {
            SCOPED_TRACE(s.now);
            input = s.input;
            disable = s.disable;
            Run(s.now);
            EXPECT_EQ(s.status, B("Status"));
            EXPECT_EQ(s.timeToAlarm, D("TimeToAlarm"));
        }
    }
    // A connected shift moves the limit; its value is held while disabled.
    ASSERT_NE(nullptr, Make(LogicBlockType_AnalogAlarm, R"({"Reference": 25, "DelayTime": 0})"));
    double input = 26, shift = 2;
    Dec("Input", &input);
    Dec("ReferenceShift", &shift);
    Run(100);
    Run(101);
    EXPECT_EQ(0, B("Status"));
    shift = 0;
    Run(102);
    Run(103);
    EXPECT_EQ(1, B("Status"));
}

TEST_F(AlarmBlocksTest, MoldRiskHasNoRateSoOnlyANegativeThresholdTriggers)
{
    struct Case { const char* constants; uint8_t trigger; };
    const Case cases[] = {{"{}", 0}, {R"({"TrigThreshold": -1})", 1}, {R"({"TrigThreshold": 0.5, "Speed": 100})", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        ASSERT_NE(nullptr, Make(LogicBlockType_MoldRisk, c.constants));
        double t = 25, h = 95;
        uint8_t reset = 0;
        Dec("Temperature", &t);
        Dec("Humidity", &h);
        Bool("Reset", &reset);
        for (double now : {100.0, 4000.0, 90000.0}) Run(now);
        EXPECT_EQ(c.trigger, B("Alarm"));
        EXPECT_EQ(c.trigger, B("AnyName"));
        EXPECT_EQ(0, D("Risk"));
        EXPECT_EQ(0, D("Cumulative"));
        reset = 1;
        Run(90001);
        EXPECT_EQ(0, B("Alarm"));
    }
}

class AlarmBlockTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        ASSERT_EQ(0, Alarms_Initialize());
    }
    void TearDown() override
    {
        if (logic) Unload(logic);
        logic = nullptr;
        Alarms_Dispose();
        BlockTest::TearDown();
    }
};

TEST_F(AlarmBlockTest, DrivesItsDynamicAlarmAndShowsItsStatus)
{
    ASSERT_NE(nullptr, Make(LogicBlockType_Alarm, R"({"Title": "Hot", "Description": "Room 4", "Delay": 1500})"));
    AlarmDefinition* d = Alarms_FindDefinition(kUuid);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(1, d->dynamic);
    EXPECT_STREQ("Hot", d->title);
    EXPECT_STREQ("Room 4", d->description);
    EXPECT_EQ(1500u, d->delay);

    uint8_t state = 1, sign = 0, blockIn = 0;
    double delay = 2500;
    Bool("State", &state);
    Bool("Sign", &sign);
    Bool("Block", &blockIn);
    Dec("Delay", &delay);
    Run(100);
    EXPECT_EQ(1, d->state);
    EXPECT_EQ(2500u, d->delay);
    EXPECT_EQ(0, B("Active"));

    // Signing an alarm that is not alarming is ignored by the registry.
    sign = 1;
    Run(100.1);
    EXPECT_EQ(0, B("Signed"));
    sign = 0;
    Run(100.2);

    // What the registry's evaluation would do: a running delay, then an activation.
    d->pending = 1;
    d->pendingSince = 100000;
    Run(101);
    EXPECT_EQ(1500, D("Delay"));
    d->pending = 0;
    d->alarming = 1;
    d->counter = 3;
    Run(103);
    EXPECT_EQ(1, B("Active"));
    EXPECT_EQ(3, D("Counter"));
    EXPECT_EQ(0, D("Delay"));
    sign = 1;
    Run(104);
    EXPECT_EQ(1, B("Signed"));
    EXPECT_EQ(0, D("Counter"));
    // Only changes of the input sign or unsign: a held input leaves a later unsign alone.
    d->isSigned = 0;
    Run(105);
    EXPECT_EQ(0, B("Signed"));
    sign = 0;
    d->isSigned = 1;
    Run(106);
    EXPECT_EQ(0, B("Signed"));

    blockIn = 1;
    Run(107);
    EXPECT_EQ(1, B("Blocked"));
    blockIn = 0;
    Run(108);
    EXPECT_EQ(0, B("Blocked"));
    state = 0;
    delay = -5;
    Run(109);
    EXPECT_EQ(0, d->state);
    EXPECT_EQ(0u, d->delay);
}

TEST_F(AlarmBlockTest, DisposalRemovesOnlyTheAlarmItMade)
{
    ASSERT_NE(nullptr, Make(LogicBlockType_Alarm));
    ASSERT_NE(nullptr, Alarms_FindDefinition(kUuid));
    // A second block of the same uuid finds the alarm there and leaves it with its maker.
    json_t* e = json_pack("{s:i, s:i, s:s}", "id", 2, "type", (int)LogicBlockType_Alarm, "uuid", kUuid);
    LogicBlock* other = nullptr;
    ASSERT_EQ(0, LogicBlock_Initialize(nullptr, e, &other));
    json_decref(e);
    LogicBlock_Dispose(other);
    ASSERT_NE(nullptr, Alarms_FindDefinition(kUuid));

    Unload(logic);
    logic = nullptr;
    EXPECT_EQ(nullptr, Alarms_FindDefinition(kUuid));
    ASSERT_NE(nullptr, Restart());
    EXPECT_NE(nullptr, Alarms_FindDefinition(kUuid));

    // Without a registry the block runs with its outputs at rest.
    Unload(logic);
    logic = nullptr;
    Alarms_Dispose();
    ASSERT_NE(nullptr, Make(LogicBlockType_Alarm));
    uint8_t state = 1;
    Bool("State", &state);
    Run(100);
    EXPECT_EQ(0, B("Active"));
    EXPECT_EQ(0, D("Counter"));
}

}  // namespace
