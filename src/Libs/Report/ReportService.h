// Libs/Report/ReportService.h
// The service "Report": holds the report engine while it runs and passes the cloud's requests
// on to it. Registered disabled.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/Services/DefinitionEngine.h"

struct ComMessage;

inline constexpr const char* ReportService_UUID = "ae9796d5-a4dd-40d0-aa40-31c2339b97f4";
inline constexpr const char* ReportService_NAME = "Report";
inline constexpr const char* ReportService_ICON = "0000000";

// {Service*, engine (null while stopped)}.
typedef DefinitionService ReportService;

extern ReportService* g_ReportService;

// 0; 1 exists; -1 out of memory; -2 Services_Register failed (logged, holder freed).
int  ReportService_Initialize();
void ReportService_Dispose();  // Stop, holder freed; the service stays registered

// Service slots.
int32_t ReportService_Start(void* holder);  // 0; -1 no holder; -2 the engine failed (logged)
int32_t ReportService_Stop(void* holder);   // the engine disposed; 0; -1 no holder
int32_t ReportService_Work(void* holder, uint64_t now);  // 0
int32_t ReportService_Received(void* holder, ComMessage* message, json_t* body, json_t** reply,
                               uint64_t now);  // the engine's result; -1 while stopped
