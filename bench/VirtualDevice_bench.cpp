#include <benchmark/benchmark.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <jansson.h>

#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"
#include "BenchLoop.h"

namespace {

constexpr int kDevices = 100;
constexpr int kPointsPerDevice = 10;  // 5 outputs, each feeding an input of the next device

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// A scratch working directory for the device files, removed again at the end.
struct ScratchFolder {
    std::string path, old;
    ScratchFolder()
    {
        char tmpl[] = "/tmp/tulo-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) old = cwd;
        if (!path.empty() && chdir(path.c_str()) != 0) path.clear();
    }
    ~ScratchFolder()
    {
        if (!old.empty() && chdir(old.c_str()) != 0) return;
        if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

int CreatePoints(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
    for (int i = 0; i < kPointsPerDevice; i++) {
        int output = i < kPointsPerDevice / 2;
        VirtualDevice_CreatePoint(device,
                                  json_pack("{s:s, s:i, s:i}", "name", (std::string(output ? "O" : "I") + std::to_string(i)).c_str(),
                                            "direction", output, "type", 11),
                                  nullptr);
    }
    return 0;
}

std::string DeviceId(int n)
{
    uuid id;
    uuid_GenerateHash(&id, ("bench-device-" + std::to_string(n)).c_str());
    return id.text;
}

VirtualModel* Start()
{
    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    TimeSeriesRegistry_Initialize();
    VirtualManager_Initialize();
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, VirtualModelType_device, "BENCH", "Bench device");
    model->create = CreatePoints;
    return model;
}

void Stop()
{
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
}

// 100 devices whose outputs are connected to the inputs of the next device.
void BuildNetwork()
{
    for (int n = 0; n < kDevices; n++) {
        json_t* doc = json_pack("{s:s, s:s, s:s, s:{}}", "id", DeviceId(n).c_str(), "name", "Bench", "model", "BENCH",
                                "data");
        VirtualDevice* device = nullptr;
        VirtualManager_CreateDevice("BENCH", doc, &device);
        json_decref(doc);
    }
    int n = 0;
    for (LinkedListNode* d = g_VirtualManager->devices.first; d; d = d->next, n++) {
        std::string next = DeviceId((n + 1) % kDevices);
        for (int i = 0; i < kPointsPerDevice / 2; i++) {
            std::string output = std::string("O").append(std::to_string(i));
            std::string input = next + ".I" + std::to_string(i + kPointsPerDevice / 2);
            VirtualDevice_ConnectPoint((VirtualDevice*)d->item, output.c_str(), input.c_str());
        }
    }
}

// Every output of 1000 points on 100 devices takes a new value and is pushed through its
// connection into the input of the next device in one turn of the manager (50 ms apart, as a
// change is pushed at most every 50 ms). Items are output updates delivered.
void BM_VirtualManager_UpdateAndPush(benchmark::State& state)
{
    ScratchFolder scratch;
    SystemClock_Drive(1700000000000ull, 1000000ull);
    Start();
    BuildNetwork();
    VirtualManager_Work(SystemMonotonicMS(nullptr));  // first files, first pushes
    double x = 0;
    ComValue v;
    ComValue_Clear(&v);
    for (auto _ : state) {
        x += 1;
        ComValue_SetDouble(&v, x, 1);
        for (LinkedListNode* d = g_VirtualManager->devices.first; d; d = d->next)
            for (LinkedListNode* p = ((VirtualDevice*)d->item)->points.first; p; p = p->next) {
                VirtualPoint* point = (VirtualPoint*)p->item;
                if (point->direction == VirtualPointDirection_output) VirtualPoint_SetValue(point, &v);
            }
        SystemClock_Advance(50);
        VirtualManager_Work(SystemMonotonicMS(nullptr));
    }
    VirtualPoint* probe = nullptr;
    VirtualManager_GetPoint((DeviceId(1) + ".I5").c_str(), &probe);
    if (!probe || ComValue_ToDouble(&probe->pending) != x) state.SkipWithError("values did not arrive");
    state.SetItemsProcessed(state.iterations() * kDevices * (kPointsPerDevice / 2));
    Stop();
    SystemClock_UseReal();
}
BENCHMARK(BM_VirtualManager_UpdateAndPush)->Unit(benchmark::kMillisecond);

// Start-up loading of 100 device files of 10 points each, with their values and connections.
void BM_VirtualManager_Load100DeviceFiles(benchmark::State& state)
{
    ScratchFolder scratch;
    SystemClock_Drive(1700000000000ull, 1000000ull);
    Start();
    BuildNetwork();
    VirtualManager_Work(SystemMonotonicMS(nullptr));
    Stop();
    for (auto _ : state) {
        state.PauseTiming();
        VirtualModel* model = Start();
        state.ResumeTiming();
        VirtualManager_LoadDevices(model);
        state.PauseTiming();
        if (g_VirtualManager->devices.count != kDevices) state.SkipWithError("not every file loaded");
        Stop();
        state.ResumeTiming();
    }
    SystemClock_UseReal();
}
BENCHMARK(BM_VirtualManager_Load100DeviceFiles)->Unit(benchmark::kMillisecond);

// The controller's loop with an idle application of n points (point blocks whose values do not
// change; no log, no cloud) for 5 s, its CPU beside a thread sleeping in poll(20 ms) over the
// same 5 s (the anchor): ratio_vs_poll = the loop's CPU / the sleeper's.
void BM_VirtualManager_IdleCpu(benchmark::State& state)
{
    ScratchFolder scratch;
    const int n = (int)state.range(0);
    if (!benchloop::StartApplication(n)) {
        benchloop::Stop();
        state.SkipWithError("the application was not built");
        return;
    }
    benchloop::Run(2.0, [] { return false; });  // first saves and pushes
    double loop = 0, sleeper = 0;
    for (auto _ : state) {
        std::thread anchor([&] { sleeper = benchloop::PollSleeperShare(5.0); });
        const double c0 = benchloop::ThreadCpuSeconds();
        benchloop::Run(5.0, [] { return false; });
        loop = (benchloop::ThreadCpuSeconds() - c0) / 5.0;
        anchor.join();
    }
    benchloop::Stop();
    state.counters["points"] = n;
    state.counters["loop_cpu_pct"] = loop * 100;
    state.counters["poll_cpu_pct"] = sleeper * 100;
    state.counters["ratio_vs_poll"] = sleeper > 0 ? loop / sleeper : 0;
}
BENCHMARK(BM_VirtualManager_IdleCpu)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
