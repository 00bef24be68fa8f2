// Libs/Bridge/BridgeHandler.h
// The owner of the local message buses, "MainBus" first, and of the task "BridgeHandler" that
// works them.
#pragma once
#include <cstdint>

#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"

struct StateMachineTask;

inline constexpr const char* BridgeHandler_MAIN_BUS = "MainBus";

struct BridgeHandler {
    ComValue name;             // STRING "MainBus"
    LinkedList buses;          // Bridge*, owned
    StateMachineTask* task;    // "BridgeHandler"
    Bridge* mainBus;
};

extern BridgeHandler* g_BusHandler;

int  BridgeHandler_Initialize();  // 0 created, 1 exists, -1 no memory, -2 the main bus failed
int  BridgeHandler_GetBus(const char* name, Bridge** out);  // 0 found, 1 not found
// 1 existing bus, 0 created and appended, -1 creation failed, -2 could not be listed.
int  BridgeHandler_GetOrCreateBus(const char* name, Bridge** out);
void BridgeHandler_Work(uint64_t now);
int  BridgeHandler_Dispose();  // 0
