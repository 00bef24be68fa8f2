// Libs/Logics/Blocks/Global/Logics_Signals.h
// Blocks that shape a signal over time or count: a pulse counter, a rate limiter (Damper), a
// piecewise-linear curve (AnalogScaler), an integrator of a rate (InstantaneousCounter), a sine
// generator and an adaptive low-pass filter. All work on every run; the two counters and the
// filter keep "output" in the block's storage and start from it after a restart.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/NLog/NLog.h"

enum {
    Logics_AnalogScaler_MAX_POINTS = 1024,  // a longer curve is refused as invalid
};

enum : uint64_t {
    Logics_Signals_WARN_PERIOD_MS = 3600000,  // lines about unusable readings: at most one an hour
};

// Adds Factor on every rising edge of "Input" while it is connected; "Reset" holds it at 0.
struct Logics_PulseCounter {
    LogicBlock* block;
    uint8_t* input;
    uint8_t* reset;
    double factor;       // "Factor", 1.0
    double autoResetAt;  // "AutoResetAt": back to 0 on reaching it; 0 = never
    double output;
    uint8_t lastInput;   // the input byte of the last counted run; 0 at start
};

// Moves "Output" towards "Input" by at most span ÷ time per second.
struct Logics_Damper {
    LogicBlock* block;
    double* input;
    uint8_t* set;       // 1: Output follows Input at once
    uint8_t* pause;     // 1: Output holds, the paused time is not made up
    double* spanIn;
    double* timeIn;
    double span;        // "Span", 1.0
    double time;        // "Time", 1.0 seconds
    double rate;        // span ÷ time
    double lastTime;    // seconds; 0 = no time base yet
    uint8_t recompute;  // span or time changed since rate was computed
    double output;
};

struct Logics_AnalogScalerPoint {
    double x;
    double y;
};

// "Curve": points "x>y" separated by ';'. Between points the output interpolates; outside it
// is the nearest end's y with a saturation flag.
struct Logics_AnalogScaler {
    LogicBlock* block;
    double* input;
    double output;
    uint8_t error;          // the curve is invalid, or the input is not a number
    uint8_t saturatedHigh;  // the input is above the last point
    uint8_t saturatedLow;   // the input is below the first point
    const char* curveText;  // borrowed from the application document
    Logics_AnalogScalerPoint* points;  // ascending x, no x twice
    uint32_t count;
    uint32_t capacity;
    uint8_t curveInvalid;   // a token was bad, repeated an x, or could not be kept; or no text
};

// Output grows by Value × Factor per Timeframe seconds while enabled.
struct Logics_InstantaneousCounter {
    LogicBlock* block;
    uint8_t* enable;    // unconnected: enabled
    double* value;      // required
    double* factorIn;
    uint8_t* reset;
    double timeframe;   // "Timeframe", 3600.0 seconds; 0 makes the count stay 0
    double factor;      // "Factor", 1.0
    double lastTime;    // seconds; 0 = no time base yet
    double output;
    NLog_Throttle warn; // lines about an unusable "Timeframe" or reading
};

// Output = Amplitude × sin(Phase) + Offset, Phase advancing by Frequency turns per second.
struct Logics_SineWave {
    LogicBlock* block;
    uint8_t* enable;    // only a connected 0 disables
    uint8_t* sync;      // a rising edge restarts the wave at phase 0
    uint8_t* pause;
    double* frequencyIn;
    double* amplitudeIn;
    double* offsetIn;
    double frequency;   // "Frequency", 1.0 Hz
    double amplitude;   // "Amplitude", 1.0
    double offset;      // "Offset", 1.0
    double lastTime;    // seconds; 0 = no time base yet
    uint8_t syncLatch;
    double output;
    double phase;       // degrees, in (−360, 360)
};

// Follows "Input" by a share per run: 1 ÷ (Strength + 1), harder below Threshold.
struct Logics_AnalogFilter {
    LogicBlock* block;
    double* input;      // required
    uint8_t* bypass;    // 1: Output follows Input at once
    double* levelIn;
    double* thresholdIn;
    double* aggressionIn;
    double startupTime; // "StartupTime", 10.0 seconds of holding the restored output
    double level;       // "Level", 10.0
    double threshold;   // "Threshold", 10.0
    double aggression;  // "Aggression", 10.0: added to Level below Threshold
    double startupEnd;  // seconds; 0 = not armed
    double lastTime;    // seconds; 0 = none
    double output;
    double strength;
    NLog_Throttle warn; // lines about readings the output cannot take
};

LOGICS_BLOCK_TYPE(PulseCounter)
LOGICS_BLOCK_TYPE(Damper)
LOGICS_BLOCK_TYPE(AnalogScaler)
LOGICS_BLOCK_TYPE(InstantaneousCounter)
LOGICS_BLOCK_TYPE(SineWave)
LOGICS_BLOCK_TYPE(AnalogFilter)

// Reads the curve text into points (dropping those held before). 0 ok; 1 empty text; 2 a token
// did not read as "x>y", repeated an x or could not be kept. Any result but 0 marks the curve
// invalid; the good tokens are kept either way.
int  Logics_AnalogScaler_Parse(Logics_AnalogScaler* s, const char* text);
// Inserts a point in x order. 0; 1 the x is already present (nothing added); -1 no memory or
// the curve is full.
int  Logics_AnalogScaler_AddPoint(Logics_AnalogScaler* s, double x, double y);
// *below := the last point with x < v, *above := the first with x >= v; null where none (both
// for a v that is not a number).
void Logics_AnalogScaler_GetPoints(const Logics_AnalogScaler* s, double v, const Logics_AnalogScalerPoint** below,
                                   const Logics_AnalogScalerPoint** above);
void Logics_AnalogScaler_Clear(Logics_AnalogScaler* s);
