// Logic applications: one pass of an application of 1000 gate blocks (per block), and the
// time to build it from its parsed document (blocks created and wired); one pass of 1000
// arithmetic, signal, counter and clock blocks, and one of 1000 mixed timer, regulator, stage
// and dimmer blocks, each with the gate pass as its anchor.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jansson.h>

#include "Libs/Folder.h"
#include "Libs/LinkedList.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/Logics.h"
#include "Libs/StateMachineWorker.h"

namespace {

constexpr int kBlocks = 1000;

// A chain of AND, OR, XOR and NOT gates, each fed by the one before it (two inputs from the
// two before), so every block reads through its input pointers on every pass.
json_t* GateChain()
{
    static const int types[] = {201, 202, 203, 204};
    json_t* blocks = json_array();
    for (int i = 1; i <= kBlocks; i++) {
        int type = types[i % 4];
        char id[40];
        snprintf(id, sizeof id, "6a1b2c3d-0000-4000-8000-%012d", i);
        json_t* input = json_array();
        if (i > 1) {
            json_array_append_new(input, json_pack("{s:s, s:s, s:s, s:i}", "type", "BOOL", "name",
                                                   type == 204 ? "Input" : "Input1", "output", "Output", "block", i - 1));
        }
        if (i > 2 && type != 204) {
            json_array_append_new(input, json_pack("{s:s, s:s, s:s, s:i}", "type", "BOOL", "name", "Input2", "output",
                                                   "Output", "block", i - 2));
        }
        json_array_append_new(blocks, json_pack("{s:i, s:i, s:s, s:o, s:{s:b}}", "id", i, "type", type, "uuid", id,
                                                "input", input, "constant", "InvertInput2", i % 3 == 0));
    }
    return json_pack("{s:i, s:s, s:s, s:o}", "version", 3, "id", "6a1b2c3d-0000-4000-8000-000000000000", "name",
                     "Bench", "block", blocks);
}

struct Manager {
    Logics logics{};
    Manager()
    {
        StateMachineWorker_Initialize();
        wString_Initialize(&logics.storageFolder, 64);
        wString_Set(&logics.storageFolder, "storage");
        LinkedList_Initialize(&logics.applications);
    }
    ~Manager()
    {
        wString_Dispose(&logics.storageFolder);
        StateMachineWorker_Dispose();
    }
};

// An application built from its document (taken over) for one benchmark, disposed with it.
struct BenchApp {
    BenchApp(Logics* manager, json_t* document) : doc(document)
    {
        if (Logic_Initialize(manager, nullptr, doc, nullptr, nullptr, &logic) != 0) logic = nullptr;
    }
    ~BenchApp()
    {
        if (logic) Logic_Dispose(logic);
        json_decref(doc);
    }
    BenchApp(const BenchApp&) = delete;
    BenchApp& operator=(const BenchApp&) = delete;
    bool Built() const { return logic && logic->blocks.count == kBlocks; }

    json_t* doc;
    Logic* logic = nullptr;
};

// The anchor of the other passes: the 1000-gate application, run in the same process and
// interleaved with the passes it is compared with, so that both see the same machine load.
struct GateAnchor : BenchApp {
    explicit GateAnchor(Logics* manager) : BenchApp(manager, GateChain()) {}
    // The seconds that passes of it at now (and tick) take.
    double Time(int passes, double now, int tick = -1)
    {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < passes; i++) Logic_Work(logic, now, tick);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

void BM_LogicPass1000Gates(benchmark::State& state)
{
    Manager m;
    BenchApp gates(&m.logics, GateChain());
    if (!gates.Built()) {
        state.SkipWithError("application not built");
        return;
    }
    double now = 1.0;
    for (auto _ : state) {
        Logic_Work(gates.logic, now, -1);
        now += 0.001;
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    // Seconds per block, shown with an SI prefix ("n" for ns).
    state.counters["per_block"] =
        benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LogicPass1000Gates);

// Groups of ten wired blocks: a PWM whose duty is the dimmer's level, an off-delay timer and a
// dimmer push-button driven by the PWM, a thermostat, a PID regulator and a three-point drive on
// the dimmer's level, two sequencers on the regulator's output, a hand/off/auto selector on the
// timer, and a cyclic stage block.
json_t* MixedBlocks()
{
    json_t* blocks = json_array();
    auto in = [](json_t* list, const char* type, const char* name, const char* output, int block) {
        json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:i}", "type", type, "name", name, "output", output,
                                              "block", block));
    };
    for (int g = 0; g < kBlocks / 10; g++) {
        int b = 10 * g;
        const int pwm = b + 1, timer = b + 2, thermostat = b + 3, pid = b + 4, sequencer = b + 5, binary = b + 6,
                  hand = b + 7, dimmer = b + 8, multi = b + 9, drive = b + 10;
        struct Row {
            int id, type;
            const char* constants;
        } rows[] = {
            {pwm, 606, "{\"Interval\": 2, \"MinWidth\": 0.1}"},
            {timer, 601, "{\"Type\": 4, \"Time\": 1}"},
            {thermostat, 1001, "{\"SetPoint\": 50, \"Hysteresis\": 10}"},
            {pid, 1003, "{\"SetPoint\": 50, \"Proportional\": 20, \"SampleTime\": 0.01}"},
            {sequencer, 310, "{\"Stage1_ON\": 10, \"Stage1_OFF\": 5, \"Stage2_ON\": 50, \"Stage2_OFF\": 30}"},
            {binary, 306, "{\"StageNumber\": 3}"},
            {hand, 311, "{}"},
            {dimmer, 307, "{\"Speed\": 2}"},
            {multi, 610, "{}"},
            {drive, 607, "{\"Time\": 5}"},
        };
        for (const Row& r : rows) {
            json_t* input = json_array();
            switch (r.type) {
            case 606: in(input, "DEC", "Duty", "Output", dimmer); break;
            case 601: in(input, "BOOL", "Enabled", "Output", pwm); break;
            case 1001:
            case 1003: in(input, "DEC", "Temperature", "Output", dimmer); break;
            case 310:
                in(input, "BOOL", "Enable", "Active", thermostat);
                in(input, "DEC", "Input", "Output", pid);
                break;
            case 306: in(input, "DEC", "Input", "Output", pid); break;
            case 311: in(input, "BOOL", "HandInput", "Active", timer); break;
            case 307: in(input, "BOOL", "Push", "Output", pwm); break;
            case 607: in(input, "DEC", "Input", "Output", pid); break;
            default: break;
            }
            char id[40];
            snprintf(id, sizeof id, "6a1b2c3d-0001-4000-8000-%012d", r.id);
            json_array_append_new(blocks, json_pack("{s:i, s:i, s:s, s:o, s:o}", "id", r.id, "type", r.type, "uuid", id,
                                                    "input", input, "constant", json_loads(r.constants, 0, nullptr)));
        }
    }
    return json_pack("{s:i, s:s, s:s, s:o}", "version", 3, "id", "6a1b2c3d-0001-4000-8000-000000000000", "name",
                     "Bench", "block", blocks);
}

void BM_LogicPass1000MixedBlocks(benchmark::State& state)
{
    Manager m;
    BenchApp mixed(&m.logics, MixedBlocks());
    GateAnchor gates(&m.logics);
    if (!mixed.Built() || !gates.Built()) {
        state.SkipWithError("application not built");
        return;
    }
    Logic* logic = mixed.logic;
    double now = 1.0;
    for (auto _ : state) {
        Logic_Work(logic, now, -1);
        now += 0.001;
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.counters["per_block"] =
        benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Against the anchor: passes of both applications, taken turn about.
    double mixedSeconds = 0, gateSeconds = 0;
    for (int round = 0; round < 200; round++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; i++) Logic_Work(logic, now += 0.001, -1);
        mixedSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        gateSeconds += gates.Time(10, now);
    }
    state.counters["x_gates"] = mixedSeconds / gateSeconds;
}
BENCHMARK(BM_LogicPass1000MixedBlocks);

void BM_LogicLoad1000Gates(benchmark::State& state)
{
    Manager m;
    json_t* doc = GateChain();
    for (auto _ : state) {
        Logic* logic = nullptr;
        if (Logic_Initialize(&m.logics, nullptr, doc, nullptr, nullptr, &logic) != 0) {
            state.SkipWithError("application not built");
            break;
        }
        state.PauseTiming();
        Logic_Dispose(logic);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    json_decref(doc);
}
BENCHMARK(BM_LogicLoad1000Gates)->Unit(benchmark::kMicrosecond);

// One kind of block in the application of arithmetic, signal, counter and clock blocks: its DEC and BOOL input ports (null: none), the
// DEC or BOOL output the next blocks read, and its constants.
struct ComputeKind {
    int type;
    const char* decIn;
    const char* boolIn;
    const char* decOut;
    const char* boolOut;
    const char* constants;
};
constexpr ComputeKind kCompute[] = {
    {701, "Input1", nullptr, "Output", "Error", R"({"Type": 2, "Input2": 1.0001})"},
    {703, "Input", nullptr, "Output", nullptr, R"({"X1": 0, "X2": 100, "Y1": 0, "Y2": 10})"},
    {704, "Input1", nullptr, "Output", "Selected", R"({"Input2": 50})"},
    {705, "Input1", nullptr, "Output", "Selected", R"({"Input2": -50})"},
    {707, "Temperature", nullptr, "Output", nullptr, "{}"},
    {711, "Input1", nullptr, "Output", nullptr, R"({"Percent": 30})"},
    {702, "Input1", nullptr, nullptr, "Output", R"({"Type": 1, "Input2": 5})"},
    {706, nullptr, "Input", "Output", nullptr, R"({"AutoResetAt": 100})"},
    {709, "Input", nullptr, "Output", nullptr, R"({"Span": 10, "Time": 5})"},
    {710, "Input", nullptr, "Output", "SaturatedHigh", R"({"Curve": "0>0;10>100;20>50;40>-10"})"},
    {712, "Value", "Enable", "Output", nullptr, "{}"},
    {713, "Offset", "Pause", "Output", nullptr, R"({"Frequency": 0.1})"},
    {714, "Input", "Bypass", "Output", nullptr, R"({"StartupTime": 0})"},
    {602, "OffPeriod", "Reset", "TimeToOff", "State", R"({"OnPeriod": 0.5})"},
    {612, nullptr, nullptr, "Time", nullptr, "{}"},
    {708, nullptr, nullptr, "Decimal", "Boolean", R"({"Value": "12.5"})"},
    {603, nullptr, nullptr, "Time", nullptr, "{}"},
};

// Each block reads the last DEC and BOOL outputs before it.
json_t* ComputeChain()
{
    const int kinds = (int)(sizeof(kCompute) / sizeof(kCompute[0]));
    json_t* blocks = json_array();
    int lastDec = 0, lastBool = 0;
    const char* lastDecPort = nullptr;
    const char* lastBoolPort = nullptr;
    for (int i = 1; i <= kBlocks; i++) {
        const ComputeKind& k = kCompute[i % kinds];
        char id[40];
        snprintf(id, sizeof id, "6a1b2c3d-0000-4000-8000-%012d", i);
        json_t* input = json_array();
        if (k.decIn && lastDec)
            json_array_append_new(input, json_pack("{s:s, s:s, s:s, s:i}", "type", "DEC", "name", k.decIn, "output",
                                                   lastDecPort, "block", lastDec));
        if (k.type == 707 && lastDec)
            json_array_append_new(input, json_pack("{s:s, s:s, s:s, s:i}", "type", "DEC", "name", "Humidity", "output",
                                                   lastDecPort, "block", lastDec));
        if (k.boolIn && lastBool)
            json_array_append_new(input, json_pack("{s:s, s:s, s:s, s:i}", "type", "BOOL", "name", k.boolIn, "output",
                                                   lastBoolPort, "block", lastBool));
        json_array_append_new(blocks, json_pack("{s:i, s:i, s:s, s:o, s:o}", "id", i, "type", k.type, "uuid", id,
                                                "input", input, "constant", json_loads(k.constants, 0, nullptr)));
        if (k.decOut) lastDec = i, lastDecPort = k.decOut;
        if (k.boolOut) lastBool = i, lastBoolPort = k.boolOut;
    }
    return json_pack("{s:i, s:s, s:s, s:o}", "version", 3, "id", "6a1b2c3d-0000-4000-8000-000000000001", "name",
                     "BenchCompute", "block", blocks);
}

// A temporary working folder for the state files the counters keep; removed afterwards.
struct ScratchFolder {
    std::string dir, oldCwd;
    bool ok = false;
    ScratchFolder()
    {
        char tmpl[] = "/tmp/tulo-bench-logics-XXXXXX";
        char cwd[4096];
        if (!mkdtemp(tmpl) || !getcwd(cwd, sizeof cwd)) return;
        dir = tmpl;
        oldCwd = cwd;
        ok = chdir(tmpl) == 0 && Folder_Create("storage") >= 0;
    }
    ~ScratchFolder()
    {
        if (oldCwd.empty() || chdir(oldCwd.c_str()) != 0) return;
        Folder_RemoveAll(dir.c_str());
        Folder_Remove(dir.c_str());
    }
};

void BM_LogicPass1000ComputeBlocks(benchmark::State& state)
{
    ScratchFolder scratch;
    if (!scratch.ok) {
        state.SkipWithError("no scratch folder");
        return;
    }
    Manager m;
    BenchApp computeApp(&m.logics, ComputeChain());
    GateAnchor gates(&m.logics);
    if (!computeApp.Built() || !gates.Built()) {
        state.SkipWithError("application not built");
        return;
    }
    Logic* compute = computeApp.logic;
    // The pass is measured, not the state files: no block writes its state while timed.
    for (LinkedListNode* n = compute->blocks.first; n; n = n->next) ((LogicBlock*)n->item)->nextSave = INFINITY;
    using Clock = std::chrono::steady_clock;
    double computeSeconds = 0, gateSeconds = 0, now = 1.0;
    int pass = 0, tick = 0;
    for (auto _ : state) {
        // A tick once per 100 passes, as with a pass every 10 ms.
        int t = (++pass % 100 == 0) ? ++tick : -1;
        Clock::time_point t0 = Clock::now();
        Logic_Work(compute, now, t);
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        gateSeconds += gates.Time(1, now, t);
        computeSeconds += seconds;
        state.SetIterationTime(seconds);
        now += 0.01;
    }
    double passes = (double)state.iterations();
    state.counters["per_block_ns"] = computeSeconds / passes / kBlocks * 1e9;
    state.counters["gate_per_block_ns"] = gateSeconds / passes / kBlocks * 1e9;
    state.counters["ratio_to_gates"] = gateSeconds > 0 ? computeSeconds / gateSeconds : 0;
}
BENCHMARK(BM_LogicPass1000ComputeBlocks)->UseManualTime();

}  // namespace
