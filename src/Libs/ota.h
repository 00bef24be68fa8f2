// Libs/ota.h
// Software update, session "STRING(OTA)" and task "OTA": the target program version lives in
// the configuration ("software/version", "software/channel"); a periodic check fetches the
// channel's version list and starts the download through the operations the controller fills.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/HTTP/SimpleHTTPClient.h"

struct ComMessage;
struct StateMachineTask;
struct vUzuSession;

inline constexpr const char* OTA_SESSION_TYPE = "0b02c2fc-309c-41fe-aa13-7ca7e3bd1e0a";
// Where the versions are: "software/server" of the configuration, else this. It must be https;
// plain http only with "software/allowHttp" true (logged at WRN each time it is used).
inline constexpr const char* OTA_DEFAULT_SERVER = "https://download.tulo.invalid";
enum {
    OTA_CHECK_MS = 60000,
    OTA_LIST_TIMEOUT_MS = 15000,
    OTA_MAX_CHANNEL = 31,
};

// What the status operation reports.
enum OTA_State {
    OTA_State_Idle = 0,
    OTA_State_Downloading = 1,
    OTA_State_Paused = 2,
    OTA_State_Installed = 3,  // a restart is armed
    OTA_State_DownloadFailed = 8,
    OTA_State_InstallFailed = 10,
};

struct OTA {
    int (*Start)(const char* url, const uint8_t md5[16]);
    int (*Pause)();
    int (*Resume)();
    int (*Stop)();
    int (*Status)(int* progress);  // OTA_State
    void (*Work)(uint64_t now);
    int targetVersion;         // the version of the update in progress
    vUzuSession* session;
    StateMachineTask* task;    // "OTA"
    uint64_t nextCheck;        // monotonic ms
    uint8_t active;            // 1 from a successful start until stop (or a failure seen)
};

extern OTA* g_OTA;

int  OTA_Initialize();  // 0; 1 already; -1 no memory
void OTA_Dispose();
// 0; -1 no module; -2 stop failed; -3 no start slot or bad channel; -4 start slot failed;
// -5 an update is running already (one at a time).
int  OTA_Start(int version, const uint8_t md5[16]);
int  OTA_Stop();    // 0; 1 nothing active; -1 no module; -2 stop slot failed (still active)
int  OTA_Pause();   // 0; -1 no module or no slot; -2 the slot failed
int  OTA_Resume();  // the same
int  OTA_Status(int* progress);  // the status slot's state; -1 no module or no slot

// Strict readers of outside text: "<digits>.bin" with a version of 1 to 999999999 (0 or a
// version, -1 anything else); 32 hex digits (0, -1); a channel of 1 to 31 letters, digits, '-'
// or '_' (1 plain, 0 not).
int  OTA_ParseVersionName(const char* name, uint32_t* version);
int  OTA_ParseMD5(const char* hex, uint8_t out[16]);
int  OTA_ChannelIsPlain(const char* channel);

void OTA_TaskFunc(StateMachineTask* task, uint64_t now);
void OTA_CheckLatestCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client);
int  OTA_JSONMessageReceived(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now);
