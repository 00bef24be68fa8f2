// Libs/Replay/Replay.h
// Replay of logged time series to the cloud app: the JSON session "STRING(Replay)" lists the
// series and keeps two display hints per series, and opens replay sessions, each a raw-message
// conversation on a channel of its own that streams a time range coarse to fine.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct ComMessage;
struct StateMachineTask;
struct TimeSeries;
struct vUzuSession;

inline constexpr const char* Replay_SESSION_TYPE = "9a6502d9-71c8-44e6-bc0f-ef05bfca88ff";
inline constexpr const char* ReplaySession_SESSION_TYPE = "fdfdfc49-ef74-4e4e-b1a9-aeee8b06c9d4";

enum {
    Replay_VERSION = 1,
    Replay_HEARTBEAT_MS = 60000,    // a session without a "Heartbeat" for this long ends
    Replay_FRAME_PERIOD_MS = 100,   // at most one "Frame" per session in this time
    Replay_FRAME_MAX_SAMPLES = 255, // slots one frame takes at most (its count is one byte)
    Replay_FRAME_HEADROOM = 12,     // bytes of the transport's maximum a frame leaves free
    Replay_FRAME_SAMPLE_ROOM = 32,  // a further slot is taken only while this much room is left
    Replay_SEND_TIMEOUT_MS = 1000,
    Replay_SEND_RETRIES = 1,
    // Each open session holds a raw-message session and reader references: a requester that
    // keeps asking for sessions (or loading series) is refused beyond these.
    Replay_MAX_SESSIONS = 16,
    ReplaySession_MAX_LOADED = 16,  // distinct series one session holds open
};
// Slots a range may have: the walk's levels then stay within 32 bits.
constexpr uint32_t ReplayWalk_MAX_SLOTS = 0x80000001u;

// One series a session has loaded; a series is held once however often it is loaded.
struct ReplayLoaded {
    char* id;            // canonical series uuid text (owned)
    TimeSeries* series;  // the registry's shared series, held as a reader
};

// The coarse-to-fine order of the slots 0..N-1 of a range: slot 0 and slot N-1 first, then,
// level by level with d = P/2, P/4, ... 1 (P the least power of two at or above N-1), the odd
// multiples of d below N-1. Every slot comes exactly once, for every N, and the walk needs no
// memory of what it sent: the odd multiples of the powers of two below P are each integer of
// 1..P-1 exactly once, and N-1, the one slot of a level that was already sent, is passed over.
struct ReplayWalk {
    uint32_t slots;       // N
    uint32_t step;        // the current level's d; the first level (the two ends) is d = P
    uint32_t multiplier;  // the multiple of d that comes next
    uint8_t done;         // every slot was handed out
};

// One opened replay.
struct ReplaySession {
    uuid id;                   // random; the channel of the session and its name to the requester
    ComValue requester;        // the device that asked for the session; no other source is heard
    vUzuSession* session;      // the raw-message session (a child of the "Core" session)
    uint64_t heartbeatDeadline;  // monotonic ms; the session ends when it is reached; 0 = set at the first pass
    LinkedList loaded;         // ReplayLoaded*, in loading order
    TimeSeries* current;       // the series of the last accepted "SetFrame"
    uint64_t rangeStart;       // time of slot 0
    uint64_t rangeEnd;         // exclusive end of the range
    uint64_t nextFrame;        // monotonic ms; a frame goes out only from this time on
    ReplayWalk walk;           // slots, step and multiplier of the range's walk; its done flag
                               // says "EndFrame" follows
    uint8_t active;            // a range is being streamed
    uint64_t lastErrorLog;     // monotonic ms of the last send failure logged
};

// The one registry.
struct Replay {
    vUzuSession* session;      // the JSON session "STRING(Replay)"; null without a "Core" session
    LinkedList sessions;       // ReplaySession*, in creation order
    StateMachineTask* task;    // "Replay"
};

extern Replay* g_Replay;

// 0; 1 already there; -1 no memory (nothing left behind). Without a "Core" session the JSON
// session is missing (logged) and the registry works all the same.
int  Replay_Initialize();
void Replay_Dispose();  // ends every replay session (releasing its series), the session and the task
// A new replay session for that requester, appended; null when it failed (logged) or when
// Replay_MAX_SESSIONS are open.
ReplaySession* Replay_NewSession(const ComValue* requester);
// The task: ReplaySession_Work for each session in order; the first that ended is disposed and
// the pass ends there.
void Replay_Work(StateMachineTask* task, uint64_t now);
// The JSON session's handler: the reply's "code", *reply its "data".
int  Replay_MessageReceived(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
// One catalogue entry of "List" (a TimeSeriesMeta_EnumerateAll callback; ctx is the JSON array).
void Replay_CatalogEntry(const char* uuidText, const char* name, const char* description, void* ctx);

// 0; -1 null out; -2 no memory; -3 no "Core" session or the spawn failed (logged).
int  ReplaySession_Initialize(const ComValue* requester, ReplaySession** out);
const char* ReplaySession_GetID(const ReplaySession* session);
// The open series, held as a reader until the session ends; the same one again for a series
// already loaded. Null for a uuid that is no series (nothing stays held), a failed acquisition
// (logged), or a session that holds ReplaySession_MAX_LOADED series.
TimeSeries* ReplaySession_Load(ReplaySession* session, const char* uuidText);
// The raw-message handler of a replay session: "Heartbeat", "load", "SetFrame". Only messages
// from the requester that the session layer decrypted are taken (1); others are ignored (0).
int  ReplaySession_BinaryReceived(void* user, ComMessage* message, uint64_t now);
// Range set-up of "SetFrame" on a loaded series: 0 streaming starts; -3 to before from, the
// series not loaded here, no interval, fewer than 2 slots or more than ReplayWalk_MAX_SLOTS.
int  ReplaySession_SetFrame(ReplaySession* session, const uint8_t seriesId[uuid_SIZE], uint64_t from, uint64_t to);
// 1 the heartbeat deadline passed (the session ends); 0 otherwise. Sends the next "Frame" or
// the "EndFrame".
int  ReplaySession_Work(ReplaySession* session, uint64_t now);
void ReplaySession_Dispose(ReplaySession* session);  // releases its series, removes its session, frees it

// The walk over N slots (N 0, or above ReplayWalk_MAX_SLOTS, gives none).
void ReplayWalk_Start(ReplayWalk* walk, uint32_t slots);
// 0 and *slot the next slot (the walk does not move); 1 the walk is done.
int  ReplayWalk_Peek(const ReplayWalk* walk, uint32_t* slot);
void ReplayWalk_Advance(ReplayWalk* walk);  // past the slot Peek gives; done after the last
