#include "Libs/Memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
std::vector<uint8_t> V(std::initializer_list<int> l)
{
    std::vector<uint8_t> v;
    for (int x : l) v.push_back((uint8_t)x);
    return v;
}
}  // namespace

TEST(Memory, IntegersInBothByteOrders)
{
    uint8_t b[8] = {};
    uint32_t u32 = 0x11223344;
    EXPECT_EQ(4, Memory_UInt32ToBuffer(&u32, b));
    EXPECT_EQ(V({0x11, 0x22, 0x33, 0x44}), std::vector<uint8_t>(b, b + 4));
    EXPECT_EQ(4, Memory_UInt32ToBufferLE(&u32, b));
    EXPECT_EQ(V({0x44, 0x33, 0x22, 0x11}), std::vector<uint8_t>(b, b + 4));

    uint32_t u24 = 0xAA123456;
    EXPECT_EQ(3, Memory_UInt24ToBuffer(&u24, b));
    EXPECT_EQ(V({0x12, 0x34, 0x56}), std::vector<uint8_t>(b, b + 3));
    EXPECT_EQ(3, Memory_UInt24ToBufferLE(&u24, b));
    EXPECT_EQ(V({0x56, 0x34, 0x12}), std::vector<uint8_t>(b, b + 3));

    uint64_t u64 = 0x0102030405060708ull, r64 = 0;
    EXPECT_EQ(8, Memory_UInt64ToBuffer(&u64, b));
    EXPECT_EQ(8, Memory_ParseUInt64(b, &r64));
    EXPECT_EQ(u64, r64);
    EXPECT_EQ(1, b[0]);
    EXPECT_EQ(8, Memory_ParseUInt64LE(b, &r64));
    EXPECT_EQ(0x0807060504030201ull, r64);
}

TEST(Memory, SignedValuesRoundTrip)
{
    uint8_t b[8];
    int16_t i16 = -2, r16 = 0;
    Memory_Int16ToBuffer(&i16, b);
    EXPECT_EQ(V({0xFF, 0xFE}), std::vector<uint8_t>(b, b + 2));
    Memory_ParseInt16(b, &r16);
    EXPECT_EQ(-2, r16);
    int32_t i32 = INT32_MIN, r32 = 0;
    Memory_Int32ToBufferLE(&i32, b);
    Memory_ParseInt32LE(b, &r32);
    EXPECT_EQ(INT32_MIN, r32);
    int64_t i64 = -1234567890123ll, r64 = 0;
    Memory_Int64ToBuffer(&i64, b);
    Memory_ParseInt64(b, &r64);
    EXPECT_EQ(i64, r64);
    int8_t i8 = -128, r8 = 0;
    EXPECT_EQ(1, Memory_Int8ToBuffer(&i8, b));
    Memory_ParseInt8(b, &r8);
    EXPECT_EQ(-128, r8);
}

TEST(Memory, FloatsTravelAsBigEndianBitPatterns)
{
    uint8_t b[8];
    double one = 1.0, back = 0;
    EXPECT_EQ(8, Memory_Double64ToBuffer(&one, b));
    EXPECT_EQ(V({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), std::vector<uint8_t>(b, b + 8));
    EXPECT_EQ(8, Memory_ParseDouble64(b, &back));
    EXPECT_EQ(1.0, back);
    float f = -2.5f, fb = 0;
    EXPECT_EQ(4, Memory_Float32ToBuffer(&f, b));
    EXPECT_EQ(V({0xC0, 0x20, 0, 0}), std::vector<uint8_t>(b, b + 4));
    Memory_ParseFloat32(b, &fb);
    EXPECT_EQ(-2.5f, fb);
}

TEST(Memory, BlockHelpers)
{
    uint8_t b[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(2, Memory_Find(b, 3, 6));
    EXPECT_EQ(-1, Memory_Find(b, 3, 2));
    EXPECT_EQ(2, Memory_CopyS(b, 4, b, 0, 2));
    EXPECT_EQ(V({1, 2, 3, 4, 1, 2}), std::vector<uint8_t>(b, b + 6));
    EXPECT_EQ(3, Memory_Set(b, 9, 3));
    EXPECT_EQ(6, Memory_SetZero(b, 6));
    EXPECT_EQ(V({0, 0, 0, 0, 0, 0}), std::vector<uint8_t>(b, b + 6));
    EXPECT_EQ(0, isLittleEndian());
}
