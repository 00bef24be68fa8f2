// Libs/crc.h
// The program's two checksums. crc16 is CRC-16/X-25 when started from 0xFFFF; formats that
// start from another value keep only the complemented register bits set in that value, and
// their stored checks are made and tested with this same rule.
#pragma once
#include <cstdint>

// Reflected CCITT table from `initial`; result = initial & ~register (0 over zero bytes).
uint16_t crc16(uint16_t initial, const uint8_t* bytes, uint32_t length);
// CRC-32 (IEEE 802.3). Start from 0; feeding a first result back continues over more bytes.
uint32_t crc32(uint32_t previous, const uint8_t* bytes, uint32_t length);
// CRC-16/CCITT without a table, most significant bit first, no final inversion.
uint16_t crc16_no_table(uint16_t reg, const uint8_t* bytes, uint32_t length);
