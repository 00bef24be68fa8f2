// Libs/Logics/Blocks/Global/PID2.h
// A PID law over values its caller owns. The proportional part is a band (the error that
// swings the output across the whole range); the integral is held in output units, integrated
// by trapezoids while the error is at least a given size, and recalculated whenever the output
// hits a limit, so that the output leaves the limit as soon as the error turns.
#pragma once
#include <cstdint>

struct PID2 {
    double* input;
    double* output;
    double* setpoint;
    double rawOutput;            // of the last compute, before its trapezoid step; the limit when hit
    double band;                 // P
    double integralTime;         // I, in compute steps
    double derivativeTime;       // D
    double outMax;
    double outMin;
    double integralErrorLimit;   // smallest |error| at which a trapezoid step is taken
    double bias;
    double integral;
    double lastIntegralError;
    double lastError;
    double lastTime;             // seconds; 0 = not started
    double sampleTime;
    int direction;               // 0 direct, 1 reverse (tuning values held negated)
    uint8_t integrating;         // the last compute took a trapezoid step
};

enum {
    PID2_DIRECT = 0,
    PID2_REVERSE = 1,
};
// The integral stays within this many output ranges, so that no tuning or error can run it
// off to infinity (and the output to NaN).
inline constexpr double PID2_INTEGRAL_RANGES = 1000.0;

void PID2_init(PID2* pid, double* input, double* output, double* setpoint, double P, double I, double D,
               double integralErrorLimit, double bias);
void PID2_tune(PID2* pid, double P, double I, double D);  // ignored when any is negative or NaN
void PID2_setsampletime(PID2* pid, double seconds);
void PID2_limits(PID2* pid, double min, double max);     // ignored unless min < max
void PID2_direction(PID2* pid, int direction);
// 1 when a sample time has passed since the last compute; the first call only starts the clock.
int  PID2_need_compute(PID2* pid, double now);
// 1 computed; 0 the law cannot be computed (band or sample time 0): nothing changed.
int  PID2_compute(PID2* pid, double now);
// Bumpless hand-over: the integral is set so that the law gives value (clamped to the limits).
void PID2_setOutput(PID2* pid, double value);
// 1 when the band and the sample time allow a compute.
int  PID2_CanCompute(const PID2* pid);
