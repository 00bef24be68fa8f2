#include "Libs/Modbus/ModbusPoint.h"

#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

static const char* kTag = "Modbus";

struct CombineName {
    int32_t mode;
    const char* text;
};
constexpr CombineName kCombines[] = {
    {ModbusCombine_raw16, "raw16"},           {ModbusCombine_raw16s, "raw16s"},
    {ModbusCombine_uint32_be, "uint32_be"},   {ModbusCombine_uint32_le, "uint32_le"},
    {ModbusCombine_int32_be, "int32_be"},     {ModbusCombine_int32_le, "int32_le"},
    {ModbusCombine_float32_be, "float32_be"}, {ModbusCombine_float32_le, "float32_le"},
    {ModbusCombine_uint64_be, "uint64_be"},   {ModbusCombine_uint64_le, "uint64_le"},
    {ModbusCombine_int64_be, "int64_be"},     {ModbusCombine_int64_le, "int64_le"},
    {ModbusCombine_float64_be, "float64_be"}, {ModbusCombine_float64_le, "float64_le"},
};

int32_t ModbusCombine_Parse(const char* text)
{
    if (!text) return ModbusCombine_raw16;
    for (const CombineName& c : kCombines)
        if (strcmp(c.text, text) == 0) return c.mode;
    NLOG_ERR(kTag, "ModbusCombine_Parse: Unknown combine mode '%.32s', defaulting to raw16", text);
    return ModbusCombine_raw16;
}

int32_t ModbusCombine_RegisterCount(int32_t mode)
{
    if (mode >= 10 && mode <= 21) return 2;
    if (mode >= 30 && mode <= 41) return 4;
    return 1;
}

static bool LittleOrder(int32_t mode) { return mode % 2 == 1; }

// The words joined, first word most significant for "be"; n words.
static uint64_t Join(const uint16_t* r, int n, bool le)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 16) | r[le ? n - 1 - i : i];
    return v;
}

static void Split(uint64_t v, int n, bool le, uint16_t* out)
{
    for (int i = 0; i < n; i++) out[le ? i : n - 1 - i] = (uint16_t)(v >> (16 * i));
}

void ModbusPoint_CombineToComValue(const ModbusPoint* p, ComValue* out)
{
    uint16_t r[4] = {0, 0, 0, 0};
    for (int i = 0; i < p->registerCount && i < 4; i++) r[i] = p->registers[i].value;
    const int32_t mode = p->combine;
    const bool le = LittleOrder(mode);
    const float s = p->scale, o = p->offset;
    ComValue_Clear(out);
    if (mode >= 30 && mode <= 33) {
        uint64_t v = Join(r, 4, le);
        out->type = mode <= 31 ? ComValue_Type_UI64 : ComValue_Type_I64;
        if (mode <= 31) out->value.UI64 = v;
        else memcpy(&out->value.I64, &v, sizeof(v));
        ComValue_GetSize(out);
        if (s != 1.0f || o != 0.0f) {
            double d = mode <= 31 ? (double)v : (double)out->value.I64;
            ComValue_SetFloat(out, (float)(d * s + o), 0);
        }
        return;
    }
    if (mode == ModbusCombine_float64_be || mode == ModbusCombine_float64_le) {
        uint64_t v = Join(r, 4, le);
        double d;
        memcpy(&d, &v, sizeof(d));
        ComValue_SetDouble(out, d * s + o, 1);
        ComValue_GetSize(out);
        return;
    }
    out->type = p->point ? p->point->value.type : (uint8_t)ComValue_Type_FLOAT;
    ComValue_GetSize(out);
    // A 32-bit count (an energy meter's) does not fit a single float's 24 bits: it is taken as a
    // double, so that it reads exactly with scale 1 and offset 0, as the write side sends it.
    if (mode >= ModbusCombine_uint32_be && mode <= ModbusCombine_int32_le) {
        uint32_t bits = (uint32_t)Join(r, 2, le);
        double d = mode <= ModbusCombine_uint32_le ? (double)bits : (double)(int32_t)bits;
        ComValue_SetDouble(out, d * (double)s + (double)o, 0);
        return;
    }
    float x;
    switch (mode) {
    case ModbusCombine_raw16s: x = (float)(int16_t)r[0]; break;
    case ModbusCombine_float32_be:
    case ModbusCombine_float32_le: {
        uint32_t bits = (uint32_t)Join(r, 2, le);
        memcpy(&x, &bits, sizeof(x));
        break;
    }
    default: x = (float)r[0]; break;
    }
    ComValue_SetFloat(out, x * s + o, 0);
}

void ModbusPoint_DecomposeFromComValue(const ModbusPoint* p, const ComValue* value, uint16_t out[4])
{
    memset(out, 0, 4 * sizeof(uint16_t));
    const int32_t mode = p->combine;
    const bool le = LittleOrder(mode);
    const float s = p->scale, o = p->offset;
    const bool plain = s == 1.0f && o == 0.0f;
    const bool scaled = s != 0.0f;
    // Stored through volatile: an x87 keeps excess precision otherwise, and a quotient just
    // below a whole number would truncate differently there than on the unit.
    auto single = [&] {
        volatile float x = ComValue_ToFloat(value);
        if (scaled) x = (x - o) / s;
        return (float)x;
    };
    auto wide = [&] {
        volatile double d = ComValue_ToDouble(value);
        if (scaled) d = (d - o) / s;
        return (double)d;
    };
    // Through a ComValue so that out-of-range reals truncate the same way on every target.
    auto truncate = [](double d, bool sign) {
        ComValue c;
        ComValue_Clear(&c);
        ComValue_SetDouble(&c, d, 1);
        return sign ? (uint64_t)ComValue_ToInt64(&c) : ComValue_ToUInt64(&c);
    };
    switch (mode) {
    case ModbusCombine_uint32_be:
    case ModbusCombine_uint32_le:
    case ModbusCombine_int32_be:
    case ModbusCombine_int32_le: {
        bool sign = mode >= ModbusCombine_int32_be;
        uint32_t v = plain ? (sign ? (uint32_t)ComValue_ToInt32(value) : ComValue_ToUInt32(value))
                           : (uint32_t)truncate(single(), sign);
        Split(v, 2, le, out);
        return;
    }
    case ModbusCombine_float32_be:
    case ModbusCombine_float32_le: {
        float x = single();
        uint32_t bits;
        memcpy(&bits, &x, sizeof(bits));
        Split(bits, 2, le, out);
        return;
    }
    case ModbusCombine_uint64_be:
    case ModbusCombine_uint64_le:
    case ModbusCombine_int64_be:
    case ModbusCombine_int64_le: {
        bool sign = mode >= ModbusCombine_int64_be;
        uint64_t v = plain ? (sign ? (uint64_t)ComValue_ToInt64(value) : ComValue_ToUInt64(value))
                           : truncate(wide(), sign);
        Split(v, 4, le, out);
        return;
    }
    case ModbusCombine_float64_be:
    case ModbusCombine_float64_le: {
        double d = wide();
        uint64_t bits;
        memcpy(&bits, &d, sizeof(bits));
        Split(bits, 4, le, out);
        return;
    }
    default: out[0] = (uint16_t)truncate(single(), mode == ModbusCombine_raw16s); return;
    }
}

int ModbusPoint_Contiguous(const ModbusPoint* p)
{
    for (int k = 1; k < p->registerCount; k++)
        if (p->registers[k].function != p->registers[0].function ||
            (uint32_t)p->registers[k].address != (uint32_t)p->registers[0].address + (uint32_t)k)
            return 0;
    return 1;
}

int ModbusPoint_Store(ModbusPoint* points, int32_t count, uint8_t function, uint32_t address, uint16_t word,
                      int onlyOutputs, ModbusPoint** complete)
{
    *complete = nullptr;
    if (address > 0xFFFF) return 1;
    for (int32_t i = 0; i < count; i++) {
        ModbusPoint* p = &points[i];
        for (int32_t k = 0; k < p->registerCount; k++) {
            ModbusRegister& reg = p->registers[k];
            if (reg.function != function || reg.address != address) continue;
            if (onlyOutputs && p->point->direction != VirtualPointDirection_output) return 1;
            reg.value = word;
            reg.received = 1;
            bool all = true;
            for (int32_t j = 0; j < p->registerCount; j++) all = all && p->registers[j].received;
            if (all) *complete = p;
            return 0;
        }
    }
    return 1;
}

static int Integer(const json_t* object, const char* key, int fallback)
{
    const json_t* v = json_object_get(object, key);
    return json_is_integer(v) ? (int)json_integer_value(v) : fallback;
}

static double Number(const json_t* object, const char* key, double fallback)
{
    const json_t* v = json_object_get(object, key);
    return json_is_number(v) ? json_number_value(v) : fallback;
}

static void Fill(ModbusPoint* mp, const json_t* entry, const char* who, int master)
{
    mp->pollInterval = master ? (uint32_t)Integer(entry, "poll_interval", 1000) : 0;
    mp->combine = ModbusCombine_Parse(json_string_value(json_object_get(entry, "combine")));
    mp->scale = (float)Number(entry, "scale", 1.0);
    if (mp->scale == 0.0f) mp->scale = 1.0f;
    mp->offset = (float)Number(entry, "offset", 0.0);
    const json_t* regs = json_object_get(entry, "registers");
    mp->registerCount = 0;
    size_t i;
    const json_t* reg;
    if (json_is_array(regs))
        json_array_foreach(regs, i, reg) {
            if (i >= ModbusPoint_MAX_REGISTERS) break;
            mp->registers[i].function = (uint8_t)Integer(reg, "function", 3);
            mp->registers[i].address = (uint16_t)Integer(reg, "address", 0);
            mp->registerCount++;
        }
    if (mp->registerCount == 0) {
        mp->registers[0].function = (uint8_t)Integer(entry, "modbus_function", 3);
        mp->registers[0].address = (uint16_t)Integer(entry, "modbus_address", 0);
        mp->registerCount = 1;
    }
    int want = ModbusCombine_RegisterCount(mp->combine);
    if (want != mp->registerCount)
        NLOG_WRN(kTag, master ? "Point '%s' combine mode expects %d registers but got %d"
                              : "Point '%s' combine mode expects %d register(s) but got %d",
                 mp->point->name, want, (int)mp->registerCount);
    (void)who;
}

void ModbusPoint_CreateAll(VirtualDevice* device, const json_t* entries, const char* who, int master,
                           ModbusPoint* points, int32_t* count)
{
    *count = 0;
    size_t i;
    const json_t* entry;
    json_array_foreach(entries, i, entry) {
        if (*count >= ModbusDevice_MAX_POINTS) break;
        const char* name = json_string_value(json_object_get(entry, "name"));
        if (!name) continue;
        VirtualPoint* point = nullptr;
        if (VirtualDevice_GetPoint(device, name, &point) != 0 || !point) {
            int r = VirtualDevice_CreatePoint(device, json_deep_copy(entry), &point);
            if (r != 0 || !point) {
                NLOG_ERR(kTag, "%s: CreatePoint(%s) failed: %d", who, name, r);
                continue;
            }
            // A new master input without a value of its own (none in its entry, none kept in the
            // device file) holds only its type's zero: written out, it would clear the plant's
            // setpoint. Its first read is taken here, so that the device writes the register only
            // once a value arrives from outside (the cloud, a connection).
            if (master && point->direction == VirtualPointDirection_input && !json_object_get(entry, "value") &&
                !json_object_get(json_object_get(device->document, "values"), name))
                VirtualPoint_GetValue(point, nullptr);
        }
        ModbusPoint* mp = &points[*count];
        memset(mp, 0, sizeof(*mp));
        mp->point = point;
        Fill(mp, entry, who, master);
        (*count)++;
    }
}
