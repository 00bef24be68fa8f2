#include "Libs/DateTimeMS.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"

uint8_t g_DateTimeMS_TimeZoneApplied = 0;

void DateTimeMS_SetTimeZoneApplied(uint8_t applied) { g_DateTimeMS_TimeZoneApplied = applied ? 1 : 0; }

namespace {
constexpr const char* kTag = "DateTimeMS";
constexpr int kNoZone = 9999;
// 9999-12-31 23:59:59 UTC: later instants have no four-digit year and no fixed-form text.
constexpr int64_t kLastSecond = 253402300799ll;
int s_zoneHours = kNoZone;

// timegm or mktime; false when the platform could not represent the time (on a 32-bit time_t
// a date after 2038 fails this way), as opposed to a real instant before 1970.
bool ToSeconds(struct tm* tm, int utc, time_t* out)
{
    errno = 0;
    time_t t = utc ? timegm(tm) : mktime(tm);
    if (t == (time_t)-1 && errno != 0) return false;
    if ((int64_t)t > kLastSecond) return false;
    *out = t;
    return true;
}

// "%Y-%m-%d %H:%M:%S" of tm into full (with ".mmm" when millis >= 0), then the date and time
// texts cut from it. The length of the full text without the milliseconds.
size_t FillTexts(const struct tm* tm, int millis, char* full, char* date, char* time)
{
    char base[64];
    size_t n = strftime(base, sizeof(base), "%Y-%m-%d %H:%M:%S", tm);
    if (n == 0) base[0] = 0;
    if (millis >= 0)
        snprintf(full, DateTimeMS_TEXT_SIZE, "%s.%03u", base, (unsigned)millis);
    else
        snprintf(full, DateTimeMS_TEXT_SIZE, "%s", base);
    snprintf(date, DateTimeMS_DATE_SIZE, "%.10s", base);
    snprintf(time, DateTimeMS_TIME_SIZE, "%.8s", n > 11 ? base + 11 : "");
    return n;
}

int SetFromSeconds(DateTimeMS* dt, time_t seconds, const char* caller)
{
    if (seconds <= 0) {
        NLOG_WRN(kTag, "SetTM: Non-positive epoch (%llu), clamping to 0", (unsigned long long)(int64_t)seconds);
        seconds = 0;
    }
    int rc = DateTimeMS_SetEpoch(dt, (uint64_t)seconds * 1000u);
    if (rc != 0) {
        NLOG_ERR(kTag, "%s: DateTimeMS_SetEpoch failed: %d", caller, rc);
        return -1;
    }
    return 0;
}

int SetFields(DateTimeMS* dt, const struct tm* fields, int utc)
{
    struct tm tm {};
    tm.tm_sec = fields->tm_sec;
    tm.tm_min = fields->tm_min;
    tm.tm_hour = fields->tm_hour;
    tm.tm_mday = fields->tm_mday;
    tm.tm_mon = fields->tm_mon;
    tm.tm_year = fields->tm_year;
    tm.tm_isdst = -1;
    time_t seconds = 0;
    if (!ToSeconds(&tm, utc, &seconds)) {
        NLOG_ERR(kTag, "DateTimeMS_SetTM: year %lld month %lld day %d %02d:%02d:%02d cannot be converted",
                 (long long)fields->tm_year + 1900, (long long)fields->tm_mon + 1, fields->tm_mday,
                 fields->tm_hour, fields->tm_min, fields->tm_sec);
        return -1;
    }
    return SetFromSeconds(dt, seconds, "DateTimeMS_SetTM");
}

// Adds n to one field of the record's local time and converts; fields that leave their range
// roll over (a negative day goes back into the earlier months).
int MoveLocal(int64_t n, int* field)
{
    int64_t v = (int64_t)*field + n;
    if (v < INT_MIN / 2 || v > INT_MAX / 2) return -1;
    *field = (int)v;
    return 0;
}
}  // namespace

int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t epochMs)
{
    if (!dt || !g_DateTimeMS_TimeZoneApplied) return -1;
    time_t seconds = (time_t)(epochMs / 1000u);
    unsigned millis = (unsigned)(epochMs % 1000u);
    struct tm local {}, utc {};
    if (!localtime_r(&seconds, &local) || !gmtime_r(&seconds, &utc)) return -1;
    memset(dt, 0, sizeof(*dt));
    dt->epochMs = epochMs;
    dt->localTm = local;
    dt->utcTm = utc;
    FillTexts(&local, (int)millis, dt->localText, dt->localDate, dt->localTime);
    FillTexts(&utc, (int)millis, dt->utcText, dt->utcDate, dt->utcTime);
    return 0;
}

void DateTimeMS_Now(DateTimeMS* dt) { DateTimeMS_SetEpoch(dt, SystemTimeMS(nullptr)); }

int DateTimeMS_Clear(DateTimeMS* dt)
{
    if (!dt) return -1;
    memset(dt, 0, sizeof(*dt));
    return DateTimeMS_SetEpoch(dt, 0);
}

int DateTimeMS_AddSeconds(DateTimeMS* dt, int64_t n) { return DateTimeMS_SetEpoch(dt, dt->epochMs + (uint64_t)(n * 1000)); }
int DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t n) { return DateTimeMS_SetEpoch(dt, dt->epochMs + (uint64_t)(n * 60000)); }
int DateTimeMS_AddHours(DateTimeMS* dt, int64_t n) { return DateTimeMS_SetEpoch(dt, dt->epochMs + (uint64_t)(n * 3600000)); }

int DateTimeMS_SetTM(DateTimeMS* dt, const struct tm* fields, int utc)
{
    if (!dt || !fields) return -1;
    return SetFields(dt, fields, utc);
}

int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc)
{
    if (!dt) return -1;
    struct tm tm = utc ? dt->utcTm : dt->localTm;
    if (year >= 0) tm.tm_year = year - 1900;
    if (month >= 0) tm.tm_mon = month - 1;
    if (day >= 0) tm.tm_mday = day;
    if (hour >= 0) tm.tm_hour = hour;
    if (minute >= 0) tm.tm_min = minute;
    if (second >= 0) tm.tm_sec = second;
    return SetFields(dt, &tm, utc);
}

int DateTimeMS_New(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc)
{
    if (!dt) return -1;
    memset(dt, 0, sizeof(*dt));
    return DateTimeMS_Set(dt, year, month, day, hour, minute, second, utc);
}

// Both move the local fields and convert directly: going through Set would take a day or
// month that became negative for "keep the record's own" and not move at all.
void DateTimeMS_AddDays(DateTimeMS* dt, int64_t n)
{
    if (!dt) return;
    struct tm tm = dt->localTm;
    if (MoveLocal(n, &tm.tm_mday) != 0) return;
    SetFields(dt, &tm, 0);
}

int DateTimeMS_AddMonths(DateTimeMS* dt, int64_t n)
{
    if (!dt) return -1;
    struct tm tm = dt->localTm;
    if (MoveLocal(n, &tm.tm_mon) != 0) return -1;
    return SetFields(dt, &tm, 0);
}

int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b) { return (int64_t)(b->epochMs - a->epochMs); }

int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc)
{
    if (!dt) return -1;
    memset(dt, 0, sizeof(*dt));
    if (!text) return -1;
    size_t len = strlen(text);
    unsigned y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
    char date[DateTimeMS_DATE_SIZE] = "1970-01-01";
    char time[DateTimeMS_TIME_SIZE] = "00:00:00";
    switch (len) {
    case 19:
        if (sscanf(text, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return -2;
        snprintf(date, sizeof(date), "%.10s", text);
        snprintf(time, sizeof(time), "%.8s", text + 11);
        break;
    case 16:
        if (sscanf(text, "%u-%u-%u %u:%u", &y, &mo, &d, &h, &mi) != 5) return -2;
        snprintf(date, sizeof(date), "%.10s", text);
        snprintf(time, sizeof(time), "%.5s", text + 11);
        break;
    case 10:
        if (sscanf(text, "%u-%u-%u", &y, &mo, &d) != 3) return -3;
        snprintf(date, sizeof(date), "%.10s", text);
        break;
    case 8:
        if (sscanf(text, "%u:%u:%u", &h, &mi, &s) != 3) return -4;
        snprintf(time, sizeof(time), "%.8s", text);
        break;
    default:
        return -1;
    }
    struct tm tm {};
    tm.tm_year = (int)y - 1900;
    tm.tm_mon = (int)mo - 1;
    tm.tm_mday = (int)d;
    tm.tm_hour = (int)h;
    tm.tm_min = (int)mi;
    tm.tm_sec = (int)s;
    tm.tm_isdst = -1;
    const int otherError = utc ? -6 : -5;
    time_t seconds = 0;
    if (!ToSeconds(&tm, utc, &seconds)) return otherError;
    struct tm other {};
    if (!(utc ? localtime_r(&seconds, &other) : gmtime_r(&seconds, &other))) return otherError;

    char* full = utc ? dt->utcText : dt->localText;
    snprintf(full, DateTimeMS_TEXT_SIZE, "%s %s", date, time);
    memcpy(utc ? dt->utcDate : dt->localDate, date, sizeof(date));
    memcpy(utc ? dt->utcTime : dt->localTime, time, sizeof(time));
    (utc ? dt->utcTm : dt->localTm) = tm;
    // An instant before 1970 has no u64 epoch; it is held as epoch 0.
    dt->epochMs = seconds > 0 ? (uint64_t)seconds * 1000u : 0;
    size_t n = utc ? FillTexts(&other, -1, dt->localText, dt->localDate, dt->localTime)
                   : FillTexts(&other, -1, dt->utcText, dt->utcDate, dt->utcTime);
    (utc ? dt->localTm : dt->utcTm) = other;
    if (n != 19) return otherError;
    return 0;
}

int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format)
{
    if (!dt || !text || !format) return -1;
    struct tm tm {};
    tm.tm_sec = tm.tm_min = tm.tm_hour = tm.tm_mday = tm.tm_mon = tm.tm_year = -1;
    if (!strptime(text, format, &tm)) return -1;
    // Fields the format does not give start at 1970-01-01 00:00:00.
    if (tm.tm_sec < 0) tm.tm_sec = 0;
    if (tm.tm_min < 0) tm.tm_min = 0;
    if (tm.tm_hour < 0) tm.tm_hour = 0;
    if (tm.tm_mday < 0) tm.tm_mday = 1;
    if (tm.tm_mon < 0) tm.tm_mon = 0;
    if (tm.tm_year < 0) tm.tm_year = 70;
    DateTimeMS_Clear(dt);
    int rc = DateTimeMS_SetTM(dt, &tm, utc);
    if (rc != 0) {
        NLOG_ERR(kTag, "DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: %d", rc);
        return -2;
    }
    return 0;
}

int DateTimeMS_ParseLocalToEpoch(const char* text, uint64_t* outMs)
{
    if (!text || !outMs) return -1;
    DateTimeMS dt;
    int rc = DateTimeMS_Parse(&dt, text, 0);
    if (rc != 0) return rc;
    *outMs = dt.epochMs;
    return 0;
}

namespace {
enum FormatKind { kDate, kDateTime, kDateOrDateTime };

int Format(uint64_t epochMs, char* buf, int size, FormatKind kind)
{
    if (!buf) return -1;
    if (size > 0) buf[0] = 0;
    if (size < (kind == kDate ? 11 : 20)) return -1;
    DateTimeMS dt;
    int rc = DateTimeMS_SetEpoch(&dt, epochMs);
    if (rc != 0) return rc;
    if (kind == kDate || (kind == kDateOrDateTime && strcmp(dt.localTime, "00:00:00") == 0))
        snprintf(buf, (size_t)size, "%s", dt.localDate);
    else
        snprintf(buf, (size_t)size, "%s %s", dt.localDate, dt.localTime);
    return 0;
}
}  // namespace

int DateTimeMS_FormatLocalDate(uint64_t epochMs, char* buf, int size) { return Format(epochMs, buf, size, kDate); }
int DateTimeMS_FormatLocalDateTime(uint64_t epochMs, char* buf, int size) { return Format(epochMs, buf, size, kDateTime); }
int DateTimeMS_FormatLocalDateOrDateTime(uint64_t epochMs, char* buf, int size) { return Format(epochMs, buf, size, kDateOrDateTime); }

void Clock_PrintDate(double epochSeconds, int* year, int* month, int* day, int* hour, int* minute, int* second)
{
    double dayCount = std::floor(epochSeconds / 86400.0);
    int64_t days = (int64_t)dayCount;
    int64_t s = (int64_t)(epochSeconds - dayCount * 86400.0);
    if (s < 0) s = 0;
    if (s > 86399) s = 86399;
    // Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year eras from 0000-03-01.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    if (year) *year = (int)y;
    if (month) *month = (int)m;
    if (day) *day = (int)d;
    if (hour) *hour = (int)(s / 3600);
    if (minute) *minute = (int)((s % 3600) / 60);
    if (second) *second = (int)(s % 60);
}

int Clock_GetTimeZone()
{
    if (s_zoneHours != kNoZone) return s_zoneHours;
    struct tm local {};
    local.tm_year = 70;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_isdst = 0;
    time_t t = mktime(&local);
    struct tm utc {};
    if (!gmtime_r(&t, &utc)) return 0;
    int hours = utc.tm_mday == 2 ? utc.tm_hour : utc.tm_hour - 24;
    // An offset taken under the zone the process started with would stay wrong for its life.
    if (g_DateTimeMS_TimeZoneApplied) s_zoneHours = hours;
    return hours;
}
