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

// The configuration. ReadConfig: 0 with a new reference (loaded with recovery when none is held).
int32_t TuloCore_ReadConfig(json_t** out);
// Merges changes into a copy and writes it: -1 null changes, else TuloCore_WriteConfig's result.
int32_t TuloCore_UpdateConfig(json_t* changes);
// Replaces the held configuration with config (a reference is taken) or, with null, writes
// the held one (the default when none is held). 0, -1 no configuration, -2 not persisted.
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
