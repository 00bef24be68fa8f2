// Libs/Scheduler.h
// Callback timers run by the ordinary task "Scheduler" of the main loop: one-shot or
// repeating, on the monotonic or the wall clock, optionally on an alignment grid. Also the
// small time-text helpers of the message printer and the calendar code.
#pragma once
#include <cstdint>
#include <ctime>

#include "Libs/LinkedList.h"

struct StateMachineTask;
struct wString;

enum SchedulerTimerFlags : uint8_t {
    SchedulerTimerFlags_WallClock = 1,  // due times are wall-clock ms since 1970, else monotonic ms
    SchedulerTimerFlags_Repeat = 2,     // re-armed after each call, else one-shot
    SchedulerTimerFlags_Aligned = 4,    // due times on the grid of Scheduler_Align
};

// Called as callback(user, monotonic now, wall-clock now, next due); next due is 0 when the
// timer will not fire again. It must not block.
typedef void (*SchedulerCallback)(void* user, uint64_t monotonicNow, uint64_t wallNow, uint64_t nextDue);

struct SchedulerTimer {
    void* user;                  // passed to the callback; Scheduler_Remove finds the timer by it
    SchedulerCallback callback;
    uint64_t interval;           // ms, period or delay
    uint64_t nextDue;            // ms on the timer's clock; 0 once a one-shot has fired
    uint8_t flags;               // SchedulerTimerFlags
    uint8_t removed;             // removed during a walk; freed when the walk ends
};

struct Scheduler {
    StateMachineTask* task;  // the task "Scheduler"
    LinkedList timers;       // SchedulerTimer*, in creation order
    uint8_t walking;         // 1 while Scheduler_Work calls callbacks
};

extern Scheduler* g_Scheduler;

// 0 created; 1 already exists; -1 out of memory; -2 the task could not be created (nothing kept).
int32_t Scheduler_Initialize();
// Deletes the task and frees every timer and the scheduler; nothing when absent.
void Scheduler_Dispose();

// First due: now + interval, or Scheduler_Align(now, interval) with Aligned, on the timer's
// clock. Null when out of memory or there is no scheduler. Callbacks may call it.
SchedulerTimer* Scheduler_New(void* user, SchedulerCallback callback, uint64_t interval, uint8_t flags);
// Removes the first timer whose user pointer is user; safe from any callback, the timer's own
// included (it never fires again). 0 removed, 1 none.
int32_t Scheduler_Remove(void* user);
SchedulerTimer* Scheduler_Get(void* user);  // the first timer of user, or null

// The next point after time on the grid of interval: multiples of interval counted from the
// start of the smallest span (second, minute, hour, day, week, 30 days, from time 0) that holds
// interval, capped at the span's end. 0 for an interval of 0 or above 30 days.
uint64_t Scheduler_Align(uint64_t time, uint64_t interval);

// The task function. Fires every due timer in list order; a repeating timer keeps its phase
// when late (next due + interval), except a wall-clock one that fell a whole interval behind
// (the clock was set), which fires once and is re-armed from now. After a one-shot has fired
// the walk of this turn ends.
void Scheduler_Work(StateMachineTask* task, uint64_t now);

// ---- Time texts ----
// Appends "%id %ih %im %is", "%ih %im %is", "%im %is" or "%is" (largest non-zero unit first).
void time_PrintFromSeconds(wString* text, uint32_t seconds);
// The same duration in a shared buffer valid until the next call (no caller).
const char* seconds_to_string(uint32_t seconds);
// Formats the wall time (ms since 1970, UTC when utc is 1, else local) with strftime using
// format (null: "%Y-%m-%d %H:%M:%S") into buf of size bytes, or without buf into a shared
// 64-byte buffer valid until the next call. Works for any time of a 64-bit time_t. The text;
// "" when the time cannot be broken down or the text does not fit.
const char* ms_time_to_string(const char* format, uint64_t wallMs, uint8_t utc, char* buf, int32_t size);
// Seconds since 1970-01-01 00:00 of the fields taken as UTC, without the time zone (the
// inverse of gmtime for valid dates); 64-bit, so dates after 2038 are right.
int64_t my_timegm(const struct tm* tm);
