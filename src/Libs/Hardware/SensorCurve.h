// Libs/Hardware/SensorCurve.h
// Named tables that turn a raw analog reading (ohm, mA, volt) into a value, one JSON file per
// curve in the folder "sensors"; loaded on first use and cached for the life of the process.
#pragma once
#include <cstdint>
#include <jansson.h>

enum {
    SensorCurve_MAX_NAME = 24,         // characters of a curve name
    SensorCurve_MAX_MEASUREMENT = 11,  // characters of the measurement text
    SensorCurve_MAX_VALUES = 65535,
    SensorCurve_REGISTRY_SIZE = 32,    // cached curves, and remembered failed names
};

inline constexpr const char* SensorCurve_FOLDER = "sensors";

struct SensorCurve {
    char name[SensorCurve_MAX_NAME + 1];
    char measurement[SensorCurve_MAX_MEASUREMENT + 1];  // "Ohm" when the file names none
    float start;      // output at the first table point
    float step;       // output increase from one table point to the next
    uint16_t count;   // table points
    float* values;    // raw readings at the table points, owned (WAllocator)
};

// The curve of that name, loading it into the registry on first use; NULL for an unsafe name,
// a name whose load failed before (until an install, delete or listing), or a full registry.
SensorCurve* SensorCurve_GetByName(const char* name);
// Piecewise linear lookup of raw in the table, clamped at both ends; NULL curve or fewer than
// two values: raw unchanged.
float SensorCurve_Lookup(const SensorCurve* curve, float raw);
// Writes the curve file (durably) and replaces a cached curve of that name. 0, -1 unsafe name,
// -2 not an object, -3 invalid curve, -4 not written.
int SensorCurve_Install(const char* name, json_t* curve);
// Removes the curve file and the cached curve. 0, -1 unsafe name, -2 not removed.
int SensorCurve_Delete(const char* name);
// [{"name", "display", "measurement"}] for every "*.json" in the folder (caller owns it).
json_t* SensorCurve_ListJSON();
// Validates the object and fills *out (values allocated; free with SensorCurve_Free).
// 0, -2 start/step/values missing or of the wrong kind, -3 value count out of 2..65535,
// -4 no memory.
int SensorCurve_Parse(const json_t* object, const char* name, SensorCurve* out);
// Reads and parses the curve file. 0, -1 not loaded, or the parse result.
int SensorCurve_LoadByName(const char* name, SensorCurve* out);
// 1 when the name may name a curve file: not empty, at most 24 characters, a plain file name.
int SensorCurve_NameIsSafe(const char* name);
void SensorCurve_Free(SensorCurve* curve);  // frees the values array, zeroes the record
// Frees every cached curve and forgets the failed names.
void SensorCurve_Dispose();
