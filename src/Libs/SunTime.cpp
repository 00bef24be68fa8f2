// Libs/SunTime.cpp
// The low-precision solar position of the astronomical almanac per century of 36524 days, with
// an upper-limb horizon including refraction; the event time is iterated on the hour angle.
#include "Libs/SunTime.h"

#include <cmath>

#include "Libs/DateTimeMS.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEpoch2000 = 946728000.0;      // 2000-01-01 12:00:00 UTC
constexpr double kCentury = 3155673600.0;       // seconds in 36524 days
constexpr double kHoursPerCentury = 876576.0;
constexpr double kDaysPerCentury = 36524.0;
constexpr double kBelow = 0.0;
constexpr double kAbove = 180.0;
constexpr double kLastInstant = 253402300799.0;  // 9999-12-31 23:59:59 UTC

double Reduce360(double a)
{
    while (a >= 360.0) a -= 360.0;
    while (a < 0.0) a += 360.0;
    return a;
}

double SinD(double d) { return std::sin(radian(d)); }
double CosD(double d) { return std::cos(radian(d)); }

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

double radian(double degrees) { return degrees * kPi / 180.0; }
double degree(double radians) { return radians * 180.0 / kPi; }

double AbsTime(int year, int month, int day, int hour, int minute)
{
    return (double)DaysFromCivil(year, month, day) * 86400.0 + hour * 3600.0 + minute * 60.0;
}

double CalcTime(double T, double phi, double lon, int rise, double e0)
{
    double previous = e0;
    double U = e0;
    for (int i = 0; i < 10; i++) {
        double L = Reduce360(280.46 + 35999.7856376 * T);
        double g = Reduce360(357.528 + 35998.0653572 * T);
        double lambda = L + 1.915 * SinD(g) + 0.02 * SinD(2 * g);
        double eps = 23.439 - 0.0146096 * T;
        double y = std::tan(radian(eps / 2));
        y *= y;
        double alpha = lambda - degree(y * SinD(2 * lambda)) + degree(0.5 * y * y * SinD(4 * lambda));
        double E = L - alpha;
        double delta = degree(std::asin(SinD(eps) * SinD(lambda)));
        double R = 1.00014 - 0.01671 * CosD(g) - 0.00014 * CosD(2 * g);
        double h0 = -(0.2666 / R + 0.5666666666666667);
        double c = SinD(h0) / (CosD(delta) * CosD(phi)) - std::tan(radian(delta)) * std::tan(radian(phi));
        if (c >= 1) return kBelow;
        if (c <= -1) return kAbove;
        double H = degree(std::acos(c));
        if (H == 0) return kBelow;
        U = rise ? 12 - (E + lon + H) / 15 : 12 - (E + lon - H) / 15;
        double D = U - previous;
        T += D / kHoursPerCentury;
        if (std::fabs(D) < 0.0016666666666666668) return U;
        previous = U;
    }
    return U;
}

int RiseSet(int year, int month, int day, double phi, double lon, double* out, int rise)
{
    // A position from a wire or a constant may be anything: NaN has no sun, a latitude beyond a
    // pole is the pole, and a longitude is taken round the earth into [-180, 180).
    if (!std::isfinite(phi) || !std::isfinite(lon)) return 2;
    phi = std::fmax(-90.0, std::fmin(90.0, phi));
    lon = std::fmod(lon + 180.0, 360.0);
    lon = (lon < 0 ? lon + 360.0 : lon) - 180.0;
    double e0 = 12 - lon / 15;
    double T = (AbsTime(year, month, day, (int)e0, 0) - kEpoch2000) / kCentury;
    double t = CalcTime(T, phi, lon, rise, e0);
    if (t == kBelow || !std::isfinite(t)) return 2;
    if (std::fabs(t) == kAbove) {
        double p = CalcTime(T - 1 / kDaysPerCentury, phi, lon, rise, e0);
        if (p == kBelow) return 2;
        if (p == kAbove || p < 24) return 1;
        *out = p - 24;
        return 0;
    }
    if (t > 24) {
        double p = CalcTime(T - 1 / kDaysPerCentury, phi, lon, rise, e0);
        if (p == kBelow) return 2;
        if (p == kAbove) return 1;
        if (p < 24) return rise ? 1 : 2;
        t = p;
    } else if (t < 0) {
        double n = CalcTime(T + 1 / kDaysPerCentury, phi, lon, rise, e0);
        if (n == kBelow) return 2;
        if (n == kAbove) return 1;
        if (n > 0) return rise ? 1 : 2;
        t = n;
    }
    while (t >= 24) t -= 24;
    while (t < 0) t += 24;
    *out = t;
    return 0;
}

int sunTime(int year, int month, int day, double latitude, double longitude, int rise, int* hour, int* minute, int* second)
{
    double t = 0;
    int r = RiseSet(year, month, day, latitude, longitude, &t, rise);
    if (r != 0) {
        *hour = *minute = *second = 0;
        return r == 1 ? 2 : 1;
    }
    int64_t s = (int64_t)(t * 3600);
    *hour = (int)(s / 3600);
    *minute = (int)((s % 3600) / 60);
    *second = (int)(s % 60);
    if (*hour == 24) *hour = 0;
    return 0;
}

int isNightPeriod(double epochSeconds, double latitude, double longitude)
{
    if (!std::isfinite(epochSeconds) || epochSeconds < 0 || epochSeconds > kLastInstant) return 0;
    int y, mo, d, h, mi, s;
    Clock_PrintDate(epochSeconds, &y, &mo, &d, &h, &mi, &s);
    double now = h + mi / 60.0 + s / 3600.0;
    double riseAt = 0, setAt = 0;
    int r = RiseSet(y, mo, d, latitude, longitude, &riseAt, 1);
    if (r == 1) return 0;
    if (r == 2) return 1;
    r = RiseSet(y, mo, d, latitude, longitude, &setAt, 0);
    if (r == 1) return 0;
    if (r == 2) return 1;
    if (riseAt < setAt) return now < riseAt || now >= setAt ? 1 : 0;
    if (now < setAt) return 0;
    return now < riseAt ? 1 : 0;
}
