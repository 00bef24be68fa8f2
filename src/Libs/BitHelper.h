// Libs/BitHelper.h
// Bit access in bytes and 16-bit words; bit 0 is the least significant. A bit number outside
// the width reads as 0 and writes nothing.
#pragma once
#include <cstdint>

int  BitHelper_GetBit(uint8_t value, int bit);                // 0 or 1
void BitHelper_SetBit(uint8_t* byte, int bit, int value);     // value 1 sets, any other clears
int  BitHelper_GetBit16(uint16_t value, int bit);             // 0 or 1
void BitHelper_SetBit16(uint16_t* word, int bit, int value);  // value 1 sets, any other clears
