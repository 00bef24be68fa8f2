#include "Libs/Logics/Blocks/Global/Logics_Conversion.h"

#include <ctime>

#include "Libs/Logics/Blocks/BlockTest.h"

namespace {

class ConversionTest : public BlockTest {
protected:
    void SetText(wString* s, const char* text)
    {
        if (!s->text) wString_Initialize(s, 8);
        wString_Set(s, text);
    }
    void TearDown() override
    {
        for (wString* s : {&text1, &text2}) wString_Dispose(s);
        BlockTest::TearDown();
    }
    wString text1{}, text2{};
};

TEST_F(ConversionTest, SecondsToStringFormsAndSaturation)
{
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {90061, "1d 1h 1m 1s"}, {86400, "1d 0h 0m 0s"}, {3600, "1h 0m 0s"}, {60, "1m 0s"}, {59.9, "59s"}, {0, "0s"},
        {-5, "0s"}, {NAN, "0s"},
        // Beyond 32 bits the count goes on, and beyond 64 it saturates.
        {4294967296.0, "49710d 6h 28m 16s"}, {1e30, "213503982334601d 7h 0m 15s"},
    };
    ASSERT_NE(nullptr, Make(501));
    EXPECT_EQ(1, block->divisor);
    double input = 0;
    Dec("Input", &input);
    int tick = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        input = c.seconds;
        Run(100, -1);  // runs between ticks change nothing
        Run(100, tick++);
        EXPECT_EQ(c.text, S("Output"));
    }
}

TEST_F(ConversionTest, TimeToStringFormatsTheWallClockOrItsInput)
{
    ASSERT_NE(nullptr, Make(504, R"({"Format": "%Y", "UTC": true})"));
    Run(100, 1);
    EXPECT_EQ("2023", S("String"));  // the driven wall clock
    double t = 4102444800.0;           // 2100-01-01 00:00:00 UTC: past 2038
    Dec("Time", &t);
    SetText(&text1, "%Y-%m-%d %H:%M:%S");
    Str("Format", &text1);
    Run(101, 2);
    // A build whose time_t has 32 bits saturates at its end instead of wrapping.
    EXPECT_EQ(sizeof(time_t) >= 8 ? "2100-01-01 00:00:00" : "2038-01-19 03:14:07", S("String"));
    t = 1e300;  // saturated, never undefined
    Run(102, 3);
    t = NAN;
    Run(103, 4);
    EXPECT_EQ("1970-01-01 00:00:00", S("String"));
    SetText(&text1, "");
    Run(104, 5);
    EXPECT_EQ("", S("String"));
}

TEST_F(ConversionTest, ConverterUsesTheFirstConnectedInput)
{
    ASSERT_NE(nullptr, Make(503));
    Run(1);
    EXPECT_EQ(0, B("Boolean"));
    EXPECT_EQ("", S("String"));

    SetText(&text1, "12.5abc");
    Str("String", &text1);
    Run(2);
    EXPECT_EQ(0, B("Boolean"));
    EXPECT_EQ(12.5, D("Decimal"));
    EXPECT_EQ("12.5abc", S("String"));
    for (const auto& [text, b, d] : {std::tuple{"true", 1, 1.0}, {"TRUE", 1, 1.0}, {"yes", 0, 0.0}, {" 7", 0, 7.0}}) {
        SCOPED_TRACE(text);
        SetText(&text1, text);
        Run(3);
        EXPECT_EQ(b, B("Boolean"));
        EXPECT_EQ(d, D("Decimal"));
        EXPECT_EQ(text, S("String"));
    }

    double d = 0.5;
    Dec("Decimal", &d);
    Run(4);
    EXPECT_EQ(0, B("Boolean"));
    EXPECT_EQ("0.5000", S("String"));
    d = 1;
    Run(5);
    EXPECT_EQ(1, B("Boolean"));
    EXPECT_EQ("1.0000", S("String"));

    // Boolean wins over Decimal.
    uint8_t b = 0;
    Bool("Boolean", &b);
    Run(6);
    EXPECT_EQ(0, D("Decimal"));
    EXPECT_EQ("false", S("String"));
    b = 1;
    Run(7);
    EXPECT_EQ(1, D("Decimal"));
    EXPECT_EQ("true", S("String"));
}

TEST_F(ConversionTest, StringConcatJoinsInputsOrConstantsOnTicks)
{
    ASSERT_NE(nullptr, Make(506, R"({"Input1": "Room ", "Input2": "?"})"));
    Run(1, 1);
    EXPECT_EQ("Room ?", S("Output"));
    SetText(&text2, "21.5");
    Str("Input2", &text2);
    Run(2, -1);
    EXPECT_EQ("Room ?", S("Output"));
    Run(2, 2);
    EXPECT_EQ("Room 21.5", S("Output"));
}

TEST_F(ConversionTest, MemoryHoldsAndSurvivesARestart)
{
    ASSERT_NE(nullptr, Make(505));
    double v = 3;
    Dec("Value", &v);
    Run(1);
    EXPECT_EQ(3, D("Value"));  // "Store" unconnected: follows
    uint8_t store = 0;
    Bool("Store", &store);
    v = 4;
    Run(2);
    EXPECT_EQ(3, D("Value"));
    store = 1;
    Run(3);
    EXPECT_EQ(4, D("Value"));
    v = NAN;  // held, but the state file keeps the last number
    Run(4);
    EXPECT_TRUE(std::isnan(D("Value")));

    ASSERT_NE(nullptr, Restart());
    EXPECT_EQ(4, D("Value"));
}

}  // namespace
