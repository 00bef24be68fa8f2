// Libs/Alarms/Alarms.h
// The alarm registry: alarms with an activation delay, acknowledgement ("sign"), blocking and an
// activation counter. Static alarms evaluate their own tree of conditions on point values and
// live as files in the folder "alarms"; dynamic alarms are created and driven by the alarm block
// of a logic application, which sets the condition state itself. The cloud lists, reads, edits,
// signs, blocks and deletes them over the session "STRING(ALARMS)". Ids are canonical uuid texts
// (lower case), compared byte for byte.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"

struct ComMessage;
struct StateMachineTask;
struct vUzuSession;

inline constexpr const char* Alarms_FOLDER = "alarms";
inline constexpr const char* Alarms_SESSION_TYPE = "00000000-0000-0000-0000-000000000000";

enum {
    Alarms_PASS_MS = 100,                 // the task's pace
    Alarms_SAVE_INTERVAL_MS = 5000,       // files are written at most this often
    Alarms_DEFAULT_EVAL_INTERVAL_MS = 1000,
    Alarms_MAX_FILE_BYTES = 64 * 1024,    // larger alarm files are not loaded
    AlarmCondition_MAX_DEPTH = 8,         // deeper groups are dropped like broken items
    AlarmCondition_MAX_ITEMS = 256,       // items of one tree past this are dropped
};

enum AlarmOperator : uint8_t {
    AlarmOperator_greater = 0,         // ">"
    AlarmOperator_less = 1,            // "<"
    AlarmOperator_equal = 2,           // "==" (and any text not in this list)
    AlarmOperator_notEqual = 3,        // "!="
    AlarmOperator_greaterOrEqual = 4,  // ">="
    AlarmOperator_lessOrEqual = 5,     // "<="
};

enum AlarmConditionLogic : uint8_t { AlarmConditionLogic_AND = 0, AlarmConditionLogic_OR = 1 };

struct AlarmConditionLeaf {
    char* point;           // destination text "device uuid.point name", owned
    uint8_t op;            // AlarmOperator
    ComValue value;        // compared with the point's current value
};

struct AlarmConditionGroup;

// One item of a group: exactly one of the two is set.
struct AlarmConditionItem {
    AlarmConditionGroup* group;
    AlarmConditionLeaf* leaf;
};

struct AlarmConditionGroup {
    uint8_t logic;         // AlarmConditionLogic
    LinkedList items;      // AlarmConditionItem*, in order
};

struct AlarmDefinition {
    char* id;              // canonical uuid text; the file is "alarms/<id>.alarm"
    uint8_t dynamic;       // driven by a logic block: not evaluated from conditions, not editable
    uint8_t priority;      // stored and reported only
    uint16_t aid;          // 0..255, stored and reported only
    char* title;
    char* description;
    uint32_t delay;        // activation delay, ms
    uint32_t evalInterval; // ms between evaluations
    uint8_t state;         // the condition is true
    uint8_t alarming;      // the alarm is active
    uint8_t isSigned;      // the active alarm was acknowledged
    uint8_t blocked;       // the alarm cannot become active
    uint32_t counter;      // activations since the last acknowledgement
    AlarmConditionGroup* conditions;  // root of the tree, or null
    uint64_t nextEvaluation;  // monotonic ms; 0 after creation (due at once)
    uint64_t pendingSince;    // monotonic ms, start of the running activation delay
    uint8_t pending;          // an activation delay is running
    uint8_t dirty;            // changed since the last save
};

struct Alarms {
    vUzuSession* session;     // "STRING(ALARMS)" under the Core session, null without one
    LinkedList definitions;   // AlarmDefinition*, in load and creation order
    uint8_t saveRequested;
    uint64_t nextSaveTime;    // monotonic ms
    uint64_t nextPassTime;    // monotonic ms
    StateMachineTask* task;   // "Alarms"
};

extern Alarms* g_Alarms;

// ---- The registry (the API of the alarm logic block).

// Creates the registry, the folder "alarms", loads the static definitions, spawns the session
// (when there is a Core session) and the task "Alarms". 0, 1 already there, -1 no memory.
int  Alarms_Initialize();
// Saves the dirty definitions, disposes all, unspawns the session, deletes the task and frees
// the registry.
void Alarms_Dispose();
// The task: evaluates the definitions that are due and writes the dirty ones at most every 5 s.
void Alarms_Work(StateMachineTask* task, uint64_t now);

// 0; -1 no registry; -2 null JSON; -3 no "id"; -4 id already present; -5 creating the
// definition failed (also: the id is not a uuid). A dynamic definition whose file exists takes
// the saved state under the given keys.
int Alarms_CreateDefinition(const json_t* json);
// Removes and disposes a dynamic definition (written first when dirty); its file stays.
// 0; -1 no registry; -2 null id; -3 not found; -4 not dynamic.
int Alarms_RemoveDefinition(const char* id);
// 0; -1 no registry; -2 null id; -3 not found.
int Alarms_SetState(const char* id, uint8_t state);
// 0; -1 no registry; -2 not found or not alarming.
int Alarms_Sign(const char* id);
// 0; -1 no registry; -2 not found.
int Alarms_Unsign(const char* id);
int Alarms_Block(const char* id);
int Alarms_Unblock(const char* id);
int Alarms_SetDelay(const char* id, uint32_t delayMs);
// Each out may be null; outputs untouched on failure.
int Alarms_GetStatus(const char* id, uint8_t* alarming, uint8_t* isSigned, uint8_t* blocked, uint32_t* counter);
// While pending and not yet due: pending since + delay - now; else 0.
int Alarms_GetRemainingDelay(const char* id, uint64_t nowMs, uint64_t* out);
// The first definition with that id, or null.
AlarmDefinition* Alarms_FindDefinition(const char* id);

// The session's JSON handler: the result is the reply's "code", *reply its "data".
int Alarms_JSONMessageReceived(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now);

// ---- One alarm.

// Reads the keys of the alarm file with their defaults ("conditions" only when it is an
// object); an id that is missing becomes a random uuid. 0, -1 null argument, -2 or -3 no memory.
int  AlarmDefinition_Create(const json_t* json, AlarmDefinition** out);
void AlarmDefinition_Dispose(AlarmDefinition* d);
void AlarmDefinition_Evaluate(AlarmDefinition* d, uint64_t now);
void AlarmDefinition_SetState(AlarmDefinition* d, uint8_t state);
// 0; -1 null; -2 not alarming.
int  AlarmDefinition_Sign(AlarmDefinition* d);
// 0; -1 null.
int  AlarmDefinition_Unsign(AlarmDefinition* d);
int  AlarmDefinition_Block(AlarmDefinition* d);
int  AlarmDefinition_Unblock(AlarmDefinition* d);
// The cloud's edit: "title", "description", "priority", "aid", "delay", "eval_interval",
// "state", "alarming", "signed", "blocked", "counter" and "conditions", each when present (a
// value of another type keeps the old one). All or nothing: 0; -1 null; -2 dynamic; -3 a new
// condition tree or text could not be made; -4 "priority" or "aid" outside 0..255.
int  AlarmDefinition_UpdateFromJSON(AlarmDefinition* d, const json_t* json);
void AlarmDefinition_SetDelay(AlarmDefinition* d, uint32_t delayMs);
uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition* d, uint64_t now);
json_t* AlarmDefinition_ToJSON(const AlarmDefinition* d);      // the file's object; null no memory
json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* d);  // the "list" entry; null no memory
const char* AlarmDefinition_GetID(const AlarmDefinition* d);
uint8_t  AlarmDefinition_IsDynamic(const AlarmDefinition* d);
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* d);
uint8_t  AlarmDefinition_IsDirty(const AlarmDefinition* d);
void     AlarmDefinition_ClearDirty(AlarmDefinition* d);
uint8_t  AlarmDefinition_IsAlarming(const AlarmDefinition* d);
uint8_t  AlarmDefinition_IsSigned(const AlarmDefinition* d);
uint8_t  AlarmDefinition_IsBlocked(const AlarmDefinition* d);
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition* d);

// ---- Conditions.

// 0; -1 null argument; -2 no "logic" string; -3 "conditions" not an array; -4 no memory.
// Broken items are dropped.
int  AlarmConditionGroup_Create(const json_t* json, AlarmConditionGroup** out);
uint8_t AlarmConditionGroup_Evaluate(const AlarmConditionGroup* group);  // an empty group is false
json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group);    // null no memory
void AlarmConditionGroup_Dispose(AlarmConditionGroup* group);
// False when the point cannot be found; else the comparison with its current value.
uint8_t AlarmConditionLeaf_Evaluate(const AlarmConditionLeaf* leaf);
