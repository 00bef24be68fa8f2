// Libs/Services/DefinitionEngine.h
// The shared core of the data services that keep one JSON definition file per object (metrics,
// reports, notifications): loading the folder, one auto-generated device carrying every
// definition's points, the turn over all definitions, the five-method cloud API and the service.
//
// A new kind supplies one constant DefinitionEngineKind: its texts (log tag and service tag, the
// folder, the model name and descriptions, the nouns of its reply texts), its switches, and the
// callbacks over its own definition record: Load (takes the document on success) and Dispose,
// IdText (canonical uuid text), Name, Document (borrowed stored document), Save (durable), Work,
// Summary and Details (the "list" and "get" replies), Points (fills its point descriptions, each
// with the address of the record's VirtualPoint* field), and the optional Publish (after its
// points were ensured), DeleteOutput (what "delete" removes besides the definition file), Sync
// (flushed at SyncAll) and Created (a new definition from "create", before it is saved). The core
// never looks inside a definition; the kind's engine and service are thin functions over it.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"

struct ComMessage;
struct Service;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

enum {
    DefinitionEngine_PASS_BUDGET = 512,      // sample reads shared by all definitions in one pass
    DefinitionEngine_MAX_POINTS = 4,         // points of one definition
    DefinitionEngine_POINT_NAME_SIZE = 192,  // a point name, cut at 191 characters
};

// One point a definition keeps on the engine's device.
struct DefinitionEnginePoint {
    char name[DefinitionEngine_POINT_NAME_SIZE];  // "" refuses the definition's points (-3)
    int32_t direction;                            // 0 input, 1 output
    int32_t type;                                 // ComValue type code
    const char* value;                            // initial value text, "BOOL(0)"
    const char* unit;                             // "" for none
    VirtualPoint** held;                          // the definition's own field; null = not held
};

struct DefinitionEngineKind {
    const char* tag;                // log tag and line prefix: "MetricsEngine"
    const char* serviceTag;         // line prefix of the service: "MetricsService"
    const char* folder;             // the definition files "<folder>/<uuid>.json"
    const char* outputFolder;       // created at start, a failure only logged; null for none
    const char* model;              // model name; the device id is the hash of "<model>-device"
    const char* modelDescription;   // model description and device name: "Metrics"
    const char* deviceDescription;  // the model's get: "Auto-generated Metrics device"
    const char* noun;               // "Metric" of "Metric not found"
    const char* lowerNoun;          // "metric" of "Failed to save metric file"
    uint8_t rotate;                 // 1: each pass begins one definition later than the last
    uint8_t logCreateFailure;       // 1: a "create" that does not load logs "Failed to initialize %s (err=%i)"

    int (*Load)(json_t* document, void** out);  // 0 and the document taken over, else a code
    void (*Dispose)(void* definition);           // frees the record too
    const char* (*IdText)(const void* definition);
    const char* (*Name)(const void* definition);  // null or "" allowed
    json_t* (*Document)(void* definition);        // borrowed; null when none
    int (*Save)(void* definition);                // 0 written
    void (*Work)(void* definition, uint64_t now, uint32_t* budget);
    json_t* (*Summary)(void* definition);                      // new reference
    json_t* (*Details)(void* definition, const json_t* body);  // the "get" reply, new reference
    int (*Points)(void* definition, DefinitionEnginePoint* points);  // count, at most MAX_POINTS
    void (*Publish)(void* definition);           // optional
    int (*DeleteOutput)(void* definition);       // optional
    int (*Sync)(void* definition);               // optional
    void (*Created)(void* definition);           // optional
};

struct DefinitionEngine {
    LinkedList definitions;             // the kind's records, in load and creation order
    int32_t rotation;                   // list position the last pass began with
    int32_t spentAt;                    // list position + 1 of the definition that spent the last
                                        // pass's budget (the next pass begins after it); 0 none
    VirtualModel* model;                // by reference; its context is the engine while it lives
    VirtualDevice* device;              // by reference; null while there is none
    const DefinitionEngineKind* kind;
};

// The service holder: Services_Register fills the first word.
struct DefinitionService {
    Service* service;
    DefinitionEngine* engine;  // null while stopped
    const DefinitionEngineKind* kind;
    const char* uuidText;      // the caller's constant: the record is looked up by it at Dispose
};

// Lifetime. 0; -1 null out or kind; -2 out of memory; -3 the folder cannot be created (logged).
// Loads the folder, takes up or registers the model, finds or creates the device and ensures
// every definition's points; a missing point model or device is logged and leaves them without.
int  DefinitionEngine_Initialize(const DefinitionEngineKind* kind, DefinitionEngine** out);
// SyncAll, every definition disposed, the model's context cleared when it is this engine.
void DefinitionEngine_Dispose(DefinitionEngine* engine);
int  DefinitionEngine_LoadAll(DefinitionEngine* engine);  // the number of definitions loaded
void DefinitionEngine_SyncAll(DefinitionEngine* engine);

// One pass over every definition under one read budget. Rotating kinds take turns: a pass
// begins after the definition that spent the last pass's budget, else one later than the last.
void DefinitionEngine_Work(DefinitionEngine* engine, uint64_t now);

// The cloud API. 0 for every known method (the reply may be an error object); -1 null engine,
// message or reply; -2 no method; -3 unknown method; -403 a change refused at the Owner scope.
// The method is the message's STRING method when not empty, else the body's "method".
int  DefinitionEngine_HandleMessage(DefinitionEngine* engine, ComMessage* message, json_t* body, json_t** reply);
// "delete": the definition file, its points, its output, the record. 0 (the reply may be an error).
int  DefinitionEngine_HandleDelete(DefinitionEngine* engine, json_t* body, json_t** reply);
void* DefinitionEngine_FindByID(DefinitionEngine* engine, const char* id);  // exact text; null
json_t* DefinitionEngine_MakeOK(const char* message);     // {"ok": true, "message": message}
json_t* DefinitionEngine_MakeError(const char* message);  // {"ok": false, "error": message}

// Points. 0; -1 null argument; -2 no device; -3 an empty point name; -4 - i the i-th point could
// not be found or created (the last failure wins); Publish runs in every case but -1..-3.
int  DefinitionEngine_EnsurePoint(DefinitionEngine* engine, void* definition);
// A point of the device by that name, else one created from {"name", "direction", "type", "value",
// "unit"}. 0; -1 null argument or no device; -2 it could not be created (logged).
int  DefinitionEngine_EnsureNamedPoint(DefinitionEngine* engine, const DefinitionEnginePoint* point,
                                       VirtualPoint** out);
// Destroys the definition's points on the device (every other definition holding one forgets
// it); without a device only forgets them.
void DefinitionEngine_RemovePoint(DefinitionEngine* engine, void* definition);
void DefinitionEngine_ForgetPoints(void* definition, const DefinitionEngineKind* kind);
int  DefinitionEngine_PointsHeld(void* definition, const DefinitionEngineKind* kind);  // 1 all held

// Model handlers; the context is the engine (null while stopped).
int     DefinitionEngine_DeviceCreate(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
json_t* DefinitionEngine_DeviceGet(void* context);
int     DefinitionEngine_DeviceDestroy(void* context, const char* deviceId);

// Service. Registers it disabled with the holder as owner record and fills Start, Stop, Work and
// Received; a record left registered by an earlier Dispose is taken up again. 0; 1 *global
// exists; -1 out of memory; -2 registration failed (logged, holder freed).
int32_t DefinitionService_Initialize(const DefinitionEngineKind* kind, const char* uuidText, const char* name,
                                     const char* icon, DefinitionService** global);
void    DefinitionService_Dispose(DefinitionService** global);  // Stop, holder freed, record stays
int32_t DefinitionService_Start(void* holder);  // 0; -1 no holder; -2 the engine failed (logged)
int32_t DefinitionService_Stop(void* holder);   // engine disposed (synced first); 0; -1 no holder
int32_t DefinitionService_Work(void* holder, uint64_t now);  // 0
int32_t DefinitionService_Received(void* holder, ComMessage* message, json_t* body, json_t** reply,
                                   uint64_t now);  // HandleMessage's result; -1 while stopped
