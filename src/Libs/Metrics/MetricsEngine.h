// Libs/Metrics/MetricsEngine.h
// The metric engine: every definition of the folder "metrics", worked under one read budget per
// pass, their live and trigger points on the device "Metrics" of the model "metrics", and the
// cloud's list, get, create, update and delete.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/Services/DefinitionEngine.h"

struct ComMessage;
struct MetricsDefinition;

// definitions (MetricsDefinition*), rotation, model and device: the shared engine record.
typedef DefinitionEngine MetricsEngine;

enum {
    MetricsEngine_HISTORY_DEFAULT = 100,  // "get" samples without "history"
    MetricsEngine_HISTORY_MAX = 10000,
};

extern const DefinitionEngineKind MetricsEngine_Kind;

// 0; -1 null out; -2 out of memory; -3 the folder "metrics" cannot be created (logged).
int  MetricsEngine_Initialize(MetricsEngine** out);
void MetricsEngine_Work(MetricsEngine* engine, uint64_t now);  // one pass over all definitions
// 0 for every known method; -1 a null argument; -2 no method; -3 unknown; -403 a change
// (create, update, delete) without the Owner scope.
int  MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* body, json_t** reply);
void MetricsEngine_SyncAll(MetricsEngine* engine);  // every output series flushed
void MetricsEngine_Dispose(MetricsEngine* engine);  // SyncAll, every definition, the engine
// 0; -1 null argument; -2 no device; -3 empty point name; -4 live point, -5 trigger point not
// found nor created; the live value is published in every case but -1..-3.
int  MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* definition);
void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* definition);

// Model slots of "metrics".
int     MetricsEngine_DeviceCreate(VirtualModel* model, void* engine, json_t* data, VirtualDevice* device);  // 0; -1
json_t* MetricsEngine_DeviceGet(void* engine);  // {"description": "Auto-generated Metrics device"}
int     MetricsEngine_DeviceDestroy(void* engine, const char* deviceId);  // 0
