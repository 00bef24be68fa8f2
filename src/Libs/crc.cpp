#include "Libs/crc.h"

#include <array>

namespace {
// Tables of a reflected (least significant bit first) CRC, `Slices` of them: table k gives the
// register change of a byte followed by k zero bytes, so that one step folds `Slices` bytes.
template <typename T, int Slices>
constexpr std::array<std::array<T, 256>, Slices> SlicingTables(T poly)
{
    std::array<std::array<T, 256>, Slices> t {};
    for (uint32_t i = 0; i < 256; i++) {
        T r = (T)i;
        for (int b = 0; b < 8; b++) r = (r & 1) ? (T)((r >> 1) ^ poly) : (T)(r >> 1);
        t[0][i] = r;
    }
    for (int k = 1; k < Slices; k++)
        for (uint32_t i = 0; i < 256; i++) t[k][i] = (T)((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}

constexpr int kSlices = 16;
constexpr auto kCrc16 = SlicingTables<uint16_t, kSlices>(0x8408);      // CCITT 0x1021 reflected
constexpr auto kCrc32 = SlicingTables<uint32_t, kSlices>(0xEDB88320u);  // IEEE 802.3 reflected
static_assert(kCrc16[0][1] == 0x1189 && kCrc32[0][1] == 0x77073096u);

// Bytes read one by one: the buffer may sit at any address and the unit's byte order is not
// assumed; the compiler turns this into a plain load where that is allowed.
inline uint32_t Load32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t Crc16Register(uint16_t r, const uint8_t* p, uint32_t length)
{
    const auto& t = kCrc16;
    for (; length >= 16; length -= 16, p += 16) {
        uint32_t a = r ^ (uint32_t)p[0] ^ ((uint32_t)p[1] << 8);
        r = (uint16_t)(t[15][a & 0xFF] ^ t[14][a >> 8] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^
                       t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^
                       t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]]);
    }
    for (; length; length--) r = (uint16_t)((r >> 8) ^ t[0][(r ^ *p++) & 0xFF]);
    return r;
}

uint32_t Crc32Register(uint32_t r, const uint8_t* p, uint32_t length)
{
    const auto& t = kCrc32;
    for (; length >= 16; length -= 16, p += 16) {
        uint32_t a = r ^ Load32(p), b = Load32(p + 4), c = Load32(p + 8), d = Load32(p + 12);
        r = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
            t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    }
    for (; length; length--) r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
    return r;
}
}  // namespace

uint16_t crc16(uint16_t initial, const uint8_t* bytes, uint32_t length)
{
    return (uint16_t)(initial & ~Crc16Register(initial, bytes, length));
}

uint32_t crc32(uint32_t previous, const uint8_t* bytes, uint32_t length)
{
    return ~Crc32Register(~previous, bytes, length);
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
