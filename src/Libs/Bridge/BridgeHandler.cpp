#include "Libs/Bridge/BridgeHandler.h"

#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"

BridgeHandler* g_BusHandler = nullptr;

namespace {

void Task(StateMachineTask* task, uint64_t now) { BridgeHandler_Work(now); }

Bridge* NewBus(const char* name)
{
    auto* b = static_cast<Bridge*>(WAllocator_Alloc(sizeof(Bridge)));
    if (!b) return nullptr;
    if (Bridge_Initialize(b, name) != 0) {
        Bridge_Dispose(b);
        WAllocator_Free(b);
        return nullptr;
    }
    return b;
}

void FreeBus(Bridge* b)
{
    Bridge_Dispose(b);
    WAllocator_Free(b);
}

}  // namespace

int BridgeHandler_Initialize()
{
    if (g_BusHandler) return 1;
    auto* h = static_cast<BridgeHandler*>(WAllocator_Alloc(sizeof(BridgeHandler)));
    if (!h) return -1;
    memset(h, 0, sizeof *h);
    ComValue_SetString(&h->name, BridgeHandler_MAIN_BUS, 1);
    LinkedList_Initialize(&h->buses);
    h->task = StateMachineWorker_CreateTask(h, Task, "BridgeHandler", nullptr);
    if (!h->task) {
        WAllocator_Free(h);
        return -1;
    }
    g_BusHandler = h;
    if (BridgeHandler_GetOrCreateBus(BridgeHandler_MAIN_BUS, &h->mainBus) < 0) {
        NLOG_ERR("BridgeHandler", "The main bus could not be created");
        BridgeHandler_Dispose();
        return -2;
    }
    return 0;
}

int BridgeHandler_GetBus(const char* name, Bridge** out)
{
    if (!g_BusHandler || !name) return 1;
    for (LinkedListNode* n = g_BusHandler->buses.first; n; n = n->next) {
        auto* b = static_cast<Bridge*>(n->item);
        if (strcmp(b->name.value.STRING, name) == 0) {
            if (out) *out = b;
            return 0;
        }
    }
    return 1;
}

int BridgeHandler_GetOrCreateBus(const char* name, Bridge** out)
{
    if (!g_BusHandler) return -1;
    if (BridgeHandler_GetBus(name, out) == 0) return 1;
    Bridge* b = NewBus(name);
    if (!b) return -1;
    if (LinkedList_AddLast(&g_BusHandler->buses, b) != 0) {
        NLOG_ERR("BridgeHandler", "FAILED7!");
        FreeBus(b);
        return -2;
    }
    if (out) *out = b;
    return 0;
}

void BridgeHandler_Work(uint64_t now)
{
    if (!g_BusHandler) return;
    for (LinkedListNode* n = g_BusHandler->buses.first; n; n = n->next) Bridge_Work(static_cast<Bridge*>(n->item), now);
}

int BridgeHandler_Dispose()
{
    BridgeHandler* h = g_BusHandler;
    if (!h) return 0;
    while (auto* b = static_cast<Bridge*>(LinkedList_RemoveFirst(&h->buses))) FreeBus(b);
    LinkedList_Dispose(&h->buses);
    if (h->task) StateMachineWorker_DeleteTask(h->task);
    WAllocator_Free(h);
    g_BusHandler = nullptr;
    return 0;
}
