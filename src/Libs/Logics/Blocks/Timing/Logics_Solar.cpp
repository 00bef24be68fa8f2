// Libs/Logics/Blocks/Timing/Logics_Solar.cpp
#include "Libs/Logics/Blocks/Timing/Logics_Solar.h"

#include <cmath>
#include <new>

#include "Libs/DateTimeMS.h"
#include "Libs/SunTime.h"
#include "Libs/SystemTime.h"

namespace {

// The event on the UTC date of day0 (an instant at 00:00 UTC): 0 and its instant, else the
// sun-time result (no such event that day).
int EventOn(const Logics_Solar* s, double day0, int rise, double* at)
{
    int y, mo, d, h, mi, sec;
    Clock_PrintDate(day0, &y, &mo, &d, &h, &mi, &sec);
    int r = sunTime(y, mo, d, s->latitude, s->longitude, rise, &h, &mi, &sec);
    if (r == 0) *at = day0 + h * 3600.0 + mi * 60.0 + sec;
    return r;
}

void Event(const Logics_Solar* s, double day0, double now, int rise, double* todays, double* next, double* timeToNext)
{
    double at = 0;
    if (EventOn(s, day0, rise, &at) != 0) {
        *todays = *next = *timeToNext = -1.0;
        return;
    }
    *todays = at;
    if (at >= now) {
        *next = at;
        *timeToNext = at - now;
        return;
    }
    double tomorrow = 0;
    if (EventOn(s, day0 + 86400.0, rise, &tomorrow) == 0) {
        *next = tomorrow;
        *timeToNext = tomorrow - now;
    }
}

}  // namespace

int Logics_Solar_Initialize(LogicBlock* block, void** instance)
{
    auto* s = new (std::nothrow) Logics_Solar();
    if (!s) return -1;
    s->block = block;
    LogicBlock_GetConstant_WLDEC(block, "Latitude", &s->latitude);
    LogicBlock_GetConstant_WLDEC(block, "Longitude", &s->longitude);
    LogicBlock_GetConstant_WLDEC(block, "IsNightOffset", &s->nightOffset);
    LogicBlock_GetConstant_WLDEC(block, "IsDayOffset", &s->dayOffset);
    LOGICS_SET_SLOTS(block, Solar);
    *instance = s;
    return 0;
}

int Logics_Solar_GetOutputPtr(void* instance, const char* type, const char* port, void** out)
{
    auto* s = (Logics_Solar*)instance;
    struct Port {
        const char* name;
        double Logics_Solar::*field;
    };
    static constexpr Port kDec[] = {
        {"SystemTime", &Logics_Solar::systemTime},         {"TodaysSunset", &Logics_Solar::todaysSunset},
        {"NextSunset", &Logics_Solar::nextSunset},         {"TimeToNextSunset", &Logics_Solar::timeToNextSunset},
        {"TodaysSunrise", &Logics_Solar::todaysSunrise},   {"NextSunrise", &Logics_Solar::nextSunrise},
        {"TimeToNextSunrise", &Logics_Solar::timeToNextSunrise},
    };
    for (const Port& p : kDec) {
        if (LogicBlock_IsPort(type, port, LogicValueType_DEC, p.name)) {
            *out = &(s->*p.field);
            return 1;
        }
    }
    if (LogicBlock_IsPort(type, port, LogicValueType_BOOL, "IsNight")) *out = &s->isNight;
    else if (LogicBlock_IsPort(type, port, LogicValueType_BOOL, "IsDay")) *out = &s->isDay;
    else return 0;
    return 1;
}

int Logics_Solar_GetInputPtr(void* instance, const char* type, const char* port, void*** out)
{
    auto* s = (Logics_Solar*)instance;
    if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "Time")) *out = (void**)&s->time;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "Latitude")) *out = (void**)&s->latitudeIn;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "Longitude")) *out = (void**)&s->longitudeIn;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "IsNightOffset")) *out = (void**)&s->nightOffsetIn;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "IsDayOffset")) *out = (void**)&s->dayOffsetIn;
    else return 0;
    return 1;
}

void Logics_Solar_Work(void* instance, double, int)
{
    auto* s = (Logics_Solar*)instance;
    double now = (double)SystemTime();
    s->systemTime = now;
    double t = s->time ? *s->time : now;
    // A wired time that is no instant of the calendar is judged as the wall clock.
    if (!std::isfinite(t) || t < 0 || t > 253402300799.0) t = now;
    if (s->latitudeIn) s->latitude = *s->latitudeIn;
    if (s->longitudeIn) s->longitude = *s->longitudeIn;
    if (s->nightOffsetIn) s->nightOffset = *s->nightOffsetIn;
    if (s->dayOffsetIn) s->dayOffset = *s->dayOffsetIn;
    s->isNight = isNightPeriod(t + s->nightOffset, s->latitude, s->longitude) > 0;
    s->isDay = !(isNightPeriod(t + s->dayOffset, s->latitude, s->longitude) > 0);
    int y, mo, d, h, mi, sec;
    Clock_PrintDate(t, &y, &mo, &d, &h, &mi, &sec);
    double day0 = t - (h * 3600.0 + mi * 60.0 + sec);
    Event(s, day0, now, 0, &s->todaysSunset, &s->nextSunset, &s->timeToNextSunset);
    Event(s, day0, now, 1, &s->todaysSunrise, &s->nextSunrise, &s->timeToNextSunrise);
}

void Logics_Solar_Dispose(void* instance) { delete (Logics_Solar*)instance; }
