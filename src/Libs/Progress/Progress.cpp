#include "Libs/Progress/Progress.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"

Progress g_Progress = {};

namespace {

constexpr const char* kTag = "Progress";

void Changed() { g_Progress.generation++; }

ProgressEntry* Progress_Find(uint32_t id)
{
    if (id == 0 || !g_Progress.initialized) return nullptr;
    for (ProgressEntry& e : g_Progress.entries)
        if (e.id == id) return &e;
    return nullptr;
}

// Stores text (null = "") cut to the field; true when the stored text changed.
template <size_t N>
bool Progress_SetField(char (&field)[N], const char* text)
{
    const char* t = text ? text : "";
    bool changed = strncmp(field, t, N - 1) != 0;
    snprintf(field, N, "%s", t);
    return changed;
}

bool SetFraction(float* stored, float value)
{
    if (!(value >= 0.0f)) return false;  // negative or NaN: keep
    if (value > 1.0f) value = 1.0f;
    float diff = std::fabs(value - *stored);
    bool changed = diff >= 0.005f || ((value == 0.0f || value == 1.0f) && diff > 0.0f);
    *stored = value;
    return changed;
}

}  // namespace

int Progress_InitializeGlobal()
{
    if (g_Progress.initialized) return 1;
    g_Progress = {};
    g_Progress.nextId = 1;
    g_Progress.generation = 1;
    g_Progress.initialized = 1;
    return 0;
}

void Progress_DisposeGlobal() { g_Progress = {}; }

uint32_t Progress_Begin(const char* module, const char* task)
{
    Progress_InitializeGlobal();
    for (ProgressEntry& e : g_Progress.entries) {
        if (e.id != 0) continue;
        if (g_Progress.nextId == 0) g_Progress.nextId = 1;
        e = {};
        e.id = g_Progress.nextId++;
        Progress_SetField(e.module, module);
        Progress_SetField(e.task, task);
        e.start = e.lastUpdate = SystemMonotonicMS(nullptr);
        Changed();
        return e.id;
    }
    return 0;
}

void Progress_Update(uint32_t id, const char* current, float currentProgress, float totalProgress)
{
    ProgressEntry* e = Progress_Find(id);
    if (!e) return;
    bool changed = current && Progress_SetField(e->current, current);
    changed = SetFraction(&e->currentProgress, currentProgress) || changed;
    changed = SetFraction(&e->totalProgress, totalProgress) || changed;
    e->lastUpdate = SystemMonotonicMS(nullptr);
    if (changed) Changed();
}

void Progress_SetTask(uint32_t id, const char* task)
{
    ProgressEntry* e = Progress_Find(id);
    if (!e) return;
    e->lastUpdate = SystemMonotonicMS(nullptr);
    if (Progress_SetField(e->task, task)) Changed();
}

void Progress_End(uint32_t* id)
{
    if (!id) return;
    ProgressEntry* e = Progress_Find(*id);
    *id = 0;
    if (!e) return;
    *e = {};
    Changed();
}

int Progress_IsActive(uint32_t id) { return Progress_Find(id) ? 1 : 0; }

int Progress_Count()
{
    int n = 0;
    for (const ProgressEntry& e : g_Progress.entries) n += e.id != 0;
    return n;
}

const ProgressEntry* Progress_At(int index)
{
    if (index < 0) return nullptr;
    for (const ProgressEntry& e : g_Progress.entries)
        if (e.id != 0 && index-- == 0) return &e;
    return nullptr;
}

uint32_t Progress_Generation() { return g_Progress.generation; }

json_t* Progress_ToJSON()
{
    uint64_t now = SystemMonotonicMS(nullptr);
    json_t* items = json_array();
    for (const ProgressEntry& e : g_Progress.entries) {
        if (e.id == 0) continue;
        json_array_append_new(items, json_pack("{s:I, s:s, s:s, s:s, s:f, s:f, s:I}", "id", json_int_t(e.id), "module",
                                               e.module, "task", e.task, "current", e.current, "currentProgress",
                                               double(e.currentProgress), "totalProgress", double(e.totalProgress),
                                               "elapsed", json_int_t(now > e.start ? now - e.start : 0)));
    }
    return json_pack("{s:I, s:o}", "generation", json_int_t(g_Progress.generation), "items", items);
}

void Progress_Work(uint64_t now)
{
    for (ProgressEntry& e : g_Progress.entries) {
        if (e.id == 0 || e.lastUpdate > now || now - e.lastUpdate < Progress_EXPIRY_MS) continue;
        NLOG_WRN(kTag, "Progress: expiring stale entry '%s' / '%s' (no update for %llu ms)", e.module, e.task,
                 static_cast<unsigned long long>(now - e.lastUpdate));
        e = {};
        Changed();
    }
}
