#include "Libs/JSON/json_extend.h"

#include <cstring>

#include "Libs/JSON/JSONConvert.h"

using namespace JSONConvert;

// The first member named name (exact match, length included), or null.
static json_value* FindMember(const json_value* object, const char* name)
{
    size_t length = strlen(name);
    for (unsigned i = 0; i < object->u.object.length; i++) {
        const json_object_entry& e = object->u.object.values[i];
        if (e.name_length == length && memcmp(e.name, name, length) == 0) return e.value;
    }
    return nullptr;
}

// Finds the member and converts it with convert(member, &value) -> a result code; out is
// written only on ok.
template <typename T, typename Convert>
static int Get(const json_value* object, const char* name, T* out, Convert convert)
{
    if (!object) return JsonExtendResult_wrongType;
    if (object->type != json_object) return JsonExtendResult_notObject;
    if (!name) return JsonExtendResult_missing;
    json_value* member = FindMember(object, name);
    if (!member) return JsonExtendResult_missing;
    T result{};
    int r = convert(member, &result);
    if (r == JsonExtendResult_ok && out) *out = result;
    return r;
}

// The converters of the number getters: every kind but integer, double and string is wrongType.
template <typename T, typename FromInt, typename FromDouble, typename FromText>
static int Number(const json_value* m, T* v, FromInt fromInt, FromDouble fromDouble, FromText fromText)
{
    switch (m->type) {
    case json_integer: *v = fromInt((int64_t)m->u.integer); return JsonExtendResult_ok;
    case json_double: *v = fromDouble(m->u.dbl); return JsonExtendResult_ok;
    case json_string: return fromText(m->u.string.ptr, v) ? (int)JsonExtendResult_ok : (int)JsonExtendResult_badText;
    default: return JsonExtendResult_wrongType;
    }
}

int json_extend_getNodeByName(const json_value* object, const char* name, json_value** out)
{
    if (out) *out = nullptr;
    return Get(object, name, out, [](json_value* m, json_value** v) {
        *v = m;
        return (int)JsonExtendResult_ok;
    });
}

int json_extend_getIntValueByName(const json_value* object, const char* name, int32_t* out)
{
    return Get(object, name, out, [](json_value* m, int32_t* v) {
        return Number(m, v, Low32, FromReal<int32_t>, WholeInt32);
    });
}

int json_extend_getLngValueByName(const json_value* object, const char* name, int32_t* out)
{
    return json_extend_getIntValueByName(object, name, out);
}

int json_extend_getUIntValueByName(const json_value* object, const char* name, uint32_t* out)
{
    return Get(object, name, out, [](json_value* m, uint32_t* v) {
        return Number(
            m, v, [](int64_t i) { return (uint32_t)(uint64_t)i; }, FromReal<uint32_t>,
            [](const char* t, uint32_t* o) {
                uint64_t wide = 0;
                if (!WholeUInt64(t, UINT32_MAX, &wide)) return false;
                *o = (uint32_t)wide;
                return true;
            });
    });
}

int json_extend_getULngValueByName(const json_value* object, const char* name, uint32_t* out)
{
    return json_extend_getUIntValueByName(object, name, out);
}

int json_extend_getUInt64ValueByName(const json_value* object, const char* name, uint64_t* out)
{
    return Get(object, name, out, [](json_value* m, uint64_t* v) {
        return Number(
            m, v, [](int64_t i) { return (uint64_t)i; }, FromReal<uint64_t>,
            [](const char* t, uint64_t* o) { return WholeUInt64(t, UINT64_MAX, o); });
    });
}

int json_extend_getDblValueByName(const json_value* object, const char* name, double* out)
{
    return Get(object, name, out, [](json_value* m, double* v) {
        return Number(
            m, v, [](int64_t i) { return (double)i; }, [](double d) { return d; }, WholeDouble);
    });
}

int json_extend_getFloatValueByName(const json_value* object, const char* name, float* out)
{
    return Get(object, name, out, [](json_value* m, float* v) {
        return Number(
            m, v, [](int64_t i) { return (float)i; }, FloatFromReal,
            [](const char* t, float* o) {
                double d = 0;
                if (!WholeDouble(t, &d)) return false;
                *o = FloatFromReal(d);
                return true;
            });
    });
}

int json_extend_getBoolValueByName(const json_value* object, const char* name, uint8_t* out)
{
    return Get(object, name, out, [](json_value* m, uint8_t* v) {
        switch (m->type) {
        case json_boolean: *v = m->u.boolean ? 1 : 0; return (int)JsonExtendResult_ok;
        case json_integer: *v = m->u.integer > 0 ? 1 : 0; return (int)JsonExtendResult_ok;
        case json_double: *v = m->u.dbl > 0.0 ? 1 : 0; return (int)JsonExtendResult_ok;
        case json_string: {
            const char* t = m->u.string.ptr;
            if (strcmp(t, "True") == 0 || strcmp(t, "true") == 0) *v = 1;
            else if (strcmp(t, "False") == 0 || strcmp(t, "false") == 0) *v = 0;
            else return (int)JsonExtendResult_badText;
            return (int)JsonExtendResult_ok;
        }
        default: return (int)JsonExtendResult_wrongType;
        }
    });
}

int json_extend_getStringValueByName(const json_value* object, const char* name, const char** out)
{
    if (out) *out = nullptr;
    return Get(object, name, out, [](json_value* m, const char** v) {
        if (m->type != json_string) return (int)JsonExtendResult_wrongType;
        *v = m->u.string.ptr;
        return (int)JsonExtendResult_ok;
    });
}

int json_extend_getArrayByName(const json_value* object, const char* name, json_value** out)
{
    return Get(object, name, out, [](json_value* m, json_value** v) {
        if (m->type != json_array) return (int)JsonExtendResult_wrongType;
        *v = m;
        return (int)JsonExtendResult_ok;
    });
}

int json_extend_getNodeByName_(json_value* const* v, int c, const char* n, json_value** o) { return FirstOk(v, c, n, o, json_extend_getNodeByName); }
int json_extend_getIntValueByName_(json_value* const* v, int c, const char* n, int32_t* o) { return FirstOk(v, c, n, o, json_extend_getIntValueByName); }
int json_extend_getLngValueByName_(json_value* const* v, int c, const char* n, int32_t* o) { return FirstOk(v, c, n, o, json_extend_getLngValueByName); }
int json_extend_getUIntValueByName_(json_value* const* v, int c, const char* n, uint32_t* o) { return FirstOk(v, c, n, o, json_extend_getUIntValueByName); }
int json_extend_getULngValueByName_(json_value* const* v, int c, const char* n, uint32_t* o) { return FirstOk(v, c, n, o, json_extend_getULngValueByName); }
int json_extend_getUInt64ValueByName_(json_value* const* v, int c, const char* n, uint64_t* o) { return FirstOk(v, c, n, o, json_extend_getUInt64ValueByName); }
int json_extend_getDblValueByName_(json_value* const* v, int c, const char* n, double* o) { return FirstOk(v, c, n, o, json_extend_getDblValueByName); }
int json_extend_getFloatValueByName_(json_value* const* v, int c, const char* n, float* o) { return FirstOk(v, c, n, o, json_extend_getFloatValueByName); }
int json_extend_getBoolValueByName_(json_value* const* v, int c, const char* n, uint8_t* o) { return FirstOk(v, c, n, o, json_extend_getBoolValueByName); }
int json_extend_getStringValueByName_(json_value* const* v, int c, const char* n, const char** o) { return FirstOk(v, c, n, o, json_extend_getStringValueByName); }
int json_extend_getArrayByName_(json_value* const* v, int c, const char* n, json_value** o) { return FirstOk(v, c, n, o, json_extend_getArrayByName); }
