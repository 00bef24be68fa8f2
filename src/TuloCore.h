// TuloCore.h
// The controller's platform layer: the device identity, start-up of the task worker and the
// platform services, one pass of the main loop, the configuration store "config.json" and the
// restart deadline that ends the process for a re-execution.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComValue.h"

struct json_t;
struct Button;
struct CloudClientSession;

// The product's device-type uuid: the first four bytes prefix every device id of the product.
inline constexpr const char* TuloCore_DEVICE_TYPE_UUID = "5f3c9a1e-7b24-4d6e-9a08-c1e2b3d4f506";
inline constexpr const char* TuloCore_DEFAULT_TZ = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
inline constexpr uint32_t TuloCore_SOFTWARE_VERSION = 132375;

// Why a restart was asked for; recorded only.
enum TuloCoreRebootReason {
    TuloCoreRebootReason_SoftwareUpdate = 3,  // a new program file was installed
    TuloCoreRebootReason_NetworkSet = 6,      // enrollment set a new network id
};

struct TuloCore {
    ComID deviceId;            // prefix of the device-type uuid, "index", and the MAC address
    ComValue networkId;        // type UUID once known; NONE until the configuration gives one
    json_t* config;            // the configuration (one owned reference)
    CloudClientSession* coreSession;  // the "Core" session; null while there is none
    uint8_t restartFlag;       // 1 = the process is to end and re-execute itself; never cleared
    uint8_t cloudDataSent;     // 1 once the delayed central-data upload was done
    uint8_t timeZoneApplied;   // 1 once TZ was set from the configuration
    int32_t restartReason;     // TuloCoreRebootReason of the last TuloCore_Reboot
    uint64_t cloudDataTime;    // monotonic ms of the delayed central-data upload
    uint64_t restartDeadline;  // monotonic ms at which restartFlag is set; 0 = none
    uint32_t publicIPv4;       // reported in the central data; nothing sets it
    Button* button;            // the registered push button, null when none
};

extern TuloCore g_TuloCore;

int32_t  TuloCore_Init(const uint8_t mac[6]);  // mac may be null; always 0
uint64_t TuloCore_Work();                      // one main-loop pass; returns the pass's monotonic ms
void     TuloCore_Dispose();
// Arms a restart delayMs from now; a later call replaces an earlier deadline.
void     TuloCore_Reboot(uint64_t delayMs, TuloCoreRebootReason reason);

// The configuration, serialised as it is written, is at most this long: a write of a larger
// one is refused and changes nothing, so that no peer can grow the file, the heap and the
// time a write takes without limit.
inline constexpr size_t TuloCore_MAX_CONFIG_BYTES = 65536;

// The configuration. ReadConfig: 0 with a new reference (loaded with recovery when none is held).
int32_t TuloCore_ReadConfig(json_t** out);
// A copy of the held configuration (the default when none is held) with changes merged in; a
// new reference, null when out of memory or changes is not an object. The held one is untouched.
json_t* TuloCore_MergeConfig(json_t* changes);
size_t  TuloCore_ConfigSize(const json_t* config);  // bytes as written; 0 when it cannot be serialised
// 1 when config may replace the held one: it serialises within TuloCore_MAX_CONFIG_BYTES, or
// (a configuration stored larger by an older version) it is no larger than the held one.
int     TuloCore_ConfigFits(const json_t* config);
// Merges changes into a copy and writes it: -1 null changes or no memory, else
// TuloCore_WriteConfig's result.
int32_t TuloCore_UpdateConfig(json_t* changes);
// Replaces the held configuration with config (a reference is taken) or, with null, writes
// the held one (the default when none is held). 0, -1 no configuration, -2 not persisted,
// -3 it does not fit (TuloCore_ConfigFits) or cannot be serialised (nothing changed).
int32_t TuloCore_WriteConfig(json_t* config);
// 0, -1 null or all-zero uuid, -2 not persisted (nothing changed), -3 JSON failure.
int32_t TuloCore_SetNetworkId(const uint8_t uuid[16]);
json_t* TuloCore_DefaultConfig();  // new reference; makes a random network id when none is set
// 0 loaded, 1 absent, -1 does not parse, -2 cannot be opened (any other error than absence).
int32_t TuloCore_LoadConfigFile(const char* path, json_t** out);

// The push button whose presses the ownership module watches. -1 null, -2 one is registered
// already (Register) or it is not the registered one (Unregister), 0.
int32_t TuloCore_RegisterButton(Button* button);
int32_t TuloCore_UnregisterButton(Button* button);

// The JSON library's allocation functions.
void* Jansson_config_malloc(size_t size);
void  Jansson_config_free(void* block);
void  g_JQ_PlaceHolder_Function_VOID();

// ---- The "Core" cloud session, its child sessions, the central data and the device key.
struct vUzuSession;
struct ComMessage;

// Settings read from the arguments at start-up (tests and development point them at loopback).
inline constexpr const char* TuloCore_ARG_ROUTER = "rp-router";
inline constexpr const char* TuloCore_ARG_ROUTER_PORT = "rp-router-port";
inline constexpr const char* TuloCore_ARG_DNS_SERVER = "dns-server";  // dotted IPv4
inline constexpr const char* TuloCore_ARG_DNS_PORT = "dns-port";
inline constexpr const char* TuloCore_ARG_NTP_SERVER = "ntp-server";
inline constexpr const char* TuloCore_ARG_NTP_PORT = "ntp-port";

enum { TuloCore_ALERT_MAIL_SIZE = 768, TuloCore_SHARE_MAIL_SIZE = 640 };

// A child of the "Core" session on the channel given (modules pass their own name, for example
// STRING "NLog"): vUzuSession_Spawn's result (0 or negative); -2 the Core session was never opened.
int32_t TuloCore_SpawnSession(const ComValue* channel, const char* sessionTypeUuid, vUzuSession** out);
void    TuloCore_UnSpawnSession(vUzuSession* session);  // nothing without a Core session

// The "Core" session's JSON handler: "Discover", "Hardware", "Read", "Write", "GetRights",
// "SetRights"; the result is the reply "code", *data its "data".
int32_t TuloCore_JSONMessageReceived(void* ctx, ComMessage* message, json_t* body, json_t** data, uint64_t now);
// Fills the cloud client's central data and announces it; nothing without a cloud client.
void    TuloCore_UpdateCloudClientData();
// The alert mail list: the number of addresses, -1 bad arguments, -2 does not fit (emptied).
int32_t TuloCore_GetAlertMailList(char* buf, int32_t size);
// The list from its two parts: the semicolon-separated share mails, then the owner's address
// unless a share already names it. Results as TuloCore_GetAlertMailList.
int32_t TuloCore_FormatAlertMailList(const char* shares, const char* owner, char* buf, int32_t size);
// The device's RSA key pair, made on the first start and kept locked by the wrap key: 0 or the
// negative step that failed (logged).
int32_t TuloCore_InitializeKey();

// Start-up and shutdown of the cloud connection: the client on "rp-router" and
// "rp-router-port", the controller's network, the "Core" session and the first central data.
void    TuloCore_ConnectCloud();
void    TuloCore_DisconnectCloud();

// The controller as the product's ownership module.
int32_t ControllerModule_Register();  // 0; -1 bad device type; -2 registration refused; -3 persistence refused
int32_t ControllerModule_Admit(void* ctx);         // 1
int32_t ControllerModule_ResetAllowed(void* ctx);  // 1
int32_t ControllerModule_Save(void* ctx, uint8_t* out, int32_t len);  // 1, -1 null buffer or len <= 0
void    ControllerModule_Restore(void* ctx, const uint8_t* state, int32_t hasState);
