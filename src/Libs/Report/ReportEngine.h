// Libs/Report/ReportEngine.h
// The report engine: every report of the folder "reports", generated under one read budget per
// pass, their trigger and last-generated points on the device "Reports" of the model "reports",
// and the cloud's list, get, create, update and delete.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/Services/DefinitionEngine.h"

struct ComMessage;
struct ReportDefinition;

// reports (ReportDefinition*), rotation, model and device: the shared engine record.
typedef DefinitionEngine ReportEngine;

extern const DefinitionEngineKind ReportEngine_Kind;

// 0; -1 null out; -2 out of memory; -3 the folder "reports" cannot be created (logged).
int  ReportEngine_Initialize(ReportEngine** out);
void ReportEngine_Work(ReportEngine* engine, uint64_t now);  // one pass over all reports
// 0 for every known method; -1 a null argument; -2 no method; -3 unknown; -403 a change
// (create, update, delete) without the Owner scope.
int  ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** reply);
void ReportEngine_Dispose(ReportEngine* engine);  // every report (a generation is dropped), the engine
// 0; -1 null argument; -2 no device; -3 empty point name; -4 trigger point, -5 last-generated
// point not found nor created; the last generation time is published in every case but -1..-3.
int  ReportEngine_EnsurePoint(ReportEngine* engine, ReportDefinition* report);
void ReportEngine_RemovePoint(ReportEngine* engine, ReportDefinition* report);

// Model slots of "reports".
int     ReportEngine_DeviceCreate(VirtualModel* model, void* engine, json_t* data, VirtualDevice* device);  // 0; -1
json_t* ReportEngine_DeviceGet(void* engine);  // {"description": "Auto-generated Reports device"}
int     ReportEngine_DeviceDestroy(void* engine, const char* deviceId);  // 0
