// Metric aggregation: a year of one-minute samples aggregated in passes of 512 reads (as the
// metric engine spends its budget), beside the limit it can reach, a direct loop of
// TimeSeries_GetValue over every slot of the same file, in the same iterations.
#include <benchmark/benchmark.h>

#include "BenchSeries.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/TimeSeries/TimeSeries.h"

namespace {
using namespace benchseries;

void BM_Metrics_AggregateYearOfMinutes(benchmark::State& state)
{
    Scratch scratch;
    TimeSeries ts;
    if (!Open(&ts, 7)) {
        state.SkipWithError("cannot create the series");
        return;
    }
    Fill(&ts, kYearSlots, 1);
    if (TimeSeries_Initialize(&ts, IdOf(7).c_str()) != 0) {
        state.SkipWithError("cannot reopen the series");
        return;
    }
    TimeSeries* series[] = {&ts};
    MetricsAggregateItem item{};
    MetricsSlotData slot{&item, 1};
    const uint64_t end = kStart + kYearSlots * kMinute;
    double direct = 0, own = 0, anchored = 0;
    uint64_t reads = 0, passes = 0, anchorReads = 0;
    for (auto _ : state) {
        Clock::time_point a = Clock::now();
        for (uint64_t k = 0; k < kYearSlots; k++) {
            uint64_t t = kStart + k * kMinute;
            ComValue out;
            if (TimeSeries_GetValue(&ts, &t, &out, 0) == TimeSeriesGetResult_found) direct += out.value.DOUBLE;
        }
        anchorReads += kYearSlots;
        Clock::time_point b = Clock::now();
        MetricsAggregate cursor;
        MetricsAggregate_CursorReset(&cursor);
        uint32_t made = 0;
        int rc;
        do {
            rc = MetricsAggregate_Step(&cursor, series, 1, kStart, end, end + kMinute, 0, 512, &made, &slot);
            reads += made;
            passes++;
        } while (rc == MetricsAggregateResult_budgetExhausted);
        Clock::time_point c = Clock::now();
        if (rc != MetricsAggregateResult_done || item.count != (int32_t)kYearSlots) state.SkipWithError("aggregation failed");
        anchored += Seconds(a, b);
        own += Seconds(b, c);
        state.SetIterationTime(Seconds(b, c));
    }
    benchmark::DoNotOptimize(direct);
    state.SetItemsProcessed((int64_t)reads);
    state.counters["Mreads_per_s"] = own > 0 ? (double)reads / own / 1e6 : 0;
    state.counters["anchor_Mreads_per_s"] = anchored > 0 ? (double)anchorReads / anchored / 1e6 : 0;
    state.counters["ratio_vs_getvalue"] = own > 0 && anchored > 0 && anchorReads > 0
                                              ? ((double)reads / own) / ((double)anchorReads / anchored)
                                              : 0;
    state.counters["passes_per_year"] = state.iterations() ? (double)passes / (double)state.iterations() : 0;
    TimeSeries_Dispose(&ts);
}
BENCHMARK(BM_Metrics_AggregateYearOfMinutes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
