// Libs/wScheduleV2/wScheduleV2Item.h
// One entry of a schedule: a titled period repeating once or by week days and times of day,
// with exclusions, the schedule outputs it switches on while it runs, and its evaluation that
// walks from one occurrence to the next.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wScheduleV2/DateTime.h"
#include "Libs/wString.h"

struct wScheduleV2;

enum {
    wScheduleV2Item_NAME_SIZE = 33,  // output names: 32 characters and the NUL
    wScheduleV2Item_SEARCH_DAYS = 366,  // day budget of one search (at most 365 examined)
    wScheduleV2Item_LIST_SEARCHES = 366,
    // All searches of one listing together examine at most this many days, so that a listing
    // never holds the loop for 365 searches of 365 days each.
    wScheduleV2Item_LIST_DAYS = 4096,
    // An item whose search found nothing within its window is searched again after this long.
    wScheduleV2Item_RETRY_MS = 3600 * 1000,
};

enum wScheduleV2ItemState : uint32_t {
    wScheduleV2ItemState_Calculating = 0,
    wScheduleV2ItemState_Upcoming = 1,
    wScheduleV2ItemState_Running = 2,
    wScheduleV2ItemState_Ended = 3,
};

enum wScheduleV2ItemRepeat : uint32_t {
    wScheduleV2ItemRepeat_None = 0,
    wScheduleV2ItemRepeat_Once = 1,
    wScheduleV2ItemRepeat_Week = 2,
};

extern const char* const wScheduleV2Item_HolidaysStr[4];
extern const char* const wScheduleV2Item_RepeatTypeStr[3];
extern const char* const wScheduleV2Item_DaysStr[8];
extern const char* const wScheduleV2Item_MonthStr[12];

struct wScheduleV2ItemOutput {
    uint8_t state;
    char name[wScheduleV2Item_NAME_SIZE];
};

struct wScheduleV2ItemRange {
    DateTime start;
    DateTime end;
};

struct wScheduleV2ItemEvent {
    DateTime start;
    DateTime move;  // epoch 0 with end epoch 0: a plain exclusion
    DateTime end;
};

struct wScheduleV2ItemTimes {  // times of day (date part 1970-01-01)
    DateTime start;
    DateTime end;
};

struct wScheduleV2ItemMonthRange {
    uint8_t startMonth;
    uint8_t startDay;
    uint8_t endMonth;
    uint8_t endDay;
};

struct wScheduleV2ItemWeek {
    uint8_t days;   // bit 0 Sunday .. bit 6 Saturday, bit 7 every day
    uint8_t every;
    LinkedList times;   // of wScheduleV2ItemTimes*
    LinkedList ranges;  // of wScheduleV2ItemMonthRange*
};

struct wScheduleV2ItemOccurrence {
    DateTime start;
    DateTime end;
    uint32_t state;
    DateTime eventStart;
    DateTime movedStart;
    DateTime movedEnd;
    // 1 when the search ended on its day budget rather than on the item's end: nothing found
    // in the window, which is no reason to drop the item.
    uint8_t windowExhausted;
    uint32_t daysExamined;
};

struct wScheduleV2Item {
    wScheduleV2* schedule;
    uint8_t changed;
    uuid id;
    wString title;
    wString description;
    DateTime startDate;
    DateTime endDate;  // epoch 0: none
    uint32_t holidays;
    int32_t priority;
    LinkedList outputs;  // of wScheduleV2ItemOutput*
    uint8_t valueEnabled;
    double value;
    LinkedList excludeRanges;  // of wScheduleV2ItemRange*
    LinkedList excludeEvents;  // of wScheduleV2ItemEvent*
    uint32_t repeatType;
    wScheduleV2ItemTimes* once;
    wScheduleV2ItemWeek* week;
    uint64_t nextRun;
    uint8_t external;
    DateTime occurrenceStart;
    DateTime occurrenceEnd;
    uint32_t state;
    // Set while no occurrence lies within the search window; the item stays and is searched
    // again after wScheduleV2Item_RETRY_MS.
    uint8_t noOccurrence;
};

// 1 created and changed; 0 created; -1 no memory; -2 refused ("startDate" missing or unusable).
int  wScheduleV2Item_Initialize(wScheduleV2* schedule, const json_t* json, wScheduleV2Item** out);
// 0 read unchanged; 1 read with changes; -1 no memory; -2 "startDate" missing or unusable.
int  wScheduleV2Item_Read(wScheduleV2Item* item, const json_t* json);
// The item's JSON form as a new value (null when out of memory).
json_t* wScheduleV2Item_ToJSON(const wScheduleV2Item* item);
// Appends the item's JSON to text. 0; -1 no memory.
int  wScheduleV2Item_Write(const wScheduleV2Item* item, wString* text);
void wScheduleV2Item_Work(wScheduleV2Item* item, uint64_t nowS, uint64_t nowMs);
int  wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event);
void wScheduleV2Item_Dispose(wScheduleV2Item* item);

int wScheduleV2Item_DaysGetIntFromStr(const char* name);   // 0..7, -1
int wScheduleV2Item_MonthGetIntFromStr(const char* name);  // 1..12, -1
int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day);  // 0, -1

// Occurrence search. t and all instants in epoch seconds.
void wScheduleV2Item_Process(wScheduleV2Item* item, uint64_t t, wScheduleV2ItemOccurrence* out, uint8_t includeExcluded);
// The occurrences between from and to (local date-time texts) as a new JSON array; max > 0
// gives pages of max entries and page selects one. Null when a time does not parse or the
// item's rule is missing.
json_t* wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, int max, int page, uint8_t includeExcluded);
int wScheduleV2Item_GetEvents_OLD(wScheduleV2Item* item, const char* from, const char* to, int max, int page, wString* text, uint8_t includeExcluded);
int wScheduleV2Item_ProcessExcludeRange(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemRange** out);
int wScheduleV2Item_GetNextExcludeRange(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemRange** out);
int wScheduleV2Item_GetLastExcludeRange(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemRange** out);
int wScheduleV2Item_ProcessExcludeEvent(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemEvent** out);
int wScheduleV2Item_GetFirstMovedEvent(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemEvent** out);
int wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item* item, const DateTime* day);
int wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item* item, const DateTime* day);
int wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item* item, const DateTime* p, wScheduleV2ItemTimes* out);
