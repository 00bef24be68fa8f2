// Schedules: the worst search of one item (no day selected, so all 365 days of its window are
// examined) and the listing of a year of a daily item, each with a plain loop of the same
// number of local calendar steps (localtime_r and mktime, what a day of the search costs at
// least) as its anchor, timed in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <jansson.h>

#include "Libs/DateTimeMS.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"

namespace {

wScheduleV2Item* MakeItem(const char* days)
{
    char text[512];
    snprintf(text, sizeof text,
             R"({"uuid":"11111111-2222-4333-8444-555555555555","title":"B","startDate":"2025-01-01",)"
             R"("repeat":{"type":"week","every":1,"days":%s,"time":[{"start":"08:00:00","end":"10:00:00"}],"range":[]}})",
             days);
    json_t* j = json_loads(text, 0, nullptr);
    wScheduleV2Item* item = nullptr;
    wScheduleV2Item_Initialize(nullptr, j, &item);
    json_decref(j);
    return item;
}

// n local calendar steps of one day each.
double CalendarSteps(int n)
{
    struct tm tm {};
    time_t t = 1735689600;  // 2025-01-01
    localtime_r(&t, &tm);
    for (int i = 0; i < n; i++) {
        tm.tm_mday++;
        tm.tm_isdst = -1;
        t = mktime(&tm);
        localtime_r(&t, &tm);
    }
    return (double)t;
}

void Run(benchmark::State& state, const char* days, bool listing)
{
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    DateTimeMS_SetTimeZoneApplied(1);
    wScheduleV2Item* item = MakeItem(days);
    if (!item) {
        state.SkipWithError("item not read");
        return;
    }
    using Clock = std::chrono::steady_clock;
    double work = 0, anchor = 0;
    uint64_t from = 1735722000;  // 2025-01-01 10:00 local
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        uint32_t days = 0;
        if (listing) {
            json_t* list = wScheduleV2Item_GetEvents(item, "2025-01-01", "2026-01-01", 0, 0, 0);
            days = (uint32_t)json_array_size(list);
            json_decref(list);
        } else {
            wScheduleV2ItemOccurrence o;
            wScheduleV2Item_Process(item, from, &o, 0);
            days = o.daysExamined;
        }
        Clock::time_point t1 = Clock::now();
        benchmark::DoNotOptimize(CalendarSteps((int)days));
        Clock::time_point t2 = Clock::now();
        double seconds = std::chrono::duration<double>(t1 - t0).count();
        work += seconds;
        anchor += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(seconds);
    }
    state.counters["ratio_to_calendar_steps"] = anchor > 0 ? work / anchor : 0;
    wScheduleV2Item_Dispose(item);
    DateTimeMS_SetTimeZoneApplied(0);
}

void BM_ScheduleWorstSearch(benchmark::State& state) { Run(state, "[]", false); }
BENCHMARK(BM_ScheduleWorstSearch)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ScheduleListYearOfDailyItem(benchmark::State& state) { Run(state, R"(["all"])", true); }
BENCHMARK(BM_ScheduleListYearOfDailyItem)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
