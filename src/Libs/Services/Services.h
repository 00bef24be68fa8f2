// Libs/Services/Services.h
// The registry of services: registration order, the supervising task "Services" that starts
// enabled services and stops disabled ones once a second, and the dynamic apps under "apps".
#pragma once
#include <cstdint>

#include "Libs/LinkedList.h"

struct ComMessage;
struct Service;
struct json_t;
struct StateMachineTask;
struct vUzuSession;

struct Services {
    StateMachineTask* task;  // "Services"
    vUzuSession* session;    // "STRING(Services)"; null while it has none
    LinkedList list;         // Service*, in registration order
    uint8_t disposing;       // set while the registry disposes its services
};

// Session type of the registry's session "STRING(Services)".
inline constexpr const char* Services_SESSION_TYPE = "ad12608c-d1be-4e02-bdfc-3ba71151f3c6";

extern Services* g_Services;

int32_t Services_InitializeGlobal();  // 0, 1 exists, -1 out of memory, -2 task not created
void    Services_DisposeGlobal();     // every service stopped and freed, the last registered first
// Creates the service and stores its pointer in the first word of holder (when not null).
// 0, -1 failed or the id is registered already (logged).
int32_t Services_Register(const char* uuidText, const char* name, const char* icon, uint8_t enabledByDefault,
                          void* holder);
int32_t Services_Get(const char* uuidText, Service** out);  // 0 found, 1 none
LinkedList* Services_GetList();                             // null without a registry
int32_t Services_Unregister(Service* service);              // 0; nothing while disposing
void    Services_Work(StateMachineTask* task, uint64_t now);  // the "Services" task
int32_t Services_LoadDynamics();                             // dynamic apps registered


// The JSON handler of "STRING(Services)": -403 when not authorized; "Discover" ({}), "list"
// (id, name, icon, enabled of every service in registration order), "enable" / "disable" of the
// body's "id" (-1 no id, -2 no such service, -3 not done; data {"id", "enabled"}); 0 otherwise.
int32_t Services_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now);
