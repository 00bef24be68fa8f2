#include "Libs/Modbus/ModbusPoint.h"

#include <cmath>
#include <cstring>

#include "Libs/VirtualDevice/VirtualPoint.h"
#include "support/ComValueText.h"

namespace {

// One row: the words of a point in register order, the point's type, scale, and what they read as.
struct Case {
    const char* combine;
    uint8_t pointType;
    float scale;
    uint16_t words[4];
    uint8_t type;        // of the combined value
    double number;       // compared within 1e-6 (relative) for reals, exactly for integers
    uint64_t bits;       // exact 64-bit integer where the mode gives one
    bool roundTrip;      // the value decomposes back into the same words
};

constexpr uint64_t kMax = ~0ull;
const Case kCases[] = {
    {"raw16", ComValue_Type_UI16, 1, {0xFFFF}, ComValue_Type_UI16, 65535, 0, true},
    {"raw16s", ComValue_Type_I16, 1, {0xFFFF}, ComValue_Type_I16, -1, 0, true},
    {"raw16", ComValue_Type_FLOAT, 0.5f, {43}, ComValue_Type_FLOAT, 21.5, 0, true},
    {"uint32_be", ComValue_Type_UI32, 1, {1, 0}, ComValue_Type_UI32, 65536, 0, true},
    {"uint32_le", ComValue_Type_UI32, 1, {1, 0}, ComValue_Type_UI32, 1, 0, true},
    {"int32_be", ComValue_Type_I32, 1, {0xFFFF, 0xFFFE}, ComValue_Type_I32, -2, 0, true},
    {"int32_le", ComValue_Type_I32, 1, {0xFFFE, 0xFFFF}, ComValue_Type_I32, -2, 0, true},
    // A meter count beyond a single float's 24 bits reads exactly (80877102, not 80877104).
    {"uint32_be", ComValue_Type_UI32, 1, {0x04D2, 0x162E}, ComValue_Type_UI32, 80877102, 0, true},
    {"int32_be", ComValue_Type_I32, 1, {0xFB2D, 0xE9D2}, ComValue_Type_I32, -80877102, 0, true},
    {"uint32_le", ComValue_Type_DOUBLE, 1, {0xFFFF, 0xFFFF}, ComValue_Type_DOUBLE, 4294967295.0, 0, false},
    {"float32_be", ComValue_Type_FLOAT, 1, {0x41C8, 0x0000}, ComValue_Type_FLOAT, 25.0, 0, true},
    {"float32_le", ComValue_Type_FLOAT, 1, {0x0000, 0x41C8}, ComValue_Type_FLOAT, 25.0, 0, true},
    {"uint64_be", ComValue_Type_UI64, 1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, ComValue_Type_UI64, 0, kMax, true},
    {"uint64_le", ComValue_Type_UI64, 1, {0x0001, 0x0002, 0x0003, 0x0004}, ComValue_Type_UI64, 0,
     0x0004000300020001ull, true},
    {"int64_be", ComValue_Type_I64, 1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, ComValue_Type_I64, 0, (uint64_t)-2ll, true},
    {"int64_le", ComValue_Type_I64, 1, {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}, ComValue_Type_I64, 0, (uint64_t)-2ll, true},
    // With a scale the exact integer passes through a single float: 2 x 16777217 loses its last bit.
    {"uint64_be", ComValue_Type_UI64, 2, {0, 0, 0x0100, 0x0001}, ComValue_Type_UI64, 0, 33554432ull, false},
    {"float64_be", ComValue_Type_DOUBLE, 1, {0x4039, 0, 0, 0}, ComValue_Type_DOUBLE, 25.0, 0, true},
    {"float64_le", ComValue_Type_DOUBLE, 1, {0, 0, 0, 0x4039}, ComValue_Type_DOUBLE, 25.0, 0, true},
};

ModbusPoint MakePoint(VirtualPoint* vp, const Case& c)
{
    ModbusPoint p;
    memset(&p, 0, sizeof(p));
    p.point = vp;
    p.combine = ModbusCombine_Parse(c.combine);
    p.scale = c.scale;
    p.registerCount = ModbusCombine_RegisterCount(p.combine);
    for (int k = 0; k < p.registerCount; k++) {
        p.registers[k] = ModbusRegister{3, (uint16_t)(100 + k), c.words[k], 1};
    }
    return p;
}

TEST(ModbusCombine, EveryModeReadsAndWritesItsWords)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.combine << " scale " << c.scale);
        VirtualPoint vp;
        memset(&vp, 0, sizeof(vp));
        vp.value.type = c.pointType;
        ModbusPoint p = MakePoint(&vp, c);
        ComValue v;
        ModbusPoint_CombineToComValue(&p, &v);
        ASSERT_EQ(c.type, v.type) << ComValue_ToString(&v);
        if (c.type == ComValue_Type_UI64 || c.type == ComValue_Type_I64) EXPECT_EQ(c.bits, v.value.UI64);
        else if (c.type == ComValue_Type_UI32 || c.type == ComValue_Type_I32) EXPECT_EQ((int64_t)c.number, ComValue_ToInt64(&v));
        else EXPECT_NEAR(c.number, ComValue_ToDouble(&v), std::fabs(c.number) * 1e-6);
        if (!c.roundTrip) continue;
        uint16_t back[4] = {9, 9, 9, 9};
        ModbusPoint_DecomposeFromComValue(&p, &v, back);
        for (int k = 0; k < 4; k++) EXPECT_EQ(k < p.registerCount ? c.words[k] : 0, back[k]) << "word " << k;
    }
}

TEST(ModbusCombine, NamesCountsAndUnknownTexts)
{
    EXPECT_EQ(ModbusCombine_raw16, ModbusCombine_Parse(nullptr));
    EXPECT_EQ(ModbusCombine_raw16, ModbusCombine_Parse("uint32"));
    EXPECT_EQ(ModbusCombine_float64_le, ModbusCombine_Parse("float64_le"));
    EXPECT_EQ(1, ModbusCombine_RegisterCount(99));
    EXPECT_EQ(2, ModbusCombine_RegisterCount(ModbusCombine_float32_le));
    EXPECT_EQ(4, ModbusCombine_RegisterCount(ModbusCombine_int64_be));
}

TEST(ModbusCombine, ScaleAndOffsetAreUndoneOnTheWayOut)
{
    VirtualPoint vp;
    memset(&vp, 0, sizeof(vp));
    vp.value.type = ComValue_Type_FLOAT;
    ModbusPoint p;
    memset(&p, 0, sizeof(p));
    p.point = &vp;
    p.combine = ModbusCombine_int32_be;
    p.scale = 0.1f;
    p.offset = -40;
    p.registerCount = 2;
    ComValue v = ParsedComValue("FLOAT(-45.5)");  // (-45.5 + 40) / 0.1 = -55
    uint16_t w[4];
    ModbusPoint_DecomposeFromComValue(&p, &v, w);
    EXPECT_EQ(0xFFFF, w[0]);
    EXPECT_EQ((uint16_t)-55, w[1]);
    ModbusRegister r0{3, 0, w[0], 1}, r1{3, 1, w[1], 1};
    p.registers[0] = r0;
    p.registers[1] = r1;
    ComValue back;
    ModbusPoint_CombineToComValue(&p, &back);
    EXPECT_NEAR(-45.5, ComValue_ToFloat(&back), 1e-4);
}

TEST(ModbusCombine, RegistersFollowOnOnlyWithoutWrapping)
{
    struct C { uint8_t f1; uint16_t a0; uint8_t f2; uint16_t a1; int contiguous; };
    const C cases[] = {{3, 100, 3, 101, 1}, {3, 100, 3, 102, 0}, {3, 100, 4, 101, 0}, {3, 65535, 3, 0, 0}};
    for (const C& c : cases) {
        SCOPED_TRACE(c.a0);
        ModbusPoint p;
        memset(&p, 0, sizeof(p));
        p.registerCount = 2;
        p.registers[0] = ModbusRegister{c.f1, c.a0, 0, 0};
        p.registers[1] = ModbusRegister{c.f2, c.a1, 0, 0};
        EXPECT_EQ(c.contiguous, ModbusPoint_Contiguous(&p));
    }
}

}  // namespace
