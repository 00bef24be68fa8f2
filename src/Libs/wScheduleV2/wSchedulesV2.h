// Libs/wScheduleV2/wSchedulesV2.h
// The registry of open schedules (one for the process, made by the first schedule block),
// its task that evaluates them, and the cloud session through which apps list, read, create,
// write and delete schedules and list the occurrences of items.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/wScheduleV2/wScheduleV2.h"

struct ComMessage;
struct StateMachineTask;
struct vUzuSession;

inline constexpr const char* wSchedulesV2_SESSION_TYPE = "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1";

enum {
    // Open schedules at most; each costs its items in memory and a document rewrite per change.
    wSchedulesV2_MAX_SCHEDULES = 64,
};

struct wSchedulesV2 {
    LinkedList schedules;  // of wScheduleV2*, in opening order
    StateMachineTask* task;
    vUzuSession* session;
    uint32_t nextSerial;   // the serial of the next schedule opened
};

extern wSchedulesV2* g_wSchedulesV2;

int  wSchedulesV2_InitializeGlobal();  // 1 exists; else wSchedulesV2_Initialize's result
// 0; -1 no memory; -2 no task; -3 the folder "Schedules" cannot be made; -4 no session.
int  wSchedulesV2_Initialize(wSchedulesV2** out);
void wSchedulesV2_Work(StateMachineTask* task, uint64_t now);
int  wSchedulesV2_GetSchedule(wSchedulesV2* registry, const char* uuidText, wScheduleV2** out);  // 0, 1
// The open schedule of that serial, null when it was closed.
wScheduleV2* wSchedulesV2_GetBySerial(wSchedulesV2* registry, uint32_t serial);
// 0 opened now; 1 already open (out = it); -1 opening failed; -2 the registry is full.
int  wSchedulesV2_OpenOrCreate(wSchedulesV2* registry, const char* uuidText, const char* name,
                               const wScheduleV2_OutputNames* outputNames, wScheduleV2** out);
void wSchedulesV2_RemoveSchedule(wSchedulesV2* registry, wScheduleV2* schedule);
int  wSchedulesV2_JSON_Received(void* registry, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
void wSchedulesV2_Dispose(wSchedulesV2* registry);
void wSchedulesV2_DisposeGlobal();
