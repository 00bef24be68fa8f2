// The heating example of examples/logic run end to end through the "Logics" service.
#include <cmath>
#include <cstdlib>

#include "Libs/Logics/LogicsTest.h"

namespace {

constexpr const char* kExample = TULO_SOURCE_DIR "/examples/logic/heating.json";
constexpr const char* kId = "3d2b7e10-5c4a-4f1e-9a6b-0c8d2e4f6a10";

class LogicsHeatingExampleTest : public LogicsAppFileTest {
protected:
    void SetUp() override
    {
        LogicsAppFileTest::SetUp();
        RegisterFile(kExample, kId, "Room heating");
    }
    // The number of a "DOUBLE(...)" text.
    double Number(const char* name)
    {
        std::string text = Get(name);
        EXPECT_EQ(0u, text.find("DOUBLE(")) << text;
        return text.size() > 7 ? strtod(text.c_str() + 7, nullptr) : NAN;
    }
    // Passes of the main loop for that many seconds of both clocks.
    void Seconds(double s)
    {
        for (int i = 0; i < (int)(s * 10); i++) {
            SystemClock_Advance(100);
            StateMachineWorker_Work(nullptr);
        }
    }
    std::string Stages() { return Get("Stage1") + Get("Stage2") + Get("Stage3"); }
};

TEST_F(LogicsHeatingExampleTest, ThermostatRegulatorAndStagesHeatACoolRoom)
{
    Set("SetPoint", "DOUBLE(21.0)");
    Set("RoomTemp", "DOUBLE(18.0)");
    Turns();
    EXPECT_EQ("BOOL(True)", Get("Heating"));
    // The regulator computes once a second and asks for about three quarters; the stages
    // follow one by one, two seconds apart.
    Seconds(1.5);
    EXPECT_EQ("BOOL(True)BOOL(False)BOOL(False)", Stages());
    Seconds(2);
    double demand = Number("Demand");
    EXPECT_GT(demand, 70);
    EXPECT_LT(demand, 80);
    EXPECT_EQ("BOOL(True)BOOL(True)BOOL(False)", Stages());

    // Warm: the thermostat switches off, the stages with it, and the regulator asks for nothing.
    Set("RoomTemp", "DOUBLE(22.0)");
    Seconds(1.5);
    EXPECT_EQ("BOOL(False)", Get("Heating"));
    EXPECT_EQ("BOOL(False)BOOL(False)BOOL(False)", Stages());
    EXPECT_EQ(0, Number("Demand"));
}

TEST_F(LogicsHeatingExampleTest, BoostHeatsForFiveSeconds)
{
    Set("SetPoint", "DOUBLE(21.0)");
    Set("RoomTemp", "DOUBLE(22.0)");
    Turns();
    EXPECT_EQ("BOOL(False)", Get("Heating"));
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(P("Boost"), nullptr));  // one press
    Seconds(1);
    EXPECT_EQ("BOOL(True)", Get("Heating"));
    double left = Number("BoostLeft");
    EXPECT_GT(left, 3);
    EXPECT_LE(left, 5);
    Seconds(3);
    EXPECT_EQ("BOOL(True)", Get("Heating"));
    Seconds(2);
    EXPECT_EQ("BOOL(False)", Get("Heating"));
    // Warm room, no demand: the boost lights no stage.
    EXPECT_EQ("BOOL(False)BOOL(False)BOOL(False)", Stages());
}

}  // namespace
