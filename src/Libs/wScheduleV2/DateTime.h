// Libs/wScheduleV2/DateTime.h
// One instant in whole epoch seconds with its UTC and local texts and broken-down times, as
// schedule items keep their dates, times of day and occurrences. Local time is the process's
// time zone; daylight saving is left to the calendar (mktime).
#pragma once
#include <cstdint>
#include <ctime>

struct DateTime {
    char utcText[20];    // "%Y-%m-%d %H:%M:%S" in UTC
    char utcDate[11];
    char utcTime[9];
    struct tm utcTm;
    char localText[20];  // "%Y-%m-%d %H:%M:%S" in local time
    char localDate[11];
    char localTime[9];
    struct tm localTm;
    int64_t epoch;       // seconds; compared as unsigned 64-bit values
};

// Fills every field from epoch seconds. 0; -3 a text did not come out at 19 characters.
int  DateTime_SetEpoch(DateTime* dt, int64_t epoch);
// Replaces each field given >= 0 (month 1..12) of the record's local time and recomputes.
// 0; -1 the calendar cannot represent the result.
int  DateTime_Set(DateTime* dt, int year, int month, int day, int hour, int minute, int second);
int  DateTime_New(DateTime* dt, int year, int month, int day, int hour, int minute, int second);
// The same local time of day n days on (day of month + n, normalised by the calendar).
void DateTime_AddDays(DateTime* dt, int days);
// 00:00:00 local of the record's day.
void DateTime_StartOfDay(DateTime* dt);
// Fixed forms by length, read as local time: 19 "Y-M-D h:m:s", 16 "Y-M-D h:m", 10 "Y-M-D"
// (00:00:00), 8 "h:m:s" (on 1970-01-01). Fields out of their calendar range (month 13, day 31
// of April, February 29 of a common year, hour 24, minute or second 60) are refused with the
// form's scan error. 0; -1 wrong length or null; -2, -3, -4 the 19/16, 10 or 8 character form
// did not scan or is out of range; -5 the UTC text did not come out at 19 characters.
int  DateTime_Parse(DateTime* dt, const char* text);
// Seconds since local midnight of the record's local time of day.
int32_t DateTime_SecondOfDay(const DateTime* dt);
