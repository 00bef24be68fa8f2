// Libs/wScheduleV2/DateTime.cpp
#include "Libs/wScheduleV2/DateTime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int FormatTexts(const struct tm* tm, char* text, char* date, char* time)
{
    size_t n = strftime(text, 20, "%Y-%m-%d %H:%M:%S", tm);
    if (n != 19) {
        text[0] = date[0] = time[0] = '\0';
        return -3;
    }
    memcpy(date, text, 10);
    date[10] = '\0';
    memcpy(time, text + 11, 8);
    time[8] = '\0';
    return 0;
}

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool DateInRange(unsigned year, unsigned month, unsigned day)
{
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    unsigned last = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
    return day <= last;
}

bool TimeInRange(unsigned hour, unsigned minute, unsigned second)
{
    return hour < 24 && minute < 60 && second < 60;
}

}  // namespace

int DateTime_SetEpoch(DateTime* dt, int64_t epoch)
{
    time_t t = (time_t)epoch;
    dt->epoch = epoch;
    if (!gmtime_r(&t, &dt->utcTm) || !localtime_r(&t, &dt->localTm)) return -3;
    int r = FormatTexts(&dt->utcTm, dt->utcText, dt->utcDate, dt->utcTime);
    int l = FormatTexts(&dt->localTm, dt->localText, dt->localDate, dt->localTime);
    return r < 0 ? r : l;
}

int DateTime_Set(DateTime* dt, int year, int month, int day, int hour, int minute, int second)
{
    struct tm tm = dt->localTm;
    if (year >= 0) tm.tm_year = year - 1900;
    if (month >= 0) tm.tm_mon = month - 1;
    if (day >= 0) tm.tm_mday = day;
    if (hour >= 0) tm.tm_hour = hour;
    if (minute >= 0) tm.tm_min = minute;
    if (second >= 0) tm.tm_sec = second;
    tm.tm_isdst = -1;
    errno = 0;
    time_t t = mktime(&tm);
    if (t == (time_t)-1 && errno != 0) return -1;
    DateTime_SetEpoch(dt, (int64_t)t);
    return 0;
}

int DateTime_New(DateTime* dt, int year, int month, int day, int hour, int minute, int second)
{
    memset(dt, 0, sizeof(*dt));
    DateTime_SetEpoch(dt, 0);
    return DateTime_Set(dt, year, month, day, hour, minute, second);
}

void DateTime_AddDays(DateTime* dt, int days)
{
    DateTime_Set(dt, -1, -1, dt->localTm.tm_mday + days, -1, -1, -1);
}

void DateTime_StartOfDay(DateTime* dt) { DateTime_Set(dt, -1, -1, -1, 0, 0, 0); }

int DateTime_Parse(DateTime* dt, const char* text)
{
    if (!text) return -1;
    size_t len = strlen(text);
    unsigned y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
    char tail;
    if (len == 19) {
        if (sscanf(text, "%u-%u-%u %u:%u:%u%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return -2;
        if (!DateInRange(y, mo, d) || !TimeInRange(h, mi, s)) return -2;
    } else if (len == 16) {
        if (sscanf(text, "%u-%u-%u %u:%u%c", &y, &mo, &d, &h, &mi, &tail) != 5) return -2;
        if (!DateInRange(y, mo, d) || !TimeInRange(h, mi, 0)) return -2;
    } else if (len == 10) {
        if (sscanf(text, "%u-%u-%u%c", &y, &mo, &d, &tail) != 3 || !DateInRange(y, mo, d)) return -3;
    } else if (len == 8) {
        if (sscanf(text, "%u:%u:%u%c", &h, &mi, &s, &tail) != 3 || !TimeInRange(h, mi, s)) return -4;
    } else {
        return -1;
    }
    DateTime tmp;
    if (DateTime_New(&tmp, (int)y, (int)mo, (int)d, (int)h, (int)mi, (int)s) < 0) return -5;
    if (tmp.utcText[0] == '\0') return -5;
    *dt = tmp;
    return 0;
}

int32_t DateTime_SecondOfDay(const DateTime* dt)
{
    return dt->localTm.tm_hour * 3600 + dt->localTm.tm_min * 60 + dt->localTm.tm_sec;
}
