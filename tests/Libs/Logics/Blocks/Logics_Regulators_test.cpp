#include "Libs/Logics/Blocks/Global/Logics_Regulators.h"

#include "Libs/Logics/Blocks/BlockTest.h"

namespace {

class RegulatorsTest : public BlockTest {
protected:
    Logics_PIDRegulator* Pid() { return (Logics_PIDRegulator*)block->instance; }
    double temperature = 19;
};

TEST_F(RegulatorsTest, PidFirstStepAndRateLimitedOutput)
{
    ASSERT_NE(nullptr, Make(1003));
    Dec("Temperature", &temperature);
    Run(100);
    // gain 100 per degree: pTerm 100 + candidate 1 + dTerm 1 = 102, held at the limit by an
    // integral of -1; the damped output starts at the low limit.
    EXPECT_EQ(100, D("Undamped"));
    EXPECT_EQ(100, D("Raw"));
    EXPECT_EQ(-1, D("Error"));
    EXPECT_EQ(0, D("Output"));
    EXPECT_EQ(-1, Pid()->pid.integral);
    EXPECT_EQ(0, B("IntegralActive"));
    // "Damping" 100 over 0..100: at most 1.0 per second.
    Run(101);
    EXPECT_EQ(1, D("Output"));
    Run(103.5);
    EXPECT_EQ(3.5, D("Output"));

    // Truncated toward zero to two decimals.
    ASSERT_NE(nullptr, Make(1003, R"({"LowLimit": -100})"));
    Dec("Temperature", &temperature);
    for (auto [damped, shown] : {std::pair{12.349, 12.34}, {-1.239, -1.23}}) {
        Pid()->damped = damped;
        Pid()->lastDampTime = 0;
        Pid()->regulated = damped;
        Pid()->computedOnce = 1;
        temperature = 20;  // inside the dead zone: no compute
        Run(200);
        EXPECT_DOUBLE_EQ(shown, D("Output"));
    }
}

TEST_F(RegulatorsTest, PidIntegralErrorLimitDeadZoneAndTuningInputs)
{
    // Gain 1: an error of 0.3 stays inside the limits and below "IntegrErrLimit".
    ASSERT_NE(nullptr, Make(1003, R"({"Proportional": 100, "IntegrErrLimit": 0.5, "DeadZone": 0.2, "Derivative": 0})"));
    EXPECT_EQ(1.0, Pid()->pid.derivativeTime);
    temperature = 19.7;
    Dec("Temperature", &temperature);
    Run(100);
    EXPECT_EQ(0, B("IntegralActive"));
    EXPECT_NEAR(0.3, Pid()->pid.integral, 1e-12);
    EXPECT_NEAR(0.9, D("Undamped"), 1e-12);

    // Inside the dead zone the output holds and "Error" follows.
    temperature = 19.9;
    Run(110);
    EXPECT_NEAR(0.9, D("Undamped"), 1e-12);
    EXPECT_NEAR(-0.1, D("Error"), 1e-12);

    // Beyond the limit the trapezoid step runs (the sample clock starts on the first ask).
    temperature = 19.0;
    Run(111);
    Run(112);
    EXPECT_EQ(1, B("IntegralActive"));

    // A derivative of 0 on the input is not taken; limits low >= high are refused by the law,
    // but the rate limiter clamps with them.
    double derivative = 0, low = 50, high = 40;
    Dec("Derivative", &derivative);
    Dec("LowLimit", &low);
    Dec("HighLimit", &high);
    Run(112);  // at once: no time for the rate limiter to move
    EXPECT_EQ(1.0, Pid()->pid.derivativeTime);
    EXPECT_EQ(0, Pid()->pid.outMin);
    EXPECT_EQ(100, Pid()->pid.outMax);
    EXPECT_EQ(50, D("Output"));
}

TEST_F(RegulatorsTest, PidPilotHandsOverWithoutABump)
{
    ASSERT_NE(nullptr, Make(1003, R"({"Direction": 1})"));
    Dec("Temperature", &temperature);
    uint8_t pilot = 1;
    double position = 40;
    Bool("Pilot", &pilot);
    Dec("Position", &position);
    Run(100);
    Run(101);
    EXPECT_EQ(40, D("Output"));
    EXPECT_EQ(40, D("Undamped"));
    // Each pilot run re-arms the sample clock: the law takes over one sample time after the
    // last of them, acting directly.
    pilot = 0;
    Run(101.5);
    EXPECT_EQ(40, D("Undamped"));
    Run(102);
    EXPECT_GT(D("Undamped"), 40);
}

TEST_F(RegulatorsTest, PidHoldsWithoutDivisionByZeroAndBoundsTheIntegral)
{
    for (const char* constants : {R"({"SampleTime": 0})", R"({"Proportional": 0})"}) {
        SCOPED_TRACE(constants);
        LogicsTestLines().clear();
        ASSERT_NE(nullptr, Make(1003, constants));
        Dec("Temperature", &temperature);
        for (double t = 100; t < 170; t += 1) Run(t);
        EXPECT_EQ(0, D("Undamped"));
        EXPECT_EQ(0, D("Output"));
        EXPECT_FALSE(std::isnan(D("Raw")));
        EXPECT_EQ(2, CountLines("WRN PIDRegulator Block #1: cannot regulate"));  // at 100 and at 160
    }
    // A usable band on the input brings the law back.
    double p = 1;
    Dec("Proportional", &p);
    Run(170);
    EXPECT_EQ(100, D("Undamped"));

    // A vanishing integral time would run the integral off to infinity.
    ASSERT_NE(nullptr, Make(1003, R"({"Proportional": 100, "Integral": 1e-300})"));
    temperature = 19.9;
    Dec("Temperature", &temperature);
    for (double t = 100; t < 105; t += 1) Run(t);
    EXPECT_TRUE(std::isfinite(Pid()->pid.integral));
    EXPECT_LE(std::fabs(Pid()->pid.integral), 1000 * 100);
    EXPECT_FALSE(std::isnan(D("Output")));

    // Without a temperature: 0 on "Output" and "Error".
    ASSERT_NE(nullptr, Make(1003));
    Run(100);
    EXPECT_EQ(0, D("Output"));
    EXPECT_EQ(0, D("Error"));
}

TEST_F(RegulatorsTest, ThermostatSwitchesAtTheBandEdges)
{
    struct Case {
        const char* constants;
        std::vector<std::pair<double, uint8_t>> steps;  // temperature, "Active" after it
    };
    const Case cases[] = {
        {"{}", {{20, 0}, {18.01, 0}, {18.0, 1}, {21.99, 1}, {22.0, 0}, {19, 0}}},
        {R"({"Cooling": true})", {{20, 0}, {22.0, 1}, {18.01, 1}, {18.0, 0}}},
        {R"({"SetPoint": 10, "Hysteresis": 1})", {{9.5, 0}, {9, 1}, {11, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        ASSERT_NE(nullptr, Make(1001, c.constants));
        double t = 0;
        Dec("Temperature", &t);
        for (auto [temp, active] : c.steps) {
            t = temp;
            Run(1);
            EXPECT_EQ(active, B("Active")) << temp;
            EXPECT_EQ(0, B("Error"));
        }
    }
    // Not a number: off and in error. Unconnected: nothing changes.
    ASSERT_NE(nullptr, Make(1001));
    double t = 10;
    Dec("Temperature", &t);
    Run(1);
    EXPECT_EQ(1, B("Active"));
    t = NAN;
    Run(2);
    EXPECT_EQ(0, B("Active"));
    EXPECT_EQ(1, B("Error"));
    double setpoint = 30;
    Dec("SetPoint", &setpoint);
    t = 27;
    Run(3);
    EXPECT_EQ(1, B("Active"));
    EXPECT_EQ(0, B("Error"));
}

}  // namespace
