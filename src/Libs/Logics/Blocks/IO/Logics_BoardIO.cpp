#include "Libs/Logics/Blocks/IO/Logics_BoardIO.h"

#include <cstring>

#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/JSON/JSONConvert.h"
#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/hex.h"

const uint8_t Logics_AIN_STYPE_TO_MTYPE[Logics_AnalogInput_SENSOR_TYPES] = {
    Peripheral_AnalogInput_Measurement_Voltage, Peripheral_AnalogInput_Measurement_Ohm,
    Peripheral_AnalogInput_Measurement_mA,      Peripheral_AnalogInput_Measurement_Ohm,
    Peripheral_AnalogInput_Measurement_Ohm,     Peripheral_AnalogInput_Measurement_Voltage,
    Peripheral_AnalogInput_Measurement_Voltage, Peripheral_AnalogInput_Measurement_Ohm,
    // 8 to 21
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// ---- Binding ----

static bool Matches(const Peripheral* p, const Logics_IOTarget* t)
{
    if (t->name) return strcmp(p->record.name, t->name) == 0;
    return p->record.type == t->type && p->record.id == t->id && p->record.direction == t->direction;
}

int Logics_IO_Bind(Logics_IOBinding* b, const void* token, const Logics_IOTarget* t, Peripheral** out)
{
    Hardware* hw = g_Hardware;
    if (b->handle.generation) {
        // The old board model and its claims are gone with it: nothing to release.
        Peripheral* p = hw == b->hardware ? Hardware_ResolvePeripheral(hw, b->handle) : nullptr;
        // A peripheral the board reconfigured into another one is given back.
        if (p && p->ownerToken == token && !Matches(p, t)) Peripheral_ReleaseOwnership(p, nullptr, token);
        else if (p && p->ownerToken == token) {
            *out = p;
            return Logics_IOBind_Bound;
        }
        *b = Logics_IOBinding{};
    }
    if (!hw) return Logics_IOBind_NoHardware;
    Peripheral* p = t->name ? Hardware_SearchPeripheralByName(hw, t->name)
                            : Hardware_SearchPeripheral(hw, t->type, t->id, t->direction);
    if (!p) return Logics_IOBind_NotFound;
    if (Peripheral_TakeOwnership(p, nullptr, token) < 0) return Logics_IOBind_Refused;
    b->hardware = hw;
    b->handle = Peripheral_GetHandle(p);
    *out = p;
    return Logics_IOBind_Claimed;
}

void Logics_IO_Release(Logics_IOBinding* b, const void* token)
{
    Hardware* hw = g_Hardware;
    Peripheral* p = b->handle.generation && hw == b->hardware ? Hardware_ResolvePeripheral(hw, b->handle) : nullptr;
    if (p) Peripheral_ReleaseOwnership(p, nullptr, token);
    *b = Logics_IOBinding{};
}

// Gives the claim back, then frees the instance.
template <typename R>
static void DisposeBound(void* instance)
{
    R* r = (R*)instance;
    Logics_IO_Release(&r->binding, r);
    delete r;
}

static uint32_t Channel(LogicBlock* block, uint32_t fallback)
{
    uint32_t channel = fallback;
    LogicBlock_GetConstant_ENUM(block, "Channel", &channel);
    return channel;
}

static Logics_IOTarget Numbered(uint8_t type, uint32_t channel, uint8_t direction)
{
    return Logics_IOTarget{type, (uint8_t)(channel % 256), direction, nullptr};
}

// ---- DigitalInput ----

constexpr Logics_Port kOutputs_DigitalInput[] = {
    LOGICS_PORT(Logics_DigitalInput, BOOL, "Output", output),
    LOGICS_PORT(Logics_DigitalInput, BOOL, "Overriden", overriden),
    LOGICS_PORT(Logics_DigitalInput, BOOL, "Error", error),
};
int Logics_DigitalInput_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    return Logics_FindPort(instance, kOutputs_DigitalInput, valueType, port, out);
}
int Logics_DigitalInput_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

int Logics_DigitalInput_Initialize(LogicBlock* block, void** instance)
{
    Logics_DigitalInput* d = Logics_NewInstance<Logics_DigitalInput>(block);
    if (!d) return -1;
    d->channel = Channel(block, 0);
    LOGICS_SET_SLOTS(block, DigitalInput);
    if (instance) *instance = d;
    return 0;
}

void Logics_DigitalInput_Work(void* instance, double, int)
{
    Logics_DigitalInput* d = (Logics_DigitalInput*)instance;
    Logics_IOTarget target = Numbered(Peripheral_Type_DigitalInput, d->channel, Peripheral_Direction_MRSW);
    Peripheral* p = nullptr;
    int bound = Logics_IO_Bind(&d->binding, d, &target, &p);
    d->overriden = 0;
    d->error = 1;
    if (bound == Logics_IOBind_Refused) return;
    if (bound < 0 || p->remote.type != ComValue_Type_BOOL) {
        d->output = 0;
        return;
    }
    d->output = p->remote.value.BOOL ? 1 : 0;
    d->error = 0;
}

void Logics_DigitalInput_Dispose(void* instance) { DisposeBound<Logics_DigitalInput>(instance); }

// ---- AnalogInput ----

constexpr Logics_Port kOutputs_AnalogInput[] = {
    LOGICS_PORT(Logics_AnalogInput, DEC, "Output", output),
    LOGICS_PORT(Logics_AnalogInput, DEC, "Raw", raw),
    LOGICS_PORT(Logics_AnalogInput, BOOL, "Overriden", overriden),
    LOGICS_PORT(Logics_AnalogInput, BOOL, "Error", error),
};
int Logics_AnalogInput_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    return Logics_FindPort(instance, kOutputs_AnalogInput, valueType, port, out);
}
int Logics_AnalogInput_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

int Logics_AnalogInput_Initialize(LogicBlock* block, void** instance)
{
    Logics_AnalogInput* a = Logics_NewInstance<Logics_AnalogInput>(block);
    if (!a) return -1;
    a->channel = Channel(block, 0);
    LogicBlock_GetConstant_ENUM(block, "SensorType", &a->sensorType);
    if (a->sensorType >= Logics_AnalogInput_SENSOR_TYPES) a->sensorType = 0;
    LOGICS_SET_SLOTS(block, AnalogInput);
    if (instance) *instance = a;
    return 0;
}

static float Curve(const char* name, float r)
{
    SensorCurve* curve = SensorCurve_GetByName(name);
    return curve ? SensorCurve_Lookup(curve, r) : r;
}

static double Convert(uint32_t sensorType, double r)
{
    switch (sensorType) {
    case 3: return Curve("PT1000", (float)r);
    case 5: return (float)r * 50.0f / 10.0f;
    case 6: return (float)r * 100.0f / 10.0f;
    case 7: return Curve("NI1000LG", (float)r);
    default: return r;
    }
}

void Logics_AnalogInput_Work(void* instance, double, int)
{
    Logics_AnalogInput* a = (Logics_AnalogInput*)instance;
    Logics_IOTarget target = Numbered(Peripheral_Type_AnalogInput, a->channel, Peripheral_Direction_MRSW);
    Peripheral* p = nullptr;
    int bound = Logics_IO_Bind(&a->binding, a, &target, &p);
    a->overriden = 0;
    a->error = 1;
    if (bound == Logics_IOBind_Refused) return;
    if (bound == Logics_IOBind_Claimed) a->syncMeasurement = p->settings != nullptr;
    if (bound < 0 || (bound == Logics_IOBind_Claimed && !p->settings) || !ComValue_IsNumber(&p->remote)) {
        a->output = 0;
        a->raw = 0;
        return;
    }
    Peripheral_AnalogInput* settings = (Peripheral_AnalogInput*)p->settings;
    uint8_t measurement = Logics_AIN_STYPE_TO_MTYPE[a->sensorType];
    if (a->syncMeasurement && settings && settings->measurement != measurement) {
        // The board measures what the block reads: the new configuration goes out with the record.
        settings->measurement = measurement;
        p->record.saveTime = SystemTimeMS(nullptr);
        // Written once per change: the board still gets it, and the next start sets it again.
        if (Peripheral_Save(p) != 0)
            NLOG_WRN("AnalogInput", "Block #%u: peripheral %u not stored with its new measurement", a->block->id,
                     (unsigned)p->index);
        p->syncState = Peripheral_SyncState_NeedsSync;
    }
    double r = ComValue_ToDouble(&p->remote);
    a->raw = r;
    a->output = Convert(a->sensorType, r);
    a->error = 0;
}

void Logics_AnalogInput_Dispose(void* instance) { DisposeBound<Logics_AnalogInput>(instance); }

// ---- DigitalOutput and InternalDigtalOutput ----

constexpr Logics_Port kOutputs_DigitalOutput[] = {
    LOGICS_PORT(Logics_DigitalOutput, BOOL, "Feedback", feedback),
    LOGICS_PORT(Logics_DigitalOutput, BOOL, "Overriden", overriden),
    LOGICS_PORT(Logics_DigitalOutput, BOOL, "Error", error),
};
constexpr Logics_Port kInputs_DigitalOutput[] = {
    LOGICS_PORT(Logics_DigitalOutput, BOOL, "Input", input),
};
LOGICS_PORT_SLOTS(DigitalOutput, kOutputs_DigitalOutput, kInputs_DigitalOutput)
LOGICS_PORT_SLOTS(InternalDigtalOutput, kOutputs_DigitalOutput, kInputs_DigitalOutput)

inline constexpr const char* kInternal5V = "INT/A5V_OUT_ENABLE";

static int NewDigitalOutput(LogicBlock* block, void** instance, uint8_t internal)
{
    Logics_DigitalOutput* d = Logics_NewInstance<Logics_DigitalOutput>(block);
    if (!d) return -1;
    d->internal = internal;
    d->channel = Channel(block, internal ? 1 : 0);
    if (instance) *instance = d;
    return 0;
}

int Logics_DigitalOutput_Initialize(LogicBlock* block, void** instance)
{
    if (NewDigitalOutput(block, instance, 0) != 0) return -1;
    LOGICS_SET_SLOTS(block, DigitalOutput);
    return 0;
}

int Logics_InternalDigtalOutput_Initialize(LogicBlock* block, void** instance)
{
    if (NewDigitalOutput(block, instance, 1) != 0) return -1;
    LOGICS_SET_SLOTS(block, InternalDigtalOutput);
    return 0;
}

// Writes value and takes the board's report as feedback when it has the expected type. Without
// a board model the feedback holds; without a peripheral it is 0; a claim refused to the
// internal output leaves every output as it was.
template <typename R, typename F>
static void OutputWork(R* o, const Logics_IOTarget* target, const ComValue* value, uint8_t remoteType,
                       bool keepOnRefusal, F feedbackOf)
{
    Peripheral* p = nullptr;
    int bound = Logics_IO_Bind(&o->binding, o, target, &p);
    if (bound == Logics_IOBind_Refused && keepOnRefusal) return;
    o->overriden = 0;
    o->error = 1;
    if (bound == Logics_IOBind_NoHardware) return;
    if (bound < 0) {
        o->feedback = 0;
        return;
    }
    Peripheral_SetValue(p, value);
    if (p->remote.type != remoteType) {
        o->feedback = 0;
        return;
    }
    o->feedback = feedbackOf(p->remote);
    o->error = 0;
}

static void DigitalOutputWork(Logics_DigitalOutput* d)
{
    if (d->internal && d->channel != 1) {
        d->feedback = 0, d->overriden = 0, d->error = 1;
        return;
    }
    ComValue value{};
    value.type = ComValue_Type_BOOL;
    value.size = 1;
    value.value.BOOL = Logics_ReadBool(d->input);
    Logics_IOTarget target = d->internal ? Logics_IOTarget{0, 0, 0, kInternal5V}
                                         : Numbered(Peripheral_Type_DigitalOutput, d->channel, Peripheral_Direction_MWSR);
    OutputWork(d, &target, &value, ComValue_Type_BOOL, d->internal != 0,
               [](const ComValue& v) -> uint8_t { return v.value.BOOL ? 1 : 0; });
}

void Logics_DigitalOutput_Work(void* instance, double, int) { DigitalOutputWork((Logics_DigitalOutput*)instance); }
void Logics_InternalDigtalOutput_Work(void* instance, double, int)
{
    DigitalOutputWork((Logics_DigitalOutput*)instance);
}

void Logics_DigitalOutput_Dispose(void* instance) { DisposeBound<Logics_DigitalOutput>(instance); }
void Logics_InternalDigtalOutput_Dispose(void* instance) { Logics_DigitalOutput_Dispose(instance); }

// ---- AnalogOutput ----

constexpr Logics_Port kOutputs_AnalogOutput[] = {
    LOGICS_PORT(Logics_AnalogOutput, DEC, "Feedback", feedback),
    LOGICS_PORT(Logics_AnalogOutput, BOOL, "Overriden", overriden),
    LOGICS_PORT(Logics_AnalogOutput, BOOL, "Error", error),
};
constexpr Logics_Port kInputs_AnalogOutput[] = {
    LOGICS_PORT(Logics_AnalogOutput, DEC, "Input", input),
};
LOGICS_PORT_SLOTS(AnalogOutput, kOutputs_AnalogOutput, kInputs_AnalogOutput)

int Logics_AnalogOutput_Initialize(LogicBlock* block, void** instance)
{
    Logics_AnalogOutput* a = Logics_NewInstance<Logics_AnalogOutput>(block);
    if (!a) return -1;
    a->channel = Channel(block, 0);
    LOGICS_SET_SLOTS(block, AnalogOutput);
    if (instance) *instance = a;
    return 0;
}

void Logics_AnalogOutput_Work(void* instance, double, int)
{
    Logics_AnalogOutput* a = (Logics_AnalogOutput*)instance;
    ComValue value{};
    ComValue_SetFloat(&value, JSONConvert::FloatFromReal(a->input ? *a->input : 0.0), 1);
    value.size = 4;
    Logics_IOTarget target = Numbered(Peripheral_Type_AnalogOutput, a->channel, Peripheral_Direction_MWSR);
    OutputWork(a, &target, &value, ComValue_Type_FLOAT, false, [](const ComValue& v) { return (double)v.value.FLOAT; });
}

void Logics_AnalogOutput_Dispose(void* instance) { DisposeBound<Logics_AnalogOutput>(instance); }

// ---- RGB ----

constexpr Logics_Port kInputs_RGB[] = {
    LOGICS_PORT(Logics_RGB, BOOL, "Activate", activate),
    LOGICS_PORT(Logics_RGB, DEC, "Effect", effectIn),
    LOGICS_PORT(Logics_RGB, DEC, "Speed", speedIn),
    LOGICS_PORT(Logics_RGB, DEC, "Brightness", brightnessIn),
    LOGICS_PORT(Logics_RGB, STRING, "Color_LED1", colorIn[0]),
    LOGICS_PORT(Logics_RGB, STRING, "Color_LED2", colorIn[1]),
    LOGICS_PORT(Logics_RGB, STRING, "Color_LED3", colorIn[2]),
    LOGICS_PORT(Logics_RGB, STRING, "Color_LED4", colorIn[3]),
};
int Logics_RGB_GetOutputPtr(void*, const char*, const char*, void**) { return 0; }
int Logics_RGB_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    return Logics_FindInput(instance, kInputs_RGB, valueType, port, out);
}

static const char* const kColorNames[4] = {"Color_LED1", "Color_LED2", "Color_LED3", "Color_LED4"};

int Logics_RGB_Initialize(LogicBlock* block, void** instance)
{
    Logics_RGB* r = Logics_NewInstance<Logics_RGB>(block);
    if (!r) return -1;
    r->channel = Channel(block, 0);
    r->effect = 1;
    r->speed = 1.0;
    r->brightness = 100.0;
    LogicBlock_GetConstant_ENUM(block, "Effect", &r->effect);
    LogicBlock_GetConstant_WLDEC(block, "Speed", &r->speed);
    LogicBlock_GetConstant_WLDEC(block, "Brightness", &r->brightness);
    for (int i = 0; i < 4; i++) LogicBlock_GetConstant_STRING(block, kColorNames[i], &r->color[i]);
    LOGICS_SET_SLOTS(block, RGB);
    if (instance) *instance = r;
    return 0;
}

// Within lo..hi; NaN is lo.
static double Clamp(double v, double lo, double hi) { return !(v > lo) ? lo : v > hi ? hi : v; }

void Logics_RGB_ParseColor(const char* text, uint8_t rgb[3])
{
    memset(rgb, 0, 3);
    if (!text || text[0] != '#' || strlen(text) < 7) return;
    hex_parse_string(text + 1, rgb, 3, nullptr);
}

void Logics_RGB_Build(uint32_t effect, double speed, double brightness, const char* const colors[4],
                      uint8_t out[Logics_RGB_VALUE_SIZE])
{
    uint16_t ms = JSONConvert::FromReal<uint16_t>(Clamp(speed, 0, Logics_RGB_MAX_SPEED_S) * 1000.0);
    out[0] = (uint8_t)(effect & 0xFF);
    out[1] = (uint8_t)(ms >> 8);
    out[2] = (uint8_t)ms;
    out[3] = JSONConvert::FromReal<uint8_t>(Clamp(brightness, 0, Logics_RGB_MAX_BRIGHTNESS) / 100.0 * 255.0);
    for (int i = 0; i < 4; i++) Logics_RGB_ParseColor(colors[i], out + 4 + 3 * i);
}

void Logics_RGB_Work(void* instance, double, int)
{
    Logics_RGB* r = (Logics_RGB*)instance;
    static const char* const kNames[2] = {"INT/Logo", "INT/Knob"};
    if (r->channel > 1) return;
    Logics_IOTarget target{0, 0, 0, kNames[r->channel]};
    Peripheral* p = nullptr;
    if (Logics_IO_Bind(&r->binding, r, &target, &p) < 0) return;
    if (r->effectIn) r->effect = JSONConvert::FromReal<uint32_t>(*r->effectIn);  // saturated, NaN 0
    if (r->speedIn) r->speed = *r->speedIn;
    if (r->brightnessIn) r->brightness = *r->brightnessIn;
    r->speed = Clamp(r->speed, 0, Logics_RGB_MAX_SPEED_S);
    r->brightness = Clamp(r->brightness, 0, Logics_RGB_MAX_BRIGHTNESS);
    ComValue value{};
    value.type = ComValue_Type_BUFFER;
    value.size = Logics_RGB_VALUE_SIZE;
    if (Logics_ReadBool(r->activate, 1)) {
        const char* colors[4];
        for (int i = 0; i < 4; i++) colors[i] = r->colorIn[i] ? r->colorIn[i]->text : r->color[i];
        Logics_RGB_Build(r->effect, r->speed, r->brightness, colors, value.value.BUFFER);
    }
    Peripheral_SetValue(p, &value);
}

void Logics_RGB_Dispose(void* instance) { DisposeBound<Logics_RGB>(instance); }
