// Time-series store: appending samples (each one synced to the disk), reading a year of
// one-minute samples, and search back over missing slots. Files live in a fresh folder under
// $TMPDIR (or /tmp); the "file_bytes" counter is the size of the series files.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Memory.h"
#include "Libs/TimeSeries/TimeSeries.h"

namespace {
constexpr uint64_t kStart = 1735689600000ull;  // 2025-01-01 00:00 UTC
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kYearSlots = 365ull * 24 * 60;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A scratch folder that is the working directory while it lives.
class Scratch {
public:
    Scratch()
    {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tulo-bench-XXXXXX";
        path_ = mkdtemp(tmpl.data()) ? tmpl : "";
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) old_ = cwd;
        if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
    }
    ~Scratch()
    {
        if (!old_.empty() && chdir(old_.c_str()) != 0) return;
        if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string path_;
    std::string old_;
};

std::string IdOf(uint32_t n)
{
    char text[40];
    snprintf(text, sizeof(text), "%08x-0000-4000-8000-000000000000", n);
    return text;
}

ComValue Double(double d)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetDouble(&v, d, 1);
    v.size = 8;
    return v;
}

uint64_t SizeOf(const TimeSeries* ts)
{
    struct stat st {};
    return stat(ts->path, &st) == 0 ? (uint64_t)st.st_size : 0;
}

bool Open(TimeSeries* ts, uint32_t n)
{
    return TimeSeries_Initialize(ts, IdOf(n).c_str()) >= 0 &&
           TimeSeries_Create(ts, kStart, kMinute, ComValue_Type_DOUBLE) == 0;
}

// Appends `slots` one-minute DOUBLE slots as whole groups straight after the header; every
// `every`-th slot holds a sample. A fixture: the format's bytes, without a sync per sample.
void Fill(TimeSeries* ts, uint64_t slots, uint64_t every)
{
    FILE* f = nullptr;
    if (File_Open(&f, ts->path, "r+b") != 0) return;
    fseek(f, 0, SEEK_END);
    std::vector<uint8_t> group(66);
    for (uint64_t g = 0; g < (slots + 7) / 8; g++) {
        memset(group.data(), 0, group.size());
        for (uint64_t s = 0; s < 8; s++) {
            uint64_t k = g * 8 + s;
            if (k >= slots || k % every != 0) continue;
            double d = (double)k;
            Memory_Double64ToBuffer(&d, group.data() + s * 8);
            group[64] |= (uint8_t)(1u << s);
        }
        fwrite(group.data(), 1, group.size(), f);
    }
    File_Close(f);
    TimeSeries_Dispose(ts);
}

// One writer appending one sample per interval; each sample costs its three syncs.
void BM_TimeSeries_AppendOneSeries(benchmark::State& state)
{
    Scratch scratch;
    TimeSeries ts;
    if (!Open(&ts, 1)) {
        state.SkipWithError("cannot create the series");
        return;
    }
    uint64_t k = 0;
    for (auto _ : state) {
        uint64_t t = kStart + k * kMinute;
        ComValue v = Double((double)k++);
        if (TimeSeries_SetValue(&ts, &t, &v, 0) != TimeSeriesSetResult_written) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["samples_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["file_bytes"] = (double)SizeOf(&ts);
    TimeSeries_Dispose(&ts);
}
BENCHMARK(BM_TimeSeries_AppendOneSeries)->UseRealTime();

// 100 series (points with a log interval), each taking one sample per round.
void BM_TimeSeries_Append100Series(benchmark::State& state)
{
    Scratch scratch;
    constexpr uint32_t kSeries = 100;
    std::vector<TimeSeries> all(kSeries);
    for (uint32_t i = 0; i < kSeries; i++) {
        if (!Open(&all[i], i + 1)) {
            state.SkipWithError("cannot create the series");
            return;
        }
    }
    uint64_t k = 0;
    for (auto _ : state) {
        uint64_t t0 = kStart + k * kMinute;
        ComValue v = Double((double)k++);
        for (TimeSeries& ts : all) {
            uint64_t t = t0;
            if (TimeSeries_SetValue(&ts, &t, &v, 0) != TimeSeriesSetResult_written) state.SkipWithError("write failed");
        }
    }
    uint64_t bytes = 0;
    for (TimeSeries& ts : all) bytes += SizeOf(&ts);
    state.SetItemsProcessed((int64_t)state.iterations() * kSeries);
    state.counters["samples_per_s"] = benchmark::Counter((double)state.iterations() * kSeries, benchmark::Counter::kIsRate);
    state.counters["file_bytes"] = (double)bytes;
    for (TimeSeries& ts : all) TimeSeries_Dispose(&ts);
}
BENCHMARK(BM_TimeSeries_Append100Series)->UseRealTime();

// Every slot of a year of one-minute samples read back in order, as a report does.
void BM_TimeSeries_ReadYearOfMinutes(benchmark::State& state)
{
    Scratch scratch;
    TimeSeries ts;
    if (!Open(&ts, 2)) {
        state.SkipWithError("cannot create the series");
        return;
    }
    Fill(&ts, kYearSlots, 1);
    if (TimeSeries_Initialize(&ts, IdOf(2).c_str()) != 0) {
        state.SkipWithError("cannot reopen the series");
        return;
    }
    double sum = 0;
    for (auto _ : state) {
        for (uint64_t k = 0; k < kYearSlots; k++) {
            uint64_t t = kStart + k * kMinute;
            ComValue out;
            if (TimeSeries_GetValue(&ts, &t, &out, 0) == TimeSeriesGetResult_found) sum += out.value.DOUBLE;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed((int64_t)(state.iterations() * kYearSlots));
    state.counters["samples_per_s"] = benchmark::Counter((double)(state.iterations() * kYearSlots), benchmark::Counter::kIsRate);
    state.counters["file_bytes"] = (double)SizeOf(&ts);
    TimeSeries_Dispose(&ts);
}
BENCHMARK(BM_TimeSeries_ReadYearOfMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

// Search back from the end of a year in which only every 1000th slot holds a sample; the
// argument is the step budget per call (0 = none), resumed until the sample is found.
void BM_TimeSeries_SearchBack(benchmark::State& state)
{
    Scratch scratch;
    TimeSeries ts;
    if (!Open(&ts, 3)) {
        state.SkipWithError("cannot create the series");
        return;
    }
    Fill(&ts, kYearSlots, 1000);
    if (TimeSeries_Initialize(&ts, IdOf(3).c_str()) != 0) {
        state.SkipWithError("cannot reopen the series");
        return;
    }
    const uint32_t budget = (uint32_t)state.range(0);
    uint64_t slotsRead = 0, calls = 0, k = 0;
    for (auto _ : state) {
        uint64_t t = kStart + (kYearSlots - 1 - (k++ % 1000)) * kMinute;
        ComValue out;
        int rc;
        do {
            int steps = 0;
            rc = TimeSeries_GetValueBudgeted(&ts, &t, &out, 1, budget, &steps);
            slotsRead += (uint64_t)steps;
            calls++;
        } while (rc == TimeSeriesGetResult_budgetUsed);
        if (rc != TimeSeriesGetResult_found) state.SkipWithError("search back failed");
    }
    state.SetItemsProcessed((int64_t)slotsRead);
    state.counters["slots_per_s"] = benchmark::Counter((double)slotsRead, benchmark::Counter::kIsRate);
    state.counters["calls_per_search"] = (double)calls / (double)state.iterations();
    state.counters["file_bytes"] = (double)SizeOf(&ts);
    TimeSeries_Dispose(&ts);
}
BENCHMARK(BM_TimeSeries_SearchBack)->Arg(0)->Arg(100);
}  // namespace
