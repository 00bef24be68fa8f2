#include "Libs/JSON/json_extend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

struct ValueDeleter {
    void operator()(json_value* v) const { json_value_free(v); }
};
using Doc = std::unique_ptr<json_value, ValueDeleter>;

Doc Parse(const char* text)
{
    json_value* v = json_parse(text, strlen(text));
    EXPECT_NE(nullptr, v) << text;
    return Doc(v);
}

const char* kDoc = R"({"i": 7, "d": 2.9, "nd": -2.9, "s": "12", "sx": "12abc", "e": "", "neg": "-1",
    "u32max": "4294967295", "u32over": "4294967296", "u64": "18446744073709551615", "u64over": "18446744073709551616",
    "i64": 9223372036854775807, "huge": 1e300, "tiny": -1e300, "big": 4294967297,
    "bt": true, "bf": false, "tt": "True", "tf": "false", "tno": "no", "n": null, "o": {}, "a": [1],
    "dup": 1, "dup": 2})";

TEST(JsonExtend, IntegerGetters)
{
    Doc d = Parse(kDoc);
    struct Case { const char* name; int r32; int32_t i32; int ru; uint32_t u32; int r64; uint64_t u64; };
    const Case cases[] = {
        {"i", 0, 7, 0, 7, 0, 7},
        {"d", 0, 2, 0, 2, 0, 2},
        {"nd", 0, -2, 0, 0, 0, 0},                       // negative doubles clamp to 0 unsigned
        {"s", 0, 12, 0, 12, 0, 12},
        {"sx", -4, -9, -4, 9, -4, 9},                    // must be wholly a number
        {"e", -4, -9, -4, 9, -4, 9},
        {"neg", 0, -1, -4, 9, -4, 9},                    // unsigned getters refuse a minus
        {"u32max", -4, -9, 0, UINT32_MAX, 0, UINT32_MAX},
        {"u32over", -4, -9, -4, 9, 0, 4294967296ull},
        {"u64", -4, -9, -4, 9, 0, UINT64_MAX},           // all 64 bits, whatever long is
        {"u64over", -4, -9, -4, 9, -4, 9},
        {"i64", 0, -1, 0, UINT32_MAX, 0, 9223372036854775807ull},
        {"big", 0, 1, 0, 1, 0, 4294967297ull},           // low 32 bits
        {"huge", 0, INT32_MAX, 0, UINT32_MAX, 0, UINT64_MAX},
        {"tiny", 0, INT32_MIN, 0, 0, 0, 0},
        {"bt", -3, -9, -3, 9, -3, 9},
        {"n", -3, -9, -3, 9, -3, 9},
        {"o", -3, -9, -3, 9, -3, 9},
        {"a", -3, -9, -3, 9, -3, 9},
        {"none", -2, -9, -2, 9, -2, 9},
        {"dup", 0, 1, 0, 1, 0, 1},                       // the first of duplicate names wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t i32 = -9;
        uint32_t u32 = 9;
        uint64_t u64 = 9;
        EXPECT_EQ(c.r32, json_extend_getIntValueByName(d.get(), c.name, &i32));
        EXPECT_EQ(c.i32, i32);
        EXPECT_EQ(c.ru, json_extend_getUIntValueByName(d.get(), c.name, &u32));
        EXPECT_EQ(c.u32, u32);
        EXPECT_EQ(c.r64, json_extend_getUInt64ValueByName(d.get(), c.name, &u64));
        EXPECT_EQ(c.u64, u64);
    }
}

TEST(JsonExtend, RealBoolAndTextGetters)
{
    Doc d = Parse(kDoc);
    struct DCase { const char* name; int result; double out; };
    const DCase ds[] = {{"d", 0, 2.9}, {"i", 0, 7}, {"s", 0, 12}, {"sx", -4, -1}, {"bt", -3, -1}, {"none", -2, -1}};
    for (const DCase& c : ds) {
        SCOPED_TRACE(c.name);
        double out = -1;
        float f = -1;
        EXPECT_EQ(c.result, json_extend_getDblValueByName(d.get(), c.name, &out));
        EXPECT_DOUBLE_EQ(c.out, out);
        EXPECT_EQ(c.result, json_extend_getFloatValueByName(d.get(), c.name, &f));
        EXPECT_FLOAT_EQ((float)c.out, f);
    }
    float f = 0;
    EXPECT_EQ(0, json_extend_getFloatValueByName(d.get(), "tiny", &f));
    EXPECT_TRUE(std::isinf(f) && f < 0);

    struct BCase { const char* name; int result; uint8_t out; };
    const BCase bs[] = {
        {"bt", 0, 1}, {"bf", 0, 0}, {"tt", 0, 1}, {"tf", 0, 0}, {"i", 0, 1}, {"nd", 0, 0}, {"d", 0, 1},
        {"tno", -4, 9}, {"n", -3, 9}, {"a", -3, 9}, {"none", -2, 9},
    };
    for (const BCase& c : bs) {
        SCOPED_TRACE(c.name);
        uint8_t out = 9;
        EXPECT_EQ(c.result, json_extend_getBoolValueByName(d.get(), c.name, &out));
        EXPECT_EQ(c.out, out);
    }

    const char* text = "keep";
    EXPECT_EQ(0, json_extend_getStringValueByName(d.get(), "sx", &text));
    EXPECT_STREQ("12abc", text);
    EXPECT_EQ(JsonExtendResult_wrongType, json_extend_getStringValueByName(d.get(), "i", &text));
    EXPECT_EQ(nullptr, text);  // set to null first

    json_value* node = nullptr;
    EXPECT_EQ(0, json_extend_getNodeByName(d.get(), "n", &node));
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(json_null, node->type);
    EXPECT_EQ(0, json_extend_getArrayByName(d.get(), "a", &node));
    EXPECT_EQ(json_array, node->type);
    node = nullptr;
    EXPECT_EQ(JsonExtendResult_wrongType, json_extend_getArrayByName(d.get(), "o", &node));
    EXPECT_EQ(nullptr, node);
}

TEST(JsonExtend, ObjectChecksAndUnderscoreVariants)
{
    Doc d = Parse(kDoc);
    Doc arr = Parse("[1, 2]");
    int32_t v = 0;
    EXPECT_EQ(JsonExtendResult_wrongType, json_extend_getIntValueByName(nullptr, "i", &v));
    EXPECT_EQ(JsonExtendResult_notObject, json_extend_getIntValueByName(arr.get(), "i", &v));

    Doc other = Parse(R"({"i": "x"})");
    json_value* objects[] = {arr.get(), nullptr, other.get(), d.get()};
    EXPECT_EQ(0, json_extend_getIntValueByName_(objects, 4, "i", &v));
    EXPECT_EQ(7, v);
    EXPECT_EQ(JsonExtendResult_missing, json_extend_getIntValueByName_(objects, 4, "none", &v));
    EXPECT_EQ(-1, json_extend_getIntValueByName_(objects + 1, 1, "i", &v));
}

}  // namespace
