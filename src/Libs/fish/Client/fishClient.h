// Libs/fish/Client/fishClient.h
// The cloud's file transfer: a "req" on an encrypted session to the file-transfer server gives a
// URL and keys, then the web client PUTs the local file there (or the server already holds it);
// a download fetches a given URL into a local file. One client, created on first use; one
// transfer per local path and direction, shared by the callers' handles, stepped by the task
// "fishClient", kept a grace time after its last handle and while data is in flight.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/wString.h"

struct CloudClientNetwork;
struct CloudClientSession;
struct ComMessage;
struct StateMachineTask;

enum {
    fishClient_MAX_QUEUED = 1000,          // transfers; one more is refused
    fishClient_MAX_SIZE = 10485760,        // bytes of an upload
    fishClient_GRACE_MS = 10000,           // an unwatched transfer lives this long
    fishClient_RETRY_PAUSE_MS = 5000,
    fishClient_REQUEST_TIMEOUT_MS = 4000,
    fishClient_REQUEST_RETRIES = 4,
    fishClient_HTTP_TIMEOUT_MS = 10000,
};

// Well-known values of the cloud's file-transfer service (the server must agree).
inline constexpr const char* fishClient_NETWORK = "UUID(3b8f0d6e-7a41-4c2e-9f53-1d6a2e8c4b70)";
inline constexpr const char* fishClient_SERVER = "UUID(9e2d4a1c-6b35-4f80-a7c9-5e1f3d2b8a64)";

enum fishClientFile_State {
    fishClientFile_State_Created = 0,      // upload, local file present
    fishClientFile_State_WaitFile = 1,     // upload, waiting for its local file
    fishClientFile_State_Request = 2,      // send "req"
    fishClientFile_State_RequestTimeout = 3,
    fishClientFile_State_WaitAnswer = 4,
    fishClientFile_State_Granted = 5,      // URL and both keys known
    fishClientFile_State_Unused = 6,
    fishClientFile_State_AlreadyHeld = 7,  // the server holds the file: URL and read key known
    fishClientFile_State_Uploading = 8,
    fishClientFile_State_UploadDone = 9,
    fishClientFile_State_Expired = 10,
    fishClientFile_State_AttemptFailed = 11,
    fishClientFile_State_Retry = 12,
    fishClientFile_State_Failed = 13,      // for good, until fishClientFile_Send
    fishClientFile_State_Done = 14,        // the URL with the read key is valid
    fishClientFile_State_StartDownload = 15,
    fishClientFile_State_Downloading = 16,
    fishClientFile_State_DownloadDone = 17,
};

struct fishClient {
    ComValue networkId;
    CloudClientNetwork* network;  // on the controller's cloud connection; null until it exists
    CloudClientSession* session;  // "STRING(Core)" / "STRING(Fish)" to the server, encrypted
    LinkedList files;             // fishClientFile*, owned
    StateMachineTask* task;       // "fishClient"
    uint32_t nextId;              // identifies transfers to late callbacks
};
extern fishClient* g_FishClient;

struct fishClientFile {
    fishClient* client;
    uint32_t id;          // callbacks find their transfer by it: a disposed one is simply gone
    wString path;         // relative to the storage root
    wString url;          // the server's answer (upload) or the given URL (download)
    uint8_t noPath;       // an upload made without a path never starts
    int direction;        // 0 upload, 1 download
    int size;             // bytes (uploads)
    int64_t maxSize;      // most bytes a download may bring (downloads)
    int state;            // fishClientFile_State
    uint64_t expiry;      // monotonic ms; 0 = to be set
    uint64_t pauseUntil;  // monotonic ms; 0 = none
    uint8_t writeKey[16];
    uint8_t readKey[16];
    float progress;       // percent
    LinkedList handles;   // fishClientFile**: the callers' handle variables
};

// Callers.
// Attaches *handle to the upload of path, creating it first. 0; -1 cannot (client, more than
// 1000 queued, larger than 10 MiB, no memory); -2 null handle.
int fishClient_OpenFile(const char* path, fishClientFile** handle);
// Attaches *handle to the download into path, creating it from url first, for at most maxSize
// bytes (0: fishClient_MAX_SIZE; a longer answer fails the transfer for good, state 13).
// 0; -1; -2 null argument.
int fishClient_OpenFileForReceive(const char* path, const char* url, int64_t maxSize, fishClientFile** handle);
void fishClient_CloseFile(fishClientFile** handle);  // detaches and nulls; the transfer stays
void fishClient_DequeueFile(fishClientFile* file);    // out of the client's list
// Nulls every attached handle, takes it out of the list and frees it, ending its HTTP exchange
// (a download's partial file is removed). Safe while a request is under way: its late callback
// finds nothing. Not from inside the transfer's own HTTP callback.
void fishClientFile_DisposePtr(fishClientFile** file);
// "<url>?key=<hex>" ('&' when the URL has a query) with the write key (kind 1) or the read key,
// in g_StringBuffer.
const char* fishClientFile_GetURL(fishClientFile* file, int kind);
int fishClientFile_Send(fishClientFile* file);     // 0 restarted; 1 under way; -2 file missing
int fishClientFile_Receive(fishClientFile* file);  // 0 restarted; 1 under way; -1 an upload

// The client.
int  fishClient_Initialize();  // 0, 1 exists, -1 failure
void fishClient_Start();       // the network and the session, once the cloud connection exists
void fishClient_Work(StateMachineTask* task, uint64_t now);
void fishClientFile_Work(fishClientFile* file, uint64_t now);
void fishClient_Dispose();
// The answer to "req" (a message callback; user is the transfer's id).
int fishClientFile_req_callback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now);
