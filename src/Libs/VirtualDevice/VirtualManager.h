// Libs/VirtualDevice/VirtualManager.h
// The registry of the point model: the device models that modules register, their devices,
// the folder "virtual" with the device files, routing of point values by destination text
// ("<device uuid>.<point name>"), and the queue of point values pushed to the cloud on the
// "VirtualDevice" session. Its task "VirtualManager" drives every device and point.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct ComMessage;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;
struct vUzuSession;

#define VirtualManager_FOLDER "virtual"
#define VirtualManager_DEVICE_SESSION_TYPE "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b"
#define VirtualManager_CLOUD_SESSION_TYPE "7374f867-4d7e-4414-8ac9-11c5ff4b213c"

enum {
    VirtualManager_RING_SIZE = 256,
    VirtualManager_SOURCE_SIZE = 128,       // "<uuid>.<point>" cut to 127 characters
    VirtualManager_VALUE_SIZE = 272,        // the longest ComValue text form (a full BUFFER) fits
    VirtualManager_MAX_IN_FLIGHT = 4,       // "value" messages sent and not yet removed
    VirtualManager_SEND_SPACING_MS = 10,
    VirtualManager_REQUEST_ALIVE_MS = 15000,  // updates flow this long after an authorised request
    VirtualManager_HEARTBEAT_MS = 30000,      // a cloud "heartbeat" lives this long
    VirtualManager_LOAD_DELAY_MS = 1000,      // device files load this long after registration
    // Each logged sample costs two syncs: a pass writes at most this many, and stops earlier
    // once it has spent this long on them, so that a log boundary shared by a thousand series
    // is spread over passes instead of holding the loop.
    VirtualManager_LOG_TURNS_PER_PASS = 8,
    VirtualManager_LOG_PASS_MS = 3,
};

// "device" or "process" (VirtualModelType).
#define VirtualModelType_device "device"
#define VirtualModelType_process "process"

// Handler slots a model offers; an empty slot means the operation is not offered. Every
// handler receives the model's context.
typedef int (*VirtualModel_CreateFn)(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
typedef json_t* (*VirtualModel_GetFn)(void* context);                     // new object or null
typedef int (*VirtualModel_DestroyFn)(void* context, const char* deviceId);  // 0 success
typedef int (*VirtualModel_ResetFn)(void* context, const char* deviceId);    // 0 success
typedef json_t* (*VirtualModel_StatusFn)(void* context);                  // new object or null
// Appends found devices to the array and clears *done while its scan goes on.
typedef void (*VirtualModel_ScanFn)(void* context, json_t* request, json_t* devices, uint8_t* done);
typedef int (*VirtualModel_SensorInstallFn)(void* context, const char* name, json_t* curve);  // 0
typedef int (*VirtualModel_SensorDeleteFn)(void* context, const char* name);                  // 0
typedef int (*VirtualModel_FirmwareStartFn)(void* context, const char* deviceId, json_t* request);  // 0
// Replaces the secrets in a device's data by their stored form, before the data reaches a file.
typedef void (*VirtualModel_SealFn)(void* context, const char* deviceId, json_t* data);

// One registered model, filled by its module right after VirtualManager_RegisterModel.
struct VirtualModel {
    void* context;        // the module's pointer, passed to every handler
    char* type;           // owned copy: "device" or "process"
    char* name;           // owned copy: the model name, also the extension of its device files
    char* description;    // owned copy
    uint8_t noAutoLoad;   // 1: files are not loaded at start and "data" is not written to them
    VirtualModel_CreateFn create;
    VirtualModel_GetFn get;
    VirtualModel_DestroyFn destroy;
    VirtualModel_ResetFn reset;
    VirtualModel_StatusFn resetStatus;
    VirtualModel_ScanFn scan;
    VirtualModel_SensorInstallFn sensorInstall;
    VirtualModel_SensorDeleteFn sensorDelete;
    VirtualModel_StatusFn firmwareStatus;
    VirtualModel_FirmwareStartFn firmwareStart;
    VirtualModel_SealFn seal;  // optional: a model whose data holds secrets
};

// One queued cloud update; repeated updates of one source coalesce in its entry.
struct VirtualManagerUpdate {
    char source[VirtualManager_SOURCE_SIZE];
    char value[VirtualManager_VALUE_SIZE];
};

struct VirtualManager {
    char* folder;                 // owned: "virtual"
    vUzuSession* deviceSession;   // exchange between controllers; null without a cloud network
    vUzuSession* cloudSession;    // the cloud API and the "value" messages; null without one
    StateMachineTask* task;       // ordinary task "VirtualManager"
    LinkedList models;            // VirtualModel*, in registration order; owned
    LinkedList devices;           // VirtualDevice*, in creation order; owned
    uint64_t heartbeatTime;       // monotonic ms of the last cloud "heartbeat"; 0 = none alive
    uint64_t lastAuthorisedRequest;  // monotonic ms of the last authorised cloud request; 0 = none
    uint32_t deviceListHash;
    uint8_t deviceListHashStale;
    VirtualManagerUpdate ring[VirtualManager_RING_SIZE];
    uint32_t ringHead;            // oldest entry
    uint32_t ringTail;            // next free entry
    uint32_t ringCount;
    uint32_t updatesInFlight;
    uint64_t lastUpdateSend;      // monotonic ms of the last "value" message sent
    uint64_t logPassNow;          // the pass the log turns below belong to (its monotonic ms)
    uint64_t logPassStart;        // monotonic ms when the pass's first sample was written
    uint32_t logTurnsLeft;        // samples the pass may still write
    uint64_t logOldest;           // the pass serves no sample of a later boundary than this
                                  // one (the oldest left waiting by the pass before), so that
                                  // the points late in the list are not passed over
    uint64_t logOldestNext;       // the oldest boundary this pass leaves waiting; ~0 = none
};

extern VirtualManager* g_VirtualManager;

// Lifetime.
// 0 created; 1 already exists; -1 no memory, or the device session or the remote-point exchange
// failed; -2 the cloud session could not be spawned; -3 no memory for the folder name; -4 the
// folder could not be created (logged). Without a cloud network the local point model runs
// alone (logged); the sessions stay null.
int  VirtualManager_Initialize();
// Disposes the remote-point exchange, closes both sessions, disposes every device (no model
// handler is called; the files remain), every model, the task and the record.
void VirtualManager_Dispose();

// Models.
// A new model appended with empty slots; its device files load 1000 ms later unless the caller
// sets noAutoLoad before that. Null when out of memory or without a manager.
VirtualModel* VirtualManager_RegisterModel(void* context, const char* type, const char* name,
                                           const char* description);
void VirtualManager_UnregisterModel(VirtualModel* model);  // its devices are left alone
VirtualModel* VirtualManager_GetModel(const char* name);   // exact name, or null

// Devices.
// document: {"id", "name", "model", "data", "values", ...}; "type" is set from the model, a
// missing or invalid "id" is replaced by a random one (then "name" is required). The device
// keeps a reference to the document. 0 created; 1 already exists (out receives it); -1 unknown
// model; -2 no valid "id" and no "name"; -3 device initialisation failed (logged).
int  VirtualManager_CreateDevice(const char* modelName, json_t* document, VirtualDevice** out);
// deleteFile 1 also removes the device file and its pending edit. 0; -1 null; -2 the file could
// not be removed. Model handlers are not called.
int  VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile);
int  VirtualManager_GetDeviceByID(const char* uuidText, VirtualDevice** out);  // 0 found; 1 not found
int  VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out);    // 0 found; 1 not found

// Destinations. caller names the module in log lines; *pointName points into destination (after
// the first dot). 0; -1 null; -4 no dot; -5 no uuid at the start (both logged).
int  VirtualManager_ParseDestination(const char* caller, const char* destination, uuid* id,
                                     const char** pointName);
// Local point lookup: 0; -1 not parsable (logged); -2 no such point (logged); -3 the device is
// not on this controller.
int  VirtualManager_GetPoint(const char* destination, VirtualPoint** out);
// The value at a destination for an input's poll: 0 (local current value, or a fresh remote
// one); -100 no fresh remote value; -1 null out; -2 unparsable or no such local point.
// Neither this nor TransmitPoint logs: the polling or pushing point reports its failing
// connections, throttled.
int  VirtualManager_ReceivePoint(const char* destination, ComValue* out);
// A push to a connection: 0 (also for a null destination); -2 unparsable; -3 the local point
// refused; -4 no such local point; -5 the remote exchange refused.
int  VirtualManager_TransmitPoint(VirtualPoint* point, const char* destination, const ComValue* value);

// Cloud update queue.
int  VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value);  // 0; or EnqueueUpdate's refusal
// 0 queued or coalesced; -1 null or no manager; -2 ring full.
int  VirtualManager_EnqueueUpdate(const char* source, const char* valueText);
int  VirtualManager_PumpUpdates();  // 0
// Message event callback of the "value" messages: REMOVED frees an in-flight place. 0.
int  VirtualManager_PointUpdateCallback(void* user, uint32_t event, ComMessage* message, ComMessage* answer,
                                        uint64_t now);
// 1 while the cloud's heartbeat is alive, else 0.
int  VirtualManager_HeartbeatAlive();
// A logged point asks before it writes the sample of boundary slot (wall ms): 1 write it now,
// 0 wait for a later pass (the pass's turns are used up, or older samples wait). now is the
// pass's monotonic ms; 1 without a manager.
int  VirtualManager_TakeLogTurn(uint64_t now, uint64_t slot);

// Task.
int  VirtualManager_Work(uint64_t now);  // one turn: heartbeat timeout, devices, pump, exchange; 0
void VirtualManager_TaskWork(StateMachineTask* task, uint64_t now);  // the task function

// Hashes.
void     VirtualManager_InvalidateHash();  // the device list changed
uint32_t VirtualManager_GetHash();         // device-list hash, recomputed when stale; 0 without manager
uint32_t VirtualManager_GetCombinedPointsHash();  // CRC-32 of every device's point hash as "%x"

// The cloud API: the JSON handler of the cloud session. Authorises every request but "value"
// (-403 refused), keeps the last authorised request time and, for "heartbeat", the heartbeat
// time; the result becomes the reply's "code", *reply its "data".
int  VirtualManager_JSON_Received(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now);

// {"done": every scanning model reported done, "devices": [what they appended]}; a new object.
json_t* VirtualManager_Scan(json_t* request);

// Start-up loading of a model's files "virtual/<uuid>.<model>".
int  VirtualManager_LoadDevices(VirtualModel* model);  // 0 (failures are logged per file)
// 0; -1 unreadable (logged); -2 creation failed (logged, also when the device exists);
// -4 the model has no create handler; -5 no "data" object (logged).
int  VirtualManager_LoadDevice(VirtualModel* model, const char* uuidText);
