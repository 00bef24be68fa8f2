// Libs/Random.cpp
#include "Libs/Random.h"

#include <cstdlib>
#include <cstring>

#include <uuid/uuid.h>

#include "Libs/SystemTime.h"

uint64_t g_LastRandomSeedNumber = 0;

namespace {

void SeedOnce() {
    if (g_LastRandomSeedNumber != 0) return;
    uint64_t now = SystemMonotonicMS(nullptr);
    srand(static_cast<unsigned>(now & 0xFFFFFFFFu));
    // A clock reading of 0 would reseed on every draw; any nonzero marker will do then.
    g_LastRandomSeedNumber = now != 0 ? now : 1;
}

// lo + rand() mod (hi - lo) in int arithmetic: the full range (0, 0xFFFF) is not mistaken for
// hi == lo - 1, and hi < lo cannot divide by a wrapped width.
int RandomBetween(int lo, int hi) {
    SeedOnce();
    int width = hi - lo;
    if (width == 0 || width == -1) return lo;
    return lo + rand() % width;
}

}  // namespace

uint16_t getRandomUInt16(uint16_t lo, uint16_t hi) {
    return static_cast<uint16_t>(RandomBetween(lo, hi) & 0xFFFF);
}

uint8_t getRandomUInt8(uint8_t lo, uint8_t hi) {
    return static_cast<uint8_t>(RandomBetween(lo, hi) & 0xFF);
}

float getRandomFloat(float lo, float hi) {
    if (hi == lo) return lo;
    if (hi < lo) return 0.0f;
    return lo + static_cast<float>(static_cast<double>(rand()) / 2147483648.0 * (hi - lo));
}

void generateRandom(uint8_t* buffer, uint32_t n) {
    if (!buffer) return;
    while (n > 0) {
        uuid_t id;
        uuid_generate_random(id);
        // Byte 6 carries the fixed version nibble; the other 15 bytes are random.
        uint8_t bytes[15];
        memcpy(bytes, id, 6);
        memcpy(bytes + 6, id + 7, 9);
        uint32_t take = n < sizeof bytes ? n : static_cast<uint32_t>(sizeof bytes);
        memcpy(buffer, bytes, take);
        buffer += take;
        n -= take;
    }
}

int Random_Buffer(uint8_t* buffer, uint32_t n) {
    if (!buffer) return 0;
    for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(rand() & 0xFF);
    return 0;
}
