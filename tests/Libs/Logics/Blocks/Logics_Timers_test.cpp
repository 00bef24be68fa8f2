#include "Libs/Logics/Blocks/Timing/Logics_Timers.h"

#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/Blocks/BlockTest.h"
#include "Libs/SystemTime.h"

namespace {

class TimersTest : public BlockTest {};

// One run of a timer: the inputs, then the outputs expected after it.
struct TimerStep {
    double now;
    uint8_t enable, reset, toggle;
    uint8_t active;
    double time;
};

struct TimerCase {
    const char* name;
    uint32_t mode;
    std::vector<TimerStep> steps;
};

TEST_F(TimersTest, TimerModesOverADrivenClock)
{
    const TimerCase cases[] = {
        // A pulse per rising edge, measured from the second run; a held enable gives one.
        {"pulse", 1, {{100, 1, 0, 0, 1, 5}, {101, 1, 0, 0, 1, 5}, {104, 1, 0, 0, 1, 2}, {106, 1, 0, 0, 1, 0},
                      {106.5, 1, 0, 0, 0, 0}, {110, 1, 0, 0, 0, 0}, {111, 0, 0, 0, 0, 0}, {112, 0, 0, 0, 0, 5}}},
        {"pulse retriggered", 1, {{100, 1, 0, 0, 1, 5}, {100.1, 1, 0, 0, 1, 5}, {102, 0, 0, 0, 1, 3.1},
                                  {103, 1, 0, 0, 1, 5}, {107.5, 1, 0, 0, 1, 0.5}, {108.5, 1, 0, 0, 0, 0}}},
        // A reset ends the pulse; no new one until enable and reset have both been false.
        {"pulse reset", 1, {{100, 1, 0, 0, 1, 5}, {101, 1, 1, 0, 0, 5}, {102, 1, 0, 0, 0, 5}, {103, 0, 1, 0, 0, 5},
                            {104, 0, 0, 0, 0, 5}, {105, 1, 0, 0, 1, 5}}},
        {"on delay short", 2, {{100, 1, 0, 0, 0, 10}, {109, 1, 0, 0, 0, 1}, {109.5, 0, 0, 0, 0, 0},
                               {120, 0, 0, 0, 0, 10}}},
        {"on delay", 2, {{100, 1, 0, 0, 0, 10}, {110.5, 1, 0, 0, 1, 0}, {130, 1, 0, 0, 1, 0}, {131, 0, 0, 0, 0, 0}}},
        // Mode 3 stays active after enable falls, until a reset or a toggle.
        {"on delay kept", 3, {{100, 1, 0, 0, 0, 10}, {105, 0, 0, 0, 0, 5}, {110.5, 0, 0, 0, 1, 0},
                              {200, 0, 0, 0, 1, 0}, {201, 0, 1, 0, 0, 10}}},
        {"on delay toggled off", 3, {{100, 1, 0, 0, 0, 10}, {111, 0, 0, 0, 1, 0}, {112, 0, 0, 1, 0, 0},
                                     {113, 0, 0, 0, 0, 10}}},
        {"off delay", 4, {{100, 1, 0, 0, 1, 10}, {104, 1, 0, 0, 1, 10}, {105, 0, 0, 0, 1, 9}, {113.5, 0, 0, 0, 1, 0.5},
                          {114.5, 0, 0, 0, 0, 0},
                          {116, 1, 1, 0, 0, 10}, {117, 1, 1, 0, 0, 10}, {118, 1, 0, 0, 1, 10}}},
        {"min on", 5, {{100, 1, 0, 0, 1, 10}, {101, 0, 0, 0, 1, 9}, {109, 0, 0, 0, 1, 1}, {110, 0, 0, 0, 0, 0},
                       {111, 0, 0, 0, 0, 10}}},
        // An enable that returns during the off period is ignored until the period ends.
        {"min off", 6, {{100, 1, 0, 0, 1, 10}, {101, 0, 0, 0, 0, 10}, {102, 1, 0, 0, 0, 9}, {110.5, 1, 0, 0, 0, 0.5},
                        {111, 1, 0, 0, 1, 10}, {112, 0, 0, 0, 0, 10}, {122, 0, 0, 0, 0, 10}, {123, 0, 0, 0, 0, 10}}},
        {"max on", 7, {{100, 1, 0, 0, 1, 10}, {105, 1, 0, 0, 1, 5}, {111, 1, 0, 0, 0, 0}, {200, 1, 0, 0, 0, 0},
                       {201, 0, 0, 0, 0, 0}, {202, 1, 0, 0, 1, 10}}},
        // A toggle acts as an enable while inactive and stops the timer while active.
        {"toggle", 5, {{100, 0, 0, 1, 1, 10}, {101, 0, 0, 1, 1, 9}, {102, 0, 0, 0, 1, 8}, {103, 0, 0, 1, 0, 0},
                       {104, 0, 0, 1, 0, 10}}},
        {"unknown mode", 8, {{100, 1, 0, 0, 0, 0}, {200, 0, 0, 0, 0, 0}}},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string constants = R"({"Type": )" + std::to_string(c.mode) + R"(, "Time": )" + (c.mode == 1 ? "5" : "10") + "}";
        ASSERT_NE(nullptr, Make(601, constants.c_str()));
        uint8_t enable = 0, reset = 0, toggle = 0;
        Bool("Enabled", &enable);
        Bool("Reset", &reset);
        Bool("Toggle", &toggle);
        for (const TimerStep& s : c.steps) {
            SCOPED_TRACE(s.now);
            enable = s.enable;
            reset = s.reset;
            toggle = s.toggle;
            Run(s.now);
            EXPECT_EQ(s.active, B("Active"));
            EXPECT_NEAR(s.time, D("Time"), 1e-9);
        }
    }
}

TEST_F(TimersTest, TimerUnconnectedEnableRunsAndTheTimeInputReplacesTheDuration)
{
    ASSERT_NE(nullptr, Make(601, R"({"Type": 7, "Time": 10})"));
    double duration = 3;
    Dec("Time", &duration);
    Run(100);
    EXPECT_EQ(1, B("Active"));
    EXPECT_EQ(3, D("Time"));
    Run(103.5);
    EXPECT_EQ(0, B("Active"));
}

TEST_F(TimersTest, PwmPhasesHonourTheMinimumWidth)
{
    struct Case {
        double duty;
        double on, off;  // expected phase lengths
    };
    const Case cases[] = {{50, 120, 120}, {0.1, 1, 239}, {99.9, 239, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duty);
        ASSERT_NE(nullptr, Make(606));
        double duty = c.duty;
        Dec("Duty", &duty);
        Run(1000);  // the first run switches on at once
        EXPECT_EQ(1, B("Output"));
        Run(1000 + c.on - 0.5);
        EXPECT_EQ(1, B("Output"));
        EXPECT_NEAR(0.5, D("TimeToNext"), 1e-9);
        Run(1000 + c.on);
        EXPECT_EQ(0, B("Output"));
        Run(1000 + c.on + c.off - 0.5);
        EXPECT_EQ(0, B("Output"));
        Run(1000 + c.on + c.off);
        EXPECT_EQ(1, B("Output"));
    }
    // The ends and a demand that is not a number.
    for (double d : {100.0, 150.0, 0.0, -5.0, (double)NAN}) {
        SCOPED_TRACE(d);
        ASSERT_NE(nullptr, Make(606));
        double duty = d;
        Dec("Duty", &duty);
        for (double t : {1000.0, 1500.0, 2000.0}) {
            Run(t);
            EXPECT_EQ(d >= 100 ? 1 : 0, B("Output"));
            EXPECT_EQ(0, D("TimeToNext"));
        }
    }
    // Without "Duty" nothing happens.
    ASSERT_NE(nullptr, Make(606));
    Run(1000);
    EXPECT_EQ(0, B("Output"));
}

TEST_F(TimersTest, TimeCounterCountsActiveTimeAndKeepsItAcrossARestart)
{
    ASSERT_NE(nullptr, Make(611));
    uint8_t active = 1, reset = 0;
    Bool("Active", &active);
    Bool("Reset", &reset);
    for (int i = 0; i <= 10; i++) Run(100 + i, i);
    EXPECT_DOUBLE_EQ(10, D("Time"));
    active = 0;
    Run(111, -1);
    Run(130, -1);
    EXPECT_DOUBLE_EQ(10, D("Time"));
    active = 1;
    Run(131, -1);
    Run(131.5, -1);  // counted, but not yet stored: no tick since
    EXPECT_DOUBLE_EQ(10.5, D("Time"));

    ASSERT_NE(nullptr, Restart());
    EXPECT_DOUBLE_EQ(10.5, D("Time"));
    Run(200, -1);
    Run(201, -1);
    EXPECT_DOUBLE_EQ(11.5, D("Time"));

    reset = 1;
    Run(202, 5);
    EXPECT_EQ(0, D("Time"));
    Run(203, -1);  // the base writes the change on the next run
    json_t* state = jansson_load_file((std::string("storage/") + kUuid + ".json").c_str(), 0, nullptr);
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(0.0, json_number_value(json_object_get(state, "time")));
    json_decref(state);
}

TEST_F(TimersTest, MinOnMinOffHoldsItsOutputAcrossARestartAndAClockStep)
{
    ASSERT_NE(nullptr, Make(614, R"({"MinOn": 60, "MinOff": 30})"));
    uint8_t input = 1;
    Bool("Input", &input);
    Run(0);  // the first run only starts the block
    EXPECT_EQ(0, B("Output"));
    Run(0);
    EXPECT_EQ(1, B("Output"));
    EXPECT_EQ(1, B("Blocked"));
    EXPECT_DOUBLE_EQ(60, D("Time"));
    SystemClock_Advance(5000);
    input = 0;
    Run(0);
    EXPECT_EQ(1, B("Output"));
    EXPECT_DOUBLE_EQ(55, D("Time"));

    // A restart keeps the output and the deadline.
    ASSERT_NE(nullptr, Restart());
    EXPECT_EQ(1, B("Output"));
    Run(0);
    Run(0);
    EXPECT_EQ(1, B("Output"));
    EXPECT_EQ(1, B("Blocked"));
    EXPECT_DOUBLE_EQ(55, D("Time"));

    SystemClock_Advance(55000);
    Run(0);  // the deadline clears; the output follows on the next run
    EXPECT_EQ(1, B("Output"));
    EXPECT_EQ(0, B("Blocked"));
    Run(0);
    EXPECT_EQ(0, B("Output"));
    EXPECT_DOUBLE_EQ(30, D("Time"));

    // The clock is set back a day: the guard still ends 30 s later, not a day later.
    SystemClock_SetWall(SystemTimeMS(nullptr) - 86400000ull);
    Run(0);
    EXPECT_EQ(1, B("Blocked"));
    EXPECT_DOUBLE_EQ(30, D("Time"));
    SystemClock_Advance(30000);
    Run(0);
    EXPECT_EQ(0, B("Blocked"));

    // Unconnected: off.
    fed.clear();
    ASSERT_NE(nullptr, Restart());
    Run(0);
    EXPECT_EQ(0, B("Output"));
}

TEST_F(TimersTest, ClocksAndThePlaceholder)
{
    ASSERT_NE(nullptr, Make(604));
    EXPECT_EQ(0, D("Monotonic"));
    Run(1234.5);
    EXPECT_EQ(1234.5, D("Monotonic"));

    ASSERT_NE(nullptr, Make(613));
    Run(kMonoStart / 1000.0 + 7);
    EXPECT_DOUBLE_EQ(7, D("Time"));

    ASSERT_NE(nullptr, Make(615));
    double temp = 10;
    Dec("IndoorTemp", &temp);
    Run(100);
    EXPECT_EQ(0, B("Active"));
    EXPECT_EQ(0, D("TimeToOn"));
    EXPECT_EQ(0, access((std::string("PH/") + kUuid + ".ph").c_str(), F_OK));
}

}  // namespace
