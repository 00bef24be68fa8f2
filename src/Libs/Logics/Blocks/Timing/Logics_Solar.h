// Libs/Logics/Blocks/Timing/Logics_Solar.h
// Sunrise, sunset and day or night at a position, with separate offsets for the night and day
// decisions. All times are epoch seconds and all calendar arithmetic is in UTC. Works on
// 1-second ticks.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_Solar {
    LogicBlock* block;
    double* time;  // inputs, null while unconnected
    double* latitudeIn;
    double* longitudeIn;
    double* nightOffsetIn;
    double* dayOffsetIn;
    double systemTime;  // outputs
    double todaysSunset;
    double nextSunset;
    double timeToNextSunset;
    double todaysSunrise;
    double nextSunrise;
    double timeToNextSunrise;
    uint8_t isNight;
    uint8_t isDay;
    double latitude;  // current values
    double longitude;
    double nightOffset;
    double dayOffset;
};

LOGICS_BLOCK_TYPE(Solar)
