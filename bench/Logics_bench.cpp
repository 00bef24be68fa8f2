// Logic applications: one pass of an application of 1000 gate blocks (per block), and the
// time to build it from its parsed document (blocks created and wired).
#include <benchmark/benchmark.h>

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
