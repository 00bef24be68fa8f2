// tests/Libs/Logics/Blocks/IO/Logics_BoardIO_test.cpp
// The board I/O blocks against the in-memory board: what they read and write, how they bind,
// give back and bind again when the board's list changes or the board model goes away.
#include "Libs/Logics/Blocks/IO/Logics_BoardIO.h"

#include <cmath>

#include "Libs/Hardware/BoardLinkFixture.h"
#include "Libs/Logics/Blocks/BlockTest.h"

namespace {

enum : uint16_t { kDI = 0, kDO = 1, kAI = 2, kAO = 3, kLogo = 4, k5V = 5 };

class BoardIOTest : public BoardLinkFixture<BlockTest> {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        g_SystemTimeMS_IsSet = 1;
        ASSERT_EQ(0, Scheduler_Initialize());
        TimeSeriesRegistry_Initialize();
        ASSERT_EQ(0, VirtualManager_Initialize());
        StartBoard();
        SyncAsBoard(1000, Records());
        ASSERT_EQ(6, hw->peripherals.count);
        g_Hardware = hw;
    }
    void TearDown() override
    {
        if (logic) Unload(logic);
        logic = nullptr;
        g_Hardware = nullptr;
        StopBoard();
        VirtualManager_Dispose();
        TimeSeriesRegistry_Dispose();
        Scheduler_Dispose();
        g_SystemTimeMS_IsSet = 0;
        BlockTest::TearDown();
    }
    std::vector<bw::PeripheralRecord> Records()
    {
        return {Record(1700000000000ull, 2, 1, 1, "DI1"),  Record(1700000000000ull, 3, 1, 2, "DO1"),
                Record(1700000000000ull, 5, 1, 1, "AI1"),  Record(1700000000000ull, 6, 1, 2, "AO1"),
                Record(1700000000000ull, 9, 0, 2, "INT/Logo"), Record(1700000000000ull, 4, 0, 2, "INT/A5V_OUT_ENABLE")};
    }
    // The board reports a value of the peripheral at that index.
    void Report(uint16_t index, bw::Value value)
    {
        bw::Message v;
        v.body = {(uint8_t)(index >> 8), (uint8_t)index};
        bw::PutValue(v.body, value);
        BoardSend(v);
        LinkRun(20);
    }
    // The board changes its peripheral count (a newer record than the controller's).
    void Recount(uint16_t count)
    {
        BoardSend(Request("Device", DeviceBytes(SystemTimeMS(nullptr) + 1, count, 0)));
        LinkRun(100, true);
        ASSERT_EQ(count, hw->peripherals.count);
    }
    Peripheral* At(uint16_t index) { return Hardware_GetPeripheral(hw, index); }
    double t = 0;
    void Step() { Run(t += 0.1); }
};

TEST_F(BoardIOTest, InputsReadTheBoardsValueOrReportAnError)
{
    struct Case {
        uint32_t type;
        const char* constants;
        bw::Value value;  // reported for the peripheral of the type's channel 1
        const char* port;
        double output;
        double raw;       // AnalogInput only
        uint8_t error;
    };
    const Case cases[] = {
        {101, R"({"Channel": 1})", bw::Value::Bool(true), "Output", 1, 0, 0},
        {101, R"({"Channel": 257})", bw::Value::Bool(true), "Output", 1, 0, 0},  // modulo 256
        {101, R"({"Channel": 1})", bw::Value::Float(1), "Output", 0, 0, 1},     // not a BOOL
        {101, R"({"Channel": 2})", bw::Value::Bool(true), "Output", 0, 0, 1},   // no such input
        {102, R"({"Channel": 1})", bw::Value::Float(4.2f), "Output", 4.2f, 4.2f, 0},
        {102, R"({"Channel": 1, "SensorType": 6})", bw::Value::Float(4.2f), "Output", 42.0f, 4.2f, 0},
        {102, R"({"Channel": 1, "SensorType": 5})", bw::Value::Float(4.2f), "Output", 21.0f, 4.2f, 0},
        {102, R"({"Channel": 1, "SensorType": 3})", bw::Value::Float(1000), "Output", 1000, 1000, 0},  // no curve
        {102, R"({"Channel": 1, "SensorType": 40})", bw::Value::Float(4.2f), "Output", 4.2f, 4.2f, 0},
        {102, R"({"Channel": 1})", bw::Value::Bool(true), "Output", 0, 0, 1},
        {102, R"({"Channel": 0})", bw::Value::Float(4.2f), "Output", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        SCOPED_TRACE(c.type);
        Report(c.type == 101 ? kDI : kAI, c.value);
        ASSERT_NE(nullptr, Make(c.type, c.constants));
        Step();
        double output = c.type == 101 ? B(c.port) : D(c.port);
        EXPECT_NEAR(c.output, output, 1e-4);
        if (c.type == 102) {
            EXPECT_NEAR(c.raw, D("Raw"), 1e-6);
        }
        EXPECT_EQ(c.error, B("Error"));
        EXPECT_EQ(0, B("Overriden"));
    }
}

TEST_F(BoardIOTest, OutputsWriteTheBoardAndTakeItsReportAsFeedback)
{
    struct Case {
        uint32_t type;
        const char* constants;
        uint16_t index;
        double input;
        ComValue written;   // the peripheral's local value afterwards
        bw::Value report;
        double feedback;
        uint8_t error;
    };
    auto BoolV = [](bool b) { ComValue v{}; v.type = ComValue_Type_BOOL; v.size = 1; v.value.BOOL = b; return v; };
    auto FloatV = [](float f) { ComValue v{}; ComValue_SetFloat(&v, f, 1); v.size = 4; return v; };
    const Case cases[] = {
        {103, R"({"Channel": 1})", kDO, 1, BoolV(true), bw::Value::Bool(true), 1, 0},
        {103, R"({"Channel": 1})", kDO, 0, BoolV(false), bw::Value::Float(0), 0, 1},  // report of another type
        {104, R"({"Channel": 1})", kAO, 2.5, FloatV(2.5f), bw::Value::Float(2.5f), 2.5, 0},
        {104, R"({"Channel": 1})", kAO, 1e300, FloatV(INFINITY), bw::Value::Float(7), 7, 0},  // rounded beyond the float range
        {104, R"({"Channel": 1})", kAO, -1e300, FloatV(-INFINITY), bw::Value::Bool(true), 0, 1},
        {106, R"({})", k5V, 1, BoolV(true), bw::Value::Bool(true), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        SCOPED_TRACE(c.type);
        ASSERT_NE(nullptr, Make(c.type, c.constants));
        uint8_t b = c.input != 0;
        double d = c.input;
        if (c.type == 104) Dec("Input", &d);
        else Bool("Input", &b);
        Report(c.index, c.report);
        heard.clear();
        Step();
        EXPECT_EQ(0, ComValue_Compare(&At(c.index)->local, &c.written)) << ComValue_ToString(&At(c.index)->local);
        EXPECT_EQ(block->instance, At(c.index)->ownerToken);
        EXPECT_NEAR(c.feedback, c.type == 104 ? D("Feedback") : B("Feedback"), 1e-6);
        EXPECT_EQ(c.error, B("Error"));
        EXPECT_EQ(0, B("Overriden"));
    }
    // The write reaches the board.
    ASSERT_NE(nullptr, Make(103, R"({"Channel": 1})"));
    uint8_t on = 1;
    Bool("Input", &on);
    heard.clear();
    Step();
    LinkRun(100, true);
    bool seen = false;
    for (const bw::Message& h : heard)
        if (!h.method.present() && h.body.size() == 4 && h.body[1] == kDO) seen = h.body[2] == bw::tBOOL && h.body[3] == 1;
    EXPECT_TRUE(seen);
}

TEST_F(BoardIOTest, UnboundOutputsReportAnError)
{
    // Channel 2 has no output on this board; the internal output knows only channel 1.
    for (uint32_t type : {103u, 104u, 106u}) {
        SCOPED_TRACE(type);
        ASSERT_NE(nullptr, Make(type, R"({"Channel": 2})"));
        Step();
        EXPECT_EQ(0, type == 104 ? D("Feedback") : B("Feedback"));
        EXPECT_EQ(1, B("Error"));
        EXPECT_EQ(nullptr, At(type == 104 ? kAO : type == 103 ? kDO : k5V)->ownerToken);
    }
    // Held by someone else: the outputs report an error, the internal one changes nothing.
    int someone = 0;
    ASSERT_EQ(0, Peripheral_TakeOwnership(At(kDO), nullptr, &someone));
    ASSERT_EQ(0, Peripheral_TakeOwnership(At(k5V), nullptr, &someone));
    ASSERT_NE(nullptr, Make(103, R"({"Channel": 1})"));
    Step();
    EXPECT_EQ(1, B("Error"));
    ASSERT_NE(nullptr, Make(106));
    Step();
    EXPECT_EQ(0, B("Error"));
    EXPECT_EQ(&someone, At(k5V)->ownerToken);
}

TEST_F(BoardIOTest, OneOwnerPerPeripheralAndDisposeGivesItBack)
{
    ASSERT_NE(nullptr, Make(103, R"({"Channel": 1})"));
    Report(kDO, bw::Value::Bool(false));
    Step();
    EXPECT_EQ(0, B("Error"));
    // A second application with an output on the same channel is refused while the first holds it.
    std::string second = doc;
    Logic* other = Load(second.c_str());
    ASSERT_NE(nullptr, other);
    LogicBlock* rival = Logic_GetBlock(other, 1);
    uint8_t* rivalError = nullptr;
    ASSERT_EQ(1, LogicBlock_GetOutput(rival, LogicValueType_BOOL, "Error", (void**)&rivalError));
    for (int i = 0; i < 3; i++) {
        LogicBlock_Work(rival, t += 0.1, -1);
        EXPECT_EQ(1, *rivalError);
    }
    // Disposing the first gives the claim back; the second binds on its next run.
    Unload(logic);
    logic = nullptr;
    EXPECT_EQ(nullptr, At(kDO)->ownerToken);
    LogicBlock_Work(rival, t += 0.1, -1);
    EXPECT_EQ(0, *rivalError);
    EXPECT_EQ(rival->instance, At(kDO)->ownerToken);
    Unload(other);
    EXPECT_EQ(nullptr, At(kDO)->ownerToken);
}

TEST_F(BoardIOTest, AResyncDisposingTheHeldPeripheralIsSeenAndTheBlockBindsAgain)
{
    ASSERT_NE(nullptr, Make(103, R"({"Channel": 1})"));
    uint8_t on = 1;
    Bool("Input", &on);
    Report(kDO, bw::Value::Bool(true));
    Step();
    EXPECT_EQ(1, B("Feedback"));
    EXPECT_EQ(0, B("Error"));
    // The board shrinks its list: the held peripheral is freed; the block must not touch it.
    Recount(1);
    for (int i = 0; i < 3; i++) {
        Step();
        EXPECT_EQ(0, B("Feedback"));
        EXPECT_EQ(1, B("Error"));
    }
    // It comes back (as a new peripheral at the same index) once the board reports it again.
    Recount(6);
    AnswerPeripherals(Records());
    ASSERT_EQ(Peripheral_Type_DigitalOutput, At(kDO)->record.type);
    Report(kDO, bw::Value::Bool(true));
    Step();
    EXPECT_EQ(block->instance, At(kDO)->ownerToken);
    EXPECT_EQ(1, B("Feedback"));
    EXPECT_EQ(0, B("Error"));
    EXPECT_EQ(1, At(kDO)->local.value.BOOL);
}

TEST_F(BoardIOTest, StoppingTheBoardModelGivesErrorsAndANewModelIsBoundAgain)
{
    ASSERT_NE(nullptr, Make(101, R"({"Channel": 1})"));
    Report(kDI, bw::Value::Bool(true));
    Step();
    EXPECT_EQ(1, B("Output"));
    g_Hardware = nullptr;
    Step();
    EXPECT_EQ(0, B("Output"));
    EXPECT_EQ(1, B("Error"));
    // A new board model from the same store: the old claim is gone with the old model.
    Hardware_DisposePtr(&hw);
    ASSERT_EQ(0, Hardware_InitializePtr(&link, &fs, &hw));
    g_Hardware = hw;
    ASSERT_EQ(6, hw->peripherals.count);
    Report(kDI, bw::Value::Bool(true));
    Step();
    EXPECT_EQ(block->instance, At(kDI)->ownerToken);
    EXPECT_EQ(1, B("Output"));
    EXPECT_EQ(0, B("Error"));
}

TEST_F(BoardIOTest, AnalogInputSetsTheBoardsMeasurementToItsSensorType)
{
    Peripheral* p = At(kAI);
    auto* settings = (Peripheral_AnalogInput*)p->settings;
    ASSERT_NE(nullptr, settings);
    ASSERT_EQ(Peripheral_AnalogInput_Measurement_Voltage, settings->measurement);
    ASSERT_EQ(Peripheral_SyncState_Synced, p->syncState);
    Report(kAI, bw::Value::Float(1000));
    ASSERT_NE(nullptr, Make(102, R"({"Channel": 1, "SensorType": 1})"));
    SystemClock_Advance(5000);
    Step();
    EXPECT_EQ(Peripheral_AnalogInput_Measurement_Ohm, settings->measurement);
    EXPECT_EQ(SystemTimeMS(nullptr), p->record.saveTime);
    EXPECT_NE(Peripheral_SyncState_Synced, p->syncState);
    EXPECT_EQ(1000, D("Output"));
    // The stored record has it: a fresh load reads Ohm back.
    Peripheral copy{};
    ASSERT_EQ(0, Peripheral_Initialize(&copy, hw, kAI));
    ASSERT_NE(nullptr, copy.settings);
    EXPECT_EQ(Peripheral_AnalogInput_Measurement_Ohm, ((Peripheral_AnalogInput*)copy.settings)->measurement);
    Peripheral_Dispose(&copy);
}

TEST_F(BoardIOTest, RgbValueFromHeldSettingsAndColours)
{
    struct Case {
        const char* constants;
        double effect, speed, brightness;  // connected inputs; NaN here: left unconnected
        std::vector<uint8_t> head;         // bytes 0..3
        std::vector<uint8_t> led1;         // bytes 4..6
    };
    const double U = NAN;
    const Case cases[] = {
        {R"({})", U, U, U, {1, 0x03, 0xE8, 255}, {0, 0, 0}},
        {R"({"Speed": 100, "Brightness": 50})", U, U, U, {1, 0xEA, 0x60, 127}, {0, 0, 0}},
        {R"({"Color_LED1": "#ff8000"})", U, U, U, {1, 0x03, 0xE8, 255}, {0xFF, 0x80, 0x00}},
        {R"({"Color_LED1": "ff8000"})", U, U, U, {1, 0x03, 0xE8, 255}, {0, 0, 0}},       // no "#"
        {R"({"Color_LED1": "#ffzz00"})", U, U, U, {1, 0x03, 0xE8, 255}, {0xFF, 0, 0}},   // from the bad pair on: 0
        {R"({"Color_LED1": "#ff80"})", U, U, U, {1, 0x03, 0xE8, 255}, {0, 0, 0}},        // too short
        {R"({})", 300.7, -2, 150, {44, 0, 0, 255}, {0, 0, 0}},                             // low 8 bits of 300
        {R"({})", -5, 0.5, -1, {0, 0x01, 0xF4, 0}, {0, 0, 0}},
        {R"({})", 1e20, 1e20, 1e20, {0xFF, 0xEA, 0x60, 255}, {0, 0, 0}},                    // saturated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        SCOPED_TRACE(c.effect);
        ASSERT_NE(nullptr, Make(105, c.constants));
        double effect = c.effect, speed = c.speed, brightness = c.brightness;
        if (!std::isnan(c.effect)) Dec("Effect", &effect), Dec("Speed", &speed), Dec("Brightness", &brightness);
        Step();
        const ComValue& v = At(kLogo)->local;
        ASSERT_EQ(ComValue_Type_BUFFER, v.type);
        ASSERT_EQ(16, v.size);
        EXPECT_EQ(c.head, std::vector<uint8_t>(v.value.BUFFER, v.value.BUFFER + 4));
        EXPECT_EQ(c.led1, std::vector<uint8_t>(v.value.BUFFER + 4, v.value.BUFFER + 7));
    }
    // NaN inputs: effect, speed and brightness 0.
    ASSERT_NE(nullptr, Make(105, R"({"Color_LED4": "#010203"})"));
    double nan = NAN;
    Dec("Effect", &nan), Dec("Speed", &nan), Dec("Brightness", &nan);
    Step();
    const uint8_t* bytes = At(kLogo)->local.value.BUFFER;
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}), std::vector<uint8_t>(bytes, bytes + 16));
    // Deactivated: all zero.
    uint8_t active = 0;
    Bool("Activate", &active);
    Step();
    EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(bytes, bytes + 16));
    EXPECT_EQ(block->instance, At(kLogo)->ownerToken);
    // The knob is not on this board, and channel 2 names nothing: no claim, no write.
    for (const char* constants : {R"({"Channel": 1})", R"({"Channel": 2})"}) {
        ASSERT_NE(nullptr, Make(105, constants));
        Step();
        EXPECT_EQ(nullptr, At(kLogo)->ownerToken);
    }
}

}  // namespace
