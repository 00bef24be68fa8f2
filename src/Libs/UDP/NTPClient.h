// Libs/UDP/NTPClient.h
// A one-shot SNTP query run as the task "NTPClient": the callback receives the server's time or
// a failure. At most one query runs at a time; the caller decides what to do with the time.
#pragma once
#include <cstdint>

struct UDPClient;
struct StateMachineTask;
struct NTPClient;

enum NTPClient_State {
    NTPClient_State_Idle = 0,
    NTPClient_State_Connect = 1,
    NTPClient_State_Send = 2,
    NTPClient_State_Wait = 3,
    NTPClient_State_Finish = 4,
    NTPClient_State_Dispose = 5,
};

enum {
    NTPClient_PACKET = 48,
    NTPClient_PORT = 123,
    NTPClient_TIMEOUT_MS = 5000,  // a query without a usable reply by then fails
    NTPClient_MAX_HOST = 255,
};
// Seconds from 1900 to 1970.
inline constexpr uint32_t NTPClient_ERA_OFFSET = 2208988800u;
inline constexpr const char* NTPClient_DEFAULT_SERVER = "pool.ntp.org";

// error 0 with the wall-clock ms since 1970, or error 1 with time 0. The callback may call
// NTPClient_Dispose on the client, never NTPClient_DisposePtr.
typedef void (*NTPClient_Callback)(NTPClient* client, uint64_t now, int error, void* user, uint64_t time);

struct NTPClient {
    UDPClient* udp;          // null while idle
    int state;               // NTPClient_State
    StateMachineTask* task;  // the running query's task, null while idle
    uint8_t packet[NTPClient_PACKET];  // the request, then the reply
    void* user;
    NTPClient_Callback callback;
    uint64_t deadline;       // monotonic ms at which the running query fails; 0 = not started
    uint8_t sent[8];         // transmit timestamp of the request, echoed by a genuine reply
};

extern NTPClient* g_NTPClient;

// The time server (host and port) of every later query; a setting.
void NTPClient_SetServer(const char* host, uint16_t port);
int  NTPClient_InitializeGlobal();  // 0, 1 exists, -1 no memory
// client null: g_NTPClient. 0 started, 1 a query runs already (nothing changed), -1 the UDP
// client cannot be made (or no client), -3 the task cannot be created.
int  NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback);
void NTPClient_Work(StateMachineTask* task, uint64_t now);
void NTPClient_Dispose(NTPClient* client);      // marks it; its task frees it on its next turn
void NTPClient_DisposePtr(NTPClient** client);  // at once
void NTPClient_DisposeGlobal();

// A reply to the request whose transmit timestamp is sent: 0 with the time in ms since 1970,
// -1 not 48 bytes, -2 not a server reply (mode 4), -3 stratum outside 1..15, -4 unsynchronised
// (leap indicator 3), -5 transmit time zero, -6 does not echo the request.
int  NTPClient_ParseReply(const uint8_t* reply, int length, const uint8_t sent[8], uint64_t* timeMs);
