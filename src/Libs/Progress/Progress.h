// Libs/Progress/Progress.h
// The shared table where long-running jobs of other modules publish what they are doing: 16
// entries that a module begins, updates and ends, known to it only by a 32-bit id, with a
// generation counter that moves on every visible change. Stale entries expire.
#pragma once
#include <cstdint>

struct json_t;

enum {
    Progress_SLOTS = 16,
    Progress_MAX_MODULE = 31,
    Progress_MAX_TASK = 47,
    Progress_MAX_CURRENT = 47,
    Progress_EXPIRY_MS = 120000,  // without an update
};

struct ProgressEntry {
    uint32_t id;  // 0 = free slot
    char module[Progress_MAX_MODULE + 1];
    char task[Progress_MAX_TASK + 1];
    char current[Progress_MAX_CURRENT + 1];  // what is being done right now
    float currentProgress;                   // 0.0 .. 1.0
    float totalProgress;                     // 0.0 .. 1.0
    uint64_t start;                          // monotonic ms
    uint64_t lastUpdate;                     // monotonic ms of Begin, Update or SetTask
};

struct Progress {
    uint8_t initialized;
    ProgressEntry entries[Progress_SLOTS];  // in slot order
    uint32_t nextId;                        // from 1; never hands out 0
    uint32_t generation;                    // from 1
};
extern Progress g_Progress;

int  Progress_InitializeGlobal();  // 0, 1 already initialised; clears the table
void Progress_DisposeGlobal();
// The first free slot; 0 when all 16 are taken. Initialises the table on first use.
uint32_t Progress_Begin(const char* module, const char* task);
// current null keeps the text; a negative (or NaN) fraction keeps the stored one; others are
// clamped to 0..1. Keeps the entry alive even when nothing visible changed. Unknown ids ignored.
void Progress_Update(uint32_t id, const char* current, float currentProgress, float totalProgress);
void Progress_SetTask(uint32_t id, const char* task);
void Progress_End(uint32_t* id);  // *id becomes 0 in every case
int  Progress_IsActive(uint32_t id);
int  Progress_Count();
const ProgressEntry* Progress_At(int index);  // the index-th live entry in slot order, or null
uint32_t Progress_Generation();
// {"generation", "items": [{"id", "module", "task", "current", "currentProgress", "totalProgress",
// "elapsed"}]}: a new reference.
json_t* Progress_ToJSON();
void Progress_Work(uint64_t now);  // expires entries without an update for 120000 ms
