// Libs/VirtualDevice/VirtualDevice.h
// One device of a registered model: its JSON document, its points in creation order, the
// device file "virtual/<uuid>.<model>" that keeps point values, settings, connections and the
// model's configuration over a restart, the pending edit "virtual/<uuid>.save" of the cloud
// until it is committed, and the CRC-32 of its point list by which the cloud sees changes.
// Devices are created only by VirtualManager_CreateDevice.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct VirtualModel;
struct VirtualPoint;

enum {
    VirtualDevice_SAVE_PERIOD_MS = 600000,     // levels 1 and 2 reach the file at most this often
    VirtualDevice_SAVE_RETRY_MS = 1000,        // first wait after a failed write, doubled per failure
    VirtualDevice_SAVE_RETRY_MAX_MS = 300000,  // longest wait between attempts of a failing write
};

// Device document (the same keys are written to the device file): "id" (uuid text), "name",
// "type" ("device" or "process", set from the model), "model", "data" (the model's
// configuration), "values" ({point name: {"value": text, "settings": object}}, or the older
// plain value text), "connections" (["<point>><destination>", ...]), "bindings" (opaque).
struct VirtualDevice {
    VirtualModel* model;      // not owned
    json_t* document;         // owned reference; shared with the creator, not copied
    uuid id;                  // from the document's "id"; its text names the files
    json_t* bindings;         // owned reference to the document's "bindings", or null
    uint32_t dirtyLevel;      // VirtualDirtyLevel raised by the device itself (legacy values)
    uint64_t lastSaveTime;    // monotonic ms of the last successful file write; 0 until the first turn
    LinkedList points;        // VirtualPoint*, in creation order; owned
    uint32_t pointHash;       // cached CRC-32 of the point list
    uint8_t pointHashStale;   // 1: recompute the point hash
    void* modelData;          // the model's own object for this device, set by its create handler
    uint32_t saveFailures;    // failed writes in a row of the save policy
    uint64_t saveRetryAt;     // monotonic ms before which a failing write is not tried again
    // While every point sleeps, a turn does not visit them: before wakeAt (the earliest wakeAt
    // of the points at the last visit), with the same heartbeat state and no point watching
    // the wall clock, the turn runs only the save policy with the points' level of that visit.
    // A point's wake, a rise of its dirty level and a point added or removed set wakeAt to 0.
    uint64_t wakeAt;          // monotonic ms; 0 = visit the points at the next turn
    int32_t wakeLevel;        // the highest dirty level of the points at the last visit
    uint8_t wakeAlive;        // the heartbeat state of the last visit
    uint8_t wakeWatch;        // 1 while a point watches the wall clock: visited on every turn
};

// Lifetime. The document reference is taken over with its count raised (the caller keeps its own).
// 0; -1 no memory; -2 initialisation failed (logged; the partly built device is freed).
int  VirtualDevice_InitializePtr(VirtualModel* model, json_t* document, VirtualDevice** out);
// 0; -2 no file could be written; -3 the model's create handler failed.
int  VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* document);
// Disposes every point, the held bindings and the document reference. The device file remains.
void VirtualDevice_Dispose(VirtualDevice* device);
void VirtualDevice_DisposePtr(VirtualDevice** device);  // Dispose, free, null the pointer

// Points. CreatePoint takes over the description reference in every case; a stored value and
// stored settings of the document win over the description. 0; -1 no "name"; -2 creation failed.
int  VirtualDevice_CreatePoint(VirtualDevice* device, json_t* description, VirtualPoint** out);
int  VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);  // 0; -1 null
// The first point named so; a text with ">" (a connection entry) matches by its part before
// the first ">". 0 found; 1 not found.
int  VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out);
// -1 no such point, else VirtualPoint_Connect's / VirtualPoint_Disconnect's result.
int  VirtualDevice_ConnectPoint(VirtualDevice* device, const char* pointName, const char* destination);
int  VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* pointName, const char* destination);
int  VirtualDevice_ConnectPoints(VirtualDevice* device);  // re-applies "connections"; new connections made

// What a point's turn needs of the manager (forwarded to VirtualManager_ReceivePoint,
// VirtualManager_TransmitPoint and VirtualManager_PointUpdate).
int  VirtualDevice_ReceivePoint(const char* destination, ComValue* out);
int  VirtualDevice_TransmitPoint(VirtualPoint* point, const char* destination, const ComValue* value);
int  VirtualDevice_PointUpdate(VirtualPoint* point, const ComValue* value);

// Files.
int  VirtualDevice_LoadFile(VirtualDevice* device);  // 0 merged; 1 no readable file
// Written durably (".tmp", sync, rename). 0; -1 level outside 1..5; -2 no document; -3 write failed.
int  VirtualDevice_SaveFile(VirtualDevice* device, uint32_t level);
// Replaces the held bindings (null removes them) and writes the file: SaveFile's result.
int  VirtualDevice_SetBindings(VirtualDevice* device, const json_t* bindings);
json_t* VirtualDevice_GetBindings(VirtualDevice* device);  // borrowed; null for a null device
// The pending edit with "commited": false, or a copy of "data" with "commited": true; a new
// object, null when neither exists.
json_t* VirtualDevice_GetData(VirtualDevice* device);
int  VirtualDevice_SetData(VirtualDevice* device, const json_t* data);  // pending edit file: 0; -1
// Applies the pending edit through the model's destroy and create handlers. 0; -1 no pending
// edit; -2 unreadable (removed); -3 destroy failed; -4 create failed (old data restored);
// -5 the device file could not be written (old data restored).
int  VirtualDevice_CommitData(VirtualDevice* device);
// Removes the device file and the pending edit. 0; -1 the device file could not be removed (logged).
int  VirtualDevice_Delete(VirtualDevice* device);

// One turn: every point's turn, then the save policy. 0.
int  VirtualDevice_Work(VirtualDevice* device, uint64_t now);

// Point hash: CRC-32 of the compact, key-sorted dump of [{"name", "direction", "type", "unit",
// "isPulse", "settings", "connections"}, ...]; values are not part of it.
void     VirtualDevice_InvalidateHash(VirtualDevice* device);  // null allowed
uint32_t VirtualDevice_GetHash(VirtualDevice* device);         // recomputed when stale; 0 for null
// CRC-32 of the compact, key-sorted dump of a value (also the device-list hash); 0 when the
// dump fails.
uint32_t VirtualDevice_JSONHash(const json_t* value);
