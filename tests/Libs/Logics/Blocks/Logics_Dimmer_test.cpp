#include "Libs/Logics/Blocks/Global/Logics_Dimmer.h"

#include "Libs/Logics/Blocks/BlockTest.h"

namespace {

class DimmerTest : public BlockTest {
protected:
    Logics_Dimmer* Dimmer() { return (Logics_Dimmer*)block->instance; }
    struct Step {
        double now;
        uint8_t push;
        double output;
        double delay;  // the "Delay" output
    };
    void Press(const std::vector<Step>& steps)
    {
        for (const Step& s : steps) {
            SCOPED_TRACE(s.now);
            push = s.push;
            Run(s.now);
            EXPECT_NEAR(s.output, D("Output"), 1e-9);
            EXPECT_NEAR(s.delay, D("Delay"), 1e-9);
        }
    }
    uint8_t push = 0;
};

TEST_F(DimmerTest, ShortPressesToggleAfterTheReleaseWindow)
{
    ASSERT_NE(nullptr, Make(307));
    Bool("Push", &push);
    Press({{100, 1, 0, 0}, {100.25, 1, 0, 0.75}, {100.3, 0, 0, 0}, {100.5, 0, 0, 0.3}, {100.8, 0, 10, 0.3},
           {101, 1, 10, 0.3}, {101.2, 0, 10, 0}, {101.7, 0, 0, 0}});
    EXPECT_EQ(0, B("Active"));
    EXPECT_EQ(0, Dimmer()->directionUp);
    // A second press within the window reverses the direction and still toggles after its release.
    Press({{110, 1, 0, 0}, {110.2, 0, 0, 0}, {110.4, 1, 0, 0}, {110.6, 0, 0, 0}, {111.1, 0, 10, 0}});
    EXPECT_EQ(1, Dimmer()->directionUp);
    EXPECT_EQ(1, B("Active"));
    EXPECT_EQ(1, B("AtMin"));
}

TEST_F(DimmerTest, HeldButtonFadesAndReversesAtTheEnd)
{
    ASSERT_NE(nullptr, Make(307));
    Bool("Push", &push);
    double level = 50;
    uint8_t set = 1;
    Dec("Input", &level);
    Bool("SetInput", &set);
    Run(199);
    Dimmer()->directionUp = 1;
    // 90 / 5 = 18 per second up, the limit, a wait of the delay, then back down.
    Press({{200, 1, 50, 0}, {200.5, 1, 50, 0.5}, {201, 1, 50, 0}, {202, 1, 68, 0}, {203, 1, 86, 0},
           {204, 1, 100, 0}, {204.5, 1, 100, 1}, {205, 1, 100, 0.5}, {205.5, 1, 100, 0}, {206, 1, 100, 0},
           {207, 1, 82, 0}});
    // From off a held button waits, finds nothing below, waits again and fades up; the clamp
    // lifts the first step (4.5) to the minimum.
    ASSERT_NE(nullptr, Make(307));
    Bool("Push", &push);
    Press({{300, 1, 0, 0}, {301, 1, 0, 1}, {302, 1, 0, 0}, {302.5, 1, 0, 0}, {302.75, 1, 10, 0}, {303.75, 1, 28, 0}});
}

TEST_F(DimmerTest, CommandsAndTheirOrder)
{
    ASSERT_NE(nullptr, Make(307));
    uint8_t toogle = 0, up = 0, setMax = 0, temp = 0, hold = 0;
    double input = 30;
    Bool("Toogle", &toogle);
    Bool("Up", &up);
    Bool("SetMax", &setMax);
    Bool("TempInput", &temp);
    Bool("HoldInput", &hold);
    Dec("Input", &input);
    toogle = 1;
    Run(1);
    EXPECT_EQ(10, D("Output"));  // the last level, floored at the minimum
    toogle = 0;
    Run(2);
    // "SetMax" wins over "Up" in the same run.
    up = 1;
    setMax = 1;
    Run(3);
    Run(4);
    EXPECT_EQ(100, D("Output"));
    EXPECT_EQ(1, B("AtMax"));
    up = setMax = 0;
    Run(5);
    // A temporary level, then back.
    temp = 1;
    Run(6);
    EXPECT_EQ(30, D("Output"));
    temp = 0;
    Run(7);
    EXPECT_EQ(100, D("Output"));
    // NaN held in becomes 0, which is off.
    input = NAN;
    hold = 1;
    Run(8);
    EXPECT_EQ(0, D("Output"));
    EXPECT_EQ(0, B("Active"));
}

TEST_F(DimmerTest, RangeRulesAndASpeedOfZero)
{
    ASSERT_NE(nullptr, Make(307, R"({"MinValue": 5, "OffValue": 8, "MaxValue": 3})"));
    uint8_t setMin = 1;
    Bool("SetMin", &setMin);
    Run(1);
    EXPECT_EQ(8, D("Output"));
    EXPECT_EQ(1, B("AtMax"));
    EXPECT_EQ(1, B("AtMin"));
    EXPECT_EQ(0, B("Active"));  // 8 is also the off value

    for (const char* constants : {R"({"Speed": 0})", R"({"Speed": -1})"}) {
        SCOPED_TRACE(constants);
        ASSERT_NE(nullptr, Make(307, constants));
        uint8_t up = 1;
        Bool("Up", &up);
        Run(1);
        Run(1.1);
        EXPECT_EQ(100, D("Output"));
        double speed = 0;
        Dec("Speed", &speed);
        uint8_t down = 1;
        up = 0;
        Bool("Down", &down);
        Run(2);
        Run(2.1);
        EXPECT_EQ(10, D("Output"));
    }
}

}  // namespace
