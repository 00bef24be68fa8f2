#include "Libs/Communication/ComValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Libs/Communication/ComUnit.h"
#include "support/ComValueText.h"

namespace {

uint8_t BoolOf(const ComValue& v) { return ComValue_ToBool(&v); }

ComValue Float(float f)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetFloat(&v, f, 1);
    return v;
}

ComValue Double(double d)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetDouble(&v, d, 1);
    return v;
}

struct ParseCase {
    const char* text;
    int result;
    const char* form;  // text form of the parsed value, when it parsed
};

const ParseCase kParseCases[] = {
    {"UI8(0)", 6, "UI8(0)"},
    {"UI16(65535)", 11, "UI16(65535)"},
    {"UI32(0x10)", -11, nullptr},  // only the digit 0 is an unsigned decimal
    {"UI32(-1)", -11, nullptr},    // an unsigned text carries no sign
    {"UI32()", -10, nullptr},
    {"UI64(18446744073709551615)", 26, "UI64(18446744073709551615)"},
    {"I32(0x10)", 9, "I32(16)"},
    {"I32(010)", 8, "I32(8)"},
    {"I8(-5)", 6, "I8(-5)"},
    {"I64(-9000000000)", 16, "I64(-9000000000)"},
    {"I16(1x)", -17, nullptr},
    {"BOOL(True)", 10, "BOOL(True)"},
    {"BOOL(true)", 10, "BOOL(True)"},
    {"BOOL(False)", 11, "BOOL(False)"},
    {"BOOL(TRUE)", -22, nullptr},
    {"BOOL(FALSE)", -23, nullptr},
    {"BOOL(yes)", -24, nullptr},
    {"FLOAT(1.5)", 10, "FLOAT(1.50)"},
    {"FLOAT(abc)", -25, nullptr},
    {"DOUBLE(2)", 9, "DOUBLE(2.0000)"},
    {"DOUBLE(2.5x)", -28, nullptr},
    {"STRING(Core)", 12, "STRING(Core)"},
    // A STRING keeps every ")" it holds: its value runs to the last one.
    {"STRING(a)b)", 11, "STRING(a)b)"},
    {"STRING(f(x) = 1)", 16, "STRING(f(x) = 1)"},
    {"STRING())", 9, "STRING())"},
    {"STRING(a)b", 9, "STRING(a)"},
    {"STRING(a", -5, nullptr},
    {"STRING()", 8, "STRING()"},
    {"NONE()", 6, "NONE()"},
    {"NONE(ignored)", 13, "NONE()"},
    {"UUID(a0b1c2d3-e4f5-0102-0005-AABBCCDDEEFF)", 42, "UUID(a0b1c2d3-e4f5-0102-0005-aabbccddeeff)"},
    {"UUID(a0b1c2d3e4f501020005aabbccddeeff)", -30, nullptr},
    {"MAC(a0:b1:c2:d3:e4:f5)", 22, "MAC(a0b1c2d3e4f5)"},
    {"MAC(a0b1c2d3e4f5)", 17, "MAC(a0b1c2d3e4f5)"},
    {"MAC(a0b1c2)", -33, nullptr},
    {"MAC(a0b1c2d3e4f5aa)", -34, nullptr},
    {"E48ID(zz)", -31, nullptr},
    {"E48ID(0102030405060)", -32, nullptr},
    {"IP(192.168.1.1)", 15, "IP(192.168.1.1)"},
    {"IP(192.168)", -35, nullptr},
    {"IP(1.2.3.4x)", -36, nullptr},
    {"BUFFER(00ff10)", 14, "BUFFER(00ff10)"},
    {"BUFFER()", 8, "BUFFER()"},
    {"BUFFER(0g)", -29, nullptr},
    {"BUFFER(abc)", -29, nullptr},
    {"UI8", -2, nullptr},
    {"(5)", -3, nullptr},
    {"TOOLONGTYPENAME1(5)", -3, nullptr},
    {"ui8(5)", -4, nullptr},
    {"UI8(5", -5, nullptr},
};

TEST(ComValueParse, TableOfTextsAndResults)
{
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.text);
        ComValue v;
        ComValue_SetString(&v, "untouched", 0);
        EXPECT_EQ(c.result, ComValue_Parse(c.text, &v));
        if (c.result > 0)
            EXPECT_STREQ(c.form, ComValue_ToString(&v));
        else
            EXPECT_STREQ("STRING(untouched)", ComValue_ToString(&v));  // out is not touched
    }
    EXPECT_EQ(-1, ComValue_Parse(nullptr, nullptr));
    EXPECT_EQ(6, ComValue_Parse("UI8(7)", nullptr));
}

TEST(ComValueParse, LongStringIsCutTo128Characters)
{
    std::string text = "STRING(" + std::string(200, 'x') + ")";
    ComValue v;
    EXPECT_EQ((int)text.size(), ComValue_Parse(text.c_str(), &v));
    EXPECT_EQ(std::string(128, 'x'), v.value.STRING);
    EXPECT_EQ(129, v.size);
}

TEST(ComValueText, FormsOfEveryKind)
{
    ComValue v;
    EXPECT_STREQ("NULL()", ComValue_ToString(nullptr));
    ComValue_Clear(&v);
    v.type = 18;
    EXPECT_STREQ("UNKNOWN()", ComValue_ToString(&v));
    EXPECT_STREQ("", ComValue_ToString_ex(&v));
    EXPECT_STREQ("UNKNOWN", ComValue_Type_ToString(200));

    v = ParsedComValue("BOOL(True)");
    EXPECT_STREQ("true", ComValue_ToString_ex(&v));
    v = ParsedComValue("BOOL(False)");
    EXPECT_STREQ("false", ComValue_ToString_ex(&v));
    v = Float(1.5f);
    EXPECT_STREQ("1.50", ComValue_ToString_ex(&v));
    v = ParsedComValue("NONE()");
    EXPECT_STREQ("", ComValue_ToString_ex(&v));
    v = ParsedComValue("UUID(00112233-4455-6677-8899-aabbccddeeff)");
    EXPECT_STREQ("00112233-4455-6677-8899-aabbccddeeff", ComValue_ToString_ex(&v));

    EXPECT_EQ(ComValue_Type_STRING, ComValue_Type_Parse("STRING"));
    EXPECT_EQ(ComValue_Type_NONE, ComValue_Type_Parse("string"));
}

TEST(ComValueString, SetRefusesOrCutsLongTexts)
{
    ComValue v;
    ComValue_SetString(&v, "keep", 0);
    std::string long129(129, 'a');
    EXPECT_EQ(-1, ComValue_SetString(&v, long129.c_str(), 0));
    EXPECT_STREQ("keep", v.value.STRING);
    EXPECT_EQ(0, ComValue_SetString(&v, long129.c_str(), 1));
    EXPECT_EQ(std::string(128, 'a'), v.value.STRING);
    EXPECT_EQ(129, v.size);
    EXPECT_EQ(129, ComValue_GetSize(&v));
}

TEST(ComValueCompare, ToleranceBelongsToTheLeftOperand)
{
    struct Case {
        ComValue a, b;
        int different;
    };
    const Case cases[] = {
        {Float(1.0f), Float(1.005f), 0},
        {Float(1.0f), Float(1.02f), 1},
        {Double(1.0), Double(1.00005), 0},
        {Double(1.0), Double(1.0002), 1},
        {Double(1.0), Float(1.0f), 0},
        {Float(1.0f), Double(1.0), 0},
        {ParsedComValue("UI8(1)"), ParsedComValue("I8(1)"), 1},
        {ParsedComValue("UI8(1)"), ParsedComValue("UI16(1)"), 1},
        {ParsedComValue("NONE()"), ParsedComValue("NONE()"), 0},
        {ParsedComValue("NONE()"), ParsedComValue("UI8(0)"), 1},
        {ParsedComValue("STRING(a)"), ParsedComValue("STRING(a)"), 0},
        {ParsedComValue("STRING(a)"), ParsedComValue("STRING(b)"), 1},
        {ParsedComValue("BUFFER(0102)"), ParsedComValue("BUFFER(010203)"), 1},
        {ParsedComValue("BUFFER(0102)"), ParsedComValue("BUFFER(0102)"), 0},
        {ParsedComValue("IP(1.2.3.4)"), ParsedComValue("IP(1.2.3.5)"), 1},
        {ParsedComValue("UI64(5)"), ParsedComValue("UI64(5)"), 0},
        {Double(NAN), Double(1.0), 1},  // leaving NaN is a change
        {Float(NAN), Float(NAN), 0},
    };
    for (const Case& c : cases) {
        std::string a = ComValue_ToString(&c.a);
        std::string b = ComValue_ToString(&c.b);
        SCOPED_TRACE(a + " vs " + b);
        EXPECT_EQ(c.different, ComValue_Compare(&c.a, &c.b));
    }
}

TEST(ComValueConvert, ReadersFollowTheConversionTable)
{
    EXPECT_EQ(0, BoolOf(ParsedComValue("I8(-1)")));
    EXPECT_EQ(1, BoolOf(ParsedComValue("UI8(7)")));
    EXPECT_EQ(1, BoolOf(Float(1.0f)));
    EXPECT_EQ(0, BoolOf(Float(0.99f)));
    EXPECT_EQ(1, BoolOf(ParsedComValue("STRING(True)")));
    EXPECT_EQ(0, BoolOf(ParsedComValue("STRING(yes)")));

    ComValue v = ParsedComValue("UI64(4294967297)");
    EXPECT_EQ(1, ComValue_ToInt32(&v));  // low 32 bits
    EXPECT_EQ(4294967297ll, ComValue_ToInt64(&v));
    v = ParsedComValue("I16(-2)");
    EXPECT_EQ(-2, ComValue_ToInt32(&v));
    EXPECT_EQ(-2.0, ComValue_ToDouble(&v));
    v = ParsedComValue("BOOL(True)");
    EXPECT_EQ(1, ComValue_ToInt32(&v));
    EXPECT_EQ(1.0f, ComValue_ToFloat(&v));
    EXPECT_EQ(1.0, ComValue_ToDouble(&v));
    v = ParsedComValue("STRING(12)");
    EXPECT_EQ(0, ComValue_ToInt32(&v));
    EXPECT_EQ(0.0, ComValue_ToDouble(&v));
}

// Reals into integers are defined for every input, so x86 and a 32-bit MIPS unit agree.
TEST(ComValueConvert, RealsToIntegersAreDefinedForEveryInput)
{
    struct Case {
        double d;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
    };
    const Case cases[] = {
        {2.9, 2, 2u, 2},
        {-2.9, -2, 4294967294u, -2},
        {NAN, 0, 0u, 0},
        {INFINITY, 0, 0u, 0},
        {-INFINITY, 0, 0u, 0},
        {4294967296.0 + 5, 5, 5u, 4294967301ll},
        {1180591620717411303424.0, 0, 0u, 0},  // 2^70: a multiple of 2^64
        {-9223372036854775808.0, 0, 0u, INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        ComValue v = Double(c.d);
        EXPECT_EQ(c.i32, ComValue_ToInt32(&v));
        EXPECT_EQ(c.u32, ComValue_ToUInt32(&v));
        EXPECT_EQ(c.i64, ComValue_ToInt64(&v));
        v = ParsedComValue("UI8(0)");
        ComValue_SetDouble(&v, c.d, 0);
        EXPECT_EQ((uint8_t)c.u32, v.value.UI8);
    }
    ComValue f = ParsedComValue("FLOAT(0)");
    ComValue_SetDouble(&f, 1e300, 0);  // beyond single range: an infinity, not undefined
    EXPECT_TRUE(std::isinf(f.value.FLOAT));
}

TEST(ComValueConvert, ArithmeticStaysInTheValuesType)
{
    ComValue v = ParsedComValue("UI16(65535)");
    ComValue_Increment(&v, 1.0);
    EXPECT_STREQ("UI16(0)", ComValue_ToString(&v));
    v = ParsedComValue("UI8(255)");
    ComValue_Increment(&v, 1.0);
    EXPECT_STREQ("UI8(0)", ComValue_ToString(&v));
    v = Double(0.5);
    ComValue_Multiply(&v, 3.0);
    EXPECT_STREQ("DOUBLE(1.5000)", ComValue_ToString(&v));
    v = ParsedComValue("I8(-128)");
    ComValue_Decrement(&v, 1);
    EXPECT_STREQ("I8(127)", ComValue_ToString(&v));
    v = ParsedComValue("STRING(x)");
    ComValue_Increment(&v, 1.0);
    EXPECT_STREQ("STRING(x)", ComValue_ToString(&v));
    v = ParsedComValue("BOOL(False)");
    ComValue_Increment(&v, 1.0);
    EXPECT_STREQ("BOOL(False)", ComValue_ToString(&v));
}

TEST(ComValueConvert, SetIntoTypeAndSetSmart)
{
    ComValue v = ParsedComValue("STRING(x)");
    ComValue_SetFloat(&v, 1.5f, 0);
    EXPECT_STREQ("STRING(1.50)", ComValue_ToString(&v));
    ComValue_SetDouble(&v, 2.0, 0);
    EXPECT_STREQ("STRING(2.0000)", ComValue_ToString(&v));
    v = ParsedComValue("BOOL(False)");
    ComValue_SetFloat(&v, 0.99f, 0);
    EXPECT_EQ(0, v.value.BOOL);
    ComValue_SetFloat(&v, 1.0f, 0);
    EXPECT_EQ(1, v.value.BOOL);

    ComValue target = ParsedComValue("UI8(0)");
    ComValue source = ParsedComValue("UI32(300)");
    EXPECT_EQ(0, ComValue_SetSmart(&target, &source));
    EXPECT_STREQ("UI8(44)", ComValue_ToString(&target));  // low bits of the width
    target = ParsedComValue("STRING()");
    source = ParsedComValue("BOOL(True)");
    EXPECT_EQ(0, ComValue_SetSmart(&target, &source));
    EXPECT_STREQ("STRING(true)", ComValue_ToString(&target));
    target = ParsedComValue("DOUBLE(0)");
    source = ParsedComValue("I32(-7)");
    EXPECT_EQ(0, ComValue_SetSmart(&target, &source));
    EXPECT_EQ(-7.0, target.value.DOUBLE);
    for (const char* t : {"NONE()", "BUFFER()", "UUID(00112233-4455-6677-8899-aabbccddeeff)", "MAC(010203040506)",
                          "IP(1.2.3.4)"}) {
        target = ParsedComValue(t);
        EXPECT_EQ(-1, ComValue_SetSmart(&target, &source)) << t;
    }
}

TEST(ComValueConvert, DeltaOfSameTypes)
{
    ComValue a = ParsedComValue("UI8(1)"), b = ParsedComValue("UI8(3)"), out;
    ComValue_Clear(&out);
    EXPECT_EQ(0, ComValue_GetDelta(&a, &b, &out));
    EXPECT_EQ(254, out.value.UI8);
    EXPECT_EQ(ComValue_Type_NONE, out.type);  // the type is not set
    b = ParsedComValue("UI16(3)");
    EXPECT_EQ(1, ComValue_GetDelta(&a, &b, &out));
}

// The raw form's room and length checks count every byte really moved.
TEST(ComValueRaw, ExactlySizedBuffersAreNeverOverrun)
{
    struct Case {
        const char* text;
        int bytes;
    };
    const Case cases[] = {
        {"NONE()", 0},        {"UI8(7)", 1},        {"I16(-2)", 2},          {"UI32(7)", 4},
        {"I64(-1)", 8},       {"BOOL(True)", 1},    {"FLOAT(1.5)", 4},       {"DOUBLE(2)", 8},
        {"STRING(abc)", 129}, {"BUFFER(0102)", 17}, {"MAC(010203040506)", 6}, {"IP(10.0.0.1)", 4},
        {"UUID(00112233-4455-6677-8899-aabbccddeeff)", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ComValue v = ParsedComValue(c.text);
        uint8_t area[160];
        memset(area, 0xEE, sizeof area);
        EXPECT_EQ(-2, ComValue_WriteToBuffer(&v, area, c.bytes - 1));
        EXPECT_EQ(c.bytes, ComValue_WriteToBuffer(&v, area, c.bytes));
        EXPECT_EQ(0xEE, area[c.bytes]);  // nothing beyond the counted bytes

        ComValue back;
        ComValue_Clear(&back);
        back.type = v.type;
        EXPECT_EQ(-2, ComValue_ReadFromBuffer(&back, area, c.bytes - 1));
        EXPECT_EQ(c.bytes, ComValue_ReadFromBuffer(&back, area, c.bytes));
        if (v.type != ComValue_Type_BUFFER) {
            EXPECT_EQ(0, ComValue_Compare(&v, &back));
        } else {
            EXPECT_EQ(0, memcmp(v.value.BUFFER, back.value.BUFFER, 2));
        }
    }
    ComValue u = ParsedComValue("UI32(287454020)");
    uint8_t be[4];
    ComValue_WriteToBuffer(&u, be, 4);
    EXPECT_EQ(0x11, be[0]);
    EXPECT_EQ(0x44, be[3]);
    ComValue bad;
    ComValue_Clear(&bad);
    bad.type = 18;
    EXPECT_EQ(-1, ComValue_WriteToBuffer(&bad, be, 4));
    EXPECT_EQ(-1, ComValue_ReadFromBuffer(&bad, be, 4));
    uint8_t two = 2;
    ComValue b;
    ComValue_Clear(&b);
    b.type = ComValue_Type_BOOL;
    ComValue_ReadFromBuffer(&b, &two, 1);
    EXPECT_EQ(0, b.value.BOOL);  // only the byte 1 reads back as true
}

TEST(ComValueQuickParse, ReturnsTheSharedValueOrNull)
{
    ComValue* v = ComValue_QuickParse("STRING(Replay)");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(&g_ComValue, v);
    EXPECT_STREQ("Replay", v->value.STRING);
    EXPECT_EQ(nullptr, ComValue_QuickParse("STRING(Replay"));
}

TEST(ComUnit, TextsByCode)
{
    EXPECT_STREQ("", ComUnit_PRI[0]);
    EXPECT_STREQ("\xCE\xA9", ComUnit_PRI[2]);
    EXPECT_STREQ("\xC2\xB0" "C", ComUnit_PRI[5]);
    EXPECT_STREQ("kWh", ComUnit_PRI[13]);
    EXPECT_STREQ("y", ComUnit_ToString(26));
    EXPECT_STREQ("", ComUnit_ToString(27));
}

}  // namespace
