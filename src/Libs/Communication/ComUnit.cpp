#include "Libs/Communication/ComUnit.h"

const char* const ComUnit_PRI[ComUnit_COUNT] = {
    "",    "V",  "\u03A9", "mA", "A",   "\u00B0C", "F",   "%",  "lux", "W",  "kW", "MW", "Wh", "kWh",
    "MWh", "Hz", "ppm",    "Pa", "kPa", "ms",      "s",   "m",  "h",   "d",  "w",  "M",  "y",
};

const char* ComUnit_ToString(uint32_t code) { return code < ComUnit_COUNT ? ComUnit_PRI[code] : ""; }
