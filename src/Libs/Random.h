// Libs/Random.h
// Small non-cryptographic random helpers over the platform's rand(). Keys, salts, IVs and nonces
// take their bytes from arc4random_buf (libbsd, declared by the include below) instead.
#pragma once
#include <cstdint>

#include <bsd/stdlib.h>

// The monotonic clock value whose low 32 bits seeded rand(); 0 until the first random integer.
extern uint64_t g_LastRandomSeedNumber;

// lo up to but not including hi (callers pass lo < hi); lo when hi == lo or hi == lo - 1.
// Seeds rand() on first use.
uint16_t getRandomUInt16(uint16_t lo, uint16_t hi);
uint8_t  getRandomUInt8(uint8_t lo, uint8_t hi);
// lo + rand() / 2^31 x (hi - lo); lo when hi == lo, 0 when hi < lo. Does not seed.
float getRandomFloat(float lo, float hi);
void generateRandom(uint8_t* buffer, uint32_t n);  // from libuuid random identifiers
int  Random_Buffer(uint8_t* buffer, uint32_t n);   // n bytes of rand(); 0
