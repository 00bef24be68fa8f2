#include "Libs/BitHelper.h"

#include <gtest/gtest.h>

TEST(BitHelper, SetsOnlyForOneAndClearsForAnyOtherValue)
{
    struct Case { uint16_t word; int bit; int value; uint16_t expect; };
    constexpr Case kCases[] = {
        {0x0000, 9, 1, 0x0200}, {0xFFFF, 9, 0, 0xFDFF}, {0xFFFF, 9, 2, 0xFDFF},
        {0x0000, 15, 1, 0x8000}, {0x1234, 16, 1, 0x1234}, {0x1234, -1, 1, 0x1234},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.word << " bit " << c.bit << " = " << c.value);
        uint16_t w = c.word;
        BitHelper_SetBit16(&w, c.bit, c.value);
        EXPECT_EQ(c.expect, w);
    }
    uint8_t b = 0x80;
    BitHelper_SetBit(&b, 0, 1);
    BitHelper_SetBit(&b, 7, 5);
    BitHelper_SetBit(&b, 8, 1);
    EXPECT_EQ(0x01, b);
    EXPECT_EQ(1, BitHelper_GetBit(0x04, 2));
    EXPECT_EQ(0, BitHelper_GetBit(0x04, 8));
    EXPECT_EQ(1, BitHelper_GetBit16(0x8000, 15));
    EXPECT_EQ(0, BitHelper_GetBit16(0x8000, 14));
}
