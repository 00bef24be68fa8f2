// Libs/Hardware/Peripheral_Settings.h
// The settings of the peripheral kinds that carry them (digital inputs and outputs, analog inputs
// and outputs, RGB LEDs, the real-time clock): their objects, their versioned binary records
// that travel with the peripheral record, their JSON forms, and the two conversions the
// controller applies itself (analog-input scaling and curves, digital-input hold times).
#pragma once
#include <cstdint>
#include <jansson.h>

struct Buffer;
struct Peripheral;  // Libs/Hardware/Peripheral.h

enum { Peripheral_TYPE_COUNT = 11, Peripheral_AnalogInput_MAX_SENSOR = 24 };

enum Peripheral_AnalogInput_Measurement : uint8_t {
    Peripheral_AnalogInput_Measurement_Voltage = 0,
    Peripheral_AnalogInput_Measurement_Ohm = 1,
    Peripheral_AnalogInput_Measurement_mA = 2,
};

struct Peripheral_DigitalInput {
    Peripheral* peripheral;  // back pointer
    uint8_t inverted;        // bit 0: the level is inverted
    uint64_t minOnTime;      // ms an on state lasts before an off level ends it
    uint64_t maxOnTime;      // ms after which an on state ends whatever the level; 0 = no limit
    uint64_t minOffTime;
    uint64_t maxOffTime;
    uint8_t started;         // hold state, not stored: 0 until the first sample
    uint8_t state;           // the held level
    uint64_t lastChange;     // monotonic ms of the held level's last change
};
// Same record, same rules; the output applies inversion to the held level instead of the input.
struct Peripheral_DigitalOutput : Peripheral_DigitalInput {};

struct Peripheral_AnalogInput {
    Peripheral* peripheral;
    uint8_t measurement;  // Peripheral_AnalogInput_Measurement
    char sensor[Peripheral_AnalogInput_MAX_SENSOR + 1];  // "None", "Linear" or a curve name
    uint8_t unit;         // ComUnit code of the converted value
    float inMin, inMax, outMin, outMax;  // raw inMin..inMax maps to outMin..outMax
    uint32_t filterValue, filterThreshold, filterAggression;  // applied by the board
};

struct Peripheral_AnalogOutput {
    Peripheral* peripheral;
    uint8_t conversion;  // 1 Linear, anything else None
    uint8_t unit;
    float inMin, inMax, outMin, outMax;
    uint32_t filterValue, filterThreshold, filterAggression;
};

struct Peripheral_RGB { Peripheral* peripheral; };
struct Peripheral_RTC { Peripheral* peripheral; uint16_t interval; };  // interval applied by the board

// The operations a peripheral reaches by its type code; empty entries mean "no settings".
using Peripheral_Function_Init = int (*)(Peripheral* peripheral, void** out);  // 0, -1 no memory
using Peripheral_Function_Read = int (*)(void* settings, Buffer* buffer);     // 0, -1, -2 (see kinds)
using Peripheral_Function_Write = int (*)(void* settings, Buffer* buffer);    // 0, -1 buffer full
using Peripheral_Function_Work = int (*)(void* settings, uint64_t now);       // 0
using Peripheral_Function_Dispose = void (*)(void** settings);                // frees, nulls
using Peripheral_Function_ToJSON = json_t* (*)(void* settings);               // new object
using Peripheral_Function_FromJSON = int (*)(const json_t* object, Buffer* buffer);  // appends a record

extern const Peripheral_Function_Init Peripheral_Functions_Init[Peripheral_TYPE_COUNT];
extern const Peripheral_Function_Read Peripheral_Functions_Read[Peripheral_TYPE_COUNT];
extern const Peripheral_Function_Write Peripheral_Functions_Write[Peripheral_TYPE_COUNT];
extern const Peripheral_Function_Work Peripheral_Functions_Work[Peripheral_TYPE_COUNT];
extern const Peripheral_Function_Dispose Peripheral_Functions_Dispose[Peripheral_TYPE_COUNT];
extern const Peripheral_Function_ToJSON Peripheral_Functions_ToJSON[Peripheral_TYPE_COUNT];
extern const Peripheral_Function_FromJSON Peripheral_Functions_FromJSON[Peripheral_TYPE_COUNT];
// Bytes reserved for the settings record when a peripheral record is built.
extern const uint8_t Peripheral_Function_FileSize[Peripheral_TYPE_COUNT];

// Per kind: Initialize (back pointer, rest zero) -> 0; InitializePtr -> 0, -1 no memory;
// Work -> 0; Dispose (nothing to release); DisposePtr frees and nulls.
#define PERIPHERAL_SETTINGS_KIND(Kind)                                                    \
    int  Peripheral_##Kind##_Initialize(Peripheral_##Kind* settings, Peripheral* peripheral); \
    int  Peripheral_##Kind##_InitializePtr(Peripheral* peripheral, Peripheral_##Kind** out);  \
    int  Peripheral_##Kind##_Work();                                                      \
    void Peripheral_##Kind##_Dispose(Peripheral_##Kind* settings);                        \
    void Peripheral_##Kind##_DisposePtr(Peripheral_##Kind** settings);                    \
    int  Peripheral_##Kind##_Function_Init(Peripheral* peripheral, void** out);           \
    int  Peripheral_##Kind##_Function_Read(void* settings, Buffer* buffer);               \
    int  Peripheral_##Kind##_Function_Write(void* settings, Buffer* buffer);              \
    int  Peripheral_##Kind##_Function_Work(void* settings, uint64_t now);                 \
    void Peripheral_##Kind##_Function_Dispose(void** settings);                           \
    json_t* Peripheral_##Kind##_Function_ToJSON(void* settings);                          \
    int  Peripheral_##Kind##_Function_FromJSON(const json_t* object, Buffer* buffer);
PERIPHERAL_SETTINGS_KIND(DigitalInput)
PERIPHERAL_SETTINGS_KIND(DigitalOutput)
PERIPHERAL_SETTINGS_KIND(AnalogInput)
PERIPHERAL_SETTINGS_KIND(AnalogOutput)
PERIPHERAL_SETTINGS_KIND(RGB)
PERIPHERAL_SETTINGS_KIND(RTC)
#undef PERIPHERAL_SETTINGS_KIND

// 1 "Ohm", 2 "mA", 0 anything else and NULL.
uint8_t Peripheral_AnalogInput_MeasurementFromName(const char* text);
// The point value of a raw reading: raw (no settings, "None"), the linear scaling (not
// clamped; inMin == inMax gives outMin) or the named sensor curve (raw when it is missing).
float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInput* settings, double raw);
// The output-side scaling: clamped into inMin..inMax, then mapped; None or NULL: the value.
float Peripheral_AnalogOutput_Convert(const Peripheral_AnalogOutput* settings, float value);
// Inversion, then the hold times, on the level of a digital input; NULL settings: the level.
int Peripheral_DigitalInput_Apply(Peripheral_DigitalInput* settings, int level, uint64_t now);
// The hold times on the level as given, inversion applied to the held state.
int Peripheral_DigitalOutput_Apply(Peripheral_DigitalOutput* settings, int level, uint64_t now);
// The member when it is an integer, else 0.
int64_t Peripheral_JSON_GetInt(const json_t* object, const char* key);
