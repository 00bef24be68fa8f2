// Libs/NLog/NLog_Sink_VUzu.h
// The log sink "vuzu": the most recent lines in a 128 KiB ring with sequence numbers, streamed
// on request over the session "STRING(NLog)" (a child of the "Core" session) as unacknowledged
// "line" messages to the client that asked, at most 8 lines every 50 ms, until it stops the
// stream or stays silent for 30 s.
#pragma once
#include <cstdint>

struct ComMessage;
struct StateMachineTask;
struct json_t;

inline constexpr const char* NLog_Sink_VUzu_SESSION_TYPE = "f0196c43-bb3f-4b05-a97b-02aed41fe0d8";
enum {
    NLog_Sink_VUzu_RING = 0x20000,          // bytes
    NLog_Sink_VUzu_LINES_PER_PUMP = 8,
    NLog_Sink_VUzu_PUMP_MS = 50,
    NLog_Sink_VUzu_CLIENT_SILENCE_MS = 30000,
    NLog_Sink_VUzu_MAX_FAILURES = 10,       // consecutive send failures before a line is skipped
};

// Empties the ring and the stream state and chains the sink (minimum level).
void NLog_Sink_VUzu_Initialize(int32_t minimumLevel);
int  NLog_Sink_VUzu_Start();    // 0, 1 already started, -1 the session could not be spawned
void NLog_Sink_VUzu_Dispose();  // the session and task go; the ring stays
void NLog_Sink_VUzu_Clear();    // forgets every held line; their numbers are not reused
uint32_t NLog_Sink_VUzu_Count();
uint32_t NLog_Sink_VUzu_DroppedCount();
// {"count", "dropped", "first", "next", "streaming"}: a new reference.
json_t* NLog_Sink_VUzu_Status();
int  NLog_Sink_VUzu_JSONMessageReceived(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now);
void NLog_Sink_VUzu_TaskFunc(StateMachineTask* task, uint64_t now);
