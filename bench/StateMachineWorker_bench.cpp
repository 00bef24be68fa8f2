#include <benchmark/benchmark.h>

#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"

namespace {

void Nothing(StateMachineTask*, uint64_t) {}
void NoIdle(uint64_t) {}

// One main-loop pass with the controller's usual load: 4 priority tasks (cloud link, board link,
// display bridge, one data link) and 30 ordinary tasks. The throttle stays off and an empty idle
// function takes the place of the sleep at the end of each sweep, whose timer slack would
// otherwise be all that is measured; the look at the watched descriptors (one epoll_wait per
// sweep of 30 passes) is still in the figure.
void BM_StateMachineWorker_Pass(benchmark::State& state)
{
    StateMachineWorker_Initialize();
    StateMachineWorker_SetIdleFunc(NoIdle);
    for (int i = 0; i < 4; i++) StateMachineWorker_CreatePrio(nullptr, Nothing);
    for (int i = 0; i < 30; i++) StateMachineWorker_CreateTask(nullptr, Nothing, "Task", "bench");
    uint64_t now = 1000;
    for (auto _ : state) {
        now++;
        benchmark::DoNotOptimize(StateMachineWorker_Work(&now));
    }
    StateMachineWorker_SetIdleFunc(nullptr);
    StateMachineWorker_Dispose();
}
BENCHMARK(BM_StateMachineWorker_Pass);

// Appending an item to a list of 30 and removing it again, as task creation and deletion do.
void BM_LinkedList_AddRemove(benchmark::State& state)
{
    LinkedList list;
    LinkedList_Initialize(&list);
    int items[31];
    for (int i = 0; i < 30; i++) LinkedList_AddLast(&list, &items[i]);
    for (auto _ : state) {
        LinkedList_AddLast(&list, &items[30]);
        benchmark::DoNotOptimize(LinkedList_Remove(&list, &items[30]));
    }
    LinkedList_Dispose(&list);
}
BENCHMARK(BM_LinkedList_AddRemove);

}  // namespace
