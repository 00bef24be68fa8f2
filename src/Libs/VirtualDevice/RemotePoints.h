// Libs/VirtualDevice/RemotePoints.h
// Point values between controllers of one cloud network, without a central service: each
// controller announces its device set, learns which peer holds which device id, pushes values
// to points of devices held elsewhere ("set") and fetches values of such points for polling
// inputs ("get") into a short-lived cache. Everything travels as "rpoint" JSON messages on the
// manager's device session. Nothing is allocated but message bodies: every table is a fixed
// array of the one module record, and the oldest entry makes room for a new one.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/uuid.h"

struct ComMessage;
struct VirtualDevice;
struct VirtualModel;
struct vUzuSession;

enum {
    RemotePoints_ENTRIES = 32,
    RemotePoints_PEERS = 8,
    RemotePoints_QUERIES = 16,
    RemotePoints_SENDS = 32,
    RemotePoints_SOURCES = 32,
    RemotePoints_DESTINATION_SIZE = 128,  // a destination of up to 127 characters
    RemotePoints_VALUE_MAX = 160,         // longest value text sent or taken
    RemotePoints_MAX_IN_FLIGHT = 4,       // "set" and "get" messages per peer
    RemotePoints_SPACING_MS = 20,         // between two messages to one peer
    RemotePoints_RATE_MAX = 64,           // messages accepted from one sender per second
    RemotePoints_RATE_WINDOW_MS = 1000,
    RemotePoints_ANNOUNCE_FIRST_MS = 2000,
    RemotePoints_ANNOUNCE_CHANGE_MS = 1000,
    RemotePoints_ANNOUNCE_PERIOD_MS = 60000,
    RemotePoints_ANNOUNCE_JITTER_MS = 10000,
    RemotePoints_ANNOUNCE_RETRY_MS = 5000,
    RemotePoints_QUERY_TIMEOUT_MS = 3000,
    RemotePoints_SYNC_TIMEOUT_MS = 5000,
    RemotePoints_SYNC_RETRY_MS = 5000,
    RemotePoints_GET_TIMEOUT_MS = 1500,
    RemotePoints_PING_TIMEOUT_MS = 3000,
    RemotePoints_QUERY_ATTEMPTS = 3,      // unanswered queries before an id is negative-cached
    RemotePoints_NEGATIVE_MS = 30000,
    RemotePoints_GET_PERIOD_MS = 2000,
    RemotePoints_FRESH_MS = 10000,        // a fetched value counts this long
    RemotePoints_PEER_EXPIRY_MS = 210000,
    RemotePoints_SOURCE_IDLE_MS = 10000,  // a source nobody polls is dropped after this
    RemotePoints_QUERY_IDLE_MS = 60000,
    RemotePoints_BAD_VALUE_LOG_MS = 30000,
    RemotePoints_HOUSEKEEPING_MS = 1000,
};

// Which peer holds a remote device.
struct RemotePointsEntry {
    uint8_t used;
    uuid deviceId;
    ComValue peerId;      // the vUzu id of the controller that holds the device
    uint64_t lastSeen;
    uint8_t seen;         // mark while a peer's device set is taken in
};

struct RemotePointsPeer {
    uint8_t used;
    ComValue peerId;
    uint32_t hash;        // its announced device-list hash
    uint8_t hashKnown;
    uint64_t lastSeen;
    uint8_t syncInFlight;
    ComMessage* sync;     // the sync request waiting for this peer's answer, or null
    uint64_t nextSync;    // no sync before this
    uint8_t inFlight;     // "set" and "get" messages not yet removed by the transport
    uint64_t lastSend;
    uint64_t windowStart; // rate window of what it sends us
    uint16_t windowCount;
};

// A resolution of an unknown device id.
struct RemotePointsQuery {
    uint8_t used;
    uuid deviceId;
    uint8_t attempts;
    uint8_t inFlight;
    ComMessage* request;  // the query waiting for an answer, or null
    uint64_t nextTry;
    uint64_t negativeEnd; // 0 = not negative-cached
    uint64_t lastUse;
};

// A value waiting to be pushed; the latest value for a destination wins.
struct RemotePointsSend {
    uint8_t used;
    uuid deviceId;
    char destination[RemotePoints_DESTINATION_SIZE];
    char value[RemotePoints_VALUE_MAX + 1];
    uint64_t queued;
};

// The cached value of a remote point that an input polls.
struct RemotePointsSource {
    uint8_t used;
    uuid deviceId;
    char destination[RemotePoints_DESTINATION_SIZE];
    ComValue value;
    uint64_t valueTime;   // 0 = none yet
    uint64_t lastGet;
    uint64_t lastUse;
    uint8_t getInFlight;
    ComMessage* request;  // the "get" waiting for an answer, or null
    uint8_t staleLogged;
};

// What the lab and test switches ("rp-" arguments) keep.
struct RemotePointsLab {
    uuid deviceId;
    uint8_t ready;
    uint8_t failed;
    uint64_t createAt;    // the lab device is made once this has passed
    uint64_t driveTime;
    uint32_t driveCounter;
    uint64_t pullDropTime;
    uint8_t pullDropDone;
    uint64_t pingTime;
    uint64_t fuzzTime;
    uint32_t fuzzCounter;
    uint8_t watchRead;    // "rp-watch" and "rp-fuzz" were read (the switches do not change)
    uint8_t watch;        // "rp-watch" given
    const char* fuzz;     // the "rp-fuzz" target, null when not given
};

struct RemotePoints {
    vUzuSession* session;  // the manager's device session; null while not initialised
    RemotePointsEntry entries[RemotePoints_ENTRIES];
    RemotePointsPeer peers[RemotePoints_PEERS];
    RemotePointsQuery queries[RemotePoints_QUERIES];
    uint64_t announceTime;  // next "announce"; 0 = not scheduled yet
    uint8_t localChange;
    RemotePointsSend sends[RemotePoints_SENDS];
    uint64_t badValueLogAt;  // no bad-value warning before this
    RemotePointsSource sources[RemotePoints_SOURCES];
    uint64_t housekeepingTime;
    // One shared rate window for senders without a peer slot, so that a sender that never
    // announces cannot flood "set", "get" or "resolve" past the limit a peer has.
    uint64_t strangerWindowStart;
    uint16_t strangerWindowCount;
    RemotePointsLab lab;
};

// The controller's one record. Tests that run two controllers in one process point it at
// each controller's own record in turn.
extern RemotePoints* g_RemotePoints;

// 0; -1 null session. Clears the record and becomes the session's JSON handler.
int  RemotePoints_Initialize(vUzuSession* deviceSession);
void RemotePoints_Dispose();  // clears the session's handlers and the record
// Queues a push. 0 (also when the value text is longer than 160 characters: dropped); -1 null
// argument; -2 not initialised; -3 the destination has no dot or no uuid at its start (logged);
// -4 the destination is longer than a send slot holds (127 characters).
int  RemotePoints_Send(const char* destination, const ComValue* value);
// 0 and the cached value when it is fresh; -100 none or stale (also when not initialised);
// -1 null argument; -2 destination not usable.
int  RemotePoints_GetCached(const char* destination, ComValue* out);
void RemotePoints_Work(uint64_t now);
void RemotePoints_NotifyLocalChange();  // the local device list changed: announce soon
// 0 with the peer that holds the device; 1 pending (a query is under way or backing off);
// -1 null; -2 not initialised; -3 not a uuid.
int  RemotePoints_Resolve(const char* deviceId, ComValue* peer);
// The session's JSON handler for "rpoint"; always 0 (an answer goes out through *reply).
int  RemotePoints_JSON_Received(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
void RemotePoints_Invalidate(const ComValue* peer);  // forgets the peer and its entries
// 1 when the device's id is one every controller has (one per service), so that it is never
// taken as another controller's.
int  RemotePoints_IsSharedID(const uuid* id);

// Lab and test switches (each acts only while its "rp-" argument has a value).
#define RemotePoints_EVIL_SRC "ffffffff-ffff-4fff-8fff-ffffffffffff.X"
void RemotePoints_LabEveryPass(RemotePoints* rp, uint64_t now);    // "rp-watch", "rp-fuzz"
void RemotePoints_LabEverySecond(RemotePoints* rp, uint64_t now);  // the others
int  RemotePoints_LabEvilEcho();
json_t* RemotePoints_LabFuzzBody(uint32_t kind);  // the "rp-fuzz" message of kind 0..19 (a new reference)  // 1 with "rp-evil-echo": "get" answers name a wrong source
int  RemotePoints_PingCallback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now);
int  RemotePoints_LabModelCreate(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);  // 0
void RemotePoints_LabPeerID(const char* value, uuid* out);  // a uuid text, or the hash of "rp-lab-<value>"
