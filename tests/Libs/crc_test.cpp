#include "Libs/crc.h"

#include <gtest/gtest.h>

#include <cstring>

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
