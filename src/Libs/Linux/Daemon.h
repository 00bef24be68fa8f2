// Libs/Linux/Daemon.h
// Daemon mode: a starter that exits at once, a supervisor ("<name>Health") that watches a worker
// ("<name>") through a heartbeat signal, replaces a silent worker and carries out stop and restart.
#pragma once
#include <cstdint>

// What the worker's onWork asks for after each call.
enum DaemonWorkResult {
    DaemonWorkResult_Continue = 0,  // call onWork again
    DaemonWorkResult_Stop = 1,      // dispose and exit with status 0 (the supervisor replaces it later)
    DaemonWorkResult_Restart = 2,   // ask the supervisor for a restart, then dispose and exit
};

// What Daemon_Init returns in the supervisor.
enum DaemonResult {
    DaemonResult_Failed = -1,  // fork or setsid failed
    DaemonResult_Restart = 1,  // the caller re-executes the program
    DaemonResult_Stop = 2,     // the caller exits with status 0
};

enum { Daemon_DEFAULT_HEARTBEAT_TIMEOUT_MS = 20000 };

typedef int32_t (*Daemon_InitFunction)(void* userdata);  // negative aborts that worker
typedef DaemonWorkResult (*Daemon_WorkFunction)(void* userdata);
typedef void (*Daemon_DisposeFunction)(void* userdata);

// Filled by the caller, copied by Daemon_Init.
struct DaemonConfig {
    const char* name;             // process name stem and log prefix; null = "Daemon"
    void* userdata;               // passed to the three callbacks
    const char* logPath;          // the daemon's own event lines are appended here; null = none
    uint64_t heartbeatTimeoutMs;  // worker silence that makes the supervisor replace it; 0 = 20000
    Daemon_InitFunction onInit;   // once in each new worker; may be null
    Daemon_WorkFunction onWork;   // in a loop in the worker; may be null (Continue)
    Daemon_DisposeFunction onDispose;  // in the worker before it exits; may be null
};

// Starts daemon mode. The starter exits with status 0 once the supervisor is forked; a worker
// never returns (it exits inside). Returns in the supervisor: DaemonResult_Restart,
// DaemonResult_Stop, or DaemonResult_Failed (also in the starter when its fork fails).
DaemonResult Daemon_Init(const DaemonConfig* config);
// Called after Daemon_Init returned; the worker disposed its own modules, so the supervisor has
// nothing left but its bookkeeping.
void Daemon_Dispose();
// The configured name, "Daemon" when none.
const char* Daemon_Name();
