#include "Libs/StateMachineWorker.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "Libs/LinkedList.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

namespace {

struct Throttle {
    uint8_t enabled;
    int32_t target;     // sweeps per second
    int32_t tolerance;
    uint32_t step;      // µs
    uint64_t period;    // ms
    uint64_t nextEvaluation;
    uint32_t sweeps;
    uint32_t sleep;     // µs
};

struct Statistics {
    uint8_t enabled;
    uint8_t print;
    uint32_t passes;       // in the current second
    uint32_t sweeps;
    uint32_t lastPasses;   // of the last second
    uint32_t lastSweeps;
    uint32_t averageCount;
    uint32_t averageSum;
    uint32_t average;      // 0 = not yet known
    int32_t totalTicks;    // of all ordinary tasks in the current second
    uint32_t screenSecond; // monotonic second at which the screen is next drawn
    wString screen;
};

struct Worker {
    LinkedList tasks;
    LinkedList prios;
    LinkedListNode* cursor;  // whose turn is next; null = the first node
    uint8_t disposed;
    uint32_t nextId;
    Throttle throttle;
    Statistics stats;
    StateMachineWorker_IdleFunction idle;
};

Worker g_StateMachineWorker;

constexpr uint32_t kScreenCapacity = 1024;
constexpr uint32_t kThrottleStartSleep = 100;
constexpr uint32_t kThrottleFloor = 11;  // a sleep below this is not shortened further
constexpr uint32_t kAverageSamples = 11;
constexpr uint32_t kWindowSamples = 60;

void FreeTask(StateMachineTask* task)
{
    wString_Dispose(&task->name);
    WAllocator_Free(task);
}

StateMachineTask* NewTask(void* user, StateMachineTask_Function fn, uint32_t nameSize)
{
    auto* task = static_cast<StateMachineTask*>(WAllocator_Calloc(sizeof(StateMachineTask)));
    if (!task) return nullptr;
    if (wString_Initialize(&task->name, nameSize < 1 ? 1 : nameSize) != 0) {
        WAllocator_Free(task);
        return nullptr;
    }
    task->user = user;
    task->context = user;
    task->fn = fn;
    return task;
}

int32_t TicksBetween(clock_t before, clock_t after)
{
    // The counter is only shown on the screen: a wrap or an error counts as nothing spent.
    if (before == (clock_t)-1 || after == (clock_t)-1 || after < before) return 0;
    clock_t d = after - before;
    return d > INT32_MAX ? INT32_MAX : (int32_t)d;
}

void EvaluateThrottle(Throttle& t, uint64_t now)
{
    t.sweeps++;
    if (now < t.nextEvaluation) return;
    t.nextEvaluation = now + t.period;
    float rate = (float)t.sweeps / (float)(t.period / 1000.0);
    t.sweeps = 0;
    float off = rate - (float)t.target;
    if (off < 0) off = -off;
    if (off <= (float)t.tolerance) return;
    if (rate > (float)t.target) {
        t.sleep += t.step;
    } else if (rate < (float)t.target && t.sleep >= kThrottleFloor) {
        // A step larger than the sleep ends at 0 instead of wrapping round to a 70-minute sleep.
        t.sleep = t.sleep > t.step ? t.sleep - t.step : 0;
    }
}

void DrawScreen()
{
    Worker& w = g_StateMachineWorker;
    Statistics& s = w.stats;
    s.lastSweeps = s.sweeps;
    s.lastPasses = s.passes;
    s.averageSum += s.passes;
    if (++s.averageCount >= kAverageSamples) {
        s.average = s.averageSum ? s.averageSum / kAverageSamples : 0;
        s.averageCount = 0;
        s.averageSum = 0;
        if (s.average == 0) s.average = 1;
    }
    s.sweeps = 0;
    s.passes = 0;

    wString* text = &s.screen;
    wString_Clear(text);
    wString_sprintf(text, "Main: %u/s                   \r\n", s.lastPasses);
    if (s.average)
        wString_sprintf(text, "Avg: %u/s                   \r\n", s.average);
    else
        wString_sprintf(text, "Avg: ?/s                   \r\n");
    if (w.throttle.enabled)
        wString_sprintf(text, "Throttling: %i (%2.3fms)\r\n", w.throttle.target, w.throttle.sleep / 1000.0);
    else
        wString_sprintf(text, "Throttling: OFF\r\n");
    wString_sprintf(text, "---------------- Tasks (%u/s) ----------------\r\n", s.lastSweeps);
    wString_sprintf(text, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");

    float sumCurrent = 0, sumAverage = 0, sumMaximum = 0;
    for (LinkedListNode* n = w.tasks.first; n; n = n->next) {
        auto* task = static_cast<StateMachineTask*>(n->item);
        task->current = (task->ticks > 0 && s.totalTicks > 0)
                            ? (float)task->ticks / (float)s.totalTicks * 100.0f
                            : 0.0f;
        sumAverage += task->average;
        if (task->current > task->shownMaximum) task->shownMaximum = task->current;
        if (task->current > task->windowMaximum) task->windowMaximum = task->current;
        task->windowSum += task->current;
        if (++task->windowCount >= kWindowSamples) {
            task->average = task->windowSum / kWindowSamples;
            task->windowSum = 0;
            task->windowCount = 0;
            task->shownMaximum = task->windowMaximum;
            task->windowMaximum = task->current;
        }
        sumCurrent += task->current;
        sumMaximum += task->shownMaximum;
        wString_sprintf(text, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", task->id, task->current,
                        task->average, task->shownMaximum,
                        task->name.length ? task->name.text : "NoName");
        task->ticks = 0;
    }
    wString_sprintf(text, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", sumCurrent, sumAverage, sumMaximum);
    wString_sprintf(text, "----------------------------------------------\r\n");
    if (system("clear") == -1) { /* the screen is drawn anyway */ }
    printf("%s", text->text ? text->text : "");
    fflush(stdout);

    s.totalTicks = 0;
    s.screenSecond = SystemMonotonic() + 1;
}

void RunOrdinary(StateMachineTask* task, uint64_t now)
{
    Statistics& s = g_StateMachineWorker.stats;
    if (!s.enabled) {
        task->fn(task, now);
        return;
    }
    clock_t before = clock();
    task->fn(task, now);
    int32_t spent = TicksBetween(before, clock());
    task->ticks += spent;
    s.totalTicks += spent;
}

}  // namespace

int32_t StateMachineWorker_Initialize()
{
    Worker& w = g_StateMachineWorker;
    w = Worker{};
    LinkedList_Initialize(&w.tasks);
    LinkedList_Initialize(&w.prios);
    w.stats.screenSecond = SystemMonotonic() + 1;
    return wString_Initialize(&w.stats.screen, kScreenCapacity);
}

void StateMachineWorker_SetThrottle(uint8_t enable, int32_t target, int32_t tolerance, uint32_t stepUs,
                                    uint64_t periodMs)
{
    Throttle& t = g_StateMachineWorker.throttle;
    t = Throttle{};
    if (!enable) return;
    t.enabled = 1;
    t.target = target;
    t.tolerance = tolerance;
    t.step = stepUs;
    t.period = periodMs;
    t.nextEvaluation = SystemMonotonicMS(nullptr) + periodMs;
    t.sleep = kThrottleStartSleep;
}

uint32_t StateMachineWorker_GetThrottleSleep() { return g_StateMachineWorker.throttle.sleep; }

StateMachineTask* StateMachineWorker_CreateTask(void* user, StateMachineTask_Function fn, const char* name,
                                                const char* sub)
{
    Worker& w = g_StateMachineWorker;
    if (!name) name = "";
    bool withSub = sub && *sub;
    size_t size = strlen(name) + (withSub ? strlen(sub) + 1 : 0);
    if (size > UINT32_MAX / 2) return nullptr;
    StateMachineTask* task = NewTask(user, fn, (uint32_t)size + 2);
    if (!task) return nullptr;
    if (wString_Put(&task->name, name) != 0 || (withSub && wString_sprintf(&task->name, "/%s", sub) != 0) ||
        LinkedList_AddLast(&w.tasks, task) != 0) {
        FreeTask(task);
        return nullptr;
    }
    task->id = w.nextId++;
    return task;
}

StateMachineTask* StateMachineWorker_CreatePrio(void* user, StateMachineTask_Function fn)
{
    Worker& w = g_StateMachineWorker;
    StateMachineTask* task = NewTask(user, fn, 1);
    if (!task) return nullptr;
    if (LinkedList_AddLast(&w.prios, task) != 0) {
        FreeTask(task);
        return nullptr;
    }
    task->id = w.nextId++;
    return task;
}

void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t delayMs)
{
    if (!task) return;
    task->resumeAt = delayMs > 0 ? SystemMonotonicMS(nullptr) + delayMs : StateMachineTask_SUSPENDED;
}

void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallMs)
{
    if (!task) return;
    task->wakeAt = wallMs;
    task->resumeAt = StateMachineTask_SUSPENDED;
}

void StateMachineWorker_ResumeTask(StateMachineTask* task)
{
    if (!task || task->resumeAt == 0) return;
    task->resumeAt = 0;
    task->wakeAt = 0;
}

void StateMachineWorker_DeleteTask(StateMachineTask* task)
{
    if (task) task->deleted = 1;
}

void StateMachineWorker_Abort(StateMachineTask* task) { StateMachineWorker_DeleteTask(task); }

void StateMachineWorker_SetIdleFunc(StateMachineWorker_IdleFunction fn) { g_StateMachineWorker.idle = fn; }

uint64_t StateMachineWorker_Work(const uint64_t* nowArg)
{
    Worker& w = g_StateMachineWorker;
    if (w.disposed) return 0;
    uint64_t now = nowArg ? *nowArg : SystemMonotonicMS(nullptr);
    uint64_t wall = SystemTimeMS(nullptr);

    for (LinkedListNode* n = w.prios.first; n;) {
        LinkedListNode* next = n->next;
        auto* task = static_cast<StateMachineTask*>(n->item);
        if (task->deleted) {
            LinkedList_Remove(&w.prios, task);
            FreeTask(task);
        } else {
            task->fn(task, now);
        }
        n = next;
    }

    if (!w.cursor) w.cursor = w.tasks.first;
    if (!w.cursor) return now;

    auto* task = static_cast<StateMachineTask*>(w.cursor->item);
    w.cursor = w.cursor->next;
    bool endedSweep = w.cursor == nullptr;

    if (task->deleted) {
        LinkedList_Remove(&w.tasks, task);
        FreeTask(task);
    } else {
        bool runs = false;
        if (task->resumeAt == 0) {
            runs = true;
        } else if (now >= task->resumeAt || (task->wakeAt != 0 && wall > task->wakeAt)) {
            task->resumeAt = 0;
            task->wakeAt = 0;
            runs = true;
        }
        if (runs) RunOrdinary(task, now);
    }

    Throttle& t = w.throttle;
    if (t.enabled && endedSweep) EvaluateThrottle(t, now);
    if (w.idle)
        w.idle(now);
    else
        usleep(t.enabled ? t.sleep : 0);

    Statistics& s = w.stats;
    if (s.enabled) {
        s.passes++;
        if (endedSweep) {
            s.sweeps++;
            if (SystemMonotonic() >= s.screenSecond) DrawScreen();
        }
    }
    return now;
}

void StateMachineWorker_ToggleStats()
{
    if (g_StateMachineWorker.stats.enabled)
        StateMachineWorker_DisableStats();
    else
        StateMachineWorker_EnableStats();
}

void StateMachineWorker_EnableStats()
{
    if (system("clear") == -1) { /* nothing to clear */ }
    g_StateMachineWorker.stats.enabled = 1;
    g_StateMachineWorker.stats.print = 1;
}

void StateMachineWorker_DisableStats()
{
    g_StateMachineWorker.stats.enabled = 0;
    g_StateMachineWorker.stats.print = 0;
    if (system("clear") == -1) { /* nothing to clear */ }
}

void StateMachineWorker_Dispose()
{
    Worker& w = g_StateMachineWorker;
    wString_Dispose(&w.stats.screen);
    for (LinkedList* list : {&w.tasks, &w.prios}) {
        for (LinkedListNode* n = list->first; n; n = n->next) FreeTask(static_cast<StateMachineTask*>(n->item));
        LinkedList_Dispose(list);
    }
    w.cursor = nullptr;
    w.disposed = 1;
}
