#include "Libs/Logics/Blocks/Timing/Logics_Clock.h"

#include <cmath>
#include <limits>

#include "Libs/Logics/Blocks/BlockTest.h"

namespace {

class ClockBlocksTest : public BlockTest {
protected:
    // Runs at ms / 1000 seconds, as the application's task computes its time.
    void RunMs(uint64_t ms, int tick = -1) { Run((double)ms / 1000.0, tick); }
    uint8_t State() { return *Out<uint8_t>("BOOL", "State"); }
    double ToOn() { return *Out<double>("DEC", "TimeToOn"); }
    double ToOff() { return *Out<double>("DEC", "TimeToOff"); }
};

TEST_F(ClockBlocksTest, TimeBlocksReadTheClocksOfTheRun)
{
    // Run by the application's own task over the driven clocks.
    Logic* app = Load(R"({"version": 3, "id": "00000000-0000-4000-8000-0000000000e0", "block": [
        {"id": 1, "type": 603, "uuid": "00000000-0000-4000-8000-0000000000e1"},
        {"id": 2, "type": 612, "uuid": "00000000-0000-4000-8000-0000000000e2"}]})");
    ASSERT_NE(nullptr, app);
    double* wall = Output<double>(app, 1, "DEC", "Time");
    double* mono = Output<double>(app, 2, "DEC", "Time");
    ASSERT_TRUE(wall && mono);
    struct Step {
        uint64_t advanceMs;
        int64_t setWallMs;  // -1: the wall clock runs on
        double wall;
        double mono;
    };
    const Step steps[] = {
        {123, -1, (kWallStart + 123) / 1000.0, (kMonoStart + 123) / 1000.0},
        {1000, -1, (kWallStart + 1123) / 1000.0, (kMonoStart + 1123) / 1000.0},
        {7, 4102444800250, 4102444800.25, (kMonoStart + 1130) / 1000.0},  // 2100: past 2038
        {7, 1500, 1.5, (kMonoStart + 1137) / 1000.0},                     // a clock not yet set
        {7, 0, 0, (kMonoStart + 1144) / 1000.0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.wall);
        SystemClock_Advance(s.advanceMs);
        if (s.setWallMs >= 0) SystemClock_SetWall((uint64_t)s.setWallMs);
        StateMachineWorker_Work(nullptr);
        EXPECT_DOUBLE_EQ(s.wall, *wall);
        EXPECT_DOUBLE_EQ(s.mono, *mono);
    }
    double fed = 0;
    for (uint32_t id : {1u, 2u}) {
        EXPECT_FALSE(Feed(Logic_GetBlock(app, id), "DEC", "Time", &fed));
        EXPECT_FALSE(Feed(Logic_GetBlock(app, id), "BOOL", "Enabled", &fed));
    }
}

TEST_F(ClockBlocksTest, PulserKeepsItsOnAndOffPeriods)
{
    Make(602, R"({"OnPeriod": 2, "OffPeriod": "3"})");
    const uint64_t start = 1000000;
    for (uint64_t t = 0; t <= 20000; t += 100) {
        SCOPED_TRACE(t);
        RunMs(start + t);
        uint64_t phase = t % 5000;
        bool on = phase < 2000;
        EXPECT_EQ(on ? 1 : 0, State());
        EXPECT_NEAR(on ? (2000 - phase) / 1000.0 : 0, ToOff(), 1e-9);
        EXPECT_NEAR(on ? 0 : (5000 - phase) / 1000.0, ToOn(), 1e-9);
    }
}

TEST_F(ClockBlocksTest, PulserPeriodsFromInputsAreRaisedAndCutShort)
{
    // A period of 0 lasts 0.001 s: one run.
    Make(602, R"({"OffPeriod": 0.25})");
    double on = 0;
    In("DEC", "OnPeriod", &on);
    const uint8_t expected[] = {1, 0, 0, 1, 0, 0, 1, 0, 1};  // off 0.25 s: two or three runs
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        RunMs(5000 + 100 * i);
        EXPECT_EQ(expected[i], State());
        if (expected[i]) {
            EXPECT_NEAR(0.001, ToOff(), 1e-12);
        }
    }

    // OnPeriod shortened from 10 to 1 in the middle of an on phase: off 1 s later.
    Make(602);
    on = 10;
    In("DEC", "OnPeriod", &on);
    RunMs(100000);
    EXPECT_EQ(1, State());
    EXPECT_EQ(10, ToOff());
    RunMs(103000);
    EXPECT_EQ(7, ToOff());
    on = 1;
    RunMs(104000);
    EXPECT_EQ(1, State());
    EXPECT_EQ(1, ToOff());
    RunMs(104500);
    EXPECT_EQ(0.5, ToOff());
    RunMs(105000);
    EXPECT_EQ(0, State());
    EXPECT_EQ(1, ToOn());

    // Periods that are negative or not numbers count as the shortest one.
    Make(602, R"({"OnPeriod": -5, "OffPeriod": "nan"})");
    RunMs(1000);
    EXPECT_EQ(1, State());
    EXPECT_NEAR(0.001, ToOff(), 1e-12);
    RunMs(1001);
    EXPECT_EQ(0, State());
    EXPECT_NEAR(0.001, ToOn(), 1e-12);
}

TEST_F(ClockBlocksTest, PulserStopsWhileDisabledAndRestartsOnAResetEdge)
{
    Make(602);  // 1 s on, 1 s off
    uint8_t enabled = 1, reset = 0;
    struct Step {
        uint64_t ms;
        uint8_t enabled, reset;
        uint8_t state;
        double toOn, toOff;
    };
    const Step steps[] = {
        {10000, 1, 0, 1, 0, 1},      {10500, 1, 0, 1, 0, 0.5},   {11000, 1, 0, 0, 1, 0},
        {11200, 1, 1, 1, 0, 1},      // a Reset edge: a fresh on phase
        {11700, 1, 1, 1, 0, 0.5},    {12200, 1, 1, 0, 1, 0},     // held Reset: runs on
        {12300, 0, 0, 0, 0, 0},      {15000, 0, 1, 0, 0, 0},     // disabled: all 0
        {15100, 1, 1, 1, 0, 1},      // enabled again: a fresh on phase
        {15600, 1, 0, 1, 0, 0.5},    {15700, 1, 1, 1, 0, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.ms);
        if (s.ms == 10000) {
            RunMs(s.ms);  // Enabled unconnected: runs
        } else {
            In("BOOL", "Enabled", &enabled);
            In("BOOL", "Reset", &reset);
            enabled = s.enabled;
            reset = s.reset;
            RunMs(s.ms);
        }
        EXPECT_EQ(s.state, State());
        EXPECT_NEAR(s.toOn, ToOn(), 1e-9);
        EXPECT_NEAR(s.toOff, ToOff(), 1e-9);
    }
}

TEST_F(ClockBlocksTest, PulserCatchesUpOneSwitchPerRunAfterALateRun)
{
    Make(602);
    struct Step {
        uint64_t ms;
        uint8_t state;
    };
    // On at 1.0 s, due off at 2.0; the next run comes at 4.5 s. The switches due at 3 and 4 come
    // on the next runs, and from 5.0 the train is back in its phase.
    const Step steps[] = {{1000, 1}, {4500, 0}, {4600, 1}, {4700, 0}, {4800, 0}, {4900, 0}, {5000, 1}, {5900, 1}, {6000, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.ms);
        RunMs(s.ms);
        EXPECT_EQ(s.state, State());
    }
}

TEST_F(ClockBlocksTest, PulserDrivesACounterInAnApplicationRunByItsTask)
{
    Logic* app = Load(R"({"version": 3, "id": "00000000-0000-4000-8000-0000000000f0", "block": [
        {"id": 1, "type": 602, "uuid": "00000000-0000-4000-8000-0000000000f1",
         "constant": {"OnPeriod": 0.5, "OffPeriod": 0.5}},
        {"id": 2, "type": 706, "uuid": "00000000-0000-4000-8000-0000000000f2",
         "input": [{"type": "BOOL", "name": "Input", "output": "State", "block": 1}]}]})");
    ASSERT_NE(nullptr, app);
    double* count = Output<double>(app, 2, "DEC", "Output");
    ASSERT_NE(nullptr, count);
    for (int pass = 1; pass <= 40; pass++) {  // 10 s in passes of 250 ms
        SystemClock_Advance(250);
        StateMachineWorker_Work(nullptr);
        EXPECT_EQ((pass + 3) / 4, *count) << pass;  // one pulse per second, the first at once
    }
}

}  // namespace
