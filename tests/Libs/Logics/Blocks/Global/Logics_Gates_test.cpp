#include "Libs/Logics/Blocks/Global/Logics_Gates.h"

#include "Libs/Logics/LogicsTest.h"

namespace {

// One block of the given type with the given constants, in an application of its own, so that
// storage works; inputs are fed from fields of the test.
class GatesTest : public LogicsTest {
protected:
    LogicBlock* Make(uint32_t type, const char* constants = "{}", const char* uuidText = nullptr)
    {
        char text[1024];
        snprintf(text, sizeof(text), R"({"version": 3, "block": [{"id": 1, "type": %u, "uuid": "%s", "constant": %s}]})",
                 type, uuidText ? uuidText : "00000000-0000-4000-8000-0000000000b1", constants);
        logic = Load(text);
        EXPECT_NE(nullptr, logic);
        return logic ? Logic_GetBlock(logic, 1) : nullptr;
    }
    template <class T>
    T* Out(const char* type = "BOOL", const char* port = "Output")
    {
        return Output<T>(logic, 1, type, port);
    }
    void Run(double now) { Logic_Work(logic, now, -1); }
    Logic* logic = nullptr;
};

TEST_F(GatesTest, TwoInputGatesFollowTheirTruthTablesAndInversions)
{
    // -1 marks an unconnected input.
    struct Case {
        uint32_t type;
        int a, b;
        const char* constants;
        uint8_t out;
    };
    const Case cases[] = {
        {201, 1, 1, "{}", 1}, {201, 1, 0, "{}", 0}, {201, -1, 1, "{}", 0},
        {201, -1, -1, R"({"InvertInput1": true, "InvertInput2": true})", 1},
        {201, 1, 1, R"({"InvertOutput": 1})", 0},
        {202, 0, 0, "{}", 0}, {202, 0, 1, "{}", 1}, {202, -1, -1, "{}", 0},
        {202, 0, 0, R"({"InvertInput2": true})", 1},
        {203, 1, 0, "{}", 1}, {203, 1, 1, "{}", 0}, {203, -1, -1, "{}", 0},
        {203, 1, 1, R"({"InvertInput1": true})", 1},
        {203, 1, 0, R"({"InvertOutput": true})", 0},
        {201, 2, 1, "{}", 0},  // only 1 is true
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.a << " " << c.b << " " << c.constants);
        LogicBlock* b = Make(c.type, c.constants);
        ASSERT_NE(nullptr, b);
        uint8_t a = (uint8_t)c.a, bb = (uint8_t)c.b;
        if (c.a >= 0) {
            ASSERT_TRUE(Feed(b, "BOOL", "Input1", &a));
        }
        if (c.b >= 0) {
            ASSERT_TRUE(Feed(b, "BOOL", "Input2", &bb));
        }
        EXPECT_FALSE(Feed(b, "DEC", "Input1", &a));
        Run(1);
        EXPECT_EQ(c.out, *Out<uint8_t>());
        Unload(logic);
    }
}

TEST_F(GatesTest, NotReadsUnconnectedAsZeroWhileInverterKeepsItsOutput)
{
    LogicBlock* n = Make(204);
    Run(1);
    EXPECT_EQ(0, *Out<uint8_t>());
    uint8_t in = 0;
    Feed(n, "BOOL", "Input", &in);
    Run(2);
    EXPECT_EQ(1, *Out<uint8_t>());
    Unload(logic);

    LogicBlock* inv = Make(304);
    Feed(inv, "BOOL", "Input", &in);
    Run(1);
    EXPECT_EQ(1, *Out<uint8_t>());
    Feed(inv, "BOOL", "Input", nullptr);
    Run(2);
    EXPECT_EQ(1, *Out<uint8_t>());
    in = 1;
    Feed(inv, "BOOL", "Input", &in);
    Run(3);
    EXPECT_EQ(0, *Out<uint8_t>());
}

TEST_F(GatesTest, SelectorsChooseOnlyWhileSelectIsConnected)
{
    LogicBlock* d = Make(302, R"({"Input1": 1.5, "Input2": "2.5"})");
    double* out = Out<double>("DEC");
    double in1 = 7;
    Feed(d, "DEC", "Input1", &in1);
    Run(1);
    EXPECT_EQ(0, *out);  // no "Select": the output does not follow "Input1"
    uint8_t sel = 0;
    Feed(d, "BOOL", "Select", &sel);
    Run(2);
    EXPECT_EQ(7, *out);
    sel = 1;
    Run(3);
    EXPECT_EQ(2.5, *out);  // unconnected "Input2": its constant
    Feed(d, "DEC", "Input1", nullptr);
    sel = 0;
    Run(4);
    EXPECT_EQ(7, *out);  // the last connected value stays held
    Unload(logic);

    LogicBlock* s = Make(303, R"({"Input1": "one", "Input2": "two"})");
    wString* text = Out<wString>("STRING");
    ASSERT_NE(nullptr, text);
    Run(1);
    EXPECT_STREQ("", text->text);
    sel = 1;
    Feed(s, "BOOL", "Select", &sel);
    Run(2);
    EXPECT_STREQ("two", text->text);
    wString fed;
    wString_Initialize(&fed, 8);
    wString_Set(&fed, "fed");
    Feed(s, "STRING", "Input1", &fed);
    sel = 2;  // anything but 1 chooses "Input1"
    Run(3);
    EXPECT_STREQ("fed", text->text);
    wString_Dispose(&fed);
    Feed(s, "STRING", "Input1", nullptr);
}

TEST_F(GatesTest, ToggleSwitchTogglesOncePerPressLongerThanMinTime)
{
    LogicBlock* t = Make(301);
    uint8_t* out = Out<uint8_t>();
    uint8_t button = 1;
    Feed(t, "BOOL", "Input", &button);
    Run(10.0);
    Run(10.05);
    button = 0;
    Run(10.06);
    EXPECT_EQ(0, *out);  // 0.05 s is shorter than the default 0.1 s

    button = 1;
    Run(20.0);
    Run(20.09);
    EXPECT_EQ(0, *out);
    Run(20.1);
    EXPECT_EQ(1, *out);
    for (double now = 20.2; now < 25.0; now += 0.5) Run(now);
    EXPECT_EQ(1, *out);  // held for 5 s: one toggle

    // The output is kept in storage and read back by a new block.
    Unload(logic);
    t = Make(301, R"({"MinTime": 0})");
    out = Out<uint8_t>();
    EXPECT_EQ(1, *out);
    button = 0;
    Feed(t, "BOOL", "Input", &button);
    Run(30.0);
    button = 1;
    Run(30.01);
    EXPECT_EQ(0, *out);  // no minimum: toggles on the first pressed run
}

TEST_F(GatesTest, OnOffGivesOnPriorityAndRestoresOnlyOnOrOff)
{
    LogicBlock* o = Make(308);
    uint8_t on = 1, off = 1, trig = 0;
    Feed(o, "BOOL", "On", &on);
    Feed(o, "BOOL", "Off", &off);
    Feed(o, "BOOL", "Trigger", &trig);
    Run(1);
    EXPECT_EQ(1, *Out<uint8_t>());
    on = 0;
    Run(2);
    EXPECT_EQ(0, *Out<uint8_t>());
    off = 0;
    trig = 1;
    Run(3);
    EXPECT_EQ(1, *Out<uint8_t>());
    Run(4);
    EXPECT_EQ(1, *Out<uint8_t>());  // toggles on the edge only
    trig = 0;
    Run(5);
    trig = 1;
    Run(6);
    EXPECT_EQ(0, *Out<uint8_t>());
    trig = 0;
    Run(7);
    trig = 1;
    Run(8);
    EXPECT_EQ(1, *Out<uint8_t>());

    Unload(logic);  // restart: the last value written by "On" or "Off" was 0
    Make(308);
    EXPECT_EQ(0, *Out<uint8_t>());
}

TEST_F(GatesTest, SixteenBitStateText)
{
    LogicBlock* s = Make(309);
    wString* text = Out<wString>("STRING");
    EXPECT_STREQ("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", text->text);
    uint8_t one = 1;
    Feed(s, "BOOL", "Bit1", &one);
    Run(1);
    EXPECT_STREQ("1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", text->text);
    Feed(s, "BOOL", "Bit016", &one);  // a leading zero does not matter
    Feed(s, "BOOL", "Bit9x", &one);   // nor trailing characters
    Run(2);
    EXPECT_STREQ("1,0,0,0,0,0,0,0,1,0,0,0,0,0,0,1", text->text);
    EXPECT_EQ(31u, text->length);
    for (const char* bad : {"Bit0", "Bit17", "Bit", "bit1", "Bit-1", "Bit99999999999999999999", "Bitx1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Feed(s, "BOOL", bad, &one));
    }
    EXPECT_FALSE(Feed(s, "DEC", "Bit1", &one));
}

}  // namespace
