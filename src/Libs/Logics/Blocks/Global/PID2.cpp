#include "Libs/Logics/Blocks/Global/PID2.h"

#include <cmath>

static inline double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

void PID2_init(PID2* pid, double* input, double* output, double* setpoint, double P, double I, double D,
               double integralErrorLimit, double bias)
{
    *pid = PID2{};
    pid->input = input;
    pid->output = output;
    pid->setpoint = setpoint;
    pid->sampleTime = 1.0;
    pid->outMin = 0;
    pid->outMax = 100;
    *output = Clamp(*output, pid->outMin, pid->outMax);
    pid->integralErrorLimit = integralErrorLimit;
    pid->bias = bias;
    pid->direction = PID2_DIRECT;
    PID2_tune(pid, P, I, D);
}

void PID2_tune(PID2* pid, double P, double I, double D)
{
    if (!(P >= 0) || !(I >= 0) || !(D >= 0)) return;
    double sign = pid->direction == PID2_REVERSE ? -1.0 : 1.0;
    pid->band = sign * P;
    pid->integralTime = sign * I;
    pid->derivativeTime = sign * D;
}

void PID2_setsampletime(PID2* pid, double seconds)
{
    pid->sampleTime = seconds;
    PID2_tune(pid, pid->band, pid->integralTime, pid->derivativeTime);
}

void PID2_limits(PID2* pid, double min, double max)
{
    if (!(min < max)) return;
    pid->outMin = min;
    pid->outMax = max;
    *pid->output = Clamp(*pid->output, min, max);
}

void PID2_direction(PID2* pid, int direction)
{
    if (direction != pid->direction) {
        pid->band = -pid->band;
        pid->integralTime = -pid->integralTime;
        pid->derivativeTime = -pid->derivativeTime;
    }
    pid->direction = direction;
}

int PID2_need_compute(PID2* pid, double now)
{
    if (pid->lastTime == 0) {
        pid->lastTime = now;
        return 0;
    }
    return now - pid->lastTime >= pid->sampleTime;
}

int PID2_CanCompute(const PID2* pid) { return pid->band != 0 && pid->sampleTime > 0; }

static void BoundIntegral(PID2* pid)
{
    double span = pid->outMax - pid->outMin;
    double bound = PID2_INTEGRAL_RANGES * (span > 1.0 ? span : 1.0);
    if (std::isnan(pid->integral)) pid->integral = 0;
    pid->integral = Clamp(pid->integral, -bound, bound);
}

int PID2_compute(PID2* pid, double now)
{
    if (!PID2_CanCompute(pid)) return 0;
    double error = *pid->setpoint - *pid->input;
    double gain = (pid->outMax - pid->outMin) / pid->band;
    double pTerm = gain * error;
    double candidate = pid->integral + pid->sampleTime * error;
    double dTerm = (error - pid->lastError) / pid->sampleTime * pid->derivativeTime;
    double out = pTerm + candidate + dTerm + pid->bias;
    pid->rawOutput = out;
    pid->integrating = 0;
    if (out > pid->outMax) {
        pid->integral = candidate - (out - pid->outMax);
        out = pid->rawOutput = pid->outMax;
    } else if (out < pid->outMin) {
        pid->integral = candidate + (pid->outMin - out);
        out = pid->rawOutput = pid->outMin;
    } else {
        double previous = pid->integral;
        pid->integral = candidate;
        if (pid->integralTime > 0) {
            if (std::fabs(error) >= pid->integralErrorLimit && error != 0) {
                pid->integral = previous + (error + pid->lastIntegralError) * 0.5 * gain / pid->integralTime;
                out = pTerm + pid->integral + dTerm + pid->bias;
                pid->integrating = 1;
                pid->lastIntegralError = error;
            } else {
                pid->lastIntegralError = 0;
            }
        }
    }
    BoundIntegral(pid);
    pid->lastTime = now;
    pid->lastError = error;
    *pid->output = out;
    return 1;
}

void PID2_setOutput(PID2* pid, double value)
{
    double v = pid->outMin > value ? pid->outMin : (value > pid->outMax ? pid->outMax : value);
    pid->lastTime = 0;
    if (!PID2_CanCompute(pid)) {
        *pid->output = v;
        return;
    }
    double error = *pid->setpoint - *pid->input;
    double pTerm = (pid->outMax - pid->outMin) / pid->band * error;
    double dTerm = (error - pid->lastError) / pid->sampleTime * pid->derivativeTime;
    pid->integral = v - pTerm - dTerm - pid->bias;
    BoundIntegral(pid);
    *pid->output = pTerm + pid->integral + dTerm + pid->bias;
}
