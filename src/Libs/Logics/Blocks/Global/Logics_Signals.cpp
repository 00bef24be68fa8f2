#include "Libs/Logics/Blocks/Global/Logics_Signals.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/NLog/NLog.h"

namespace {

// A BOOL input counts as true only when connected and exactly 1.
inline bool IsTrue(const uint8_t* input) { return input && *input == 1; }

// Whether a line may be written now (the run's seconds, saturated into milliseconds).
bool WarnAllowed(NLog_Throttle* throttle, double now, uint32_t* left)
{
    uint64_t ms = 0;
    if (now >= 1.8e16) ms = UINT64_MAX;
    else if (now > 0) ms = (uint64_t)(now * 1000.0);
    return NLog_Throttle_Allow(throttle, ms, Logics_Signals_WARN_PERIOD_MS, left) == 1;
}

// At creation: the output kept in the state file, when there is one.
void RestoreOutput(LogicBlock* block, double* output)
{
    double stored;
    if (LogicBlock_GetStorage_WLDEC(block, "output", &stored) == 0 && std::isfinite(stored)) *output = stored;
}

// Writes "output" only when it differs from the stored number; the file follows within the
// save interval.
void StoreOutput(LogicBlock* block, double output)
{
    LogicBlock_SetStorage_WLDEC(block, "output", output, 0);
}

// At disposal: a count that changed since its last write is written, so that a restart does
// not lose it. A block that never stored anything and still reads 0 leaves no file behind.
void StoreOutputAtDisposal(LogicBlock* block, double output)
{
    if (block->storage || output != 0) StoreOutput(block, output);
}

}  // namespace

// ---- PulseCounter ----

constexpr Logics_Port kOutputs_PulseCounter[] = {
    LOGICS_PORT(Logics_PulseCounter, DEC, "Output", output),
};
constexpr Logics_Port kInputs_PulseCounter[] = {
    LOGICS_PORT(Logics_PulseCounter, BOOL, "Input", input),
    LOGICS_PORT(Logics_PulseCounter, BOOL, "Reset", reset),
};
LOGICS_PORT_SLOTS(PulseCounter, kOutputs_PulseCounter, kInputs_PulseCounter)

int Logics_PulseCounter_Initialize(LogicBlock* block, void** instance)
{
    Logics_PulseCounter* c = Logics_NewInstance<Logics_PulseCounter>(block);
    if (!c) return -1;
    LOGICS_SET_SLOTS(block, PulseCounter);
    c->factor = 1.0;
    LogicBlock_GetConstant_WLDEC(block, "Factor", &c->factor);
    LogicBlock_GetConstant_WLDEC(block, "AutoResetAt", &c->autoResetAt);
    RestoreOutput(block, &c->output);
    if (instance) *instance = c;
    return 0;
}

void Logics_PulseCounter_Work(void* instance, double, int)
{
    Logics_PulseCounter* c = (Logics_PulseCounter*)instance;
    if (!c->input) return;
    if (IsTrue(c->reset)) {
        if (c->output != 0) {
            c->output = 0;
            StoreOutput(c->block, c->output);
        }
        return;
    }
    if (*c->input == c->lastInput) return;
    c->lastInput = *c->input;
    if (c->lastInput != 1) return;
    c->output += c->factor;
    if (c->autoResetAt > 0 && c->output >= c->autoResetAt) c->output = 0;
    StoreOutput(c->block, c->output);
}

void Logics_PulseCounter_Dispose(void* instance)
{
    Logics_PulseCounter* c = (Logics_PulseCounter*)instance;
    StoreOutputAtDisposal(c->block, c->output);
    delete c;
}

// ---- Damper ----

constexpr Logics_Port kOutputs_Damper[] = {
    LOGICS_PORT(Logics_Damper, DEC, "Output", output),
};
constexpr Logics_Port kInputs_Damper[] = {
    LOGICS_PORT(Logics_Damper, DEC, "Input", input),  LOGICS_PORT(Logics_Damper, BOOL, "Set", set),
    LOGICS_PORT(Logics_Damper, BOOL, "Pause", pause), LOGICS_PORT(Logics_Damper, DEC, "Span", spanIn),
    LOGICS_PORT(Logics_Damper, DEC, "Time", timeIn),
};
LOGICS_PORT_SLOTS(Damper, kOutputs_Damper, kInputs_Damper)

int Logics_Damper_Initialize(LogicBlock* block, void** instance)
{
    Logics_Damper* d = Logics_NewInstance<Logics_Damper>(block);
    if (!d) return -1;
    LOGICS_SET_SLOTS(block, Damper);
    d->span = 1.0;
    d->time = 1.0;
    LogicBlock_GetConstant_WLDEC(block, "Span", &d->span);
    LogicBlock_GetConstant_WLDEC(block, "Time", &d->time);
    d->rate = d->span / d->time;
    if (instance) *instance = d;
    return 0;
}

void Logics_Damper_Work(void* instance, double now, int)
{
    Logics_Damper* d = (Logics_Damper*)instance;
    if (d->lastTime == 0) {
        d->lastTime = now;
        return;
    }
    if (d->input) {
        double u = *d->input;
        if (IsTrue(d->set)) {
            d->output = u;
            return;
        }
        if (IsTrue(d->pause)) {
            d->lastTime = now;
            return;
        }
        if (d->spanIn && *d->spanIn != d->span) {
            d->span = *d->spanIn;
            d->recompute = 1;
        }
        if (d->timeIn && *d->timeIn != d->time) {
            d->time = *d->timeIn;
            d->recompute = 1;
        }
        if (d->span == 0 || d->time == 0) {
            d->output = u;
            return;
        }
        if (d->recompute) {
            d->rate = d->span / d->time;
            d->recompute = 0;
        }
        double step = (now - d->lastTime) * d->rate;
        // No step approaches a target that is not a number; the output resets like any NaN.
        if (std::isnan(u)) {
            d->output = u;
        } else if (d->output < u) {
            d->output += step;
            if (d->output > u) d->output = u;
        } else {
            d->output -= step;
            if (d->output < u) d->output = u;
        }
        d->lastTime = now;
    }
    if (std::isnan(d->output)) d->output = 0;
}

void Logics_Damper_Dispose(void* instance) { delete (Logics_Damper*)instance; }

// ---- AnalogScaler ----

constexpr Logics_Port kOutputs_AnalogScaler[] = {
    LOGICS_PORT(Logics_AnalogScaler, DEC, "Output", output),
    LOGICS_PORT(Logics_AnalogScaler, BOOL, "Error", error),
    LOGICS_PORT(Logics_AnalogScaler, BOOL, "SaturatedHigh", saturatedHigh),
    LOGICS_PORT(Logics_AnalogScaler, BOOL, "SaturatedLow", saturatedLow),
};
constexpr Logics_Port kInputs_AnalogScaler[] = {
    LOGICS_PORT(Logics_AnalogScaler, DEC, "Input", input),
};
LOGICS_PORT_SLOTS(AnalogScaler, kOutputs_AnalogScaler, kInputs_AnalogScaler)

void Logics_AnalogScaler_Clear(Logics_AnalogScaler* s)
{
    delete[] s->points;
    s->points = nullptr;
    s->count = 0;
    s->capacity = 0;
}

// The index of the first point whose x is not below x (count when none).
static uint32_t FirstNotBelow(const Logics_AnalogScaler* s, double x)
{
    uint32_t lo = 0, hi = s->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (s->points[mid].x < x) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

int Logics_AnalogScaler_AddPoint(Logics_AnalogScaler* s, double x, double y)
{
    uint32_t at = FirstNotBelow(s, x);
    if (at < s->count && s->points[at].x == x) return 1;
    if (s->count == s->capacity) {
        if (s->capacity >= Logics_AnalogScaler_MAX_POINTS) return -1;
        uint32_t capacity = s->capacity ? s->capacity * 2 : 8;
        if (capacity > Logics_AnalogScaler_MAX_POINTS) capacity = Logics_AnalogScaler_MAX_POINTS;
        Logics_AnalogScalerPoint* grown = new (std::nothrow) Logics_AnalogScalerPoint[capacity];
        if (!grown) return -1;
        if (s->count) memcpy(grown, s->points, s->count * sizeof(*grown));
        delete[] s->points;
        s->points = grown;
        s->capacity = capacity;
    }
    memmove(&s->points[at + 1], &s->points[at], (s->count - at) * sizeof(*s->points));
    s->points[at] = {x, y};
    s->count++;
    return 0;
}

// One token "x>y" from text up to its end (a ';' or the text's end), read as "%lf>%lf" reads
// it: both numbers required, anything after the second ignored. An x that is not a number
// cannot be ordered and is refused as well.
static bool ReadToken(const char* text, double* x, double* y)
{
    char* end = nullptr;
    *x = strtod(text, &end);
    if (end == text || *end != '>' || std::isnan(*x)) return false;
    const char* second = end + 1;
    *y = strtod(second, &end);
    return end != second;
}

int Logics_AnalogScaler_Parse(Logics_AnalogScaler* s, const char* text)
{
    Logics_AnalogScaler_Clear(s);
    s->curveInvalid = 0;
    int result = 1;
    for (const char* token = text ? text : ""; *token;) {
        const char* sep = strchr(token, ';');
        size_t length = sep ? (size_t)(sep - token) : strlen(token);
        if (length > 0) {
            if (result == 1) result = 0;
            double x, y;
            // strtod stops at the ';', so the token needs no copy of its own.
            if (!ReadToken(token, &x, &y) || Logics_AnalogScaler_AddPoint(s, x, y) != 0) result = 2;
        }
        token += length + (sep ? 1 : 0);
    }
    if (result != 0) s->curveInvalid = 1;
    return result;
}

void Logics_AnalogScaler_GetPoints(const Logics_AnalogScaler* s, double v, const Logics_AnalogScalerPoint** below,
                                   const Logics_AnalogScalerPoint** above)
{
    *below = nullptr;
    *above = nullptr;
    if (std::isnan(v)) return;
    uint32_t at = FirstNotBelow(s, v);
    if (at > 0) *below = &s->points[at - 1];
    if (at < s->count) *above = &s->points[at];
}

int Logics_AnalogScaler_Initialize(LogicBlock* block, void** instance)
{
    Logics_AnalogScaler* s = Logics_NewInstance<Logics_AnalogScaler>(block);
    if (!s) return -1;
    LOGICS_SET_SLOTS(block, AnalogScaler);
    s->curveText = "";
    LogicBlock_GetConstant_STRING(block, "Curve", &s->curveText);
    Logics_AnalogScaler_Parse(s, s->curveText);
    if (instance) *instance = s;
    return 0;
}

void Logics_AnalogScaler_Work(void* instance, double, int)
{
    Logics_AnalogScaler* s = (Logics_AnalogScaler*)instance;
    if (!s->input) return;
    double v = *s->input;
    if (s->curveInvalid) {
        s->error = 1;
        return;
    }
    s->saturatedHigh = 0;
    s->saturatedLow = 0;
    const Logics_AnalogScalerPoint *p, *q;
    Logics_AnalogScaler_GetPoints(s, v, &p, &q);
    // An input that is not a number has no place on the curve: the output holds.
    s->error = std::isnan(v) ? 1 : 0;
    if (p && q) {
        s->output = (q->y - p->y) * ((v - p->x) / (q->x - p->x)) + p->y;
    } else if (p) {
        s->output = p->y;
        s->saturatedHigh = 1;
    } else if (q) {
        s->output = q->y;
        s->saturatedLow = v != q->x ? 1 : 0;
    }
}

void Logics_AnalogScaler_Dispose(void* instance)
{
    Logics_AnalogScaler* s = (Logics_AnalogScaler*)instance;
    Logics_AnalogScaler_Clear(s);
    delete s;
}

// ---- InstantaneousCounter ----

constexpr Logics_Port kOutputs_InstantaneousCounter[] = {
    LOGICS_PORT(Logics_InstantaneousCounter, DEC, "Output", output),
};
constexpr Logics_Port kInputs_InstantaneousCounter[] = {
    LOGICS_PORT(Logics_InstantaneousCounter, BOOL, "Enable", enable),
    LOGICS_PORT(Logics_InstantaneousCounter, DEC, "Value", value),
    LOGICS_PORT(Logics_InstantaneousCounter, DEC, "Factor", factorIn),
    LOGICS_PORT(Logics_InstantaneousCounter, BOOL, "Reset", reset),
};
LOGICS_PORT_SLOTS(InstantaneousCounter, kOutputs_InstantaneousCounter, kInputs_InstantaneousCounter)

int Logics_InstantaneousCounter_Initialize(LogicBlock* block, void** instance)
{
    Logics_InstantaneousCounter* c = Logics_NewInstance<Logics_InstantaneousCounter>(block);
    if (!c) return -1;
    LOGICS_SET_SLOTS(block, InstantaneousCounter);
    c->timeframe = 3600.0;
    c->factor = 1.0;
    LogicBlock_GetConstant_WLDEC(block, "Timeframe", &c->timeframe);
    LogicBlock_GetConstant_WLDEC(block, "Factor", &c->factor);
    RestoreOutput(block, &c->output);
    if (instance) *instance = c;
    return 0;
}

void Logics_InstantaneousCounter_Work(void* instance, double now, int tick)
{
    Logics_InstantaneousCounter* c = (Logics_InstantaneousCounter*)instance;
    if (!c->value) return;
    if (c->lastTime == 0) {
        c->lastTime = now;
        return;
    }
    c->factor = Logics_ReadDec(c->factorIn, c->factor);
    if (!c->enable || *c->enable == 1) {
        if (c->timeframe == 0 || std::isnan(c->timeframe)) {
            // A rate per 0 seconds has no count; 0 is what the state file can hold.
            c->output = 0;
            uint32_t left = 0;
            if (WarnAllowed(&c->warn, now, &left))
                NLOG_WRN("InstantaneousCounter", "Block #%u: \"Timeframe\" is 0; the count stays 0 (%u lines left out)",
                         c->block->id, left);
        } else {
            double next = c->output + ((now - c->lastTime) / c->timeframe) * *c->value * c->factor;
            // One bad reading must not turn the whole count into one the state file cannot hold.
            uint32_t left = 0;
            if (std::isfinite(next)) c->output = next;
            else if (WarnAllowed(&c->warn, now, &left))
                NLOG_WRN("InstantaneousCounter",
                         "Block #%u: a reading of %g would make the count %g; count kept at %g (%u lines left out)",
                         c->block->id, *c->value, next, c->output, left);
        }
    }
    c->lastTime = now;
    if (IsTrue(c->reset)) c->output = 0;
    if (tick >= 0) StoreOutput(c->block, c->output);
}

void Logics_InstantaneousCounter_Dispose(void* instance)
{
    Logics_InstantaneousCounter* c = (Logics_InstantaneousCounter*)instance;
    StoreOutputAtDisposal(c->block, c->output);
    delete c;
}

// ---- SineWave ----

constexpr Logics_Port kOutputs_SineWave[] = {
    LOGICS_PORT(Logics_SineWave, DEC, "Output", output),
    LOGICS_PORT(Logics_SineWave, DEC, "Phase", phase),
};
constexpr Logics_Port kInputs_SineWave[] = {
    LOGICS_PORT(Logics_SineWave, BOOL, "Enable", enable),
    LOGICS_PORT(Logics_SineWave, BOOL, "Sync", sync),
    LOGICS_PORT(Logics_SineWave, BOOL, "Pause", pause),
    LOGICS_PORT(Logics_SineWave, DEC, "Frequency", frequencyIn),
    LOGICS_PORT(Logics_SineWave, DEC, "Amplitude", amplitudeIn),
    LOGICS_PORT(Logics_SineWave, DEC, "Offset", offsetIn),
};
LOGICS_PORT_SLOTS(SineWave, kOutputs_SineWave, kInputs_SineWave)

int Logics_SineWave_Initialize(LogicBlock* block, void** instance)
{
    Logics_SineWave* w = Logics_NewInstance<Logics_SineWave>(block);
    if (!w) return -1;
    LOGICS_SET_SLOTS(block, SineWave);
    w->frequency = w->amplitude = w->offset = 1.0;
    LogicBlock_GetConstant_WLDEC(block, "Frequency", &w->frequency);
    LogicBlock_GetConstant_WLDEC(block, "Amplitude", &w->amplitude);
    LogicBlock_GetConstant_WLDEC(block, "Offset", &w->offset);
    if (instance) *instance = w;
    return 0;
}

void Logics_SineWave_Work(void* instance, double now, int)
{
    Logics_SineWave* w = (Logics_SineWave*)instance;
    if (w->enable && *w->enable == 0) {
        w->output = 0;
        w->phase = 0;
        return;
    }
    if (w->sync) {
        if (w->syncLatch && *w->sync == 0) {
            w->syncLatch = 0;
        } else if (!w->syncLatch && *w->sync == 1) {
            w->lastTime = now;
            w->phase = 0;
            w->syncLatch = 1;
        }
    }
    if (!IsTrue(w->pause)) {
        w->frequency = Logics_ReadDec(w->frequencyIn, w->frequency);
        w->amplitude = Logics_ReadDec(w->amplitudeIn, w->amplitude);
        w->offset = Logics_ReadDec(w->offsetIn, w->offset);
        if (w->lastTime == 0) {
            w->lastTime = std::floor(now);
            return;
        }
        double dt = now - w->lastTime;
        w->phase = std::fmod(w->phase + w->frequency * 360.0 * dt, 360.0);
        w->output = w->amplitude * std::sin(w->phase * M_PI / 180.0) + w->offset;
    }
    w->lastTime = now;
}

void Logics_SineWave_Dispose(void* instance) { delete (Logics_SineWave*)instance; }

// ---- AnalogFilter ----

constexpr Logics_Port kOutputs_AnalogFilter[] = {
    LOGICS_PORT(Logics_AnalogFilter, DEC, "Output", output),
    LOGICS_PORT(Logics_AnalogFilter, DEC, "Strength", strength),
};
constexpr Logics_Port kInputs_AnalogFilter[] = {
    LOGICS_PORT(Logics_AnalogFilter, DEC, "Input", input),
    LOGICS_PORT(Logics_AnalogFilter, BOOL, "Bypass", bypass),
    LOGICS_PORT(Logics_AnalogFilter, DEC, "Level", levelIn),
    LOGICS_PORT(Logics_AnalogFilter, DEC, "Threshold", thresholdIn),
    LOGICS_PORT(Logics_AnalogFilter, DEC, "Aggression", aggressionIn),
};
LOGICS_PORT_SLOTS(AnalogFilter, kOutputs_AnalogFilter, kInputs_AnalogFilter)

int Logics_AnalogFilter_Initialize(LogicBlock* block, void** instance)
{
    Logics_AnalogFilter* f = Logics_NewInstance<Logics_AnalogFilter>(block);
    if (!f) return -1;
    LOGICS_SET_SLOTS(block, AnalogFilter);
    f->startupTime = f->level = f->threshold = f->aggression = 10.0;
    LogicBlock_GetConstant_WLDEC(block, "StartupTime", &f->startupTime);
    LogicBlock_GetConstant_WLDEC(block, "Level", &f->level);
    LogicBlock_GetConstant_WLDEC(block, "Threshold", &f->threshold);
    LogicBlock_GetConstant_WLDEC(block, "Aggression", &f->aggression);
    RestoreOutput(block, &f->output);
    if (instance) *instance = f;
    return 0;
}

void Logics_AnalogFilter_Work(void* instance, double now, int tick)
{
    Logics_AnalogFilter* f = (Logics_AnalogFilter*)instance;
    if (!f->input) return;
    f->level = Logics_ReadDec(f->levelIn, f->level);
    f->threshold = Logics_ReadDec(f->thresholdIn, f->threshold);
    f->aggression = Logics_ReadDec(f->aggressionIn, f->aggression);
    if (f->startupEnd == 0) {
        f->startupEnd = now + f->startupTime;
        return;
    }
    if (now < f->startupEnd) return;
    if (f->lastTime == 0) f->lastTime = now;
    double next;
    if (IsTrue(f->bypass)) {
        next = *f->input;
    } else {
        double dt = (now - f->lastTime) / 1000.0;
        double d = *f->input - f->output;
        double l = f->threshold > std::fabs(d) ? f->level + f->aggression : f->level;
        f->strength = (dt + 1.0) * l;
        next = f->output + d / (f->strength + 1.0);
    }
    // A reading that is not a number would stick in the output for good: it is passed over.
    uint32_t left = 0;
    if (std::isfinite(next)) f->output = next;
    else if (WarnAllowed(&f->warn, now, &left))
        NLOG_WRN("AnalogFilter", "Block #%u: input %g would make the output %g; output kept at %g (%u lines left out)",
                 f->block->id, *f->input, next, f->output, left);
    f->lastTime = now;
    if (tick >= 0) StoreOutput(f->block, f->output);
}

void Logics_AnalogFilter_Dispose(void* instance)
{
    Logics_AnalogFilter* f = (Logics_AnalogFilter*)instance;
    StoreOutputAtDisposal(f->block, f->output);
    delete f;
}
