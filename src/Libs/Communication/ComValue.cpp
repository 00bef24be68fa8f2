#include "Libs/Communication/ComValue.h"

#include <cctype>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/JSON/jansson_extend.h"
#include "Libs/Memory.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StringHelper.h"
#include "Libs/hex.h"
#include "Libs/uuid.h"

const char* const ComValue_Type_PRI[ComValue_Type_COUNT] = {
    "NONE", "UI8",  "UI16",   "UI32",   "UI64",   "I8",   "I16",   "I32", "I64",
    "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP",
};

const int ComValue_Type_BitSize[ComValue_Type_COUNT] = {
    0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32,
};

ComValue g_ComValue;

namespace {

// Bytes the raw (sample) form moves per type: the width really copied, so that a caller's room
// check covers every byte written.
constexpr int kRawSize[ComValue_Type_COUNT] = {
    0, 1, 2, 4, 8, 1, 2, 4, 8, 1, 4, 8, ComValue_VALUE_SIZE, 17, 16, 6, 6, 4,
};

bool IsValidType(uint8_t type) { return type < ComValue_Type_COUNT; }

size_t StringLength(const ComValue* v) { return strnlen(v->value.STRING, ComValue_MAX_STRING); }

// Reals to integers, the same on every processor: NaN and infinities give 0; otherwise the
// value is truncated toward zero and reduced modulo 2^64 (two's complement for negatives);
// narrower types keep the low bits.
uint64_t RealToBits(double x)
{
    if (!std::isfinite(x)) return 0;
    constexpr double kTwo64 = 18446744073709551616.0;
    constexpr double kTwo63 = 9223372036854775808.0;
    x = std::fmod(std::trunc(x), kTwo64);
    if (x >= kTwo63) return (uint64_t)x;
    if (x >= -kTwo63) return (uint64_t)(int64_t)x;
    return (uint64_t)(int64_t)(x + kTwo64);
}

// Doubles beyond the single range become an infinity of the same sign instead of undefined.
float DoubleToFloat(double d)
{
    if (std::isnan(d)) return NAN;
    if (d > FLT_MAX) return INFINITY;
    if (d < -FLT_MAX) return -INFINITY;
    return (float)d;
}

// Stores a number in the value's own type; a format for STRING or null to leave STRING alone.
void StoreReal(ComValue* v, double d, const char* stringFormat)
{
    uint64_t bits = 0;
    switch (v->type) {
    case ComValue_Type_UI8: v->value.UI8 = (uint8_t)RealToBits(d); break;
    case ComValue_Type_UI16: v->value.UI16 = (uint16_t)RealToBits(d); break;
    case ComValue_Type_UI32: v->value.UI32 = (uint32_t)RealToBits(d); break;
    case ComValue_Type_UI64: v->value.UI64 = RealToBits(d); break;
    case ComValue_Type_I8: bits = RealToBits(d); v->value.I8 = (int8_t)(uint8_t)bits; break;
    case ComValue_Type_I16: bits = RealToBits(d); v->value.I16 = (int16_t)(uint16_t)bits; break;
    case ComValue_Type_I32: bits = RealToBits(d); v->value.I32 = (int32_t)(uint32_t)bits; break;
    case ComValue_Type_I64: v->value.I64 = (int64_t)RealToBits(d); break;
    case ComValue_Type_BOOL: v->value.BOOL = d >= 1.0 ? 1 : 0; break;
    case ComValue_Type_FLOAT: v->value.FLOAT = DoubleToFloat(d); break;
    case ComValue_Type_DOUBLE: v->value.DOUBLE = d; break;
    case ComValue_Type_STRING:
        if (stringFormat) {
            memset(v->value.raw, 0, sizeof v->value.raw);
            snprintf(v->value.STRING, ComValue_MAX_STRING + 1, stringFormat, d);
            v->size = (uint8_t)(StringLength(v) + 1);
        }
        break;
    default: break;
    }
}

char* Out() { return g_StringBuffer; }

// The value text alone; BOOL as "True"/"False" (text form) or "true"/"false" (bare).
void WriteValueText(const ComValue* v, bool bare)
{
    char* out = Out();
    const size_t room = StringBuffer_SIZE;
    out[0] = 0;
    switch (v->type) {
    case ComValue_Type_UI8: snprintf(out, room, "%u", (unsigned)v->value.UI8); break;
    case ComValue_Type_UI16: snprintf(out, room, "%u", (unsigned)v->value.UI16); break;
    case ComValue_Type_UI32: snprintf(out, room, "%u", (unsigned)v->value.UI32); break;
    case ComValue_Type_UI64: snprintf(out, room, "%llu", (unsigned long long)v->value.UI64); break;
    case ComValue_Type_I8: snprintf(out, room, "%i", (int)v->value.I8); break;
    case ComValue_Type_I16: snprintf(out, room, "%i", (int)v->value.I16); break;
    case ComValue_Type_I32: snprintf(out, room, "%i", (int)v->value.I32); break;
    case ComValue_Type_I64: snprintf(out, room, "%lli", (long long)v->value.I64); break;
    case ComValue_Type_BOOL:
        snprintf(out, room, "%s", v->value.BOOL == 1 ? (bare ? "true" : "True") : (bare ? "false" : "False"));
        break;
    case ComValue_Type_FLOAT: snprintf(out, room, "%2.2f", (double)v->value.FLOAT); break;
    case ComValue_Type_DOUBLE: snprintf(out, room, "%2.4lf", v->value.DOUBLE); break;
    case ComValue_Type_STRING: snprintf(out, room, "%.*s", (int)ComValue_MAX_STRING, v->value.STRING); break;
    case ComValue_Type_BUFFER: {
        int n = v->size > ComValue_MAX_BUFFER ? ComValue_MAX_BUFFER : v->size;
        for (int i = 0; i < n; i++) snprintf(out + 2 * i, 3, "%02x", v->value.BUFFER[i]);
        out[2 * n] = 0;
        break;
    }
    case ComValue_Type_UUID: uuid_ToString(v->value.UUID, out); break;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
        const uint8_t* b = v->value.MAC;
        snprintf(out, room, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        break;
    }
    case ComValue_Type_IP: {
        const uint8_t* b = v->value.IP;
        snprintf(out, room, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        break;
    }
    default: break;
    }
}

// Scans `text` (NUL-terminated) with one conversion followed by %n: 0 ok; 1 no item; 2 not all
// of the n characters consumed.
template <typename T>
int ScanOne(const char* text, size_t n, const char* format, T* out)
{
    int used = -1;
    if (sscanf(text, format, out, &used) != 1) return 1;
    return (used >= 0 && (size_t)used == n) ? 0 : 2;
}

int ParseValue(ComValue* s, const char* text, size_t n)
{
    // Texts of numbers longer than this cannot be read wholly; they end as "not all consumed".
    char local[512];
    size_t copied = n < sizeof local - 1 ? n : sizeof local - 1;
    memcpy(local, text, copied);
    local[copied] = 0;
    const bool isSigned = local[0] == '-';
    int r = 0;
    auto code = [&](int noItem, int rest) { return r == 1 ? noItem : rest; };
    switch (s->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_UI8:
        r = ScanOne(local, n, "%hhu%n", &s->value.UI8);
        if (r == 0 && isSigned) r = 2;  // an unsigned text carries no sign
        return r ? code(-6, -7) : 0;
    case ComValue_Type_UI16:
        r = ScanOne(local, n, "%hu%n", &s->value.UI16);
        if (r == 0 && isSigned) r = 2;
        return r ? code(-8, -9) : 0;
    case ComValue_Type_UI32: {
        unsigned int u = 0;
        r = ScanOne(local, n, "%u%n", &u);
        if (r == 0 && isSigned) r = 2;
        s->value.UI32 = u;
        return r ? code(-10, -11) : 0;
    }
    case ComValue_Type_UI64: {
        unsigned long long u = 0;
        r = ScanOne(local, n, "%llu%n", &u);
        if (r == 0 && isSigned) r = 2;
        s->value.UI64 = u;
        return r ? code(-12, -13) : 0;
    }
    case ComValue_Type_I8:
        r = ScanOne(local, n, "%hhi%n", &s->value.I8);
        return r ? code(-14, -15) : 0;
    case ComValue_Type_I16:
        r = ScanOne(local, n, "%hi%n", &s->value.I16);
        return r ? code(-16, -17) : 0;
    case ComValue_Type_I32: {
        int i = 0;
        r = ScanOne(local, n, "%i%n", &i);
        s->value.I32 = i;
        return r ? code(-18, -19) : 0;
    }
    case ComValue_Type_I64: {
        long long i = 0;
        r = ScanOne(local, n, "%lli%n", &i);
        s->value.I64 = i;
        return r ? code(-20, -21) : 0;
    }
    case ComValue_Type_BOOL:
        if (n == 4) {
            if (strncmp(text, "true", 4) && strncmp(text, "True", 4)) return -22;
            s->value.BOOL = 1;
            return 0;
        }
        if (n == 5) {
            if (strncmp(text, "false", 5) && strncmp(text, "False", 5)) return -23;
            s->value.BOOL = 0;
            return 0;
        }
        return -24;
    case ComValue_Type_FLOAT:
        r = ScanOne(local, n, "%f%n", &s->value.FLOAT);
        return r ? code(-25, -26) : 0;
    case ComValue_Type_DOUBLE:
        r = ScanOne(local, n, "%lf%n", &s->value.DOUBLE);
        return r ? code(-27, -28) : 0;
    case ComValue_Type_STRING: {
        size_t k = n < ComValue_MAX_STRING ? n : ComValue_MAX_STRING;
        memcpy(s->value.STRING, text, k);
        return 0;
    }
    case ComValue_Type_BUFFER: {
        // Pairs of hexadecimal digits, as ComValue_ToString writes them.
        if (n % 2 || n / 2 > ComValue_MAX_BUFFER) return -29;
        for (size_t i = 0; i < n; i++)
            if (!isxdigit((unsigned char)text[i])) return -29;
        int got = n ? hex_parse(local, (int)n, s->value.BUFFER, ComValue_MAX_BUFFER) : 0;
        if (got < 0 || (size_t)got != n / 2) return -29;
        s->size = (uint8_t)got;
        return 0;
    }
    case ComValue_Type_UUID: {
        uuid id;
        if (n != uuid_TEXT_LENGTH || uuid_Parse(&id, local) != 0) return -30;
        memcpy(s->value.UUID, id.bytes, uuid_SIZE);
        return 0;
    }
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
        const bool mac = s->type == ComValue_Type_MAC;
        int consumed = 0;
        int got = hex_parse_string(local, s->value.MAC, 6, &consumed);
        if (got < 6) return mac ? -33 : -31;
        if ((size_t)consumed != n) return mac ? -34 : -32;
        return 0;
    }
    case ComValue_Type_IP: {
        int used = -1;
        uint8_t* b = s->value.IP;
        if (sscanf(local, "%hhu.%hhu.%hhu.%hhu%n", &b[0], &b[1], &b[2], &b[3], &used) != 4) return -35;
        return (used >= 0 && (size_t)used == n) ? 0 : -36;
    }
    default: return -4;
    }
}

}  // namespace

const char* ComValue_Type_ToString(uint8_t type) { return IsValidType(type) ? ComValue_Type_PRI[type] : "UNKNOWN"; }

uint8_t ComValue_Type_Parse(const char* name)
{
    if (!name) return ComValue_Type_NONE;
    for (uint8_t t = 0; t < ComValue_Type_COUNT; t++)
        if (!strcmp(name, ComValue_Type_PRI[t])) return t;
    return ComValue_Type_NONE;
}

int ComValue_GetBitSize(uint8_t type) { return IsValidType(type) ? ComValue_Type_BitSize[type] : 0; }

int ComValue_GetSize(ComValue* v)
{
    if (!v || !IsValidType(v->type) || v->type == ComValue_Type_NONE) return 0;
    switch (v->type) {
    case ComValue_Type_BOOL: v->size = 1; return 1;
    case ComValue_Type_STRING:
        v->value.STRING[ComValue_MAX_STRING] = 0;
        v->size = (uint8_t)(StringLength(v) + 1);
        return v->size;
    case ComValue_Type_BUFFER:
        if (v->size > ComValue_MAX_BUFFER) v->size = ComValue_MAX_BUFFER;
        return v->size;
    default: v->size = (uint8_t)(ComValue_Type_BitSize[v->type] / 8); return v->size;
    }
}

int ComValue_IsNumber(const ComValue* v)
{
    if (!v) return 0;
    return (v->type >= ComValue_Type_UI8 && v->type <= ComValue_Type_I64) || v->type == ComValue_Type_FLOAT ||
           v->type == ComValue_Type_DOUBLE;
}

void ComValue_Clear(ComValue* v)
{
    if (v) memset(v, 0, sizeof *v);
}

void ComValue_SetUInt8(ComValue* v, uint8_t n)
{
    ComValue_Clear(v);
    v->type = ComValue_Type_UI8;
    v->size = 1;
    v->value.UI8 = n;
}

int ComValue_SetString(ComValue* v, const char* text, uint8_t truncate)
{
    if (!v || !text) return -1;
    size_t n = strnlen(text, ComValue_MAX_STRING + 1);
    if (n > ComValue_MAX_STRING) {
        if (!truncate) return -1;
        n = ComValue_MAX_STRING;
    }
    ComValue_Clear(v);
    v->type = ComValue_Type_STRING;
    memcpy(v->value.STRING, text, n);
    v->size = (uint8_t)(n + 1);
    return 0;
}

const char* ComValue_ToString(const ComValue* v)
{
    if (!v) {
        snprintf(Out(), StringBuffer_SIZE, "NULL()");
        return Out();
    }
    if (!IsValidType(v->type)) {
        snprintf(Out(), StringBuffer_SIZE, "UNKNOWN()");
        return Out();
    }
    WriteValueText(v, false);
    // The value text stands in the buffer; move it behind the name.
    const char* name = ComValue_Type_PRI[v->type];
    size_t nameLen = strlen(name);
    size_t valueLen = strlen(Out());
    if (nameLen + valueLen + 3 > StringBuffer_SIZE) valueLen = StringBuffer_SIZE - nameLen - 3;
    memmove(Out() + nameLen + 1, Out(), valueLen);
    memcpy(Out(), name, nameLen);
    Out()[nameLen] = '(';
    Out()[nameLen + 1 + valueLen] = ')';
    Out()[nameLen + 2 + valueLen] = 0;
    return Out();
}

const char* ComValue_ToString_ex(const ComValue* v)
{
    Out()[0] = 0;
    if (v && IsValidType(v->type)) WriteValueText(v, true);
    return Out();
}

int ComValue_Parse(const char* text, ComValue* out)
{
    if (!text) return -1;
    const char* open = strchr(text, '(');
    if (!open) return -2;
    size_t nameLen = (size_t)(open - text);
    if (nameLen == 0 || nameLen > 15) return -3;
    uint8_t type = ComValue_Type_COUNT;
    for (uint8_t t = 0; t < ComValue_Type_COUNT; t++) {
        if (strlen(ComValue_Type_PRI[t]) == nameLen && !strncmp(text, ComValue_Type_PRI[t], nameLen)) {
            type = t;
            break;
        }
    }
    if (type == ComValue_Type_COUNT) return -4;
    // A STRING holds any text, ")" too: it runs to the last ")", so that a STRING is always read
    // from the end of its text.
    const char* close = type == ComValue_Type_STRING ? strrchr(open + 1, ')') : strchr(open + 1, ')');
    if (!close) return -5;
    size_t n = (size_t)(close - open - 1);

    ComValue scratch;
    memset(&scratch, 0, sizeof scratch);
    scratch.type = type;
    scratch.size = (uint8_t)(ComValue_Type_BitSize[type] / 8);
    int r = ParseValue(&scratch, open + 1, n);
    if (r < 0) return r;
    if (type != ComValue_Type_BUFFER) ComValue_GetSize(&scratch);
    if (out) *out = scratch;
    return (int)(close - text + 1);
}

int ComValue_ParseJSON(const json_t* object, const char* name, ComValue* out)
{
    ComValue_Clear(out);
    const char* text = nullptr;
    if (jansson_extend_getStringValueByName(object, name, &text) != JanssonExtendResult_ok || !text) return -1;
    return ComValue_Parse(text, out);
}

int ComValue_ToUUID(const ComValue* v, uuid* out)
{
    if (!out) return -1;
    if (!v || v->type != ComValue_Type_UUID) return -2;
    uuid_Set(out, v->value.UUID);
    return 0;
}

void ComValue_Randomize(ComValue* v, uint8_t type)
{
    if (!v) return;
    uuid r;
    uuid_Generate(&r);
    v->type = type;
    switch (type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: memcpy(v->value.raw, r.bytes, 1); break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: memcpy(v->value.raw, r.bytes, 2); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT:
    case ComValue_Type_IP: memcpy(v->value.raw, r.bytes, 4); break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE: memcpy(v->value.raw, r.bytes, 8); break;
    case ComValue_Type_BOOL: v->value.BOOL = r.bytes[0] > 128 ? 1 : 0; break;
    case ComValue_Type_UUID: memcpy(v->value.UUID, r.bytes, 16); break;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: memcpy(v->value.MAC, r.bytes, 6); break;
    default: break;
    }
}

const char* ComValue_RandomizeToString(uint8_t type)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Randomize(&v, type);
    return ComValue_ToString(&v);
}

int ComValue_Compare(const ComValue* a, const ComValue* b)
{
    if (a->type == b->type) {
        switch (a->type) {
        case ComValue_Type_UI8:
        case ComValue_Type_I8:
        case ComValue_Type_BOOL: return a->value.UI8 != b->value.UI8;
        case ComValue_Type_UI16:
        case ComValue_Type_I16: return a->value.UI16 != b->value.UI16;
        case ComValue_Type_UI32:
        case ComValue_Type_I32: return a->value.UI32 != b->value.UI32;
        case ComValue_Type_UI64:
        case ComValue_Type_I64: return a->value.UI64 != b->value.UI64;
        case ComValue_Type_FLOAT:
            if (std::isnan(a->value.FLOAT) || std::isnan(b->value.FLOAT))
                return std::isnan(a->value.FLOAT) != std::isnan(b->value.FLOAT);
            return (double)std::fabs(a->value.FLOAT - b->value.FLOAT) >= 0.01;
        case ComValue_Type_DOUBLE:
            if (std::isnan(a->value.DOUBLE) || std::isnan(b->value.DOUBLE))
                return std::isnan(a->value.DOUBLE) != std::isnan(b->value.DOUBLE);
            return std::fabs(a->value.DOUBLE - b->value.DOUBLE) >= 0.0001;
        case ComValue_Type_STRING:
            return strncmp(a->value.STRING, b->value.STRING, ComValue_MAX_STRING) != 0;
        case ComValue_Type_BUFFER: {
            if (a->size != b->size) return 1;
            int n = a->size > ComValue_MAX_BUFFER ? ComValue_MAX_BUFFER : a->size;
            return memcmp(a->value.BUFFER, b->value.BUFFER, (size_t)n) != 0;
        }
        case ComValue_Type_UUID: return memcmp(a->value.UUID, b->value.UUID, 16) != 0;
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: return memcmp(a->value.MAC, b->value.MAC, 6) != 0;
        case ComValue_Type_IP: return memcmp(a->value.IP, b->value.IP, 4) != 0;
        default: return 0;
        }
    }
    if (a->type == ComValue_Type_FLOAT && b->type == ComValue_Type_DOUBLE) {
        float bf = DoubleToFloat(b->value.DOUBLE);
        return (double)std::fabs(a->value.FLOAT - bf) > 0.01;
    }
    if (a->type == ComValue_Type_DOUBLE && b->type == ComValue_Type_FLOAT)
        return std::fabs(a->value.DOUBLE - (double)b->value.FLOAT) > 0.0001;
    return 1;
}

int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out)
{
    if (a->type != b->type) return 1;
    ComValue_Data& o = out->value;
    const ComValue_Data &x = a->value, &y = b->value;
    switch (a->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: o.UI8 = (uint8_t)(x.UI8 - y.UI8); break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: o.UI16 = (uint16_t)(x.UI16 - y.UI16); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: o.UI32 = x.UI32 - y.UI32; break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: o.UI64 = x.UI64 - y.UI64; break;
    case ComValue_Type_BOOL: o.BOOL = x.BOOL != y.BOOL ? 1 : 0; break;
    case ComValue_Type_FLOAT: o.FLOAT = x.FLOAT - y.FLOAT; break;
    case ComValue_Type_DOUBLE: o.DOUBLE = x.DOUBLE - y.DOUBLE; break;
    default: break;
    }
    return 0;
}

uint8_t ComValue_ToBool(const ComValue* v)
{
    switch (v->type) {
    case ComValue_Type_UI8: return v->value.UI8 != 0;
    case ComValue_Type_UI16: return v->value.UI16 != 0;
    case ComValue_Type_UI32: return v->value.UI32 != 0;
    case ComValue_Type_UI64: return v->value.UI64 != 0;
    case ComValue_Type_I8: return v->value.I8 > 0;
    case ComValue_Type_I16: return v->value.I16 > 0;
    case ComValue_Type_I32: return v->value.I32 > 0;
    case ComValue_Type_I64: return v->value.I64 > 0;
    case ComValue_Type_BOOL: return v->value.BOOL;
    case ComValue_Type_FLOAT: return v->value.FLOAT >= 1.0f;
    case ComValue_Type_DOUBLE: return v->value.DOUBLE >= 1.0;
    case ComValue_Type_STRING:
        return !strncmp(v->value.STRING, "true", 5) || !strncmp(v->value.STRING, "True", 5);
    default: return 0;
    }
}

int64_t ComValue_ToInt64(const ComValue* v)
{
    switch (v->type) {
    case ComValue_Type_UI8: return v->value.UI8;
    case ComValue_Type_UI16: return v->value.UI16;
    case ComValue_Type_UI32: return v->value.UI32;
    case ComValue_Type_UI64: return (int64_t)v->value.UI64;
    case ComValue_Type_I8: return v->value.I8;
    case ComValue_Type_I16: return v->value.I16;
    case ComValue_Type_I32: return v->value.I32;
    case ComValue_Type_I64: return v->value.I64;
    case ComValue_Type_BOOL: return v->value.BOOL == 1;
    case ComValue_Type_FLOAT: return (int64_t)RealToBits(v->value.FLOAT);
    case ComValue_Type_DOUBLE: return (int64_t)RealToBits(v->value.DOUBLE);
    default: return 0;
    }
}

uint64_t ComValue_ToUInt64(const ComValue* v) { return (uint64_t)ComValue_ToInt64(v); }
int32_t ComValue_ToInt32(const ComValue* v) { return (int32_t)(uint32_t)(uint64_t)ComValue_ToInt64(v); }
uint32_t ComValue_ToUInt32(const ComValue* v) { return (uint32_t)(uint64_t)ComValue_ToInt64(v); }

double ComValue_ToDouble(const ComValue* v)
{
    switch (v->type) {
    case ComValue_Type_UI8: return v->value.UI8;
    case ComValue_Type_UI16: return v->value.UI16;
    case ComValue_Type_UI32: return v->value.UI32;
    case ComValue_Type_UI64: return (double)v->value.UI64;
    case ComValue_Type_I8: return v->value.I8;
    case ComValue_Type_I16: return v->value.I16;
    case ComValue_Type_I32: return v->value.I32;
    case ComValue_Type_I64: return (double)v->value.I64;
    case ComValue_Type_BOOL: return v->value.BOOL == 1 ? 1.0 : 0.0;
    case ComValue_Type_FLOAT: return v->value.FLOAT;
    case ComValue_Type_DOUBLE: return v->value.DOUBLE;
    default: return 0.0;
    }
}

float ComValue_ToFloat(const ComValue* v)
{
    switch (v->type) {
    case ComValue_Type_UI64: return (float)v->value.UI64;
    case ComValue_Type_I64: return (float)v->value.I64;
    case ComValue_Type_FLOAT: return v->value.FLOAT;
    default: return DoubleToFloat(ComValue_ToDouble(v));
    }
}

void ComValue_SetFloat(ComValue* v, float f, uint8_t force)
{
    if (force) {
        v->type = ComValue_Type_FLOAT;
        v->value.FLOAT = f;
        return;
    }
    if (v->type == ComValue_Type_FLOAT) {
        v->value.FLOAT = f;
        return;
    }
    StoreReal(v, (double)f, "%2.2f");
}

void ComValue_SetDouble(ComValue* v, double d, uint8_t force)
{
    if (force) {
        v->type = ComValue_Type_DOUBLE;
        v->value.DOUBLE = d;
        return;
    }
    StoreReal(v, d, "%2.4lf");
}

int ComValue_SetSmart(ComValue* target, const ComValue* source)
{
    ComValue_Data& o = target->value;
    switch (target->type) {
    case ComValue_Type_UI8: o.UI8 = (uint8_t)ComValue_ToUInt32(source); break;
    case ComValue_Type_UI16: o.UI16 = (uint16_t)ComValue_ToUInt32(source); break;
    case ComValue_Type_UI32: o.UI32 = ComValue_ToUInt32(source); break;
    case ComValue_Type_UI64: o.UI64 = ComValue_ToUInt64(source); break;
    case ComValue_Type_I8: o.I8 = (int8_t)(uint8_t)(uint32_t)ComValue_ToInt32(source); break;
    case ComValue_Type_I16: o.I16 = (int16_t)(uint16_t)(uint32_t)ComValue_ToInt32(source); break;
    case ComValue_Type_I32: o.I32 = ComValue_ToInt32(source); break;
    case ComValue_Type_I64: o.I64 = ComValue_ToInt64(source); break;
    case ComValue_Type_BOOL: o.BOOL = ComValue_ToBool(source); break;
    case ComValue_Type_FLOAT: o.FLOAT = ComValue_ToFloat(source); break;
    case ComValue_Type_DOUBLE: o.DOUBLE = ComValue_ToDouble(source); break;
    case ComValue_Type_STRING: {
        char text[ComValue_MAX_STRING + 1];
        snprintf(text, sizeof text, "%s", ComValue_ToString_ex(source));
        ComValue_SetString(target, text, 1);
        return 0;
    }
    default: return -1;
    }
    ComValue_GetSize(target);
    return 0;
}

void ComValue_Increment(ComValue* v, double step)
{
    if (!ComValue_IsNumber(v)) return;
    StoreReal(v, ComValue_ToDouble(v) + step, nullptr);
}

void ComValue_Decrement(ComValue* v, int step) { ComValue_Increment(v, -(double)step); }

void ComValue_Multiply(ComValue* v, double factor)
{
    if (!ComValue_IsNumber(v)) return;
    StoreReal(v, ComValue_ToDouble(v) * factor, nullptr);
}

int ComValue_RawSize(uint8_t type) { return IsValidType(type) ? kRawSize[type] : -1; }

int ComValue_WriteToBuffer(const ComValue* v, uint8_t* dst, int room)
{
    if (!IsValidType(v->type)) return -1;
    const int n = kRawSize[v->type];
    if (room < n) return -2;
    const ComValue_Data& x = v->value;
    switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: dst[0] = x.UI8; break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: Memory_UInt16ToBuffer(&x.UI16, dst); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: Memory_UInt32ToBuffer(&x.UI32, dst); break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: Memory_UInt64ToBuffer(&x.UI64, dst); break;
    case ComValue_Type_FLOAT: Memory_Float32ToBuffer(&x.FLOAT, dst); break;
    case ComValue_Type_DOUBLE: Memory_Double64ToBuffer(&x.DOUBLE, dst); break;
    case ComValue_Type_BOOL: dst[0] = x.BOOL == 1 ? 1 : 0; break;
    default: memcpy(dst, x.raw, (size_t)n); break;  // STRING, BUFFER, UUID, E48ID, MAC, IP
    }
    return n;
}

int ComValue_ReadFromBuffer(ComValue* v, const uint8_t* src, int length)
{
    if (!IsValidType(v->type)) return -1;
    const int n = kRawSize[v->type];
    if (length < n) return -2;
    ComValue_Data& x = v->value;
    switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: x.UI8 = src[0]; break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: Memory_ParseUInt16(src, &x.UI16); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: Memory_ParseUInt32(src, &x.UI32); break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: Memory_ParseUInt64(src, &x.UI64); break;
    case ComValue_Type_FLOAT: Memory_ParseFloat32(src, &x.FLOAT); break;
    case ComValue_Type_DOUBLE: Memory_ParseDouble64(src, &x.DOUBLE); break;
    case ComValue_Type_BOOL: x.BOOL = src[0] == 1 ? 1 : 0; break;
    case ComValue_Type_BUFFER:
        memset(x.raw, 0, sizeof x.raw);
        memcpy(x.raw, src, (size_t)n);
        return n;
    default: memcpy(x.raw, src, (size_t)n); break;
    }
    ComValue_GetSize(v);
    return n;
}

ComValue* ComValue_QuickParse(const char* text)
{
    int r = ComValue_Parse(text, &g_ComValue);
    if (r <= 0) {
        NLOG_ERR("ComValue", "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i", text ? text : "", r);
        return nullptr;
    }
    return &g_ComValue;
}
