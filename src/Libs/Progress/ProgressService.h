// Libs/Progress/ProgressService.h
// The session "STRING(Progress)" under the "Core" session: answers "status", and after "read"
// (or "load") streams the progress table as "update" messages to the asking client while it
// changes (at most four a second, a keep-alive every 5 s) until "stop" or 30 s of silence.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComValue.h"

struct ComMessage;
struct StateMachineTask;
struct json_t;
struct vUzuSession;

inline constexpr const char* ProgressService_SESSION_TYPE = "c6892dcd-2419-48af-8330-159d4a205a4c";
enum {
    ProgressService_PUMP_MS = 250,
    ProgressService_KEEPALIVE_MS = 5000,
    ProgressService_CLIENT_SILENCE_MS = 30000,
};

extern vUzuSession* g_Progress_Session;      // null while stopped
extern StateMachineTask* g_Progress_Task;    // "Progress"
extern uint8_t g_Progress_Streaming;
extern ComValue g_Progress_StreamDst;        // the source of the request that started the stream
extern uint64_t g_Progress_ClientSeen;       // monotonic ms of the last authorized request
extern uint64_t g_Progress_NextPump;
extern uint32_t g_Progress_SentGeneration;
extern uint64_t g_Progress_LastPush;

int  ProgressService_Start();  // 0, 1 running, -1 the session could not be spawned
void ProgressService_Dispose();
json_t* ProgressService_StatusJSON();  // the table with "streaming" and "count"
int  ProgressService_JSONMessageReceived(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now);
void ProgressService_TaskFunc(StateMachineTask* task, uint64_t now);
