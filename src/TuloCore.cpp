#include "TuloCore.h"

#include <jansson.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Libs/Args.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Button.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/ota.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Factory.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/Scheduler.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/Tulo_DNSClient.h"
#include "Libs/UDP/NTPClient.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

TuloCore g_TuloCore;

static const char* kTag = "TuloCore";
static const char* kConfig = "config.json";
static const char* kConfigTmp = "config.json.tmp";
static const char* kConfigBak = "config.json.bak";
static const char* kConfigCorrupt = "config.json.corrupt";

void* Jansson_config_malloc(size_t size)
{
    return size > 0x7FFFFFFFu ? nullptr : WAllocator_Alloc((int32_t)size);
}

void Jansson_config_free(void* block) { WAllocator_Free(block); }

void g_JQ_PlaceHolder_Function_VOID() {}

static void SetNetworkUuid(const uint8_t bytes[16])
{
    ComValue_Clear(&g_TuloCore.networkId);
    g_TuloCore.networkId.type = ComValue_Type_UUID;
    g_TuloCore.networkId.size = 16;
    memcpy(g_TuloCore.networkId.value.UUID, bytes, 16);
}

static void BuildDeviceId(const uint8_t mac[6])
{
    uuid type;
    uuid_Parse(&type, TuloCore_DEVICE_TYPE_UUID);
    ComID_Clear(&g_TuloCore.deviceId);
    memcpy(g_TuloCore.deviceId.prefix, type.bytes, 4);
    if (mac) memcpy(g_TuloCore.deviceId.hardware, mac, 6);
    else memcpy(g_TuloCore.deviceId.hardware, type.bytes + 10, 6);
}

json_t* TuloCore_DefaultConfig()
{
    if (g_TuloCore.networkId.type != ComValue_Type_UUID) {
        uuid fresh;
        uuid_Generate(&fresh);
        SetNetworkUuid(fresh.bytes);
    }
    char id[40];
    snprintf(id, sizeof(id), "%s", ComID_ToString(&g_TuloCore.deviceId));
    char network[200];
    snprintf(network, sizeof(network), "%s", ComValue_ToString(&g_TuloCore.networkId));
    return json_pack("{ s:i s:s s:s s:s s:o s:i }", "version", 1, "id", id, "network", network, "name", "DUC01",
                     "location", json_null(), "area", 4);
}

int32_t TuloCore_LoadConfigFile(const char* path, json_t** out)
{
    *out = nullptr;
    FILE* f = fopen(Folder_GetFullPath(path), "re");
    if (!f) {
        if (errno == ENOENT) return 1;
        NLOG_ERR(kTag, "Could not open \"%s\": %s — NOT treating it as absent", path, strerror(errno));
        return -2;
    }
    json_error_t error;
    json_t* value = json_loadf(f, 0, &error);
    fclose(f);
    if (!value) {
        NLOG_ERR(kTag, "\"%s\" exists but does not parse: %s (line %i)", path, error.text, error.line);
        return -1;
    }
    // Only an object is a configuration: anything else counts as damaged, so the fallbacks
    // are tried before a new identity is made.
    if (!json_is_object(value)) {
        NLOG_ERR(kTag, "\"%s\" exists but does not parse: %s (line %i)", path, "not an object", 1);
        json_decref(value);
        return -1;
    }
    *out = value;
    return 0;
}

// Writes the held configuration: ".tmp", flush, fsync, the old primary kept as ".bak", the
// rename, and a sync of the folder so that the renames survive a power cut.
static int32_t WriteHeldConfig()
{
    FILE* f = fopen(Folder_GetFullPath(kConfigTmp), "we");
    if (!f) {
        NLOG_ERR(kTag, "Could not open \"%s\" for writing: %s — settings will not persist. Is the volume mounted?",
                 kConfigTmp, strerror(errno));
        return -2;
    }
    int failed = 0;
    int r = json_dumpf(g_TuloCore.config, f, JSON_INDENT(1));
    if (r != 0) {
        NLOG_ERR(kTag, "Could not serialize the config to \"%s\" (%i)", kConfigTmp, r);
        failed = 1;
    } else if (fflush(f) != 0) {
        NLOG_ERR(kTag, "fflush(\"%s\") failed: %s", kConfigTmp, strerror(errno));
        failed = 1;
    } else if (fsync(fileno(f)) != 0) {
        NLOG_ERR(kTag, "fsync(\"%s\") failed: %s", kConfigTmp, strerror(errno));
        failed = 1;
    }
    if (fclose(f) != 0 && !failed) failed = 1;
    if (failed) {
        NLOG_ERR(kTag, "Settings will not persist; the stored config is untouched");
        File_Remove(Folder_GetFullPath(kConfigTmp));
        return -2;
    }
    if (File_Exist(kConfig)) {
        char bak[Folder_MAX_PATH + 1];
        snprintf(bak, sizeof(bak), "%s", Folder_GetFullPath(kConfigBak));
        remove(bak);
        if (rename(Folder_GetFullPath(kConfig), bak) != 0) {
            NLOG_ERR(kTag, "Could not demote \"%s\" — settings will not persist", kConfig);
            File_Remove(Folder_GetFullPath(kConfigTmp));
            return -2;
        }
    }
    char tmp[Folder_MAX_PATH + 1];
    snprintf(tmp, sizeof(tmp), "%s", Folder_GetFullPath(kConfigTmp));
    if (rename(tmp, Folder_GetFullPath(kConfig)) != 0) {
        NLOG_ERR(kTag, "Could not promote \"%s\" — recovery picks it up on the next boot", kConfigTmp);
        return -2;
    }
    File_SyncFolderOf(Folder_GetFullPath(kConfig));
    return 0;
}

size_t TuloCore_ConfigSize(const json_t* config)
{
    return config ? json_dumpb(config, nullptr, 0, JSON_INDENT(1)) : 0;
}

int TuloCore_ConfigFits(const json_t* config)
{
    size_t size = TuloCore_ConfigSize(config);
    if (size == 0) return 0;
    return size <= TuloCore_MAX_CONFIG_BYTES || size <= TuloCore_ConfigSize(g_TuloCore.config) ? 1 : 0;
}

int32_t TuloCore_WriteConfig(json_t* config)
{
    if (config) {
        if (!TuloCore_ConfigFits(config)) {
            NLOG_ERR(kTag, "The config of %zu bytes is refused: at most %zu are kept", TuloCore_ConfigSize(config),
                     TuloCore_MAX_CONFIG_BYTES);
            return -3;
        }
        json_incref(config);
        if (g_TuloCore.config) json_decref(g_TuloCore.config);
        g_TuloCore.config = config;
    } else if (!g_TuloCore.config) {
        g_TuloCore.config = TuloCore_DefaultConfig();
    }
    if (!g_TuloCore.config) return -1;
    return WriteHeldConfig();
}

static json_t* SoftwareDefault()
{
    return json_pack("{ s:i s:s }", "version", (int)TuloCore_SOFTWARE_VERSION, "channel", "stable");
}

// Loads "config.json", falling back to ".tmp" and ".bak"; a damaged primary without a usable
// fallback is kept aside as ".corrupt"; an unreadable one leaves every file alone.
static void LoadConfigWithRecovery()
{
    json_t* config = nullptr;
    int changed = 0;
    int writable = 1;
    int32_t primary = TuloCore_LoadConfigFile(kConfig, &config);
    int32_t fallback = 0;
    if (primary != 0) {
        fallback = TuloCore_LoadConfigFile(kConfigTmp, &config);
        if (fallback != 0) fallback = TuloCore_LoadConfigFile(kConfigBak, &config);
    }
    if (config) {
        if (primary != 0) {
            NLOG_ERR(kTag, "Recovered the config from a fallback copy (primary was %s) — rewriting the primary",
                     primary == 1 ? "missing" : "damaged");
            changed = 1;
        } else if (File_Exist(kConfigTmp)) {
            remove(Folder_GetFullPath(kConfigTmp));
        }
        g_TuloCore.config = config;
    } else if (primary == -2 || fallback == -2) {
        NLOG_ERR(kTag, "Config unreadable this boot — running on RAM defaults, stored config left untouched");
        writable = 0;
        g_TuloCore.config = TuloCore_DefaultConfig();
    } else {
        if (primary == -1) {
            char corrupt[Folder_MAX_PATH + 1];
            snprintf(corrupt, sizeof(corrupt), "%s", Folder_GetFullPath(kConfigCorrupt));
            remove(corrupt);
            if (rename(Folder_GetFullPath(kConfig), corrupt) == 0)
                NLOG_ERR(kTag, "Config damaged with no usable backup — preserved as \"%s\", regenerating (NEW network id)",
                         kConfigCorrupt);
            else
                NLOG_ERR(kTag, "Config damaged with no usable backup, quarantine rename failed — regenerating (NEW network id)");
        }
        // The default is settled below and written once.
        g_TuloCore.config = TuloCore_DefaultConfig();
        changed = 1;
    }
    json_t* c = g_TuloCore.config;
    if (!c) return;

    int status = 0;
    g_TuloCore.deviceId.productCode = (uint16_t)JSON_getInt(c, "index", 0, &status);
    const char* current = ComID_ToString(&g_TuloCore.deviceId);
    const char* stored = JSON_getString(c, "id", "", &status);
    if (!stored || strcmp(stored, current) != 0) {
        NLOG_WRN(kTag, "Warning! Device ID in config.json does not match the current device ID!");
        json_object_set_new(c, "id", json_string(current));
        changed = 1;
    }

    // The network id must be a UUID value; anything else is replaced by a new one and written.
    const char* network = JSON_getString(c, "network", nullptr, &status);
    ComValue parsed;
    ComValue_Clear(&parsed);
    int pr = network ? ComValue_Parse(network, &parsed) : -1;
    if (pr > 0 && parsed.type == ComValue_Type_UUID) {
        SetNetworkUuid(parsed.value.UUID);
    } else {
        NLOG_WRN(kTag, "Warning! Not a valid network id! (%i)", pr);
        ComValue_Clear(&g_TuloCore.networkId);
        uuid fresh;
        uuid_Generate(&fresh);
        SetNetworkUuid(fresh.bytes);
        json_object_set_new(c, "network", json_string(ComValue_ToString(&g_TuloCore.networkId)));
        changed = 1;
    }

    if (json_object_get(c, "mail")) {
        json_object_del(c, "mail");
        changed = 1;
    }
    if (json_object_get(c, "firmware")) {
        json_object_set_new(c, "software", SoftwareDefault());
        json_object_del(c, "firmware");
        changed = 1;
    } else if (!json_object_get(c, "software")) {
        json_object_set_new(c, "software", SoftwareDefault());
        changed = 1;
    }
    if (changed && writable) TuloCore_WriteConfig(nullptr);
}

int32_t TuloCore_ReadConfig(json_t** out)
{
    if (!g_TuloCore.config) LoadConfigWithRecovery();
    *out = g_TuloCore.config ? json_incref(g_TuloCore.config) : nullptr;
    return 0;
}

json_t* TuloCore_MergeConfig(json_t* changes)
{
    if (!json_is_object(changes)) return nullptr;
    json_t* copy = g_TuloCore.config ? json_deep_copy(g_TuloCore.config) : TuloCore_DefaultConfig();
    // A merge that ran out of memory half way is no configuration to keep.
    if (copy && jansson_update(changes, copy) != 0) {
        json_decref(copy);
        copy = nullptr;
    }
    return copy;
}

int32_t TuloCore_UpdateConfig(json_t* changes)
{
    if (!changes) return -1;
    json_t* copy = TuloCore_MergeConfig(changes);
    if (!copy) return -1;
    int32_t r = TuloCore_WriteConfig(copy);
    json_decref(copy);
    return r;
}

int32_t TuloCore_SetNetworkId(const uint8_t id[16])
{
    if (!id) return -1;
    uuid check;
    uuid_Set(&check, id);
    if (uuid_IsEmpty(&check)) return -1;
    json_t* saved = g_TuloCore.config ? json_incref(g_TuloCore.config) : nullptr;
    ComValue savedId = g_TuloCore.networkId;
    SetNetworkUuid(id);
    json_t* fresh = saved ? json_deep_copy(saved) : TuloCore_DefaultConfig();
    if (!fresh || json_object_set_new(fresh, "network", json_string(ComValue_ToString(&g_TuloCore.networkId))) != 0) {
        g_TuloCore.networkId = savedId;
        if (fresh) json_decref(fresh);
        if (saved) json_decref(saved);
        return -3;
    }
    int32_t r = TuloCore_WriteConfig(fresh);
    json_decref(fresh);
    if (r == 0) {
        if (saved) json_decref(saved);
        return 0;
    }
    NLOG_ERR(kTag, "Network change not persisted (%i) — keeping the current network", r);
    if (g_TuloCore.config) json_decref(g_TuloCore.config);
    g_TuloCore.config = saved;
    g_TuloCore.networkId = savedId;
    return r;
}

// The button's listeners return nothing; the window's callback says whether it opened.
static void OpenWindowOnPress(void* ctx, int32_t presses, uint64_t firstPressMs)
{
    OwnerTrust_UM_ButtonTrampoline(ctx, presses, firstPressMs);
}

int32_t TuloCore_RegisterButton(Button* button)
{
    if (!button) return -1;
    if (g_TuloCore.button) return -2;
    g_TuloCore.button = button;
    Button_Attach(button, OpenWindowOnPress, nullptr);
    return 0;
}

int32_t TuloCore_UnregisterButton(Button* button)
{
    if (!button) return -1;
    if (g_TuloCore.button != button) return -2;
    Button_Detach(button, OpenWindowOnPress, nullptr);
    g_TuloCore.button = nullptr;
    return 0;
}

// The resolver and the time server are settings, so that a development machine or a test can
// point them at loopback.
static void StartNameAndTimeClients()
{
    uint32_t dns = 0;
    in_addr a;
    const char* server = Args_Read(TuloCore_ARG_DNS_SERVER);
    if (!server || !*server) server = Tulo_DNSClient_DEFAULT_SERVER;
    if (inet_pton(AF_INET, server, &a) == 1) {
        dns = ntohl(a.s_addr);
    } else {
        NLOG_WRN(kTag, "\"%s\" is not an IPv4 address; using %s", server, Tulo_DNSClient_DEFAULT_SERVER);
        inet_pton(AF_INET, Tulo_DNSClient_DEFAULT_SERVER, &a);
        dns = ntohl(a.s_addr);
    }
    const char* port = Args_Read(TuloCore_ARG_DNS_PORT);
    int dnsPort = port && *port ? atoi(port) : Tulo_DNSClient_DEFAULT_PORT;
    if (dnsPort <= 0 || dnsPort > 65535) dnsPort = Tulo_DNSClient_DEFAULT_PORT;
    Tulo_DNSClient_Initialize(dns, uint16_t(dnsPort));

    const char* ntp = Args_Read(TuloCore_ARG_NTP_SERVER);
    const char* ntpPortText = Args_Read(TuloCore_ARG_NTP_PORT);
    int ntpPort = ntpPortText && *ntpPortText ? atoi(ntpPortText) : NTPClient_PORT;
    NTPClient_SetServer(ntp && *ntp ? ntp : NTPClient_DEFAULT_SERVER,
                        uint16_t(ntpPort > 0 && ntpPort <= 65535 ? ntpPort : NTPClient_PORT));
    if (NTPClient_InitializeGlobal() < 0) NLOG_ERR(kTag, "NTPClient_InitializeGlobal failed");
}

int32_t TuloCore_Init(const uint8_t mac[6])
{
    g_TuloCore = TuloCore{};
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
    g_TuloCore.cloudDataTime = SystemMonotonicMS(nullptr) + 30000;
    BuildDeviceId(mac);
    ComValue_Clear(&g_TuloCore.networkId);
    DateTimeMS_SetTimeZoneApplied(0);

    Folder_Create("tmp");
    if (StateMachineWorker_Initialize() != 0) NLOG_ERR(kTag, "StateMachineWorker_Initialize failed");
    if (Scheduler_Initialize() < 0) NLOG_ERR(kTag, "Scheduler_Initialize failed");
    StartNameAndTimeClients();
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);

    Folder_CreateRecursive(Platform_Path("/etc/tulo"));
    Folder_CreatePrivate(Platform_Path("/etc/tulo/certs"));

    LoadConfigWithRecovery();

    int32_t ar = Auth_Client_InitializeGlobal();
    if (ar < 0) NLOG_ERR(kTag, "Auth_Client_InitializeGlobal failed (%i)", ar);
    TuloCore_InitializeKey();
    int32_t tr = OwnerTrust_Initialize();
    if (tr < 0) NLOG_ERR(kTag, "OwnerTrust_Initialize failed (%i)", tr);
    OwnerTrust_CloudSync_BootVerify();
    OwnerTrust_Attest_Initialize();
    OwnerTrust_Factory_Initialize();
    if (BridgeHandler_Initialize() < 0) NLOG_ERR(kTag, "BridgeHandler_Initialize failed");
    TuloCore_ConnectCloud();
    OwnerTrust_Share_Initialize();

    int32_t sr = Services_InitializeGlobal();
    if (sr < 0) NLOG_ERR(kTag, "Services_InitializeGlobal failed (%i)", sr);
    if (OTA_Initialize() < 0) NLOG_ERR(kTag, "OTA_Initialize failed");
    return 0;
}

// The configured time zone, once, before anything asks for local time.
static void ApplyTimeZone()
{
    int status = 0;
    const char* tz = g_TuloCore.config ? JSON_getString(g_TuloCore.config, "timezone/TZ", TuloCore_DEFAULT_TZ, &status)
                                       : TuloCore_DEFAULT_TZ;
    setenv("TZ", tz && *tz ? tz : TuloCore_DEFAULT_TZ, 1);
    tzset();
    g_TuloCore.timeZoneApplied = 1;
    DateTimeMS_SetTimeZoneApplied(1);
}

uint64_t TuloCore_Work()
{
    uint64_t now = StateMachineWorker_Work(nullptr);
    OwnerTrust_Work(now);
    OwnerTrust_CloudSync_Work(now);
    if (g_TuloCore.button) Button_Work(g_TuloCore.button, now);
    OwnerTrust_UM_Work(now);
    NLog_Sink_File_Work(now);
    if (!g_TuloCore.cloudDataSent && now >= g_TuloCore.cloudDataTime) {
        g_TuloCore.cloudDataSent = 1;
        TuloCore_UpdateCloudClientData();
    }
    if (g_TuloCore.restartDeadline != 0 && now >= g_TuloCore.restartDeadline) g_TuloCore.restartFlag = 1;
    if (!g_TuloCore.timeZoneApplied) ApplyTimeZone();
    return now;
}

void TuloCore_Dispose()
{
    Services_DisposeGlobal();
    // Its task and session go with the worker and the cloud connection below.
    OTA_Dispose();
    Auth_Client_DisposeGlobal();
    TuloCore_DisconnectCloud();
    NTPClient_DisposeGlobal();
    Tulo_DNSClient_Dispose();
    Scheduler_Dispose();
    // Exchanges still running at the end are tasks of the worker: ended before it goes.
    SimpleHTTPClient_DisposeAll();
    StateMachineWorker_Dispose();
    if (g_TuloCore.config) {
        json_decref(g_TuloCore.config);
        g_TuloCore.config = nullptr;
    }
}

void TuloCore_Reboot(uint64_t delayMs, TuloCoreRebootReason reason)
{
    g_TuloCore.restartDeadline = SystemMonotonicMS(nullptr) + delayMs;
    g_TuloCore.restartReason = reason;
}
