#include "Libs/CalendarInterval/CalendarInterval.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/NLog/NLog.h"

namespace {
constexpr const char* kTag = "CalendarInterval";

constexpr const char* kNames[] = {"fixed", "daily", "weekly", "monthly", "yearly"};

// Local midnight of a broken-down local time whose date fields were adjusted; mktime rolls
// days and months over. Instants before 1970 are held as 0.
uint64_t LocalMidnightMs(struct tm tm)
{
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    time_t seconds = mktime(&tm);
    return seconds > 0 ? (uint64_t)seconds * 1000u : 0;
}

bool LocalTm(uint64_t tMs, struct tm* out)
{
    time_t seconds = (time_t)(tMs / 1000u);
    return localtime_r(&seconds, out) != nullptr;
}
}  // namespace

int CalendarInterval_Parse(const json_t* value, uint32_t* type, uint64_t* periodMs)
{
    if (!type || !periodMs) return -1;
    *type = CalendarIntervalType_fixed;
    *periodMs = 0;
    if (!value) return 0;
    if (json_is_integer(value)) {
        json_int_t period = json_integer_value(value);
        if (period <= 0) {
            NLOG_ERR(kTag, "CalendarInterval_Parse: a fixed period must be above 0 ms, not %lld", (long long)period);
            return -5;
        }
        *periodMs = (uint64_t)period;
        return 0;
    }
    if (json_is_string(value)) {
        const char* word = json_string_value(value);
        if (!word || !*word) return -2;
        for (uint32_t t = CalendarIntervalType_daily; t <= CalendarIntervalType_yearly; t++) {
            if (strcmp(word, kNames[t]) == 0) {
                *type = t;
                return 0;
            }
        }
        NLOG_ERR(kTag, "CalendarInterval_Parse: Unknown interval string '%s'", word);
        return -3;
    }
    return -4;
}

uint64_t CalendarInterval_AlignStart(uint32_t type, uint64_t periodMs, uint64_t tMs)
{
    if (type == CalendarIntervalType_fixed) return periodMs == 0 ? tMs : tMs / periodMs * periodMs;
    if (type > CalendarIntervalType_yearly) return tMs;
    struct tm tm {};
    if (!LocalTm(tMs, &tm)) return tMs;
    switch (type) {
    case CalendarIntervalType_weekly:
        tm.tm_mday -= (tm.tm_wday + 6) % 7;  // back to Monday
        break;
    case CalendarIntervalType_monthly:
        tm.tm_mday = 1;
        break;
    case CalendarIntervalType_yearly:
        tm.tm_mon = 0;
        tm.tm_mday = 1;
        break;
    default:
        break;
    }
    return LocalMidnightMs(tm);
}

uint64_t CalendarInterval_NextBoundary(uint32_t type, uint64_t periodMs, uint64_t startMs)
{
    if (type == CalendarIntervalType_fixed || type > CalendarIntervalType_yearly) return startMs + periodMs;
    struct tm tm {};
    if (!LocalTm(startMs, &tm)) return startMs;
    switch (type) {
    case CalendarIntervalType_daily:
        tm.tm_mday += 1;
        break;
    case CalendarIntervalType_weekly:
        tm.tm_mday += 7;
        break;
    case CalendarIntervalType_monthly:
        tm.tm_mday = 1;
        tm.tm_mon += 1;
        break;
    default:
        tm.tm_mday = 1;
        tm.tm_mon = 0;
        tm.tm_year += 1;
        break;
    }
    return LocalMidnightMs(tm);
}

const char* CalendarInterval_TypeName(uint32_t type)
{
    return type <= CalendarIntervalType_yearly ? kNames[type] : "unknown";
}

void CalendarInterval_Label(uint32_t type, uint64_t periodMs, uint64_t tMs, char* buf, int size)
{
    if (!buf || size <= 0) return;
    buf[0] = 0;
    struct tm tm {};
    if (!LocalTm(tMs, &tm)) return;
    const char* format = "%Y-%m-%d %H:%M";
    switch (type) {
    case CalendarIntervalType_daily: format = "%e %B %Y"; break;
    case CalendarIntervalType_weekly: format = "Week %V %G"; break;
    case CalendarIntervalType_monthly: format = "%B %Y"; break;
    case CalendarIntervalType_yearly: format = "%Y"; break;
    default: break;
    }
    if (strftime(buf, (size_t)size, format, &tm) == 0) buf[0] = 0;
    buf[size - 1] = 0;
    if (buf[0] == ' ') memmove(buf, buf + 1, strlen(buf));
}
