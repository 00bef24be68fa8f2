// The example application of examples/logic run end to end through the "Logics" service.
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/LogicsTest.h"

namespace {

constexpr const char* kExample = TULO_SOURCE_DIR "/examples/logic/ventilation.json";
constexpr const char* kId = "6c0f4a52-8d1e-4b7a-9e35-2f6a1c0d9b84";

class LogicsExampleTest : public LogicsAppFileTest {
protected:
    void Register() { RegisterFile(kExample, kId, "Ventilation"); }
};

TEST_F(LogicsExampleTest, InputPointsDriveGatesAndOutputPoints)
{
    Register();
    struct Step {
        const char* presence;
        const char* override_;
        const char* window;
        const char* fan;
        const char* speed;
    };
    const Step steps[] = {
        {"BOOL(False)", "BOOL(False)", "BOOL(False)", "BOOL(False)", "DOUBLE(0.0000)"},
        {"BOOL(True)", "BOOL(False)", "BOOL(False)", "BOOL(True)", "DOUBLE(75.0000)"},
        {"BOOL(True)", "BOOL(False)", "BOOL(True)", "BOOL(False)", "DOUBLE(0.0000)"},
        {"BOOL(False)", "BOOL(True)", "BOOL(False)", "BOOL(True)", "DOUBLE(75.0000)"},
        {"BOOL(False)", "BOOL(False)", "BOOL(False)", "BOOL(False)", "DOUBLE(0.0000)"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.presence << " " << s.override_ << " " << s.window);
        Set("Presence", s.presence);
        Set("Override", s.override_);
        Set("WindowOpen", s.window);
        Turns();
        EXPECT_EQ(s.fan, Get("Fan"));
        EXPECT_EQ(s.speed, Get("FanSpeed"));
    }
}

TEST_F(LogicsExampleTest, TheLightKeepsItsStateOverARestart)
{
    Register();
    EXPECT_EQ("BOOL(False)", Get("Light"));
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(P("LightButton"), nullptr));  // one press
    Turns();
    EXPECT_EQ("BOOL(True)", Get("Light"));
    Turns(50);  // the pulse ends; a held button toggles once

    // The controller stops and starts again: the toggle's state comes from its state file.
    LogicsService_Dispose();
    EXPECT_EQ(nullptr, Device(kId));
    json_t* state = jansson_load_file("storage/6c0f4a52-0001-4000-8000-00000000000a.json", 0, nullptr);
    ASSERT_NE(nullptr, state);
    EXPECT_TRUE(json_is_true(json_object_get(state, "output")));
    json_decref(state);

    Services_DisposeGlobal();
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, LogicsService_Initialize());
    Register();
    Logic* app = Logics_GetApplication(g_LogicsService->manager, kId);
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(1, *Output<uint8_t>(app, 10, "BOOL", "Output"));
    EXPECT_EQ("BOOL(True)", Get("Light"));
}

}  // namespace
