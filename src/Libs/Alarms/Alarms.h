// Libs/Alarms/Alarms.h
// The alarm registry: alarms with an activation delay, acknowledgement ("sign"), blocking and an
// activation counter. Dynamic alarms are created and driven by the alarm block of a logic
// application, which sets the condition state itself. Ids are compared byte for byte.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"

struct AlarmDefinition {
    char* id;
    uint8_t dynamic;
    uint8_t priority;
    uint16_t aid;          // 0..255
    char* title;
    char* description;
    uint32_t delay;        // ms
    uint32_t evalInterval; // ms
    uint8_t state;         // the condition is true
    uint8_t alarming;
    uint8_t isSigned;
    uint8_t blocked;
    uint32_t counter;      // activations since the last acknowledgement
    uint64_t nextEvaluation;  // monotonic ms
    uint64_t pendingSince;    // monotonic ms
    uint8_t pending;
    uint8_t dirty;
};

struct Alarms {
    LinkedList definitions;  // AlarmDefinition*, in creation order
    uint8_t saveRequested;
};

extern Alarms* g_Alarms;

// The registry's lifetime: 0, 1 already there, -1 no memory. Dispose frees every definition.
int  Alarms_Initialize();
void Alarms_Dispose();

// 0; -1 no registry; -2 null JSON; -3 no "id"; -4 id already present; -5 creating the definition failed.
int Alarms_CreateDefinition(const json_t* json);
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
// Each out may be null.
int Alarms_GetStatus(const char* id, uint8_t* alarming, uint8_t* isSigned, uint8_t* blocked, uint32_t* counter);
// While pending and not yet due: pending since + delay - now; else 0.
int Alarms_GetRemainingDelay(const char* id, uint64_t nowMs, uint64_t* out);
// The first definition with that id, or null.
AlarmDefinition* Alarms_FindDefinition(const char* id);

// 0; -1 null argument; -2 no memory.
int  AlarmDefinition_Create(const json_t* json, AlarmDefinition** out);
void AlarmDefinition_Dispose(AlarmDefinition* d);
// 0; -1 null; -2 not alarming.
int AlarmDefinition_Sign(AlarmDefinition* d);
// 0; -1 null.
int AlarmDefinition_Unsign(AlarmDefinition* d);
int AlarmDefinition_Block(AlarmDefinition* d);
int AlarmDefinition_Unblock(AlarmDefinition* d);
