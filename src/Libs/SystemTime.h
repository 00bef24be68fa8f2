// Libs/SystemTime.h
// The two clocks (wall clock since 1970 and monotonic), both in u64 milliseconds, and the one
// operation that steps the system clock. All of it goes through one seam that tests drive.
#pragma once
#include <cstdint>

// 1 once the wall clock was set, or found within 1000 ms of a trusted nonzero time.
extern uint8_t g_SystemTimeMS_IsSet;

uint64_t SystemTimeMS(uint64_t* out);       // wall clock in ms; also stored in *out when not null
uint32_t SystemTime();                      // wall-clock seconds, truncated to 32 bits
uint64_t SystemMonotonicMS(uint64_t* out);  // monotonic ms; also stored in *out when not null
uint32_t SystemMonotonic();                 // monotonic seconds
int SetSystemTimeMS(const uint64_t* epochMs);  // 1 within tolerance, 0 set, -1 settimeofday failed

// The seam. On the unit the clocks are the real ones. A test drives them: after
// SystemClock_Drive both clocks stand still and move only when told, and setting the wall
// clock changes the driven wall time instead of the machine's.
void SystemClock_Drive(uint64_t wallMs, uint64_t monoMs);
void SystemClock_UseReal();
int  SystemClock_IsDriven();
void SystemClock_Advance(uint64_t ms);      // both clocks
void SystemClock_SetWall(uint64_t wallMs);  // the wall clock alone (a step of the clock)
void SystemClock_SetMono(uint64_t monoMs);
void SystemClock_FailSetTime(int fail);     // driven only: the next settings fail like settimeofday
uint32_t SystemClock_SetTimeCalls();        // driven only: settings of the wall clock attempted
