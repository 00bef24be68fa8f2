// Libs/Notification/NotificationEngine.h
// The notification engine: every definition of the folder "notifications", each with its
// trigger, last-sent and last-status points on the device "Notifications" of the model
// "notifications", worked in list order, and the cloud's list, get, create, update and delete.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/Services/DefinitionEngine.h"

struct ComMessage;
struct NotificationDefinition;

// definitions (NotificationDefinition*), model and device: the shared engine record.
typedef DefinitionEngine NotificationEngine;

extern const DefinitionEngineKind NotificationEngine_Kind;

// 0; -1 null out; -2 out of memory; -3 the folder "notifications" cannot be created (logged).
int  NotificationEngine_Initialize(NotificationEngine** out);
void NotificationEngine_Dispose(NotificationEngine* engine);  // every definition, the engine
int  NotificationEngine_LoadAll(NotificationEngine* engine);  // the number of definitions loaded
void NotificationEngine_Work(NotificationEngine* engine, uint64_t now);  // one pass, in list order
// 0 for every known method; -1 a null argument; -2 no method; -3 unknown; -403 a change
// (create, update, delete) without the Owner scope.
int  NotificationEngine_HandleMessage(NotificationEngine* engine, ComMessage* message, json_t* body, json_t** reply);
// 0; -1 null argument; -2 no device; -3 empty point name; -4 trigger, -5 last-sent, -6
// last-status point not found nor created (the last failure wins).
int  NotificationEngine_EnsurePoint(NotificationEngine* engine, NotificationDefinition* definition);
void NotificationEngine_RemovePoint(NotificationEngine* engine, NotificationDefinition* definition);

// Model slots of "notifications".
int     NotificationEngine_DeviceCreate(VirtualModel* model, void* engine, json_t* data, VirtualDevice* device);  // 0; -1
json_t* NotificationEngine_DeviceGet(void* engine);  // {"description": "Auto-generated Notifications device"}
int     NotificationEngine_DeviceDestroy(void* engine, const char* deviceId);  // 0
