// tests/Libs/Hardware/Peripheral_Settings_test.cpp
#include "Libs/Hardware/Peripheral_Settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Hardware/SensorCurve.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct OwnedBuffer {
    Buffer b{};
    OwnedBuffer() { Buffer_Allocate(&b, 16, 1); }
    explicit OwnedBuffer(const Bytes& bytes) : OwnedBuffer() { Buffer_AddBuffer(&b, bytes.data(), (uint32_t)bytes.size()); }
    ~OwnedBuffer() { Buffer_Free(&b); }
    Bytes bytes() const { return Bytes(b.data, b.data + b.length); }
};

void Be(Bytes& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) out.push_back(i < 8 ? (uint8_t)(v >> (8 * i)) : 0);
}
void BeF(Bytes& out, float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    Be(out, u, 4);
}

TEST(PeripheralSettings, RecordsAreWrittenByteForByte) {
    Peripheral_DigitalInput di{};
    di.inverted = 1, di.minOnTime = 500, di.maxOnTime = 0x0102030405060708ull, di.minOffTime = 7, di.maxOffTime = 0;
    Bytes expected = {1, 1};
    Be(expected, 500, 8), Be(expected, 0x0102030405060708ull, 8), Be(expected, 7, 8), Be(expected, 0, 8);
    OwnedBuffer w;
    ASSERT_EQ(0, Peripheral_Functions_Write[2](&di, &w.b));
    EXPECT_EQ(expected, w.bytes());
    EXPECT_EQ(Peripheral_Function_FileSize[2], expected.size());

    Peripheral_AnalogInput ai{};
    ai.measurement = 1, ai.unit = 5, ai.inMin = 0, ai.inMax = 10, ai.outMin = -1.5f, ai.outMax = 100;
    ai.filterValue = 1, ai.filterThreshold = 2, ai.filterAggression = 3;
    strcpy(ai.sensor, "PT1000");
    expected = {4, 1, 'P', 'T', '1', '0', '0', '0', 0, 5};
    BeF(expected, 0), BeF(expected, 10), BeF(expected, -1.5f), BeF(expected, 100);
    Be(expected, 1, 4), Be(expected, 2, 4), Be(expected, 3, 4);
    OwnedBuffer a;
    ASSERT_EQ(0, Peripheral_Functions_Write[5](&ai, &a.b));
    EXPECT_EQ(expected, a.bytes());

    Peripheral_AnalogOutput ao{};
    ao.conversion = 1, ao.unit = 3, ao.inMax = 100, ao.outMax = 10;
    expected = {2, 1, 3};
    BeF(expected, 0), BeF(expected, 100), BeF(expected, 0), BeF(expected, 10);
    Be(expected, 0, 12);
    OwnedBuffer o;
    ASSERT_EQ(0, Peripheral_Functions_Write[6](&ao, &o.b));
    EXPECT_EQ(expected, o.bytes());
    EXPECT_EQ(Peripheral_Function_FileSize[6], expected.size());

    Peripheral_RTC rtc{nullptr, 0x1234};
    OwnedBuffer r;
    ASSERT_EQ(0, Peripheral_Functions_Write[10](&rtc, &r.b));
    EXPECT_EQ((Bytes{1, 0x12, 0x34}), r.bytes());
    for (int t : {0, 1, 4, 7, 8}) EXPECT_EQ(nullptr, Peripheral_Functions_Init[t]) << t;
}

TEST(PeripheralSettings, AnalogInputReadsEveryVersionWithItsDefaults) {
    struct Case { const char* what; Bytes record; int result; const char* sensor; uint8_t unit; float inMax; uint32_t filter; };
    Bytes v2 = {2, 1, 2};  // measurement Ohm, legacy index 2
    BeF(v2, 1), BeF(v2, 2), BeF(v2, 3), BeF(v2, 4), Be(v2, 9, 4), Be(v2, 0, 8);
    Bytes v3 = {3, 0, 5, 7};
    BeF(v3, 0), BeF(v3, 20), BeF(v3, 0), BeF(v3, 1), Be(v3, 0, 12);
    Bytes v4long = {4, 2};
    for (int i = 0; i < 30; i++) v4long.push_back('x');
    v4long.push_back(0), v4long.push_back(9);
    const Case cases[] = {
        {"v1", {1, 2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9}, 0, "None", 0, 10, 7},
        {"v2 legacy PT1000", v2, 0, "PT1000", 0, 2, 9},
        {"v2 legacy 9", {2, 0, 9}, 0, "None", 0, 10, 0},
        {"v3 NI1000LG unit 7", v3, 0, "NI1000LG", 7, 20, 0},
        {"v4 long sensor cut", v4long, 0, "xxxxxxxxxxxxxxxxxxxxxxxx", 9, 10, 0},
        {"unknown version", {5, 1}, -2, "None", 0, 10, 0},
        {"empty", {}, -1, "None", 0, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peripheral_AnalogInput s{};
        strcpy(s.sensor, "Linear");
        s.unit = 3, s.inMax = 55;
        OwnedBuffer b(c.record);
        EXPECT_EQ(c.result, Peripheral_Functions_Read[5](&s, &b.b));
        EXPECT_STREQ(c.sensor, s.sensor);
        EXPECT_EQ(c.unit, s.unit);
        EXPECT_EQ(c.inMax, s.inMax);
        EXPECT_EQ(c.filter, s.filterValue);
    }
}

TEST(PeripheralSettings, OtherKindsReadTheirRecordsAndRefuseUnknownVersions) {
    Peripheral_AnalogOutput ao{};
    OwnedBuffer v1({1, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6});
    EXPECT_EQ(0, Peripheral_Functions_Read[6](&ao, &v1.b));
    EXPECT_EQ(100.0f, ao.inMax);
    EXPECT_EQ(10.0f, ao.outMax);
    EXPECT_EQ(6u, ao.filterAggression);
    OwnedBuffer v9({9});
    EXPECT_EQ(-2, Peripheral_Functions_Read[6](&ao, &v9.b));

    Peripheral_DigitalInput di{};
    OwnedBuffer truncated({1, 1, 0, 0, 0, 0, 0, 0, 1, 0x2C});
    EXPECT_EQ(0, Peripheral_Functions_Read[2](&di, &truncated.b));
    EXPECT_EQ(1, di.inverted);
    EXPECT_EQ(300u, di.minOnTime);
    OwnedBuffer d2({2});
    EXPECT_EQ(-2, Peripheral_Functions_Read[3](&di, &d2.b));

    Peripheral_RTC rtc{};
    OwnedBuffer r({1, 0, 60});
    EXPECT_EQ(0, Peripheral_Functions_Read[10](&rtc, &r.b));
    EXPECT_EQ(60, rtc.interval);
    OwnedBuffer r2({2, 0, 1});
    EXPECT_EQ(-1, Peripheral_Functions_Read[10](&rtc, &r2.b));
    OwnedBuffer g({2});
    EXPECT_EQ(-1, Peripheral_Functions_Read[9](nullptr, &g.b));
}

// JSON -> record -> object -> JSON: what the cloud edits comes back as it will be shown.
json_t* RoundTrip(int type, const char* json) {
    json_t* in = json_loads(json, 0, nullptr);
    OwnedBuffer b;
    EXPECT_EQ(0, Peripheral_Functions_FromJSON[type](in, &b.b));
    json_decref(in);
    void* settings = nullptr;
    EXPECT_EQ(0, Peripheral_Functions_Init[type](nullptr, &settings));
    EXPECT_EQ(0, Peripheral_Functions_Read[type](settings, &b.b));
    EXPECT_EQ(0u, b.b.unread);
    json_t* out = Peripheral_Functions_ToJSON[type](settings);
    Peripheral_Functions_Dispose[type](&settings);
    EXPECT_EQ(nullptr, settings);
    return out;
}

TEST(PeripheralSettings, JsonFormsTakeDefaultsAndRanges) {
    TempRoot root;
    struct Case { int type; const char* in; const char* out; };
    const Case cases[] = {
        {5, "{}", R"({"measurement":"Voltage","sensor":"None","unit":0,"linear":{"inMin":0.0,"inMax":10.0,"outMin":0.0,"outMax":100.0},"filter":{"value":0,"threshold":0,"aggression":0}})"},
        {5, R"({"unit":27,"sensor":"Linear","measurement":"mA","linear":{"inMax":20}})", R"({"measurement":"mA","sensor":"Linear","unit":0,"linear":{"inMin":0.0,"inMax":20.0,"outMin":0.0,"outMax":100.0},"filter":{"value":0,"threshold":0,"aggression":0}})"},
        {5, R"({"unit":-1,"sensor":"PT1000","measurement":"mA","filter":{"value":3,"threshold":"x"}})", R"({"measurement":"Ohm","sensor":"PT1000","unit":0,"linear":{"inMin":0.0,"inMax":10.0,"outMin":0.0,"outMax":100.0},"filter":{"value":3,"threshold":0,"aggression":0}})"},
        {6, R"({"conversion":"Linear","unit":26})", R"({"conversion":"Linear","unit":26,"linear":{"inMin":0.0,"inMax":100.0,"outMin":0.0,"outMax":10.0},"filter":{"value":0,"threshold":0,"aggression":0}})"},
        {2, R"({"inverted":5,"minOnTime":500,"maxOffTime":1.5})", R"({"inverted":true,"minOnTime":500,"maxOnTime":0,"minOffTime":0,"maxOffTime":0})"},
        {3, R"({"inverted":"yes"})", R"({"inverted":false,"minOnTime":0,"maxOnTime":0,"minOffTime":0,"maxOffTime":0})"},
        {10, R"({"interval":65537})", R"({"interval":1})"},
        {9, R"({"x":1})", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        json_t* out = RoundTrip(c.type, c.in);
        json_t* expected = json_loads(c.out, 0, nullptr);
        EXPECT_TRUE(json_equal(expected, out)) << json_dumps(out, JSON_COMPACT);
        json_decref(out);
        json_decref(expected);
    }
    // A sensor curve that exists lends its measurement.
    json_t* curve = json_loads(R"({"start":0,"step":1,"values":[1,2],"measurement":"mA"})", 0, nullptr);
    ASSERT_EQ(0, SensorCurve_Install("Loop", curve));
    json_decref(curve);
    json_t* out = RoundTrip(5, R"({"sensor":"Loop"})");
    EXPECT_STREQ("mA", json_string_value(json_object_get(out, "measurement")));
    json_decref(out);
    SensorCurve_Dispose();
}

TEST(PeripheralSettings, AnalogConversions) {
    TempRoot root;
    Peripheral_AnalogInput ai{};
    strcpy(ai.sensor, "Linear");
    ai.inMax = 10, ai.outMax = 100;
    EXPECT_FLOAT_EQ(25.0f, Peripheral_AnalogInput_Convert(&ai, 2.5));
    EXPECT_FLOAT_EQ(120.0f, Peripheral_AnalogInput_Convert(&ai, 12));
    ai.inMax = 0, ai.outMin = 7;
    EXPECT_FLOAT_EQ(7.0f, Peripheral_AnalogInput_Convert(&ai, 3));
    strcpy(ai.sensor, "PT1000");  // no such curve: the raw value passes
    EXPECT_FLOAT_EQ(1085.5f, Peripheral_AnalogInput_Convert(&ai, 1085.5));
    strcpy(ai.sensor, "None");
    EXPECT_FLOAT_EQ(3.25f, Peripheral_AnalogInput_Convert(&ai, 3.25));
    EXPECT_FLOAT_EQ(3.25f, Peripheral_AnalogInput_Convert(nullptr, 3.25));
    SensorCurve_Dispose();

    Peripheral_AnalogOutput ao{};
    ao.conversion = 1, ao.inMin = 100, ao.inMax = 0, ao.outMin = 0, ao.outMax = 10;
    EXPECT_FLOAT_EQ(10.0f, Peripheral_AnalogOutput_Convert(&ao, -5));  // clamped to 0 -> outMax
    EXPECT_FLOAT_EQ(5.0f, Peripheral_AnalogOutput_Convert(&ao, 50));
    ao.conversion = 0;
    EXPECT_FLOAT_EQ(-5.0f, Peripheral_AnalogOutput_Convert(&ao, -5));
}

TEST(PeripheralSettings, DigitalHoldTimes) {
    struct Step { int level; uint64_t now; int expected; };
    struct Case { const char* what; uint8_t inverted; uint64_t minOn, maxOn, minOff; std::vector<Step> steps; };
    const Case cases[] = {
        {"min on 500", 0, 500, 0, 0, {{1, 0, 1}, {0, 100, 1}, {0, 499, 1}, {0, 500, 0}, {1, 501, 1}}},
        {"inverted", 1, 0, 0, 0, {{1, 0, 0}, {0, 1, 1}}},
        {"max on pulses", 0, 0, 100, 50, {{1, 0, 1}, {1, 100, 0}, {1, 149, 0}, {1, 150, 1}, {1, 250, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peripheral_DigitalInput s{};
        s.inverted = c.inverted, s.minOnTime = c.minOn, s.maxOnTime = c.maxOn, s.minOffTime = c.minOff;
        for (const Step& st : c.steps) EXPECT_EQ(st.expected, Peripheral_DigitalInput_Apply(&s, st.level, st.now)) << st.now;
    }
    EXPECT_EQ(1, Peripheral_DigitalInput_Apply(nullptr, 1, 0));
    Peripheral_DigitalOutput o{};
    o.inverted = 1;
    EXPECT_EQ(0, Peripheral_DigitalOutput_Apply(&o, 1, 0));
    EXPECT_EQ(1, Peripheral_DigitalOutput_Apply(&o, 0, 1));
}

}  // namespace
