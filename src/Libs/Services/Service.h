// Libs/Services/Service.h
// One service that the cloud can list, enable, disable and configure: its uuid, name and icon,
// its configuration file "apps/<uuid>/config.json" and the five slots its module fills.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Libs/uuid.h"

struct json_t;
struct ComMessage;
struct StateMachineTask;
struct vUzuSession;

enum { Service_MAX_NAME = 64, Service_MAX_ICON = 16 };
// A write from outside leaves a service's "app", serialised compactly, at most this long (as
// much as one message carries); a stored one is applied as it is.
inline constexpr size_t Service_MAX_APP_BYTES = 65536;

// Session type of every service's own session (channel: the service uuid).
inline constexpr const char* Service_SESSION_TYPE = "2e52ee94-b3e4-409e-9985-c25f4537de63";

typedef int32_t (*Service_StartSlot)(void* user);                        // 0 = started
typedef json_t* (*Service_ConfigureSlot)(void* user, json_t* request);   // takes request; new reference or null
typedef int32_t (*Service_ReceivedSlot)(void* user, ComMessage* message, json_t* body, json_t** replyData,
                                        uint64_t now);                   // the reply "code"
typedef int32_t (*Service_WorkSlot)(void* user, uint64_t now);           // 1 = suspend the task 1000 ms
typedef int32_t (*Service_StopSlot)(void* user);                         // 0 = stopped

struct Service {
    uuid id;                            // its text names the folder "apps/<uuid>"
    char name[Service_MAX_NAME + 1];    // cut to 64 characters
    char icon[Service_MAX_ICON + 1];    // listed only
    json_t* config;                     // content of "apps/<uuid>/config.json" (one reference)
    vUzuSession* session;               // the service's own session; null while it has none
    uint8_t enabled;                    // persisted as "enabled"
    uint8_t running;                    // 1 between a successful start and stop
    void* user;                         // passed to every slot
    Service_StartSlot Start;
    Service_ConfigureSlot Configure;
    Service_ReceivedSlot Received;
    Service_WorkSlot Work;
    Service_StopSlot Stop;
    StateMachineTask* task;             // "Service/<name>", while running
};

// -1 out of memory, -2 initialisation failed (logged), 0 *out set.
int32_t Service_InitializePtr(const char* uuidText, const char* name, const char* icon, uint8_t enabledByDefault,
                              Service** out);
// Stops the service (a failing Stop slot is logged; the record goes all the same), then
// releases its configuration and its session.
void Service_Dispose(Service* service);
void Service_DisposePtr(Service** service);

const char* Service_GetIdText(const Service* service);  // the canonical uuid text
json_t* Service_GetConfig(Service* service);            // new reference to "app", or null

// Through the Configure slot, then persisted: 0 changed, 1 unchanged, -1 no slot, -2 old "app"
// cannot be dumped, -3 refused, -4 result cannot be dumped, -5 not persisted. The caller keeps
// its reference to request. Writes from outside check Service_AppFits first.
int32_t Service_SetConfig(Service* service, json_t* request);
int     Service_AppFits(const json_t* app);  // 1 when app serialises within Service_MAX_APP_BYTES, else 0
// Merges changes into a copy of "app" and configures with it: Service_SetConfig's results,
// -1 null changes, -2 / -3 copies or the merge failed, -6 the merged "app" would not fit
// (the slot is not called, nothing changes).
int32_t Service_UpdateConfig(Service* service, json_t* changes);

int32_t Service_Start(Service* service);    // 0, 1 already running, -1 Start failed, -2 task not created
int32_t Service_Stop(Service* service);     // 0, 1 not running, -1 Stop failed (still running)
int32_t Service_Enable(Service* service);   // 0, -1 null, -2 not persisted
int32_t Service_Disable(Service* service);  // 0, -1 null, -2 not persisted

// "apps/<uuid>/config.json": 0 loaded with "enabled", 1 loaded without a usable "enabled",
// -1 cannot be loaded, -2 unknown version.
int32_t Service_LoadConfig(Service* service);
// Writes the configuration durably; with reset (or without one) the default content first.
// 0, -2 not persisted.
int32_t Service_SaveConfig(Service* service, uint8_t reset);

// The JSON handler of the service's session: -1 for a request that was not decrypted, -403 when
// not authorized, "read_config" and "write_config" (data: the "app" object; -1 when the change
// is refused), other methods to the Received slot (0 without one).
int32_t Service_MessageReceived(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now);
