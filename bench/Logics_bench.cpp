// Logic applications: one pass of an application of 1000 gate blocks (per block), the same for
// 1000 mixed timer, regulator, stage and dimmer blocks beside it, and the time to build the gate
// application from its parsed document (blocks created and wired).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <jansson.h>

#include "Libs/LinkedList.h"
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

void BM_LogicPass1000Gates(benchmark::State& state)
{
    Manager m;
    json_t* doc = GateChain();
    Logic* logic = nullptr;
    if (Logic_Initialize(&m.logics, nullptr, doc, nullptr, nullptr, &logic) != 0 || logic->blocks.count != kBlocks) {
        state.SkipWithError("application not built");
        json_decref(doc);
        return;
    }
    double now = 1.0;
    for (auto _ : state) {
        Logic_Work(logic, now, -1);
        now += 0.001;
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    // Seconds per block, shown with an SI prefix ("n" for ns).
    state.counters["per_block"] =
        benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    Logic_Dispose(logic);
    json_decref(doc);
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
    json_t* doc = MixedBlocks();
    Logic* logic = nullptr;
    if (Logic_Initialize(&m.logics, nullptr, doc, nullptr, nullptr, &logic) != 0 || logic->blocks.count != kBlocks) {
        state.SkipWithError("application not built");
        json_decref(doc);
        return;
    }
    double now = 1.0;
    for (auto _ : state) {
        Logic_Work(logic, now, -1);
        now += 0.001;
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.counters["per_block"] =
        benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // The anchor: passes of the 1000-gate application, taken turn about with passes of this one.
    json_t* gatesDoc = GateChain();
    Logic* gates = nullptr;
    if (Logic_Initialize(&m.logics, nullptr, gatesDoc, nullptr, nullptr, &gates) == 0) {
        std::chrono::nanoseconds mixedTime{0}, gatesTime{0};
        for (int round = 0; round < 200; round++) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < 10; i++) Logic_Work(logic, now += 0.001, -1);
            auto t1 = std::chrono::steady_clock::now();
            for (int i = 0; i < 10; i++) Logic_Work(gates, now, -1);
            auto t2 = std::chrono::steady_clock::now();
            mixedTime += t1 - t0;
            gatesTime += t2 - t1;
        }
        state.counters["x_gates"] = (double)mixedTime.count() / (double)gatesTime.count();
        Logic_Dispose(gates);
    }
    json_decref(gatesDoc);
    Logic_Dispose(logic);
    json_decref(doc);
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

}  // namespace
