// Libs/CalendarInterval/CalendarInterval.h
// A calendar period (fixed length, daily, weekly, monthly, yearly) of metrics, reports and
// notifications: read it from JSON, align a time to its period start, find the next boundary.
#pragma once
#include <cstdint>

struct json_t;

enum CalendarIntervalType : uint32_t {
    CalendarIntervalType_fixed = 0,    // a period in ms, counted from 1970-01-01 00:00 UTC
    CalendarIntervalType_daily = 1,    // local midnight to local midnight
    CalendarIntervalType_weekly = 2,   // weeks start on Monday 00:00 local time
    CalendarIntervalType_monthly = 3,  // the 1st 00:00 local time
    CalendarIntervalType_yearly = 4,   // 1 January 00:00 local time
};

// Held by its owner (a metric, report or notification definition).
struct CalendarInterval {
    uint32_t type;      // CalendarIntervalType
    uint64_t periodMs;  // fixed only
};

// JSON form: an integer (fixed, the period in ms) or "daily", "weekly", "monthly", "yearly".
// The outputs are set to fixed, period 0 first and keep that on every result but 0.
// 0 parsed, also for no value at all (null json: fixed, period 0); -1 a null output pointer;
// -2 a string without text; -3 an unknown word (logged);
// -4 neither integer nor string (JSON null included); -5 a fixed period of 0 or less (logged),
// which no boundary loop could ever leave.
int CalendarInterval_Parse(const json_t* value, uint32_t* type, uint64_t* periodMs);

// Start of the period that holds tMs. Fixed: the multiple of the period at or below tMs (tMs
// itself for period 0); calendar types in local time. Any other type: tMs.
uint64_t CalendarInterval_AlignStart(uint32_t type, uint64_t periodMs, uint64_t tMs);
// The following period start: fixed (and any other type) startMs + period, so period 0 gives
// startMs and makes no progress; calendar types the next local day, week (7 days on, not
// re-aligned to Monday), month or year at 00:00.
uint64_t CalendarInterval_NextBoundary(uint32_t type, uint64_t periodMs, uint64_t startMs);
const char* CalendarInterval_TypeName(uint32_t type);  // "fixed" .. "yearly", "unknown"
// A human label of the period starting at tMs, in local time: daily "5 March 2025", weekly
// "Week 01 2025" (ISO week), monthly "March 2025", yearly "2025", fixed "%Y-%m-%d %H:%M".
// Nothing happens when buf is null or size <= 0.
void CalendarInterval_Label(uint32_t type, uint64_t periodMs, uint64_t tMs, char* buf, int size);
