// Libs/Logics/Blocks/IO/Logics_BoardIO.h
// Blocks that tie an application to the I/O board: digital and analog inputs and outputs, the
// board's internal 5 V output enable and the two RGB LED groups. Each claims its peripheral with
// itself as owner, so the peripheral's own point stops driving it, and keeps only a handle to it:
// a board resync may dispose the peripheral under it, and a stopped "Hardware" service takes
// the whole board model away. All work on every run; none keeps state.
#pragma once
#include <cstdint>

#include "Libs/Hardware/Peripheral.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

struct Hardware;

enum {
    Logics_AnalogInput_SENSOR_TYPES = 22,  // "SensorType" values from here on read as 0
    Logics_RGB_VALUE_SIZE = 16,
};
inline constexpr double Logics_RGB_MAX_SPEED_S = 60.0;
inline constexpr double Logics_RGB_MAX_BRIGHTNESS = 100.0;

// The measurement the board's analog input must be set to for each sensor type.
extern const uint8_t Logics_AIN_STYPE_TO_MTYPE[Logics_AnalogInput_SENSOR_TYPES];

// A claimed peripheral, by handle, with the board model it was found in (compared, never used).
struct Logics_IOBinding {
    const Hardware* hardware;
    Peripheral_Handle handle;  // generation 0: not bound
};

// Which peripheral a block binds: by type, id and direction, or by name when name is set.
struct Logics_IOTarget {
    uint8_t type;
    uint8_t id;
    uint8_t direction;
    const char* name;
};

enum Logics_IOBind {
    Logics_IOBind_Claimed = 1,      // claimed on this run
    Logics_IOBind_Bound = 0,        // held from an earlier run
    Logics_IOBind_NoHardware = -1,  // no board model (the "Hardware" service is stopped)
    Logics_IOBind_NotFound = -2,
    Logics_IOBind_Refused = -3,     // another owner holds it
};

// The peripheral of the binding on this run, claiming it when the binding is empty or went
// stale (resync, another board model, a lost claim). *out is set on 0 and 1 only.
int  Logics_IO_Bind(Logics_IOBinding* binding, const void* token, const Logics_IOTarget* target, Peripheral** out);
// Gives the claim back when the peripheral is still there and still held by token.
void Logics_IO_Release(Logics_IOBinding* binding, const void* token);

struct Logics_DigitalInput {
    LogicBlock* block;
    Logics_IOBinding binding;
    uint32_t channel;     // "Channel", 0; the peripheral id is the channel modulo 256
    uint8_t output;
    uint8_t overriden;    // always 0
    uint8_t error;        // no usable peripheral, or a value of another type
};

struct Logics_AnalogInput {
    LogicBlock* block;
    Logics_IOBinding binding;
    uint32_t channel;
    uint32_t sensorType;  // "SensorType", 0; 22 and above read as 0
    uint8_t syncMeasurement;  // 0 after a claim that gave no settings object
    double output;
    double raw;
    uint8_t overriden;
    uint8_t error;
};

// DigitalOutput, and InternalDigtalOutput (internal set: found by name, only channel 1).
struct Logics_DigitalOutput {
    LogicBlock* block;
    Logics_IOBinding binding;
    uint32_t channel;     // DigitalOutput 0, InternalDigtalOutput 1
    uint8_t internal;
    uint8_t* input;       // unconnected: 0
    uint8_t feedback;
    uint8_t overriden;
    uint8_t error;
};

struct Logics_AnalogOutput {
    LogicBlock* block;
    Logics_IOBinding binding;
    uint32_t channel;
    double* input;        // unconnected: 0
    double feedback;
    uint8_t overriden;
    uint8_t error;
};

// Builds the 16-byte LED value: effect, speed in ms (u16 big-endian), brightness 0..255 and
// four colours; all zero while "Activate" is connected and 0.
struct Logics_RGB {
    LogicBlock* block;
    Logics_IOBinding binding;
    uint32_t channel;     // 0 "INT/Logo", 1 "INT/Knob", anything else binds nothing
    uint8_t* activate;    // unconnected: active
    double* effectIn;
    double* speedIn;
    double* brightnessIn;
    wString* colorIn[4];
    uint32_t effect;      // "Effect", 1
    double speed;         // "Speed", 1.0 seconds, held within 0..60
    double brightness;    // "Brightness", 100.0 percent, held within 0..100
    const char* color[4]; // "Color_LED1".."Color_LED4", borrowed from the document; empty: black
};

// "#rrggbb..." gives the three bytes (a pair that is not hexadecimal and those after it give
// 0); any other text, and null, gives black.
void Logics_RGB_ParseColor(const char* text, uint8_t rgb[3]);
// The LED value of the held settings and colours.
void Logics_RGB_Build(uint32_t effect, double speed, double brightness, const char* const colors[4],
                      uint8_t out[Logics_RGB_VALUE_SIZE]);

LOGICS_BLOCK_TYPE(DigitalInput)
LOGICS_BLOCK_TYPE(AnalogInput)
LOGICS_BLOCK_TYPE(DigitalOutput)
LOGICS_BLOCK_TYPE(AnalogOutput)
LOGICS_BLOCK_TYPE(RGB)
LOGICS_BLOCK_TYPE(InternalDigtalOutput)
