// Libs/DateTimeMS.h
// One instant as epoch milliseconds with its UTC and local broken-down times and texts, and the
// two calendar helpers of the sun-time computation. Local time is the process's time zone.
#pragma once
#include <cstdint>
#include <ctime>

// Set to 1 by the core once it has applied the configured time zone (setenv "TZ", tzset).
// Until then every operation that fills a DateTimeMS from an epoch refuses, so that no local
// date computed under the wrong zone reaches prices, reports or logic blocks.
extern uint8_t g_DateTimeMS_TimeZoneApplied;
void DateTimeMS_SetTimeZoneApplied(uint8_t applied);

enum {
    DateTimeMS_TEXT_SIZE = 128,  // "YYYY-MM-DD HH:MM:SS.mmm" and its NUL, with room to spare
    DateTimeMS_DATE_SIZE = 11,   // "YYYY-MM-DD"
    DateTimeMS_TIME_SIZE = 9,    // "HH:MM:SS"
};

// A plain value, copied by value. Every field describes the same instant; a record that an
// operation zeroes and does not fill is all zero bytes.
struct DateTimeMS {
    char utcText[DateTimeMS_TEXT_SIZE];    // YYYY-MM-DD HH:MM:SS.mmm in UTC
    char utcDate[DateTimeMS_DATE_SIZE];    // YYYY-MM-DD
    char utcTime[DateTimeMS_TIME_SIZE];    // HH:MM:SS
    struct tm utcTm;                       // as gmtime gives it
    char localText[DateTimeMS_TEXT_SIZE];  // YYYY-MM-DD HH:MM:SS.mmm in local time
    char localDate[DateTimeMS_DATE_SIZE];
    char localTime[DateTimeMS_TIME_SIZE];
    struct tm localTm;                     // as localtime gives it, with its daylight-saving flag
    uint64_t epochMs;                      // milliseconds since 1970-01-01 00:00:00 UTC
};

// Filling from an epoch. 0; -1 the time zone is not applied yet (record untouched).
int  DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t epochMs);
void DateTimeMS_Now(DateTimeMS* dt);    // from SystemTimeMS; untouched while no zone is applied
int  DateTimeMS_Clear(DateTimeMS* dt);  // zeroes, then SetEpoch(0); SetEpoch's result
int  DateTimeMS_AddSeconds(DateTimeMS* dt, int64_t n);  // SetEpoch's result
int  DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t n);
int  DateTimeMS_AddHours(DateTimeMS* dt, int64_t n);

// Setting from calendar fields. The second, minute, hour, day, month and year of `fields` are
// read as UTC (utc 1) or local time (utc 0, daylight saving decided by mktime); out-of-range
// fields roll over (day 32, month 13). A time before 1970 is clamped to epoch 0 (WRN).
// 0; -1 the conversion failed (logged) or the time zone is not applied (logged).
int DateTimeMS_SetTM(DateTimeMS* dt, const struct tm* fields, int utc);
// Replaces each field given >= 0 (month 1-12) of the record's own UTC or local time, then SetTM.
int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc);
int DateTimeMS_New(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc);  // zeroed, then Set
void DateTimeMS_AddDays(DateTimeMS* dt, int64_t n);  // same local wall-clock time n days on
int  DateTimeMS_AddMonths(DateTimeMS* dt, int64_t n);  // same local day and time; Set's result
int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b);  // b.epochMs - a.epochMs

// Fixed-form texts by length: 19 "YYYY-MM-DD HH:MM:SS", 16 "YYYY-MM-DD HH:MM", 10 "YYYY-MM-DD"
// (00:00:00), 8 "HH:MM:SS" (on 1970-01-01); read as UTC (utc non-zero) or local time. Works
// whatever zone the process has. 0; -1 another length (or null); -2 the 19/16 form did not scan;
// -3 the date form did not scan; -4 the time form did not scan; -5 (local input) or -6 (UTC
// input) the other half's text was not 19 characters.
int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc);
// strptime format. 0; -1 no match (record untouched); -2 the fields could not be set (logged).
int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format);
// Parse as local time. 0 and *outMs; -1 null text or out; else Parse's error.
int DateTimeMS_ParseLocalToEpoch(const char* text, uint64_t* outMs);

// Local texts of an epoch into buf (buf[0] = NUL first; empty when refused).
// 0; -1 buf null or too small, or the time zone is not applied.
int DateTimeMS_FormatLocalDate(uint64_t epochMs, char* buf, int size);              // size >= 11
int DateTimeMS_FormatLocalDateTime(uint64_t epochMs, char* buf, int size);          // size >= 20
int DateTimeMS_FormatLocalDateOrDateTime(uint64_t epochMs, char* buf, int size);    // date alone at 00:00:00; size >= 20

// Sun-time helpers.
// UTC calendar fields of epoch seconds (proleptic Gregorian; no time zone applied).
void Clock_PrintDate(double epochSeconds, int* year, int* month, int* day, int* hour, int* minute, int* second);
// Whole hours to add to local standard time to get UTC (UTC+1 gives -1; 5 h 30 min east gives
// -6). Computed once the time zone is applied and then kept for the life of the process; before
// that it is computed afresh on every call and not kept.
int Clock_GetTimeZone();
