// Time-series store: appending samples (each one synced to the disk), reading a year of
// one-minute samples, and search back over missing slots. Files live in a fresh folder under
// $TMPDIR (or /tmp); the "file_bytes" counter is the size of the series files.
// The append and the year's read run their anchors in the same iterations: a write+fsync of
// 8 bytes, and a direct pread loop over the same file that decodes every present sample.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Memory.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "BenchLoop.h"
#include "BenchSeries.h"

// Every fsync of the process is counted, so that the append reports its syncs per sample.
static uint64_t s_fsyncs = 0;
extern "C" int fsync(int fd)
{
    s_fsyncs++;
    return (int)syscall(SYS_fsync, fd);
}

namespace {
using namespace benchseries;

// One writer appending one sample per interval, each synced before it is acknowledged; the
// anchor appends 8 bytes to a file of its own and fsyncs them, in the same iterations.
void BM_TimeSeries_AppendOneSeries(benchmark::State& state)
{
    Scratch scratch;
    TimeSeries ts;
    int anchor = open("anchor.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (anchor < 0 || !Open(&ts, 1)) {
        state.SkipWithError("cannot create the series");
        if (anchor >= 0) close(anchor);
        return;
    }
    uint64_t k = 0, fsyncs = 0;
    double own = 0, anchored = 0;
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        uint64_t t = kStart + k * kMinute;
        ComValue v = Double((double)k++);
        Clock::time_point a = Clock::now();
        if (write(anchor, bytes, sizeof(bytes)) != (ssize_t)sizeof(bytes) || fsync(anchor) != 0) state.SkipWithError("anchor failed");
        Clock::time_point b = Clock::now();
        uint64_t before = s_fsyncs;
        if (TimeSeries_SetValue(&ts, &t, &v, 0) != TimeSeriesSetResult_written) state.SkipWithError("write failed");
        Clock::time_point c = Clock::now();
        fsyncs += s_fsyncs - before;
        anchored += Seconds(a, b);
        own += Seconds(b, c);
        state.SetIterationTime(Seconds(b, c));
    }
    const double n = (double)state.iterations();
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["samples_per_s"] = own > 0 ? n / own : 0;
    state.counters["anchor_writes_per_s"] = anchored > 0 ? n / anchored : 0;
    state.counters["ratio_vs_anchor"] = own > 0 && anchored > 0 ? anchored / own : 0;
    state.counters["fsyncs_per_sample"] = n > 0 ? (double)fsyncs / n : 0;
    state.counters["file_bytes"] = (double)SizeOf(&ts);
    TimeSeries_Dispose(&ts);
    close(anchor);
}
BENCHMARK(BM_TimeSeries_AppendOneSeries)->UseManualTime();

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

// The anchor of the year's read: the whole file through pread in 64 KiB pieces, every present
// sample decoded. The sum of the samples.
double ReadYearDirect(int fd, std::vector<uint8_t>& buffer)
{
    constexpr uint64_t kGroup = 66;
    double sum = 0;
    uint64_t at = TimeSeries_HEADER_SIZE;
    for (;;) {
        ssize_t got = pread(fd, buffer.data(), buffer.size(), (off_t)at);
        if (got < (ssize_t)kGroup) return sum;
        uint64_t groups = (uint64_t)got / kGroup;
        for (uint64_t g = 0; g < groups; g++) {
            const uint8_t* group = buffer.data() + g * kGroup;
            for (int slot = 0; slot < 8; slot++) {
                if (!(group[64] & (1u << slot))) continue;
                double d;
                Memory_ParseDouble64(group + slot * 8, &d);
                sum += d;
            }
        }
        at += groups * kGroup;
    }
}

// Every slot of a year of one-minute samples read back in order, as a report does, beside the
// direct pread loop over the same file ("slowdown_vs_pread": how many times the anchor's time).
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
    int fd = open(ts.path, O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buffer(64 * 1024 / 66 * 66);
    double sum = 0, direct = 0, own = 0, anchored = 0;
    for (auto _ : state) {
        Clock::time_point a = Clock::now();
        direct += ReadYearDirect(fd, buffer);
        Clock::time_point b = Clock::now();
        for (uint64_t k = 0; k < kYearSlots; k++) {
            uint64_t t = kStart + k * kMinute;
            ComValue out;
            if (TimeSeries_GetValue(&ts, &t, &out, 0) == TimeSeriesGetResult_found) sum += out.value.DOUBLE;
        }
        Clock::time_point c = Clock::now();
        anchored += Seconds(a, b);
        own += Seconds(b, c);
        state.SetIterationTime(Seconds(b, c));
    }
    if (sum != direct) state.SkipWithError("the series and the direct read disagree");
    benchmark::DoNotOptimize(sum);
    const double n = (double)(state.iterations() * kYearSlots);
    state.SetItemsProcessed((int64_t)(state.iterations() * kYearSlots));
    state.counters["Msamples_per_s"] = own > 0 ? n / own / 1e6 : 0;
    state.counters["anchor_Msamples_per_s"] = anchored > 0 ? n / anchored / 1e6 : 0;
    state.counters["slowdown_vs_pread"] = anchored > 0 ? own / anchored : 0;
    state.counters["file_bytes"] = (double)SizeOf(&ts);
    close(fd);
    TimeSeries_Dispose(&ts);
}
BENCHMARK(BM_TimeSeries_ReadYearOfMinutes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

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
// The samples every logged point's series holds, from its start to its end.
uint64_t LoggedSamples()
{
    uint64_t samples = 0;
    for (LinkedListNode* d = g_VirtualManager->devices.first; d; d = d->next)
        for (LinkedListNode* p = ((VirtualDevice*)d->item)->points.first; p; p = p->next) {
            TimeSeries* ts = ((VirtualPoint*)p->item)->logSeries;
            if (!ts || !ts->interval) continue;
            uint64_t n = 0;
            for (uint64_t t = ts->start; t < TimeSeries_GetEndTime(ts); t += ts->interval) {
                uint64_t at = t;
                n += TimeSeries_GetValue(ts, &at, nullptr, 0) == TimeSeriesGetResult_found;
            }
            samples += n;
        }
    return samples;
}

// The logged points whose series holds a sample (its file has grown past the header: a first
// sample writes its whole group), without reading the files.
uint64_t SeriesWithASample()
{
    uint64_t with = 0;
    for (LinkedListNode* d = g_VirtualManager->devices.first; d; d = d->next)
        for (LinkedListNode* p = ((VirtualDevice*)d->item)->points.first; p; p = p->next) {
            TimeSeries* ts = ((VirtualPoint*)p->item)->logSeries;
            with += ts && ts->interval && TimeSeries_GetEndTime(ts) > ts->start;
        }
    return with;
}

// Requests paced every 50 ms to an echo served by a task of the controller's loop while 1,000
// points log every 5 s (all of them at the same boundary), against the same requests to an echo
// thread (the anchor, in the same run). ratio_* = the loop's latency / the anchor's.
void BM_TimeSeries_RequestLatencyWhile1000SeriesLog(benchmark::State& state)
{
    Scratch scratch;
    benchloop::Start(1000, 5000);
    uint16_t port = 0;
    int fd = benchloop::EchoSocket(&port, true);
    StateMachineTask* echo = StateMachineWorker_CreateTask((void*)(intptr_t)fd, benchloop::EchoTask, "Echo", nullptr);
    StateMachineWorker_WatchFD(fd);
    benchloop::Run(1.0, [] { return false; });
    const uint64_t samplesBefore = LoggedSamples();
    std::vector<double> rtt;
    uint64_t fsyncs = 0;
    for (auto _ : state) {
        const uint64_t before = s_fsyncs;
        std::atomic<bool> done {false};
        std::thread client([&] { rtt = benchloop::Requests(port, 16.0, &done); });
        benchloop::Run(30.0, [&] { return done.load(); });
        client.join();
        fsyncs += s_fsyncs - before;
    }
    const double samples = (double)(LoggedSamples() - samplesBefore);
    StateMachineWorker_UnwatchFD(fd);
    StateMachineWorker_DeleteTask(echo);
    benchloop::Stop();
    close(fd);
    std::vector<double> anchor = benchloop::AnchorRequests(16.0);
    state.counters["worst_ms"] = benchloop::Worst(rtt);
    state.counters["p99_ms"] = benchloop::P99(rtt);
    state.counters["anchor_worst_ms"] = benchloop::Worst(anchor);
    state.counters["anchor_p99_ms"] = benchloop::P99(anchor);
    state.counters["ratio_worst_vs_anchor"] = benchloop::Worst(anchor) > 0 ? benchloop::Worst(rtt) / benchloop::Worst(anchor) : 0;
    state.counters["ratio_p99_vs_anchor"] = benchloop::P99(anchor) > 0 ? benchloop::P99(rtt) / benchloop::P99(anchor) : 0;
    state.counters["samples"] = samples;
    state.counters["fsyncs_per_sample"] = samples > 0 ? (double)fsyncs / samples : 0;
}
BENCHMARK(BM_TimeSeries_RequestLatencyWhile1000SeriesLog)->Iterations(1)->Unit(benchmark::kSecond);

// 5,000 logged points under a limit of 1,024 descriptors, run until every series holds a
// sample: the most descriptors the process held, and how many series were logged. The ratio is
// the most descriptors held over the limit.
void BM_TimeSeries_Descriptors5000Series(benchmark::State& state)
{
    constexpr int kSeries = 5000;
    rlimit old {};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    if (low.rlim_max == RLIM_INFINITY || low.rlim_max >= 1024) low.rlim_cur = 1024;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
        state.SkipWithError("cannot set the descriptor limit");
        return;
    }
    Scratch scratch;
    int most = 0;
    uint64_t logged = 0;
    for (auto _ : state) {
        benchloop::Start(kSeries, 10000);
        most = benchloop::OpenDescriptors();
        Clock::time_point check = Clock::now();
        benchloop::Run(180.0, [&] {
            most = std::max(most, benchloop::OpenDescriptors());
            if (Clock::now() < check) return false;
            check = Clock::now() + std::chrono::milliseconds(500);
            logged = SeriesWithASample();
            return logged >= kSeries;
        });
        benchloop::Stop();
    }
    setrlimit(RLIMIT_NOFILE, &old);
    state.counters["series"] = kSeries;
    state.counters["series_logged"] = (double)logged;
    state.counters["descriptors_max"] = most;
    state.counters["descriptor_limit"] = (double)low.rlim_cur;
    state.counters["ratio_descriptors_vs_limit"] = (double)most / (double)low.rlim_cur;
}
BENCHMARK(BM_TimeSeries_Descriptors5000Series)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace
