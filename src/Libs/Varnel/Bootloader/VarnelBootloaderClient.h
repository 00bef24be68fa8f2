// Libs/Varnel/Bootloader/VarnelBootloaderClient.h
// The controller's side of the I/O board's bootloader: learns the board's model and firmware
// from its heartbeats, finds an image (the download server's version list, the cache folder, a
// given file or a shipped one), checks it and programs it chunk by chunk over the board link
// ("Erase", "Program", "Verify", "Reboot" on the function "VRN-BTL"); or only erases the board's
// application. One per board record, which gives it the link while it programs.
#pragma once
#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/wString.h"

struct ComMessage;
struct vUzuSession;

enum {
    VarnelBootloader_MAX_MODEL_NAME = 32,
    VarnelBootloader_MAX_CHANNEL = 16,
    VarnelBootloaderClient_STATE_MS = 15000,   // the longest any state may last
    VarnelBootloaderClient_RESEND_MS = 500,    // an unanswered message goes again after this
    VarnelBootloaderClient_HTTP_TIMEOUT_MS = 5000,
    VarnelBootloaderClient_MAX_PATH = 1024,    // a cache path this long or longer is refused
    VarnelBootloaderClient_ROM_PATH = 512,     // room the ROM lookup gets for its path
    VarnelBootloaderClient_MAX_IMAGE = 1024 * 1024,  // no board's flash holds more
    VarnelBootloaderClient_MAX_TRIES = 3,      // programming rounds before SPRCHALT: tries 0..3
    // A heartbeat asks the server for its version list at most this often; an explicit start
    // always asks at once.
    VarnelBootloaderClient_LIST_INTERVAL_MS = 3600000,
};

// The setting that names the download server's base ("https://host[:port]"): the updater asks
// "<base>/devices/<device type>/hw1/firmware/...". Plain "http://" only when given here.
inline constexpr const char* VarnelBootloaderClient_ARG_SERVER = "fw-server";
inline constexpr const char* VarnelBootloaderClient_DEFAULT_SERVER = "https://download.tulo.invalid";

enum VarnelBootloader_Mode : uint8_t {
    VarnelBootloader_Mode_Unset = 0, VarnelBootloader_Mode_Bootloader = 1, VarnelBootloader_Mode_Application = 2,
};

// The board's model and firmware as its heartbeats report them; lives inside the board record.
struct VarnelBootloader_HWInfo {
    uint8_t mode;         // VarnelBootloader_Mode; 3 accepted, above 3 stored as 0
    uint8_t modelID;      // the "v" number in image paths
    char modelName[VarnelBootloader_MAX_MODEL_NAME + 1];
    uint8_t hwVersion;
    uint8_t hwBeta;       // 1: the board takes beta releases
    uint32_t fwVersion;   // running firmware; 0 unknown
    int32_t fwTarget;     // mirrors the device record's, or the board's own from an application heartbeat
    uint32_t fwLatest;    // the highest version the server listed
    char channel[VarnelBootloader_MAX_CHANNEL + 1];  // "stable" when a heartbeat carries none
};

enum VarnelBootloaderClient_State : uint32_t {
    VarnelBootloaderClient_State_Idle = 0, VarnelBootloaderClient_State_GetLatest = 1,
    VarnelBootloaderClient_State_GettingLatest = 2, VarnelBootloaderClient_State_Starting = 3,
    VarnelBootloaderClient_State_DownloadFirmware = 4, VarnelBootloaderClient_State_DownloadingFirmware = 5,
    VarnelBootloaderClient_State_Parse = 6, VarnelBootloaderClient_State_Erase = 7,
    VarnelBootloaderClient_State_Erasing = 8, VarnelBootloaderClient_State_InitProgram = 9,
    VarnelBootloaderClient_State_Program = 10, VarnelBootloaderClient_State_Programing = 11,
    VarnelBootloaderClient_State_Verify = 12, VarnelBootloaderClient_State_Veryfing = 13,
    VarnelBootloaderClient_State_Restart = 14, VarnelBootloaderClient_State_Restarting = 15,
    VarnelBootloaderClient_State_ERROR = 16, VarnelBootloaderClient_State_ERRORWAIT = 17,
    VarnelBootloaderClient_State_SPRCHALT = 18,
};
extern const char* const VarnelBootloaderClient_State_Str[19];
// The state's text; "?" above SPRCHALT.
const char* VarnelBootloaderClient_StateName(uint32_t state);

enum VarnelBootloaderClient_Error : int32_t {
    VarnelBootloaderClient_Error_None = 0,
    VarnelBootloaderClient_Error_Timeout = 5,         // a state lasted 15000 ms
    VarnelBootloaderClient_Error_NoList = 6,          // the version list had no "list"
    VarnelBootloaderClient_Error_AckUnreadable = 14,  // "Programmed" came but the chunk could not be read
    VarnelBootloaderClient_Error_ChunkLength = 15,    // a chunk's length byte could not be read
    VarnelBootloaderClient_Error_ChunkTooLong = 16,   // a chunk is longer than the rest of the image
    VarnelBootloaderClient_Error_NoTarget = 17,
    VarnelBootloaderClient_Error_PathTooLong = 18,
    VarnelBootloaderClient_Error_FileUnreadable = 19, // the given image file
    VarnelBootloaderClient_Error_Unfit = 20,          // the given image does not fit this board
    VarnelBootloaderClient_Error_BadName = 21,        // a model name or channel unfit for a path or URL
};

// lookup(user, model name, model id, hwBeta, path out, its size, version out): 0 found, else none.
typedef int (*VarnelBootloaderClient_RomLookup)(void* user, const char* modelName, uint8_t modelID, uint8_t hwBeta,
                                                char* path, uint32_t size, uint32_t* version);

struct VarnelBootloaderClient {
    uint8_t disabled;          // nothing sets it; when set, Work does nothing and starts return -2
    uint8_t hold;              // heartbeats start nothing, StartUpdate refuses (factory reset, first boot)
    uint8_t eraseOnly;         // this run only erases the application
    wString imagePath;         // an explicit image file; empty = the cache
    uint32_t state;            // VarnelBootloaderClient_State
    uint32_t previousState;    // seen by the last Work
    vUzuSession* session;      // the board session
    ComValue destination;      // NONE on the board link
    ComValue function;         // STRING "VRN-BTL"
    ComValue channel;          // STRING "BTL"
    wString cacheFolder;       // "HW"
    wString baseAddress;       // "<server>/devices/<device type>/hw1/firmware"
    Buffer image;              // the whole image file; the read cursor walks the chunks
    uint32_t chunkCount;
    uint32_t chunksDone;       // acknowledged in this round
    float progress;            // percent
    uint32_t tries;            // programming rounds since the last success or explicit start
    VarnelBootloader_HWInfo* info;
    uint64_t resendTime;       // monotonic ms
    uint64_t stateDeadline;    // monotonic ms
    uint64_t lastHeartbeat;    // monotonic ms
    uint32_t target;           // the version to program
    int32_t error;             // VarnelBootloaderClient_Error of the last run
    VarnelBootloaderClient_RomLookup romLookup;
    void* romUser;
    uint64_t nextListCheck;    // monotonic ms before which a heartbeat asks for no version list
    uint32_t triedTarget;      // the target the tries count for
    void* request;             // the web request in flight (its ticket), null = none
    uint8_t downloaded;        // the cache file was fetched in this run
};

int  VarnelBootloaderClient_Initialize(const char* cacheFolder, const char* baseAddress, vUzuSession* session,
                                       const ComValue* destination, VarnelBootloader_HWInfo* info,
                                       VarnelBootloaderClient** out);  // 0, -1 no memory, -2 no cache folder
void VarnelBootloaderClient_Dispose(VarnelBootloaderClient* client);  // frees the record too

void VarnelBootloaderClient_Work(VarnelBootloaderClient* client, uint64_t now);
int  VarnelBootloaderClient_NextMessage(VarnelBootloaderClient* client, ComMessage* message, uint64_t now);  // 1, 0
int  VarnelBootloaderClient_MessageReceived(VarnelBootloaderClient* client, ComMessage* message, uint64_t now);  // 0

// 0, -1 null, -2 disabled, -3 held. Version 2 and above becomes the target; 0 the latest.
int  VarnelBootloaderClient_StartUpdate(VarnelBootloaderClient* client, uint32_t version);
int  VarnelBootloaderClient_EraseApp(VarnelBootloaderClient* client);  // 0, -1 null, -2 disabled, -3 busy
void VarnelBootloaderClient_HoldUpdates(VarnelBootloaderClient* client, uint8_t hold);
// 0, -1 null, -2 disabled, -3 busy, -4 null or empty path. Not blocked by the hold.
int  VarnelBootloaderClient_StartUpdateFromFile(VarnelBootloaderClient* client, const char* path, uint32_t version);
void VarnelBootloaderClient_SetRomLookup(VarnelBootloaderClient* client, VarnelBootloaderClient_RomLookup lookup,
                                         void* user);
int  VarnelBootloaderClient_TryRomFallback(VarnelBootloaderClient* client);  // 1 a shipped image chosen, 0

// The checks of the image in client->image against the board: 0 fits (the read cursor stands at
// the first chunk, the chunk count is set); -123 digest, -1 header, -2 channel (cached images
// only), -3 model name, -4 model id, -5 / -6 release for a production / beta board. given 1:
// an explicit file, whose header's version becomes the target.
int  VarnelBootloaderClient_CheckImage(VarnelBootloaderClient* client, int given);
// The cache file of the client's target for that board, in the shared g_StringBuffer; null when
// the model name or channel is unfit for a path.
const char* VarnelBootloaderClient_GetQZRPath(VarnelBootloaderClient* client, const VarnelBootloader_HWInfo* info);
int  VarnelBootloaderClient_HasFilePath(const char* text);  // 1 non-empty, 0
// 1 when text may become part of a cache path or URL: [A-Za-z0-9._-]{1,32} without "..".
int  VarnelBootloaderClient_IsSafeName(const char* text);
// States 7 to 15: the updater is talking to the board and owns the link.
int  VarnelBootloaderClient_OwnsLink(const VarnelBootloaderClient* client);
// Any state but Idle, SPRCHALT, ERROR and ERRORWAIT: an update in progress.
int  VarnelBootloaderClient_Busy(const VarnelBootloaderClient* client);

// Web request callbacks; their user is the request's ticket, which outlives a disposed client.
void VarnelBootloaderClient_GetLatest_Callback(void* ticket, SimpleHTTPClient_Event event, SimpleHTTPClient* request);
void VarnelBootloaderClient_DownloadFirmware_Callback(void* ticket, SimpleHTTPClient_Event event,
                                                      SimpleHTTPClient* request);

void VarnelBootloader_HWInfo_Clear(VarnelBootloader_HWInfo* info);
void VarnelBootloader_HWInfo_Print(const VarnelBootloader_HWInfo* info);  // prints nothing
