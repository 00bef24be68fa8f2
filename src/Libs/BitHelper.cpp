#include "Libs/BitHelper.h"

int BitHelper_GetBit(uint8_t value, int bit)
{
    if (bit < 0 || bit > 7) return 0;
    return (value >> bit) & 1;
}

void BitHelper_SetBit(uint8_t* byte, int bit, int value)
{
    if (!byte || bit < 0 || bit > 7) return;
    if (value == 1) *byte = (uint8_t)(*byte | (1u << bit));
    else *byte = (uint8_t)(*byte & ~(1u << bit));
}

int BitHelper_GetBit16(uint16_t value, int bit)
{
    if (bit < 0 || bit > 15) return 0;
    return (value >> bit) & 1;
}

void BitHelper_SetBit16(uint16_t* word, int bit, int value)
{
    if (!word || bit < 0 || bit > 15) return;
    if (value == 1) *word = (uint16_t)(*word | (1u << bit));
    else *word = (uint16_t)(*word & ~(1u << bit));
}
