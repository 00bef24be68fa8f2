#include "Libs/Logics/Blocks/Global/Logics_Stages.h"

#include "Libs/Logics/Blocks/BlockTest.h"

namespace {

class StagesTest : public BlockTest {
protected:
    std::string Stages(int n)
    {
        std::string s;
        for (int i = 1; i <= n; i++) s += B(("Stage" + std::to_string(i)).c_str()) ? '1' : '0';
        return s;
    }
};

TEST_F(StagesTest, SequencerSwitchesStagesWithDelaysAndMinimumTimes)
{
    ASSERT_NE(nullptr, Make(310, R"({"Stage1_ON": 20, "Stage1_OFF": 18, "Stage2_ON": 25, "Stage2_OFF": 22})"));
    double x = 0;
    Dec("Input", &x);
    const struct {
        double now, x;
        const char* stages;
    } steps[] = {
        // Stage 2 follows two seconds after stage 1, and falls one second after it.
        {100, 0, "00"}, {101, 30, "10"}, {102, 30, "10"}, {103, 30, "11"}, {110, 10, "01"}, {110.5, 10, "01"},
        {111, 10, "00"},
        // No stage falls before it has been on for "MinOn".
        {112, 30, "10"}, {112.5, 10, "10"}, {113, 10, "10"}, {113.5, 10, "00"},
        // A demand that is not a number lights no stage.
        {120, 30, "01"}, {122, 30, "11"}, {130, NAN, "10"}, {131, NAN, "00"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        x = s.x;
        Run(s.now);
        EXPECT_EQ(s.stages, Stages(2));
        EXPECT_EQ(1, B("Enabled"));
    }
    EXPECT_EQ(0, D("StageCount"));

    // Disabled: every stage off at once.
    x = 30;
    Run(140);
    Run(142);
    EXPECT_EQ(2, D("StageCount"));
    uint8_t enable = 0;
    Bool("Enable", &enable);
    Run(142.5);
    EXPECT_EQ("00", Stages(2));
    EXPECT_EQ(0, B("Enabled"));

    // Falling mode: on below the on threshold, off at or above the off threshold.
    ASSERT_NE(nullptr, Make(310, R"({"Stage1_ON": 18, "Stage1_OFF": 20})"));
    Dec("Input", &x);
    for (auto [now, value, on] : {std::tuple{100.0, 18.0, 0}, {101.0, 17.9, 1}, {110.0, 19.9, 1}, {111.0, 20.0, 0}}) {
        x = value;
        Run(now);
        EXPECT_EQ(on, B("Stage1")) << now;
    }

    // Enabled without a demand: stages switch off, none switches on.
    ASSERT_NE(nullptr, Make(310, R"({"Stage1_ON": 18, "Stage1_OFF": 20})"));
    enable = 1;
    Bool("Enable", &enable);
    Run(100);
    Run(200);
    EXPECT_EQ("0", Stages(1));
    EXPECT_EQ(1, B("Enabled"));
}

TEST_F(StagesTest, BinarySequencerCombinations)
{
    const struct {
        double n;
        uint32_t type;
        double x;
        const char* stages;
        double effective, remaining;
    } cases[] = {
        {2, 0, 24, "0000", 0, 24},     {2, 0, 26, "1000", 100.0 / 3, 26 - 100.0 / 3},
        {2, 0, 99, "1100", 100, -1},   {2, 1, 1, "1000", 100.0 / 3, 100.0 / 3 - 1},
        {4, 0, 100, "1111", 100, 0},   {3, 0, 50, "0010", 400.0 / 7, 50 - 400.0 / 7},
        {9, 1, 99, "1111", 100, 1},    {1, 0, 50, "0000", 0, 0},
        // Negative or NaN demands, and NaN stage numbers, light nothing.
        {2, 1, -5, "0000", 0, 0},      {2, 0, -5, "0000", 0, 0},
        {2, 0, NAN, "0000", 0, 0},     {NAN, 0, 50, "0000", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.type << " " << c.x);
        std::string constants = R"({"Type": )" + std::to_string(c.type) + "}";
        ASSERT_NE(nullptr, Make(306, constants.c_str()));
        double x = c.x, n = c.n;
        Dec("Input", &x);
        Dec("StageNumber", &n);
        Run(1);
        EXPECT_EQ(c.stages, Stages(4));
        EXPECT_NEAR(c.effective, D("Effective"), 1e-9);
        EXPECT_NEAR(c.remaining, D("Remaining"), 1e-9);
    }
}

TEST_F(StagesTest, MultiStageCyclesWithGapsPausesAndForcing)
{
    ASSERT_NE(nullptr, Make(610, R"({"Stage3Time": 0})"));
    uint8_t pause = 0, inhibit = 0;
    Bool("Pause", &pause);
    Bool("Inhibit", &inhibit);
    const struct {
        double now;
        uint8_t pause, inhibit;
        const char* stages;
        double current, toNext;
    } steps[] = {
        {100, 0, 0, "10000000", 1, 11},  {109, 0, 0, "10000000", 1, 2},  {110, 0, 0, "00000000", 1, 1},
        {110.5, 0, 0, "00000000", 1, 0.5}, {111, 0, 0, "01000000", 2, 11},
        // A pause of 5 s lengthens the stage by 5 s.
        {115, 1, 0, "01000000", 2, 7},   {120, 1, 0, "01000000", 2, 7},  {121, 0, 0, "01000000", 2, 6},
        {126, 0, 0, "00000000", 2, 1},
        // Stage 3 has no time: skipped. Inhibit freezes and switches off.
        {127, 0, 0, "00010000", 4, 11},  {130, 0, 1, "00000000", 0, 8},  {135, 0, 1, "00000000", 0, 8},
        {136, 0, 0, "00010000", 4, 7},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        pause = s.pause;
        inhibit = s.inhibit;
        Run(s.now);
        EXPECT_EQ(s.stages, Stages(8));
        EXPECT_EQ(s.current, D("CurrentStage"));
        EXPECT_NEAR(s.toNext, D("TimeToNext"), 1e-9);
    }
    double force = 6;
    Dec("ForceStage", &force);
    Run(137);
    EXPECT_EQ("00000100", Stages(8));
    force = 2.5;  // a fraction lights none
    Run(138);
    EXPECT_EQ("00000000", Stages(8));
    force = 0;
    uint8_t enabled = 0;
    Bool("Enabled", &enabled);
    Run(139);
    EXPECT_EQ(0, B("Active"));
    EXPECT_EQ(0, D("CurrentStage"));
}

TEST_F(StagesTest, Hand0AutoTakesOverridesThenSelectorsThenItsUnwiredInputs)
{
    enum { U = 2 };  // unconnected
    const struct {
        uint8_t hand, off, autoIn, handOv, offOv, autoOv;
        double value;  // NAN: "OverrideValue" unconnected
        const char* out;  // hand, off, auto, overriden
        double v;
    } cases[] = {
        // Unwired selectors show themselves; auto stands in when neither hand nor off does.
        {U, U, U, U, U, U, NAN, "1110", 2},  {0, 0, 0, U, U, U, NAN, "0010", 2},
        {U, U, 0, U, U, U, NAN, "1100", 1},  {U, 0, U, U, U, U, NAN, "1010", 2},
        {0, 0, U, U, U, U, NAN, "0010", 2},
        {1, 0, 0, U, U, U, NAN, "1000", 0},  {0, 1, 1, U, U, U, NAN, "0100", 1},
        {U, 0, 0, U, U, U, NAN, "1000", 0},  {0, U, 0, U, U, U, NAN, "0100", 1},
        {1, 1, 1, 1, 1, 1, NAN, "1001", 0},
        {1, 1, 1, 0, 1, 1, NAN, "0101", 1},  {1, 1, 1, 0, 0, 1, NAN, "0011", 2},
        {1, 0, 0, 0, 0, 0, 1.7, "0101", 1},  {1, 0, 0, 0, 0, 0, -1, "1000", 0},
        {0, 0, 0, 0, 0, 0, 7, "0011", 7},    {0, 0, 0, 0, 0, 0, 1e30, "0011", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << &c - cases);
        ASSERT_NE(nullptr, Make(311));
        uint8_t in[6] = {c.hand, c.off, c.autoIn, c.handOv, c.offOv, c.autoOv};
        const char* names[6] = {"HandInput", "OffInput", "AutoInput", "HandOverride", "OffOverride", "AutoOverride"};
        for (int i = 0; i < 6; i++)
            if (in[i] != U) Bool(names[i], &in[i]);
        double value = c.value;
        if (!std::isnan(value)) Dec("OverrideValue", &value);
        Run(1);
        std::string out;
        for (const char* p : {"Hand", "Off", "Auto", "Overriden"}) out += B(p) ? '1' : '0';
        EXPECT_EQ(c.out, out);
        EXPECT_EQ(c.v, D("Value"));
    }
}

TEST_F(StagesTest, IncreaseDecreaseModelsTheActuator)
{
    ASSERT_NE(nullptr, Make(607, R"({"Time": -5})"));  // refused: a full stroke of 120 s
    double target = 50;
    Dec("Input", &target);
    Run(100);
    EXPECT_EQ(120, D("Startup"));
    Run(160);
    EXPECT_EQ(1, B("Decrease"));
    EXPECT_EQ(60, D("Startup"));
    Run(220);  // start-up done; the first run after it records the time
    EXPECT_EQ(0, D("Startup"));
    EXPECT_EQ(0, B("Increase"));
    double t = 220;
    int increasing = 0;
    while (t < 300) {
        t += 1;
        Run(t);
        increasing += B("Increase");
    }
    EXPECT_EQ(60, increasing);
    EXPECT_EQ(50, D("Position"));
    target = 50.15;  // inside the dead zone
    Run(301);
    EXPECT_EQ(0, B("Increase") + B("Decrease"));
    EXPECT_EQ(50, D("Position"));
    target = 0.1;
    for (t = 301; t < 400; t += 1) Run(t);
    EXPECT_EQ(0.1, D("Position"));
    EXPECT_EQ(1, B("Decrease"));  // the end stop
    target = NAN;
    Run(401);
    EXPECT_EQ(0.1, D("Position"));
}

}  // namespace
