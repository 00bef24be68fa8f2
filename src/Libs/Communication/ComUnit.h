// Libs/Communication/ComUnit.h
// The unit texts of point values, indexed by unit code (UTF-8; code 2 is the ohm sign U+03A9,
// code 5 the degree sign U+00B0). The I/O board maps its unit codes through this table.
#pragma once
#include <cstdint>

enum { ComUnit_COUNT = 27 };

extern const char* const ComUnit_PRI[ComUnit_COUNT];

const char* ComUnit_ToString(uint32_t code);  // "" for 0 and for codes above 26
