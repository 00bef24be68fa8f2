#include "Libs/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {
const uint8_t* Bytes(const char* s) { return (const uint8_t*)s; }
constexpr const char kCheck[] = "123456789";

// The register of the reflected CCITT polynomial, bit by bit, without the table.
uint16_t BitwiseRegister(uint16_t r, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        r ^= p[i];
        for (int k = 0; k < 8; k++) r = (r & 1) ? (uint16_t)((r >> 1) ^ 0x8408) : (uint16_t)(r >> 1);
    }
    return r;
}

uint32_t BitwiseCrc32(uint32_t previous, const uint8_t* p, size_t n)
{
    uint32_t r = ~previous;
    for (size_t i = 0; i < n; i++) {
        r ^= p[i];
        for (int k = 0; k < 8; k++) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return ~r;
}
}  // namespace

TEST(Crc, PublishedCheckValues)
{
    EXPECT_EQ(0x906E, crc16(0xFFFF, Bytes(kCheck), 9));  // CRC-16/X-25
    EXPECT_EQ(0xCBF43926u, crc32(0, Bytes(kCheck), 9));  // CRC-32 (IEEE)
    EXPECT_EQ(0x31C3, crc16_no_table(0, Bytes(kCheck), 9));  // CRC-16/XMODEM form
}

TEST(Crc, Crc32ChainsOverPieces)
{
    for (uint32_t cut = 0; cut <= 9; cut++) {
        SCOPED_TRACE(cut);
        uint32_t first = crc32(0, Bytes(kCheck), cut);
        EXPECT_EQ(0xCBF43926u, crc32(first, Bytes(kCheck) + cut, 9 - cut));
    }
}

// Formats seeded with another value keep only the complemented register bits that are set in
// the seed; the stored checks of key files and trust records depend on exactly this.
TEST(Crc, SeededRuleKeepsOnlySeedBits)
{
    struct Case { uint16_t seed; };
    constexpr Case kSeeds[] = {{0x5AC3}, {0x5A5A}, {0xAFAF}, {0xFAFA}, {1}, {1337}, {0xFFFF}};
    const uint8_t data[] = {0x01, 0x02, 0xA5, 0xFF, 0x00, 0x7E};
    for (const Case& c : kSeeds) {
        SCOPED_TRACE(c.seed);
        EXPECT_EQ(0, crc16(c.seed, data, 0));  // initial AND NOT initial
        uint16_t reg = BitwiseRegister(c.seed, data, sizeof(data));
        uint16_t got = crc16(c.seed, data, sizeof(data));
        EXPECT_EQ((uint16_t)(c.seed & ~reg), got);
        EXPECT_EQ(0, got & ~c.seed);  // no bit outside the seed
    }
    // With seed 1 only bit 0 can survive.
    EXPECT_LE(crc16(1, Bytes(kCheck), 9), 1);
}

// The several-bytes-per-step loops must give the bit-by-bit result for every seed, length and
// start address, the short tails and the lengths around a step included.
TEST(Crc, SameAsBitwiseDefinitionForAnySeedLengthAndAlignment)
{
    std::mt19937 random(20261227);
    std::vector<uint8_t> data(4096 + 16);
    for (auto& b : data) b = (uint8_t)random();
    for (int round = 0; round < 3000; round++) {
        uint32_t offset = random() % 16;
        uint32_t length = round < 64 ? (uint32_t)round : random() % 4097;
        uint16_t seed16 = round % 3 == 0 ? 0xFFFF : (uint16_t)random();
        uint32_t seed32 = round % 3 == 0 ? 0 : (uint32_t)random();
        const uint8_t* p = data.data() + offset;
        SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
        ASSERT_EQ((uint16_t)(seed16 & ~BitwiseRegister(seed16, p, length)), crc16(seed16, p, length));
        ASSERT_EQ(BitwiseCrc32(seed32, p, length), crc32(seed32, p, length));
    }
}
