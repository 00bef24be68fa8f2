#include "Libs/SystemTime.h"

#include <sys/time.h>
#include <time.h>

uint8_t g_SystemTimeMS_IsSet = 0;

namespace {
struct DrivenClock {
    int driven;
    uint64_t wall;
    uint64_t mono;
    int failSet;
    uint32_t setCalls;
};
DrivenClock s_clock;

uint64_t ReadClock(clockid_t id)
{
    struct timespec ts {};
    clock_gettime(id, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int SetWallClock(uint64_t ms)
{
    if (s_clock.driven) {
        s_clock.setCalls++;
        if (s_clock.failSet) return -1;
        s_clock.wall = ms;
        return 0;
    }
    struct timeval tv {};
    tv.tv_sec = (time_t)(ms / 1000);
    tv.tv_usec = (suseconds_t)((ms % 1000) * 1000);
    return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}
}  // namespace

uint64_t SystemTimeMS(uint64_t* out)
{
    uint64_t v = s_clock.driven ? s_clock.wall : ReadClock(CLOCK_REALTIME);
    if (out) *out = v;
    return v;
}

uint32_t SystemTime() { return (uint32_t)(SystemTimeMS(nullptr) / 1000); }

uint64_t SystemMonotonicMS(uint64_t* out)
{
    uint64_t v = s_clock.driven ? s_clock.mono : ReadClock(CLOCK_MONOTONIC);
    if (out) *out = v;
    return v;
}

uint32_t SystemMonotonic() { return (uint32_t)(SystemMonotonicMS(nullptr) / 1000); }

int SetSystemTimeMS(const uint64_t* epochMs)
{
    uint64_t want = *epochMs;
    uint64_t now = SystemTimeMS(nullptr);
    uint64_t diff = now > want ? now - want : want - now;
    if (diff < 1000) {
        if (want != 0) g_SystemTimeMS_IsSet = 1;
        return 1;
    }
    if (SetWallClock(want) != 0) return -1;
    if (want != 0) g_SystemTimeMS_IsSet = 1;
    return 0;
}

void SystemClock_Drive(uint64_t wallMs, uint64_t monoMs)
{
    s_clock = DrivenClock{1, wallMs, monoMs, 0, 0};
}

void SystemClock_UseReal() { s_clock = DrivenClock{}; }
int SystemClock_IsDriven() { return s_clock.driven; }

void SystemClock_Advance(uint64_t ms)
{
    s_clock.wall += ms;
    s_clock.mono += ms;
}

void SystemClock_SetWall(uint64_t wallMs) { s_clock.wall = wallMs; }
void SystemClock_SetMono(uint64_t monoMs) { s_clock.mono = monoMs; }
void SystemClock_FailSetTime(int fail) { s_clock.failSet = fail; }
uint32_t SystemClock_SetTimeCalls() { return s_clock.setCalls; }
