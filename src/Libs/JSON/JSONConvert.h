// Libs/JSON/JSONConvert.h
// What both JSON getter families share: number conversions defined for every input (reals
// truncated toward zero and saturated at the target's range, NaN gives 0; integers keep their
// low bits; texts read whole or refused), and the walk of the underscore getter variants.
#pragma once
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace JSONConvert {

template <typename T>
T FromReal(double d)
{
    if (std::isnan(d)) return 0;
    // The bounds as doubles are exact for the minimum and round up to 2^N for 64-bit maxima,
    // so >= catches everything that would not fit.
    if (d <= (double)std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
    if (d >= (double)std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return (T)d;
}

// Beyond float's range gives an infinity of the same sign; NaN stays NaN.
inline float FloatFromReal(double d)
{
    if (d > FLT_MAX) return INFINITY;
    if (d < -FLT_MAX) return -INFINITY;
    return (float)d;
}

inline int32_t Low32(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

// Leading decimal number as atoi reads it, saturated at the int range (atoi itself is
// undefined beyond it).
inline int32_t AtoiSaturated(const char* text)
{
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// The whole text as one number (nothing may follow; an empty text fails). true on success.
inline bool WholeDouble(const char* text, double* out)
{
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end) return false;
    *out = v;
    return true;
}

inline bool WholeInt32(const char* text, int32_t* out)
{
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return false;
    *out = (int32_t)v;
    return true;
}

// Unsigned texts: strtoull would quietly negate a leading minus, so it is refused here.
inline bool WholeUInt64(const char* text, uint64_t max, uint64_t* out)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    if (*p == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (end == text || *end || errno == ERANGE || v > max) return false;
    *out = v;
    return true;
}

// The underscore variants: tries the non-null values in order and stops at the first ok; the
// result of the last try, or -1 when no value was tried.
template <typename V, typename T>
int FirstOk(V* const* values, int count, const char* name, T* out, int (*get)(const V*, const char*, T*))
{
    int r = -1;
    for (int i = 0; values && i < count; i++) {
        if (!values[i]) continue;
        r = get(values[i], name, out);
        if (r == 0) break;
    }
    return r;
}

}  // namespace JSONConvert
