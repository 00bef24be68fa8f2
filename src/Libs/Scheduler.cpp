#include "Libs/Scheduler.h"

#include <cstdio>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

Scheduler* g_Scheduler = nullptr;

static constexpr uint64_t kSpans[] = {1000ull, 60000ull, 3600000ull, 86400000ull, 604800000ull, 2592000000ull};
static constexpr uint64_t kMaxAlignedInterval = 2592000000ull;

int32_t Scheduler_Initialize()
{
    if (g_Scheduler) return 1;
    auto* s = (Scheduler*)WAllocator_Calloc((int32_t)sizeof(Scheduler));
    if (!s) return -1;
    LinkedList_Initialize(&s->timers);
    s->task = StateMachineWorker_CreateTask(s, Scheduler_Work, "Scheduler", nullptr);
    if (!s->task) {
        WAllocator_Free(s);
        return -2;
    }
    g_Scheduler = s;
    return 0;
}

static void FreeTimer(Scheduler* s, SchedulerTimer* t)
{
    LinkedList_Remove(&s->timers, t);
    WAllocator_Free(t);
}

void Scheduler_Dispose()
{
    Scheduler* s = g_Scheduler;
    if (!s) return;
    if (s->task) StateMachineWorker_DeleteTask(s->task);
    while (s->timers.first) WAllocator_Free(LinkedList_RemoveFirst(&s->timers));
    LinkedList_Dispose(&s->timers);
    WAllocator_Free(s);
    g_Scheduler = nullptr;
}

uint64_t Scheduler_Align(uint64_t time, uint64_t interval)
{
    if (interval == 0 || interval > kMaxAlignedInterval) return 0;
    uint64_t span = kMaxAlignedInterval;
    for (uint64_t p : kSpans) {
        if (p >= interval) {
            span = p;
            break;
        }
    }
    uint64_t offset = time % span;
    uint64_t next = (offset / interval + 1) * interval;
    if (next > span) next = span;
    return time - offset + next;
}

SchedulerTimer* Scheduler_New(void* user, SchedulerCallback callback, uint64_t interval, uint8_t flags)
{
    Scheduler* s = g_Scheduler;
    if (!s) return nullptr;
    auto* t = (SchedulerTimer*)WAllocator_Calloc((int32_t)sizeof(SchedulerTimer));
    if (!t) return nullptr;
    uint64_t now = (flags & SchedulerTimerFlags_WallClock) ? SystemTimeMS(nullptr) : SystemMonotonicMS(nullptr);
    t->user = user;
    t->callback = callback;
    t->interval = interval;
    t->flags = flags;
    t->nextDue = (flags & SchedulerTimerFlags_Aligned) ? Scheduler_Align(now, interval) : now + interval;
    if (LinkedList_AddLast(&s->timers, t) != 0) {
        WAllocator_Free(t);
        return nullptr;
    }
    return t;
}

static SchedulerTimer* Find(void* user)
{
    if (!g_Scheduler) return nullptr;
    for (LinkedListNode* n = g_Scheduler->timers.first; n; n = n->next) {
        auto* t = (SchedulerTimer*)n->item;
        if (!t->removed && t->user == user) return t;
    }
    return nullptr;
}

SchedulerTimer* Scheduler_Get(void* user) { return Find(user); }

int32_t Scheduler_Remove(void* user)
{
    SchedulerTimer* t = Find(user);
    if (!t) return 1;
    // During a walk the node must stay linked: the walk holds it. It is freed when the walk ends.
    if (g_Scheduler->walking) t->removed = 1;
    else FreeTimer(g_Scheduler, t);
    return 0;
}

// The next due time of a timer that fires now.
static uint64_t NextDue(const SchedulerTimer* t, uint64_t now)
{
    if (!(t->flags & SchedulerTimerFlags_Repeat)) return 0;
    if (t->flags & SchedulerTimerFlags_Aligned) return Scheduler_Align(now, t->interval);
    uint64_t next = t->nextDue + t->interval;
    if (next < t->nextDue) return UINT64_MAX;  // never again rather than wrapping to "due at once"
    // A wall-clock timer a whole interval behind means the clock was set forward: catching up
    // would fire once per pass for every missed interval, so it starts over from now.
    if ((t->flags & SchedulerTimerFlags_WallClock) && next <= now) next = now + t->interval;
    return next;
}

void Scheduler_Work(StateMachineTask* task, uint64_t now)
{
    Scheduler* s = g_Scheduler;
    if (!task || !s || task->context != s) {
        NLOG_ERR("Scheduler", "Scheduler_Work: Invalid StateMachineTask context!");
        return;
    }
    uint64_t wall = SystemTimeMS(nullptr);
    s->walking = 1;
    // Nodes are only unlinked after the walk, so n->next is valid after any callback; timers
    // created by a callback are appended and reached by this walk.
    for (LinkedListNode* n = s->timers.first; n; n = n->next) {
        auto* t = (SchedulerTimer*)n->item;
        if (t->removed) continue;
        uint64_t timerNow = (t->flags & SchedulerTimerFlags_WallClock) ? wall : now;
        if (timerNow < t->nextDue) continue;
        t->nextDue = NextDue(t, timerNow);
        if (t->callback) t->callback(t->user, now, wall, t->nextDue);
        if (t->nextDue == 0) {
            t->removed = 1;
            break;
        }
    }
    s->walking = 0;
    for (LinkedListNode* n = s->timers.first; n;) {
        auto* t = (SchedulerTimer*)n->item;
        n = n->next;
        if (t->removed) FreeTimer(s, t);
    }
}

// ---- Time texts ----

static int FormatDuration(char* out, size_t size, uint32_t seconds)
{
    uint32_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, sec = seconds % 60;
    if (d > 0) return snprintf(out, size, "%id %ih %im %is", (int)d, (int)h, (int)m, (int)sec);
    if (h > 0) return snprintf(out, size, "%ih %im %is", (int)h, (int)m, (int)sec);
    if (m > 0) return snprintf(out, size, "%im %is", (int)m, (int)sec);
    return snprintf(out, size, "%is", (int)sec);
}

void time_PrintFromSeconds(wString* text, uint32_t seconds)
{
    char buf[48];
    FormatDuration(buf, sizeof(buf), seconds);
    wString_Put(text, buf);
}

const char* seconds_to_string(uint32_t seconds)
{
    static char buf[48];
    FormatDuration(buf, sizeof(buf), seconds);
    return buf;
}

const char* ms_time_to_string(const char* format, uint64_t wallMs, uint8_t utc, char* buf, int32_t size)
{
    static char shared[64];
    if (!buf) {
        buf = shared;
        size = (int32_t)sizeof(shared);
    }
    if (size <= 0) return "";
    buf[0] = 0;
    time_t seconds = (time_t)(wallMs / 1000);
    struct tm tm;
    if (!(utc == 1 ? gmtime_r(&seconds, &tm) : localtime_r(&seconds, &tm))) return buf;
    if (strftime(buf, (size_t)size, format ? format : "%Y-%m-%d %H:%M:%S", &tm) == 0) buf[0] = 0;
    return buf;
}

int64_t my_timegm(const struct tm* tm)
{
    // Days from the civil date (proleptic Gregorian), with months outside 0..11 carried.
    int64_t year = (int64_t)tm->tm_year + 1900 + tm->tm_mon / 12;
    int64_t month = tm->tm_mon % 12;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    month += 1;  // 1..12
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yoe = year - era * 400;
    int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + tm->tm_mday - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + (int64_t)tm->tm_hour * 3600 + (int64_t)tm->tm_min * 60 + tm->tm_sec;
}
