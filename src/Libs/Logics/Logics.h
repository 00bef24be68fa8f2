// Libs/Logics/Logics.h
// The logic manager: the running top-level applications, their shared storage folder
// "storage", the device model "LOGIC" whose create handler builds an application from the
// device's "data", and the cloud session of channel STRING "Logics".
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

struct Logic;
struct ComMessage;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct vUzuSession;

inline constexpr const char* Logics_STORAGE_FOLDER = "storage";
inline constexpr const char* Logics_MODEL_NAME = "LOGIC";
inline constexpr const char* Logics_MODEL_TYPE = "process";
inline constexpr const char* Logics_MODEL_DESCRIPTION = "Logic application";
inline constexpr const char* Logics_SESSION_TYPE = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";
inline constexpr int32_t Logics_MODEL_VERSION = 6;  // answered by the model's get slot

struct Logics {
    wString storageFolder;    // "storage" (growth step 64)
    vUzuSession* session;     // channel STRING "Logics" under the Core session; null without one
    StateMachineTask* task;   // "Logics/Logics"; does nothing (each application has its own task)
    LinkedList applications;  // Logic*, running top-level applications in registration order
    VirtualModel* model;      // the registered "LOGIC" model; its context is this manager
};

// 0 and *out set; -1 out of memory; -4 storage folder not created; -5 session not spawned;
// -6 task not created. On failure nothing stays registered.
int Logics_Initialize(Logics** out);
// Task, every application, session, model context (cleared), folder name, record. 0.
int Logics_Dispose(Logics* manager);

// Model slots of "LOGIC". A null context means no manager.
int     Logics_CreateHandle(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);  // 0, -1
json_t* Logics_GetHandle(void* context);                          // {"version": 6}
int     Logics_DestroyHandle(void* context, const char* uuidText);  // 0 disposed, 1 none

// Logic_Initialize at top level, appended on success: 0, -1.
int    Logics_LoadApplication(Logics* manager, VirtualDevice* device, json_t* document, Logic** out);
Logic* Logics_GetApplication(Logics* manager, const char* uuidText);  // case-insensitive; null none

// The uuid an application "id" text stands for: the parsed uuid, or for any other text a
// uuid derived from it, the same on every start. 0 parsed, 1 derived, -1 null or empty text.
int Logics_IdToUuid(const char* id, uuid* out);

// The "Commit" request itself (the handler checks decryption and rights first): -1 "version"
// not 1; -2 no "uuid"; -3 no such application; -4 a running application (nothing is committed).
// *reply receives the text that explains the code.
int Logics_Commit(Logics* manager, json_t* body, json_t** reply);

// Session JSON handler: "Commit" on a decrypted, authorized request; other methods 0, no reply.
// -1 not decrypted or "version" not 1; -2 no "uuid"; -3 no such application; -4 not committed;
// -403 refused by the ownership module.
int Logics_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
