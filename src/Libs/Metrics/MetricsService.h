// Libs/Metrics/MetricsService.h
// The service "Metrics": holds the metric engine while it runs and passes the cloud's requests
// on to it. Registered disabled.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/Services/DefinitionEngine.h"

struct ComMessage;

inline constexpr const char* MetricsService_UUID = "d6e86843-9806-4f5d-8dca-a9db067be64d";
inline constexpr const char* MetricsService_NAME = "Metrics";
inline constexpr const char* MetricsService_ICON = "0000000";

// {Service*, engine (null while stopped)}.
typedef DefinitionService MetricsService;

extern MetricsService* g_MetricsService;

// 0; 1 exists; -1 out of memory; -2 Services_Register failed (logged, holder freed).
int  MetricsService_Initialize();
void MetricsService_Dispose();  // Stop, holder freed; the service stays registered

// Service slots.
int32_t MetricsService_Start(void* holder);  // 0; -1 no holder; -2 the engine failed (logged)
int32_t MetricsService_Stop(void* holder);   // SyncAll and the engine disposed; 0; -1 no holder
int32_t MetricsService_Work(void* holder, uint64_t now);  // 0
int32_t MetricsService_Received(void* holder, ComMessage* message, json_t* body, json_t** reply,
                                uint64_t now);  // the engine's result; -1 while stopped
