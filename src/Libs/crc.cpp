#include "Libs/crc.h"

#include <array>

namespace {
// Reflected (least significant bit first) table of a polynomial given in reflected form.
template <typename T>
constexpr std::array<T, 256> ReflectedTable(T poly)
{
    std::array<T, 256> t {};
    for (uint32_t i = 0; i < 256; i++) {
        T r = (T)i;
        for (int b = 0; b < 8; b++) r = (r & 1) ? (T)((r >> 1) ^ poly) : (T)(r >> 1);
        t[i] = r;
    }
    return t;
}
constexpr auto kCrc16Table = ReflectedTable<uint16_t>(0x8408);      // CCITT 0x1021 reflected
constexpr auto kCrc32Table = ReflectedTable<uint32_t>(0xEDB88320u);  // IEEE 802.3 reflected
static_assert(kCrc16Table[1] == 0x1189 && kCrc32Table[1] == 0x77073096u);
}  // namespace

uint16_t crc16(uint16_t initial, const uint8_t* bytes, uint32_t length)
{
    uint16_t r = initial;
    for (uint32_t i = 0; i < length; i++) r = (uint16_t)((r >> 8) ^ kCrc16Table[(r ^ bytes[i]) & 0xFF]);
    return (uint16_t)(initial & ~r);
}

uint32_t crc32(uint32_t previous, const uint8_t* bytes, uint32_t length)
{
    uint32_t r = ~previous;
    for (uint32_t i = 0; i < length; i++) r = (r >> 8) ^ kCrc32Table[(r ^ bytes[i]) & 0xFF];
    return ~r;
}

uint16_t crc16_no_table(uint16_t reg, const uint8_t* bytes, uint32_t length)
{
    uint32_t r = reg;
    for (uint32_t i = 0; i < length; i++) {
        uint32_t x = ((r >> 8) ^ bytes[i]) & 0xFF;
        x ^= x >> 4;
        r = ((r << 8) ^ (x << 12) ^ (x << 5) ^ x) & 0xFFFF;
    }
    return (uint16_t)r;
}
