#include "Libs/StateMachineWorker.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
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
    uint32_t sleep;     // the sweep's slot, µs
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

struct Watch {
    int fd;
    uint8_t input;  // new input seen since the last StateMachineWorker_TakeInput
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
    uint8_t hasPoller;
    int poller;                 // epoll descriptor of the watched descriptors
    Watch watches[StateMachineWorker_MAX_WATCHED];
    uint32_t watchCount;
    uint64_t sweepStart;        // monotonic ms at which the last sleep ended
    uint32_t awakeSweeps;       // sweeps still to run without a sleep after traffic
    uint32_t looks;             // epoll waits so far
};

Worker g_StateMachineWorker;

constexpr uint32_t kScreenCapacity = 1024;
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

// The slot in which `rate` sweeps fit into a second.
uint32_t SlotUs(int64_t rate) { return rate > 0 ? (uint32_t)(1000000 / rate) : 1000000u; }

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
    // The time a sweep spends working counts against its slot, so a slot of 1 s / target already
    // gives about `target` sweeps. A loop too busy to keep up gains nothing from a shorter slot,
    // and input that ends sleeps early must not lengthen it for good: within the tolerance band
    // the slot stays where a quiet loop needs it, and a busy spell leaves it there.
    int64_t tolerance = t.tolerance < 0 ? 0 : t.tolerance;
    uint32_t shortest = SlotUs((int64_t)t.target + tolerance), longest = SlotUs((int64_t)t.target - tolerance);
    if (rate > (float)t.target) {
        uint64_t longer = (uint64_t)t.sleep + t.step;
        t.sleep = longer > longest ? longest : (uint32_t)longer;
    } else if (rate < (float)t.target) {
        t.sleep = t.sleep > shortest + t.step ? t.sleep - t.step : shortest;
    }
}

Watch* FindWatch(int fd)
{
    Worker& w = g_StateMachineWorker;
    for (uint32_t i = 0; i < w.watchCount; i++)
        if (w.watches[i].fd == fd) return &w.watches[i];
    return nullptr;
}

// Waits up to timeoutMs for new input on the watched descriptors; true when some arrived.
bool WaitForInput(Worker& w, uint32_t timeoutMs)
{
    if (!w.hasPoller) {
        if (timeoutMs) usleep(timeoutMs * 1000);
        return false;
    }
    epoll_event events[8];
    w.looks++;
    int n = epoll_wait(w.poller, events, 8, (int)timeoutMs);  // more than 8 come at the next wait
    for (int i = 0; i < n; i++) {
        Watch* watch = FindWatch(events[i].data.fd);
        if (watch) watch->input = 1;
    }
    return n > 0;
}

// The one sleep of a sweep: the rest of its slot, none while input is being answered.
void EndSweep(Worker& w, uint64_t now)
{
    Throttle& t = w.throttle;
    if (t.enabled) EvaluateThrottle(t, now);
    if (w.idle) {
        // It takes the sleep's place, not the look at the descriptors that readers rely on.
        if (WaitForInput(w, 0)) w.awakeSweeps = StateMachineWorker_AWAKE_SWEEPS;
        w.idle(now);
        return;
    }
    uint32_t timeoutMs = 0;
    if (t.enabled && w.awakeSweeps == 0) {
        uint64_t spentUs = now > w.sweepStart ? (now - w.sweepStart) * 1000 : 0;
        if (spentUs < t.sleep) timeoutMs = (uint32_t)((t.sleep - spentUs + 500) / 1000);
    }
    if (w.awakeSweeps) w.awakeSweeps--;
    // Even without a sleep the wait is asked, so that input is still noted under load.
    if (WaitForInput(w, timeoutMs)) w.awakeSweeps = StateMachineWorker_AWAKE_SWEEPS;
    w.sweepStart = SystemMonotonicMS(nullptr);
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
    if (w.hasPoller) close(w.poller);
    w = Worker{};
    LinkedList_Initialize(&w.tasks);
    LinkedList_Initialize(&w.prios);
    w.stats.screenSecond = SystemMonotonic() + 1;
    // Without it the loop still sleeps its slots; only input no longer ends them early.
    w.poller = epoll_create1(EPOLL_CLOEXEC);
    w.hasPoller = w.poller >= 0;
    w.sweepStart = SystemMonotonicMS(nullptr);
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
    t.sleep = SlotUs(target);
}

uint32_t StateMachineWorker_GetThrottleSleep() { return g_StateMachineWorker.throttle.sleep; }

int32_t StateMachineWorker_WatchFD(int fd)
{
    Worker& w = g_StateMachineWorker;
    if (fd < 0 || !w.hasPoller) return -1;
    Watch* known = FindWatch(fd);
    if (!known && w.watchCount >= StateMachineWorker_MAX_WATCHED) return -1;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    // Asked even for a known number: one closed without an unwatch left the set by itself, and
    // its number may now belong to a new descriptor.
    if (epoll_ctl(w.poller, EPOLL_CTL_ADD, fd, &event) != 0) return errno == EEXIST && known ? 1 : -1;
    if (known) {
        known->input = 0;
        return 0;
    }
    w.watches[w.watchCount++] = Watch{fd, 0};
    return 0;
}

int32_t StateMachineWorker_UnwatchFD(int fd)
{
    Worker& w = g_StateMachineWorker;
    Watch* watch = FindWatch(fd);
    if (!watch) return 1;
    (void)epoll_ctl(w.poller, EPOLL_CTL_DEL, fd, nullptr);  // fails only when already gone
    *watch = w.watches[--w.watchCount];
    return 0;
}

uint32_t StateMachineWorker_InputLooks() { return g_StateMachineWorker.looks; }

void StateMachineWorker_NoteTraffic() { g_StateMachineWorker.awakeSweeps = StateMachineWorker_AWAKE_SWEEPS; }

int32_t StateMachineWorker_TakeInput(int fd)
{
    Watch* watch = FindWatch(fd);
    if (!watch) return -1;
    if (!watch->input) return 0;
    watch->input = 0;
    return 1;
}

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
        } else if (now >= task->resumeAt || (task->wakeAt != 0 && SystemTimeMS(nullptr) > task->wakeAt)) {
            task->resumeAt = 0;
            task->wakeAt = 0;
            runs = true;
        }
        if (runs) RunOrdinary(task, now);
    }

    if (endedSweep) EndSweep(w, now);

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
    if (w.hasPoller) close(w.poller);
    w.hasPoller = 0;
    w.watchCount = 0;
    w.disposed = 1;
}
