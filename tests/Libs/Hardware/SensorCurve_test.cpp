// tests/Libs/Hardware/SensorCurve_test.cpp
#include "Libs/Hardware/SensorCurve.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Folder.h"
#include "support/TestSupport.h"

namespace {

class SensorCurveTest : public ::testing::Test {
protected:
    void TearDown() override { SensorCurve_Dispose(); }
    TempRoot root;
    SensorCurve curve{};
    void Parse(const char* text) {
        json_t* o = json_loads(text, 0, nullptr);
        ASSERT_NE(nullptr, o);
        ASSERT_EQ(0, SensorCurve_Parse(o, "t", &curve));
        json_decref(o);
    }
    void Install(const char* name, const char* text) {
        json_t* o = json_loads(text, 0, nullptr);
        ASSERT_EQ(0, SensorCurve_Install(name, o));
        json_decref(o);
    }
};

TEST_F(SensorCurveTest, LooksUpRisingAndFallingTablesClampedAtTheEnds) {
    struct Case { const char* table; float raw; float expected; };
    const Case cases[] = {
        {R"({"start": 0, "step": 10, "values": [100, 138.5, 175.8]})", 100, 0},
        {R"({"start": 0, "step": 10, "values": [100, 138.5, 175.8]})", 119.25f, 5},
        {R"({"start": 0, "step": 10, "values": [100, 138.5, 175.8]})", 200, 20},
        {R"({"start": 0, "step": 10, "values": [100, 138.5, 175.8]})", 50, 0},
        {R"({"start": -20, "step": 5, "values": [5000, 4000, 3000]})", 4500, -17.5f},
        {R"({"start": -20, "step": 5, "values": [5000, 4000, 3000]})", 6000, -20},
        {R"({"start": -20, "step": 5, "values": [5000, 4000, 3000]})", 2000, -10},
        // not monotonic: the first segment that encloses the reading
        {R"({"start": 0, "step": 1, "values": [0, 10, 5, 20]})", 7, 0.7f},
        {R"({"start": 0, "step": 1, "values": [0, 2, 2, 9]})", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " @ " + std::to_string(c.raw));
        Parse(c.table);
        EXPECT_NEAR(c.expected, SensorCurve_Lookup(&curve, c.raw), 1e-4);
        SensorCurve_Free(&curve);
    }
    EXPECT_EQ(3.5f, SensorCurve_Lookup(nullptr, 3.5f));
}

TEST_F(SensorCurveTest, ParseRefusesWhatIsNotACurve) {
    struct Case { const char* text; int result; };
    const Case cases[] = {
        {R"({"start": 0, "step": 1, "values": [1]})", -3},
        {R"({"start": 0, "step": 1, "values": []})", -3},
        {R"({"start": 0, "step": 1, "values": 5})", -2},
        {R"({"start": "0", "step": 1, "values": [1, 2]})", -2},
        {R"({"step": 1, "values": [1, 2]})", -2},
        {R"({"start": 0.5, "step": 1, "values": [1, "x"], "measurement": "a-very-long-measurement"})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        json_t* o = json_loads(c.text, 0, nullptr);
        EXPECT_EQ(c.result, SensorCurve_Parse(o, "t", &curve));
        if (c.result == 0) {
            EXPECT_EQ(0.0f, curve.values[1]);
            EXPECT_STREQ("a-very-long", curve.measurement);
        }
        SensorCurve_Free(&curve);
        json_decref(o);
    }
}

TEST_F(SensorCurveTest, NamesThatReachPathsAreChecked) {
    EXPECT_EQ(1, SensorCurve_NameIsSafe(std::string(24, 'a').c_str()));
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../x"}) EXPECT_EQ(0, SensorCurve_NameIsSafe(bad)) << bad;
    EXPECT_EQ(0, SensorCurve_NameIsSafe(std::string(25, 'a').c_str()));
    EXPECT_EQ(0, SensorCurve_NameIsSafe(nullptr));
    json_t* o = json_loads(R"({"start": 0, "step": 1, "values": [1, 2]})", 0, nullptr);
    EXPECT_EQ(-1, SensorCurve_Install("../evil", o));
    EXPECT_EQ(-1, SensorCurve_Delete("../evil"));
    json_decref(o);
}

TEST_F(SensorCurveTest, InstallWritesTheFileAndReplacesTheCachedCurve) {
    Install("PT1000", R"({"start": 0, "step": 10, "values": [1000, 1039]})");
    EXPECT_NE(std::string::npos, ReadFileText(root.file("sensors/PT1000.json")).find("\"values\""));
    SensorCurve* c = SensorCurve_GetByName("PT1000");
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("Ohm", c->measurement);
    EXPECT_NEAR(5.0f, SensorCurve_Lookup(c, 1019.5f), 1e-4);
    Install("PT1000", R"({"start": 100, "step": 10, "values": [1000, 1039]})");
    EXPECT_EQ(c, SensorCurve_GetByName("PT1000"));
    EXPECT_EQ(100.0f, SensorCurve_Lookup(c, 0));

    json_t* list = SensorCurve_ListJSON();
    ASSERT_EQ(1u, json_array_size(list));
    EXPECT_STREQ("PT1000", json_string_value(json_object_get(json_array_get(list, 0), "display")));
    json_decref(list);

    EXPECT_EQ(0, SensorCurve_Delete("PT1000"));
    EXPECT_EQ(nullptr, SensorCurve_GetByName("PT1000"));
    EXPECT_EQ(-2, SensorCurve_Delete("PT1000"));
    json_t* bad = json_loads(R"({"start": 0, "step": 1, "values": [1]})", 0, nullptr);
    EXPECT_EQ(-3, SensorCurve_Install("X", bad));
    EXPECT_EQ(-2, SensorCurve_Install("X", json_array_get(json_object_get(bad, "values"), 0)));
    json_decref(bad);
}

TEST_F(SensorCurveTest, AFailedNameIsNotTriedAgainUntilAnInstall) {
    EXPECT_EQ(nullptr, SensorCurve_GetByName("NI1000LG"));
    ASSERT_GE(Folder_Create("sensors"), 0);
    ASSERT_TRUE(WriteFileText(root.file("sensors/NI1000LG.json"), R"({"start": 0, "step": 1, "values": [1, 2]})"));
    EXPECT_EQ(nullptr, SensorCurve_GetByName("NI1000LG"));  // remembered
    Install("Other", R"({"start": 0, "step": 1, "values": [1, 2]})");
    EXPECT_NE(nullptr, SensorCurve_GetByName("NI1000LG"));
}

TEST_F(SensorCurveTest, TheRegistryHoldsThirtyTwoCurves) {
    for (int i = 0; i < 33; i++) Install(("c" + std::to_string(i)).c_str(), R"({"start": 0, "step": 1, "values": [1, 2]})");
    for (int i = 0; i < 32; i++) EXPECT_NE(nullptr, SensorCurve_GetByName(("c" + std::to_string(i)).c_str())) << i;
    EXPECT_EQ(nullptr, SensorCurve_GetByName("c32"));
}

}  // namespace
