// Libs/StateMachineWorker.h
// The scheduler of the single cooperative main loop. Every pass runs every priority task and then
// one ordinary task, the ordinary tasks taking turns in creation order. Tasks never sleep: they
// suspend themselves until a monotonic or wall-clock time. The loop sleeps once per sweep (one
// turn of every ordinary task): a throttle gives each sweep a time slot so that each ordinary
// task gets about `target` turns a second, and the sleep that fills the rest of the slot waits
// on the descriptors the tasks watch, so that input ends it early.
#pragma once
#include <cstdint>

#include "Libs/wString.h"

struct StateMachineTask;

// Called as fn(task, now) with the pass's monotonic time in ms.
typedef void (*StateMachineTask_Function)(StateMachineTask* task, uint64_t now);
// Called in place of the sleep at the end of each sweep while set.
typedef void (*StateMachineWorker_IdleFunction)(uint64_t now);

// resume-at of a task that waits for StateMachineWorker_ResumeTask or for its wake-at time
inline constexpr uint64_t StateMachineTask_SUSPENDED = ~0ull;

// One task. Allocated and freed by the worker: the owner keeps the pointer, ends the task with
// StateMachineWorker_DeleteTask and never frees it. The record lives until the worker's walk
// reaches the deleted task again (priority: the next pass; ordinary: its next turn).
struct StateMachineTask {
    void* user;      // the pointer given at creation
    void* context;   // the same pointer again
    uint8_t deleted; // 1 once deleted; never cleared
    StateMachineTask_Function fn;
    uint64_t resumeAt;  // monotonic ms; 0 = runnable; StateMachineTask_SUSPENDED = until resumed or wake-at
    uint64_t wakeAt;    // wall-clock ms since 1970; 0 = none
    int32_t ticks;      // clock() ticks spent in fn during the current statistics second
    wString name;       // "Module" or "Module/sub"; empty for priority tasks
    uint32_t id;        // sequential, one counter for both kinds, from 0
    float current;        // share of processor time in the last statistics second, percent
    float shownMaximum;   // maximum shown on the statistics screen
    float windowMaximum;  // maximum within the current 60-sample window
    float average;        // mean of the last complete 60-sample window; 0 until one is complete
    float windowSum;      // sum of the current window's samples
    uint32_t windowCount; // samples in the current window
};

// Empty lists, throttle and statistics off. 0, -1 the screen text could not be allocated.
int32_t StateMachineWorker_Initialize();
// enable 0 turns the throttle off and clears its settings: the loop then never sleeps. Otherwise
// the sweep's slot starts at 1 s / target; the first evaluation comes one period from now, and
// each evaluation whose rate is off by more than the tolerance moves the slot by one step, within
// the slots of target - tolerance and target + tolerance sweeps a second.
void StateMachineWorker_SetThrottle(uint8_t enable, int32_t target, int32_t tolerance, uint32_t stepUs,
                                    uint64_t periodMs);
// The sweep's slot in µs (0 while the throttle is off); for diagnostics.
uint32_t StateMachineWorker_GetThrottleSleep();

// Descriptors whose input ends the loop's sleep early: sockets, serial ports, the console. Only
// new input wakes the loop, so one that nobody reads (or a peer's close) cannot keep it awake;
// after input (and while bytes move, StateMachineWorker_NoteTraffic) the next few sweeps run
// without a sleep, so that a message passing from task to task is answered at once. Unwatch
// before closing the descriptor.
enum { StateMachineWorker_MAX_WATCHED = 64, StateMachineWorker_AWAKE_SWEEPS = 4 };
// 0 watched, 1 already watched, -1 refused (no worker, a bad or unpollable descriptor, or full).
int32_t StateMachineWorker_WatchFD(int fd);
int32_t StateMachineWorker_UnwatchFD(int fd);  // 0 no longer watched, 1 was not watched
// 1 when input arrived on the watched descriptor since the last call for it, 0 when none did, -1
// when the descriptor is not watched (a reader must then look itself). Input already read when
// the loop looks is not reported (nor needed: its reader had it).
int32_t StateMachineWorker_TakeInput(int fd);
// How often the loop has looked at the watched descriptors so far: a reader that found its
// descriptor empty can rely on StateMachineWorker_TakeInput only after the loop looked again.
uint32_t StateMachineWorker_InputLooks();
// A task read input or wrote output: the next sweeps run without a sleep, as after input seen
// by the loop, so that a message is carried through the other tasks, and a long one written out
// piece by piece, at once.
void StateMachineWorker_NoteTraffic();

// An ordinary task named name, or "name/sub" when sub is neither null nor empty; runnable at
// once. Null when out of memory (nothing is left behind).
StateMachineTask* StateMachineWorker_CreateTask(void* user, StateMachineTask_Function fn, const char* name,
                                                const char* sub);
// A priority task (runs on every pass); null when out of memory.
StateMachineTask* StateMachineWorker_CreatePrio(void* user, StateMachineTask_Function fn);

// delayMs > 0: runnable again delayMs from now (monotonic); 0: until StateMachineWorker_ResumeTask.
void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t delayMs);
// Until the wall clock is past wallMs (or a resume).
void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallMs);
// A suspended or delayed task runs at its next turn; a runnable one is left alone.
void StateMachineWorker_ResumeTask(StateMachineTask* task);
// Marks the task deleted; the worker frees it later. Safe from inside any task, itself included.
void StateMachineWorker_DeleteTask(StateMachineTask* task);
void StateMachineWorker_Abort(StateMachineTask* task);  // the same as DeleteTask

// One pass. now: the pass's monotonic ms, or null to read the clock. Returns the monotonic time
// the pass used, 0 after dispose.
uint64_t StateMachineWorker_Work(const uint64_t* now);
void StateMachineWorker_SetIdleFunc(StateMachineWorker_IdleFunction fn);  // null = sleep again

// The per-task statistics screen on the console, drawn once a second.
void StateMachineWorker_ToggleStats();
void StateMachineWorker_EnableStats();
void StateMachineWorker_DisableStats();

// Frees every task whatever its flags and forgets the watched descriptors; later passes return 0
// and run nothing.
void StateMachineWorker_Dispose();
