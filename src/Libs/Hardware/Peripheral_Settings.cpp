// Libs/Hardware/Peripheral_Settings.cpp
#include "Libs/Hardware/Peripheral_Settings.h"

#include <cstdio>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kLegacySensors[] = {"None", "Linear", "PT1000", "PT100", "NTC15k", "NI1000LG"};
constexpr const char* kMeasurementNames[] = {"Voltage", "Ohm", "mA"};

template <typename T>
int Allocate(Peripheral* peripheral, T** out) {
    T* settings = (T*)WAllocator_Calloc((int32_t)sizeof(T));
    if (!settings) return -1;
    settings->peripheral = peripheral;
    *out = settings;
    return 0;
}

template <typename T>
void Free(T** settings) {
    if (!settings) return;
    WAllocator_Free(*settings);
    *settings = nullptr;
}

void SetSensor(char* sensor, const char* text) {
    snprintf(sensor, Peripheral_AnalogInput_MAX_SENSOR + 1, "%s", text);
}

double JsonNumber(const json_t* object, const char* key, double def) {
    const json_t* v = json_object_get(object, key);
    return json_is_number(v) ? json_number_value(v) : def;
}

// Members of a truncated record that are missing keep their value: each read is optional.
void ReadFloats(Buffer* b, float* inMin, float* inMax, float* outMin, float* outMax) {
    Buffer_ReadFloat(b, inMin);
    Buffer_ReadFloat(b, inMax);
    Buffer_ReadFloat(b, outMin);
    Buffer_ReadFloat(b, outMax);
}
void ReadFilter(Buffer* b, uint32_t* value, uint32_t* threshold, uint32_t* aggression) {
    Buffer_ReadUInt32(b, value);
    Buffer_ReadUInt32(b, threshold);
    Buffer_ReadUInt32(b, aggression);
}
int AddScaling(Buffer* b, float inMin, float inMax, float outMin, float outMax, uint32_t v, uint32_t t, uint32_t a) {
    int r = Buffer_AddFloat(b, inMin) | Buffer_AddFloat(b, inMax) | Buffer_AddFloat(b, outMin) |
            Buffer_AddFloat(b, outMax) | Buffer_AddUInt32(b, v) | Buffer_AddUInt32(b, t) | Buffer_AddUInt32(b, a);
    return r == 0 ? 0 : -1;
}

json_t* LinearJSON(float inMin, float inMax, float outMin, float outMax) {
    return json_pack("{s:f, s:f, s:f, s:f}", "inMin", (double)inMin, "inMax", (double)inMax, "outMin",
                     (double)outMin, "outMax", (double)outMax);
}
json_t* FilterJSON(uint32_t v, uint32_t t, uint32_t a) {
    return json_pack("{s:I, s:I, s:I}", "value", (json_int_t)v, "threshold", (json_int_t)t, "aggression", (json_int_t)a);
}

struct Scaling { float inMin, inMax, outMin, outMax; uint32_t v, t, a; };
Scaling ScalingFromJSON(const json_t* object, float inMax, float outMax) {
    const json_t* linear = json_object_get(object, "linear");
    const json_t* filter = json_object_get(object, "filter");
    return {(float)JsonNumber(linear, "inMin", 0), (float)JsonNumber(linear, "inMax", inMax),
            (float)JsonNumber(linear, "outMin", 0), (float)JsonNumber(linear, "outMax", outMax),
            (uint32_t)Peripheral_JSON_GetInt(filter, "value"), (uint32_t)Peripheral_JSON_GetInt(filter, "threshold"),
            (uint32_t)Peripheral_JSON_GetInt(filter, "aggression")};
}

uint8_t UnitFromJSON(const json_t* object) {
    int64_t unit = Peripheral_JSON_GetInt(object, "unit");
    return unit >= 0 && unit <= 26 ? (uint8_t)unit : 0;
}

// The hold rule shared by inputs and outputs: a change of level takes effect once the current
// state has lasted its minimum, and a state with a maximum ends when that has passed.
int Hold(Peripheral_DigitalInput* s, int level, uint64_t now) {
    if (!s->started) {
        s->state = (uint8_t)level;
        s->started = 1;
        s->lastChange = now;
        return level;
    }
    uint64_t elapsed = now - s->lastChange;
    if (s->state) {
        if ((s->maxOnTime != 0 && elapsed >= s->maxOnTime) || (level == 0 && elapsed >= s->minOnTime)) {
            s->state = 0;
            s->lastChange = now;
        }
    } else if ((s->maxOffTime != 0 && elapsed >= s->maxOffTime) || (level == 1 && elapsed >= s->minOffTime)) {
        s->state = 1;
        s->lastChange = now;
    }
    return s->state;
}

int DigitalRead(Peripheral_DigitalInput* s, Buffer* b) {
    uint8_t version;
    if (Buffer_ReadUInt8(b, &version) != 0) return -1;
    if (version != 1) return -2;
    Buffer_ReadUInt8(b, &s->inverted);
    Buffer_ReadUInt64(b, &s->minOnTime);
    Buffer_ReadUInt64(b, &s->maxOnTime);
    Buffer_ReadUInt64(b, &s->minOffTime);
    Buffer_ReadUInt64(b, &s->maxOffTime);
    return 0;
}

int DigitalWrite(const Peripheral_DigitalInput* s, Buffer* b) {
    int r = Buffer_AddUInt8(b, 1) | Buffer_AddUInt8(b, s->inverted) | Buffer_AddUInt64(b, s->minOnTime) |
            Buffer_AddUInt64(b, s->maxOnTime) | Buffer_AddUInt64(b, s->minOffTime) | Buffer_AddUInt64(b, s->maxOffTime);
    return r == 0 ? 0 : -1;
}

json_t* DigitalToJSON(const Peripheral_DigitalInput* s) {
    return json_pack("{s:b, s:I, s:I, s:I, s:I}", "inverted", (s->inverted & 1) != 0, "minOnTime",
                     (json_int_t)s->minOnTime, "maxOnTime", (json_int_t)s->maxOnTime, "minOffTime",
                     (json_int_t)s->minOffTime, "maxOffTime", (json_int_t)s->maxOffTime);
}

}  // namespace

int64_t Peripheral_JSON_GetInt(const json_t* object, const char* key) {
    const json_t* v = json_object_get(object, key);
    return json_is_integer(v) ? (int64_t)json_integer_value(v) : 0;
}

// ---- Digital input and output ----

#define DIGITAL_KIND(Kind)                                                                            \
    int Peripheral_##Kind##_Initialize(Peripheral_##Kind* s, Peripheral* p) {                         \
        memset(s, 0, sizeof(*s));                                                                     \
        s->peripheral = p;                                                                            \
        return 0;                                                                                     \
    }                                                                                                 \
    int Peripheral_##Kind##_InitializePtr(Peripheral* p, Peripheral_##Kind** out) { return Allocate(p, out); } \
    int Peripheral_##Kind##_Work() { return 0; }                                                      \
    void Peripheral_##Kind##_Dispose(Peripheral_##Kind*) {}                                           \
    void Peripheral_##Kind##_DisposePtr(Peripheral_##Kind** s) { Free(s); }                           \
    int Peripheral_##Kind##_Function_Init(Peripheral* p, void** out) {                                \
        return Peripheral_##Kind##_InitializePtr(p, (Peripheral_##Kind**)out);                        \
    }                                                                                                 \
    int Peripheral_##Kind##_Function_Read(void* s, Buffer* b) { return DigitalRead((Peripheral_DigitalInput*)s, b); } \
    int Peripheral_##Kind##_Function_Write(void* s, Buffer* b) { return DigitalWrite((Peripheral_DigitalInput*)s, b); } \
    int Peripheral_##Kind##_Function_Work(void*, uint64_t) { return Peripheral_##Kind##_Work(); }     \
    void Peripheral_##Kind##_Function_Dispose(void** s) { Peripheral_##Kind##_DisposePtr((Peripheral_##Kind**)s); } \
    json_t* Peripheral_##Kind##_Function_ToJSON(void* s) { return DigitalToJSON((Peripheral_DigitalInput*)s); }
DIGITAL_KIND(DigitalInput)
DIGITAL_KIND(DigitalOutput)
#undef DIGITAL_KIND

int Peripheral_DigitalInput_Function_FromJSON(const json_t* object, Buffer* b) {
    const json_t* inv = json_object_get(object, "inverted");
    Peripheral_DigitalInput s{};
    s.inverted = json_is_true(inv) || (json_is_integer(inv) && json_integer_value(inv) != 0) ? 1 : 0;
    s.minOnTime = (uint64_t)Peripheral_JSON_GetInt(object, "minOnTime");
    s.maxOnTime = (uint64_t)Peripheral_JSON_GetInt(object, "maxOnTime");
    s.minOffTime = (uint64_t)Peripheral_JSON_GetInt(object, "minOffTime");
    s.maxOffTime = (uint64_t)Peripheral_JSON_GetInt(object, "maxOffTime");
    return DigitalWrite(&s, b);
}
int Peripheral_DigitalOutput_Function_FromJSON(const json_t* object, Buffer* b) {
    return Peripheral_DigitalInput_Function_FromJSON(object, b);
}

int Peripheral_DigitalInput_Apply(Peripheral_DigitalInput* s, int level, uint64_t now) {
    level = level ? 1 : 0;
    if (!s) return level;
    if (s->inverted & 1) level = !level;
    return Hold(s, level, now);
}

int Peripheral_DigitalOutput_Apply(Peripheral_DigitalOutput* s, int level, uint64_t now) {
    level = level ? 1 : 0;
    if (!s) return level;
    int state = Hold(s, level, now);
    return (s->inverted & 1) ? !state : state;
}

// ---- Analog input ----

int Peripheral_AnalogInput_Initialize(Peripheral_AnalogInput* s, Peripheral* p) {
    memset(s, 0, sizeof(*s));
    s->peripheral = p;
    return 0;
}
int Peripheral_AnalogInput_InitializePtr(Peripheral* p, Peripheral_AnalogInput** out) { return Allocate(p, out); }
int Peripheral_AnalogInput_Work() { return 0; }
void Peripheral_AnalogInput_Dispose(Peripheral_AnalogInput*) {}
void Peripheral_AnalogInput_DisposePtr(Peripheral_AnalogInput** s) { Free(s); }
int Peripheral_AnalogInput_Function_Init(Peripheral* p, void** out) {
    return Peripheral_AnalogInput_InitializePtr(p, (Peripheral_AnalogInput**)out);
}
int Peripheral_AnalogInput_Function_Work(void*, uint64_t) { return 0; }
void Peripheral_AnalogInput_Function_Dispose(void** s) { Peripheral_AnalogInput_DisposePtr((Peripheral_AnalogInput**)s); }

uint8_t Peripheral_AnalogInput_MeasurementFromName(const char* text) {
    if (!text) return 0;
    if (strcmp(text, "Ohm") == 0) return 1;
    if (strcmp(text, "mA") == 0) return 2;
    return 0;
}

int Peripheral_AnalogInput_Function_Read(void* settings, Buffer* b) {
    auto* s = (Peripheral_AnalogInput*)settings;
    SetSensor(s->sensor, "None");
    s->unit = 0;
    s->inMin = 0, s->inMax = 10, s->outMin = 0, s->outMax = 100;
    uint8_t version;
    if (Buffer_ReadUInt8(b, &version) != 0) return -1;
    if (version < 1 || version > 4) return -2;
    Buffer_ReadUInt8(b, &s->measurement);
    if (version == 1) {
        ReadFilter(b, &s->filterValue, &s->filterThreshold, &s->filterAggression);
        return 0;
    }
    if (version == 4) {
        const char* sensor = nullptr;
        if (Buffer_ReadString(b, &sensor) == 0) SetSensor(s->sensor, sensor);
    } else {
        uint8_t legacy = 0;
        if (Buffer_ReadUInt8(b, &legacy) == 0)
            SetSensor(s->sensor, legacy < sizeof(kLegacySensors) / sizeof(kLegacySensors[0]) ? kLegacySensors[legacy] : "None");
    }
    if (version != 2) Buffer_ReadUInt8(b, &s->unit);
    ReadFloats(b, &s->inMin, &s->inMax, &s->outMin, &s->outMax);
    ReadFilter(b, &s->filterValue, &s->filterThreshold, &s->filterAggression);
    return 0;
}

int Peripheral_AnalogInput_Function_Write(void* settings, Buffer* b) {
    auto* s = (const Peripheral_AnalogInput*)settings;
    int r = Buffer_AddUInt8(b, 4) | Buffer_AddUInt8(b, s->measurement) | Buffer_AddString(b, s->sensor) |
            Buffer_AddUInt8(b, s->unit);
    if (r != 0) return -1;
    return AddScaling(b, s->inMin, s->inMax, s->outMin, s->outMax, s->filterValue, s->filterThreshold, s->filterAggression);
}

json_t* Peripheral_AnalogInput_Function_ToJSON(void* settings) {
    auto* s = (const Peripheral_AnalogInput*)settings;
    const char* m = s->measurement <= 2 ? kMeasurementNames[s->measurement] : "Voltage";
    return json_pack("{s:s, s:s, s:i, s:o, s:o}", "measurement", m, "sensor", s->sensor, "unit", (int)s->unit, "linear",
                     LinearJSON(s->inMin, s->inMax, s->outMin, s->outMax), "filter",
                     FilterJSON(s->filterValue, s->filterThreshold, s->filterAggression));
}

int Peripheral_AnalogInput_Function_FromJSON(const json_t* object, Buffer* b) {
    Peripheral_AnalogInput s{};
    const json_t* sensor = json_object_get(object, "sensor");
    const char* name = json_is_string(sensor) && json_string_length(sensor) > 0 ? json_string_value(sensor) : "None";
    SetSensor(s.sensor, name);
    if (strcmp(s.sensor, "None") == 0 || strcmp(s.sensor, "Linear") == 0) {
        const json_t* m = json_object_get(object, "measurement");
        s.measurement = Peripheral_AnalogInput_MeasurementFromName(json_is_string(m) ? json_string_value(m) : nullptr);
    } else {
        const SensorCurve* curve = SensorCurve_GetByName(s.sensor);
        s.measurement = curve ? Peripheral_AnalogInput_MeasurementFromName(curve->measurement)
                              : (uint8_t)Peripheral_AnalogInput_Measurement_Ohm;
    }
    s.unit = UnitFromJSON(object);
    Scaling k = ScalingFromJSON(object, 10, 100);
    s.inMin = k.inMin, s.inMax = k.inMax, s.outMin = k.outMin, s.outMax = k.outMax;
    s.filterValue = k.v, s.filterThreshold = k.t, s.filterAggression = k.a;
    return Peripheral_AnalogInput_Function_Write(&s, b);
}

float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInput* s, double raw) {
    if (!s || !s->sensor[0] || strcmp(s->sensor, "None") == 0) return (float)raw;
    if (strcmp(s->sensor, "Linear") == 0) {
        if (s->inMax == s->inMin) return s->outMin;
        return s->outMin + (s->outMax - s->outMin) * ((float)raw - s->inMin) / (s->inMax - s->inMin);
    }
    const SensorCurve* curve = SensorCurve_GetByName(s->sensor);
    return curve ? SensorCurve_Lookup(curve, (float)raw) : (float)raw;
}

// ---- Analog output ----

int Peripheral_AnalogOutput_Initialize(Peripheral_AnalogOutput* s, Peripheral* p) {
    memset(s, 0, sizeof(*s));
    s->peripheral = p;
    return 0;
}
int Peripheral_AnalogOutput_InitializePtr(Peripheral* p, Peripheral_AnalogOutput** out) { return Allocate(p, out); }
int Peripheral_AnalogOutput_Work() { return 0; }
void Peripheral_AnalogOutput_Dispose(Peripheral_AnalogOutput*) {}
void Peripheral_AnalogOutput_DisposePtr(Peripheral_AnalogOutput** s) { Free(s); }
int Peripheral_AnalogOutput_Function_Init(Peripheral* p, void** out) {
    return Peripheral_AnalogOutput_InitializePtr(p, (Peripheral_AnalogOutput**)out);
}
int Peripheral_AnalogOutput_Function_Work(void*, uint64_t) { return 0; }
void Peripheral_AnalogOutput_Function_Dispose(void** s) { Peripheral_AnalogOutput_DisposePtr((Peripheral_AnalogOutput**)s); }

int Peripheral_AnalogOutput_Function_Read(void* settings, Buffer* b) {
    auto* s = (Peripheral_AnalogOutput*)settings;
    s->conversion = 0, s->unit = 0;
    s->inMin = 0, s->inMax = 100, s->outMin = 0, s->outMax = 10;
    uint8_t version;
    if (Buffer_ReadUInt8(b, &version) != 0) return -1;
    if (version == 2) {
        Buffer_ReadUInt8(b, &s->conversion);
        Buffer_ReadUInt8(b, &s->unit);
        ReadFloats(b, &s->inMin, &s->inMax, &s->outMin, &s->outMax);
    } else if (version != 1) {
        return -2;
    }
    ReadFilter(b, &s->filterValue, &s->filterThreshold, &s->filterAggression);
    return 0;
}

int Peripheral_AnalogOutput_Function_Write(void* settings, Buffer* b) {
    auto* s = (const Peripheral_AnalogOutput*)settings;
    if ((Buffer_AddUInt8(b, 2) | Buffer_AddUInt8(b, s->conversion) | Buffer_AddUInt8(b, s->unit)) != 0) return -1;
    return AddScaling(b, s->inMin, s->inMax, s->outMin, s->outMax, s->filterValue, s->filterThreshold, s->filterAggression);
}

json_t* Peripheral_AnalogOutput_Function_ToJSON(void* settings) {
    auto* s = (const Peripheral_AnalogOutput*)settings;
    return json_pack("{s:s, s:i, s:o, s:o}", "conversion", s->conversion == 1 ? "Linear" : "None", "unit", (int)s->unit,
                     "linear", LinearJSON(s->inMin, s->inMax, s->outMin, s->outMax), "filter",
                     FilterJSON(s->filterValue, s->filterThreshold, s->filterAggression));
}

int Peripheral_AnalogOutput_Function_FromJSON(const json_t* object, Buffer* b) {
    Peripheral_AnalogOutput s{};
    const json_t* c = json_object_get(object, "conversion");
    s.conversion = json_is_string(c) && strcmp(json_string_value(c), "Linear") == 0 ? 1 : 0;
    s.unit = UnitFromJSON(object);
    Scaling k = ScalingFromJSON(object, 100, 10);
    s.inMin = k.inMin, s.inMax = k.inMax, s.outMin = k.outMin, s.outMax = k.outMax;
    s.filterValue = k.v, s.filterThreshold = k.t, s.filterAggression = k.a;
    return Peripheral_AnalogOutput_Function_Write(&s, b);
}

float Peripheral_AnalogOutput_Convert(const Peripheral_AnalogOutput* s, float value) {
    if (!s || s->conversion != 1) return value;
    if (s->inMax == s->inMin) return s->outMin;
    float lo = s->inMin < s->inMax ? s->inMin : s->inMax;
    float hi = s->inMin < s->inMax ? s->inMax : s->inMin;
    float clamped = value < lo ? lo : (value > hi ? hi : value);
    return (clamped - s->inMin) * (s->outMax - s->outMin) / (s->inMax - s->inMin) + s->outMin;
}

// ---- RGB and RTC ----

int Peripheral_RGB_Initialize(Peripheral_RGB* s, Peripheral* p) { s->peripheral = p; return 0; }
int Peripheral_RGB_InitializePtr(Peripheral* p, Peripheral_RGB** out) { return Allocate(p, out); }
int Peripheral_RGB_Work() { return 0; }
void Peripheral_RGB_Dispose(Peripheral_RGB*) {}
void Peripheral_RGB_DisposePtr(Peripheral_RGB** s) { Free(s); }
int Peripheral_RGB_Function_Init(Peripheral* p, void** out) { return Peripheral_RGB_InitializePtr(p, (Peripheral_RGB**)out); }
int Peripheral_RGB_Function_Read(void*, Buffer* b) {
    uint8_t version;
    return Buffer_ReadUInt8(b, &version) == 0 && version == 1 ? 0 : -1;
}
int Peripheral_RGB_Function_Write(void*, Buffer* b) { return Buffer_AddUInt8(b, 1) == 0 ? 0 : -1; }
int Peripheral_RGB_Function_Work(void*, uint64_t) { return 0; }
void Peripheral_RGB_Function_Dispose(void** s) { Peripheral_RGB_DisposePtr((Peripheral_RGB**)s); }
json_t* Peripheral_RGB_Function_ToJSON(void*) { return json_object(); }
int Peripheral_RGB_Function_FromJSON(const json_t*, Buffer* b) { return Peripheral_RGB_Function_Write(nullptr, b); }

int Peripheral_RTC_Initialize(Peripheral_RTC* s, Peripheral* p) { s->peripheral = p; s->interval = 0; return 0; }
int Peripheral_RTC_InitializePtr(Peripheral* p, Peripheral_RTC** out) { return Allocate(p, out); }
int Peripheral_RTC_Work() { return 0; }
void Peripheral_RTC_Dispose(Peripheral_RTC*) {}
void Peripheral_RTC_DisposePtr(Peripheral_RTC** s) { Free(s); }
int Peripheral_RTC_Function_Init(Peripheral* p, void** out) { return Peripheral_RTC_InitializePtr(p, (Peripheral_RTC**)out); }
int Peripheral_RTC_Function_Read(void* settings, Buffer* b) {
    uint8_t version;
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return -1;
    Buffer_ReadUInt16(b, &((Peripheral_RTC*)settings)->interval);
    return 0;
}
int Peripheral_RTC_Function_Write(void* settings, Buffer* b) {
    return (Buffer_AddUInt8(b, 1) | Buffer_AddUInt16(b, ((Peripheral_RTC*)settings)->interval)) == 0 ? 0 : -1;
}
int Peripheral_RTC_Function_Work(void*, uint64_t) { return 0; }
void Peripheral_RTC_Function_Dispose(void** s) { Peripheral_RTC_DisposePtr((Peripheral_RTC**)s); }
json_t* Peripheral_RTC_Function_ToJSON(void* settings) {
    return json_pack("{s:i}", "interval", (int)((Peripheral_RTC*)settings)->interval);
}
int Peripheral_RTC_Function_FromJSON(const json_t* object, Buffer* b) {
    Peripheral_RTC s{nullptr, (uint16_t)Peripheral_JSON_GetInt(object, "interval")};
    return Peripheral_RTC_Function_Write(&s, b);
}

// ---- Tables by type code: 2 DigitalInput, 3 DigitalOutput, 5 AnalogInput, 6 AnalogOutput, 9 RGB, 10 RTC ----

#define KIND_TABLE(Op)                                                                                 \
    {nullptr, nullptr, Peripheral_DigitalInput_Function_##Op, Peripheral_DigitalOutput_Function_##Op, \
     nullptr, Peripheral_AnalogInput_Function_##Op, Peripheral_AnalogOutput_Function_##Op, nullptr,   \
     nullptr, Peripheral_RGB_Function_##Op, Peripheral_RTC_Function_##Op}
const Peripheral_Function_Init Peripheral_Functions_Init[Peripheral_TYPE_COUNT] = KIND_TABLE(Init);
const Peripheral_Function_Read Peripheral_Functions_Read[Peripheral_TYPE_COUNT] = KIND_TABLE(Read);
const Peripheral_Function_Write Peripheral_Functions_Write[Peripheral_TYPE_COUNT] = KIND_TABLE(Write);
const Peripheral_Function_Work Peripheral_Functions_Work[Peripheral_TYPE_COUNT] = KIND_TABLE(Work);
const Peripheral_Function_Dispose Peripheral_Functions_Dispose[Peripheral_TYPE_COUNT] = KIND_TABLE(Dispose);
const Peripheral_Function_ToJSON Peripheral_Functions_ToJSON[Peripheral_TYPE_COUNT] = KIND_TABLE(ToJSON);
const Peripheral_Function_FromJSON Peripheral_Functions_FromJSON[Peripheral_TYPE_COUNT] = KIND_TABLE(FromJSON);
#undef KIND_TABLE
const uint8_t Peripheral_Function_FileSize[Peripheral_TYPE_COUNT] = {0, 0, 34, 34, 0, 64, 31, 0, 0, 1, 3};
