#include "TuloController.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "ControllerEnroll.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/Bash.h"
#include "Libs/Bundles/Bundles.h"
#include "FactoryReset.h"
#include "McuInstall.h"
#include "Storage_Migrate.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/SystemTime.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/Linux/Platform.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/Linux/SysfsGpio.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/MD5.h"
#include "Libs/Metrics/MetricsService.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/ota.h"
#include "Libs/NLog/NLog.h"
#include "Libs/NLog/NLog_Sink_VUzu.h"
#include "Libs/Notification/NotificationService.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Progress/ProgressService.h"
#include "Libs/Replay/Replay.h"
#include "Libs/Report/ReportService.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Spotprice/SpotpriceService.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/Varnel/Oled/OledService.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/Weather/WeatherService.h"
#include "TuloCore.h"

TuloControllerHolder g_TuloController;

static const char* kTag = "TuloController";

int32_t get_mac_address(const char* interfaceName, uint8_t out[6])
{
    if (!interfaceName || strlen(interfaceName) > 15 || !out) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    memcpy(request.ifr_name, interfaceName, strlen(interfaceName));
    int r = ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    if (r != 0) return -1;
    memcpy(out, request.ifr_hwaddr.sa_data, 6);
    return 0;
}

int32_t get_default_route_interface(char out[16])
{
    FILE* f = fopen(Platform_Path("/proc/net/route"), "re");
    if (!f) return -1;
    char line[256];
    int32_t result = -1;
    if (fgets(line, sizeof(line), f)) {
        while (fgets(line, sizeof(line), f)) {
            char name[16];
            unsigned long destination = 1;
            if (sscanf(line, "%15s %lx", name, &destination) == 2 && destination == 0) {
                memcpy(out, name, sizeof(name));
                out[15] = 0;
                result = 0;
                break;
            }
        }
    }
    fclose(f);
    return result;
}

int list_mac_interfaces(char* out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return -1;
    size_t used = 0;
    int count = 0;
    for (struct ifaddrs* i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || !i->ifa_name) continue;
        const struct sockaddr_ll* link = (const struct sockaddr_ll*)i->ifa_addr;
        bool zero = true;
        for (int b = 0; b < link->sll_halen && b < 8; b++) zero = zero && link->sll_addr[b] == 0;
        if (link->sll_halen != 6 || zero) continue;
        int n = snprintf(out + used, size - used, "%s%s", count ? ", " : "", i->ifa_name);
        if (n < 0 || size_t(n) >= size - used) {
            out[used] = 0;  // the names that fit
            break;
        }
        used += size_t(n);
        count++;
    }
    freeifaddrs(all);
    return count;
}

int32_t TuloController_ReadMac(uint8_t mac[6])
{
    if (get_mac_address(Platform_Interface(), mac) == 0) return 0;
    char names[256];
    int n = list_mac_interfaces(names, sizeof(names));
    NLOG_ERR(kTag, "Failed to get MAC from %s. The unit's identity is the MAC address of that interface; "
                   "TULO_IFACE=NAME chooses another. Interfaces with a MAC here: %s.",
             Platform_Interface(), n > 0 ? names : "none");
    NLog_FlushAll();
    return -1;
}

int32_t TuloController_Init()
{
    Storage_Migrate_Run();
    uint8_t mac[6];
    if (TuloController_ReadMac(mac) != 0) exit(1);
    TuloCore_Init(mac);
    Bash_Init();
    NLog_Sink_VUzu_Start();
    ProgressService_Start();
    int32_t r = Services_Register(TuloController_SERVICE_UUID, "TuloController", "5881095", 1, &g_TuloController);
    if (r != 0) {
        NLOG_ERR(kTag, "Services_Register: Failed to initialize Service. Errorocode: %i", r);
        return -1;
    }
    Service* s = g_TuloController.service;
    s->Start = TuloController_Start;
    s->Work = TuloController_Work;
    s->Stop = TuloController_Stop;
    TuloController_FillOTASlots();
    return 0;
}

// ---- The program download.

namespace {

constexpr const char* kSoftwareFile = "/tmp/software.bin";
constexpr const char* kProgramFile = "TuloController";

struct Download {
    int state;  // OTA_State
    int progress;
    char url[SimpleHTTPClient_MAX_URL];
    uint8_t md5[16];
};
Download s_Download;

void DownloadCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* c)
{
    (void)user;
    if (event == SimpleHTTPClient_Event_Progress) {
        if (c->contentLength > 0) s_Download.progress = int(int64_t(c->transferred) * 100 / c->contentLength);
        return;
    }
    if (event == SimpleHTTPClient_Event_Error) {
        NLOG_ERR(kTag, "OTA_CheckLatestCallback: HTTP error (%s)", SimpleHTTPClient_GetErrorString(c));
        s_Download.state = OTA_State_DownloadFailed;
        return;
    }
    s_Download.progress = 100;
    int r = TuloController_OTAInstall(Platform_Path(kSoftwareFile), s_Download.md5);
    File_Remove(Platform_Path(kSoftwareFile));
    if (r != 0) {
        NLOG_ERR(kTag, "TuloController_OTAStart: the download was not installed (%i)", r);
        s_Download.state = OTA_State_InstallFailed;
        return;
    }
    s_Download.state = OTA_State_Installed;
    TuloCore_Reboot(4000, TuloCoreRebootReason_SoftwareUpdate);
}

int BeginDownload()
{
    SimpleHTTPClient_Config c = {};
    snprintf(c.url, sizeof c.url, "%s", s_Download.url);
    c.user = &s_Download;  // what a stop or a pause cancels by
    c.callback = DownloadCallback;
    memcpy(c.md5, s_Download.md5, 16);
    c.maxSize = TuloController_MAX_PROGRAM;  // "/tmp" is the unit's memory
    c.timeout = 30000;
    snprintf(c.filePath, sizeof c.filePath, "%s", kSoftwareFile);  // a platform path: the client resolves it
    int r = SimpleHTTPClient_DOWNLOAD(&c);
    if (r != 0) {
        NLOG_ERR(kTag, "TuloController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i", r);
        return -1;
    }
    s_Download.state = OTA_State_Downloading;
    s_Download.progress = 0;
    return 0;
}

}  // namespace

void TuloController_FillOTASlots()
{
    if (!g_OTA) return;
    // A new table has no download behind it yet (a test program starts the core many times).
    s_Download = Download{};
    g_OTA->Start = TuloController_OTAStart;
    g_OTA->Stop = TuloController_OTAStop;
    g_OTA->Pause = TuloController_OTAPause;
    g_OTA->Resume = TuloController_OTAResume;
    g_OTA->Status = TuloController_OTAStatus;
}

int32_t TuloController_OTAStart(const char* url, const uint8_t md5[16])
{
    if (!url || !md5 || strlen(url) >= sizeof s_Download.url) return -1;
    if (s_Download.state == OTA_State_Downloading || s_Download.state == OTA_State_Paused ||
        s_Download.state == OTA_State_Installed)
        return -1;
    snprintf(s_Download.url, sizeof s_Download.url, "%s", url);
    memcpy(s_Download.md5, md5, 16);
    return BeginDownload();
}

int TuloController_OTAStop()
{
    // Ended without its callback: nothing of this download can be installed afterwards.
    SimpleHTTPClient_CancelByUser(&s_Download);
    if (s_Download.state != OTA_State_Installed) s_Download.state = OTA_State_Idle;
    s_Download.progress = 0;
    return 0;
}

int TuloController_OTAPause()
{
    if (s_Download.state != OTA_State_Downloading) return -1;
    SimpleHTTPClient_CancelByUser(&s_Download);
    s_Download.state = OTA_State_Paused;
    return 0;
}

int TuloController_OTAResume()
{
    if (s_Download.state != OTA_State_Paused) return -1;
    return BeginDownload();
}

int TuloController_OTAStatus(int* progress)
{
    if (progress) *progress = s_Download.progress;
    return s_Download.state;
}

int TuloController_OTAInstall(const char* image, const uint8_t md5[16])
{
    int size = 0;
    uint8_t* bytes = File_ReadAllToHeap(image, TuloController_MAX_PROGRAM, &size);
    if (!bytes) return -1;
    uint8_t digest[16] = {};
    MD5_Context ctx;
    bool hashed = MD5_Init(&ctx) == 0 && MD5_Update(&ctx, bytes, uint32_t(size)) == 0 && MD5_Final(digest, &ctx) == 0;
    if (!hashed || memcmp(digest, md5, 16) != 0) {
        WAllocator_Free(bytes);
        return -2;
    }
    // Through ".tmp", sync and rename: a power cut leaves the old program or the new one.
    int r = File_WriteDurable(kProgramFile, bytes, size, 0755);
    WAllocator_Free(bytes);
    return r == 0 || r == -6 ? 0 : -3;
}

int32_t TuloController_DaemonWork()
{
    TuloCore_Work();
    return g_TuloCore.restartFlag ? 2 : 0;
}

void TuloController_Dispose()
{
    Bash_Dispose();
    ProgressService_Dispose();
    NLog_Sink_VUzu_Dispose();
    TuloCore_Dispose();
    NLog_FlushAll();
}

int32_t TuloController_Start(void* user)
{
    (void)user;
    TimeSeriesRegistry_Initialize();
    Alarms_Initialize();
    Replay_Initialize();
    VirtualManager_Initialize();
    LogicsService_Initialize();
    HardwareService_Initialize();
    McuInstall_Initialize(g_Hardware);  // still null here: bound once "Hardware" made its board
    OledService_Initialize();
    // After "Logics" and "Oled", so that the applications and pages of installed bundles register at once.
    Bundles_Initialize();
    SpotpriceService_Initialize();
    WeatherService_Initialize();
    MetricsService_Initialize();
    ReportService_Initialize();
    NotificationService_Initialize();
    ModbusService_Initialize();
    ShellyService_Initialize();
    ControllerModule_Register();
    StatusLed_Initiate(22, 18, 23);
    Button* button = &g_TuloController.button;
    int32_t r = Button_InitiateLinux(button, 24, 500, 1);
    if (r != 0 && SysfsGpio_Present())
        NLOG_ERR(kTag, "Button_InitiateLinux(gpio%i) failed (%i) — the button will never fire and UM can never open",
                 24, r);
    Button_Attach(button, TuloController_ButtonEvent, nullptr);
    r = TuloCore_RegisterButton(button);
    if (r != 0) NLOG_ERR(kTag, "TuloCore_RegisterButton failed (%i) — the button is unpumped and UM can never open", r);
    ControllerEnroll_Initialize();
    return 0;
}

int32_t TuloController_Work(void* user, uint64_t now)
{
    (void)user;
    ControllerEnroll_Work(now);
    StatusLed_Work(now);
    FactoryResetMcu_Work(now);
    McuInstall_Work(now);
    return 0;
}

int32_t TuloController_Stop(void* user)
{
    (void)user;
    // Undone in the reverse order of the Start slot, so that a later start registers again.
    ControllerEnroll_Dispose();
    OwnerTrust_UnregisterModule();
    TuloCore_UnregisterButton(&g_TuloController.button);
    Button_Dispose(&g_TuloController.button);
    StatusLed_Dispose();
    NotificationService_Dispose();
    ReportService_Dispose();
    MetricsService_Dispose();
    WeatherService_Dispose();
    SpotpriceService_Dispose();
    // Its devices point into the point model, which goes next.
    ShellyService_Dispose();
    ModbusService_Dispose();
    HardwareService_Dispose();
    // The applications of the bundles go with "Logics": a later start registers them again.
    Bundles_Dispose();
    OledService_Dispose();
    LogicsService_Dispose();
    VirtualManager_Dispose();
    // Its sessions hold series open.
    Replay_Dispose();
    Alarms_Dispose();
    TimeSeriesRegistry_Dispose();
    return 0;
}

void TuloController_ButtonEvent(void* ctx, int32_t presses, uint64_t firstPressMs)
{
    (void)ctx;
    (void)firstPressMs;
    if (presses == 5) TuloController_FactoryReset();
}

int32_t TuloController_FactoryReset()
{
    const OwnerTrustModule* module = OwnerTrust_GetModule();
    if (!module || !module->resetAllowed || module->resetAllowed(module->ctx) != 1) {
        NLOG_WRN(kTag, "Factory reset refused by the module");
        StatusLed_Set(0, StatusLed_Blink100);
        return -1;
    }
    ControllerEnroll_SetResetInProgress();
    if (OwnerTrust_UM_IsOpen()) OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
    // Ownership first: it is what a reset is for (and the only way out of a locked unit).
    int32_t r = OwnerTrust_Reset();
    if (r != 0) {
        // The copies stay: without the empty record they are all that holds the ownership.
        NLOG_WRN(kTag, "OwnerTrust_Reset: %i — enrollment may need one power cycle", r);
    } else {
        File_Remove(Platform_Path("/etc/tulo/owner.trust.bak"));
        File_Remove(Platform_Path("/etc/tulo/owner.trust.tmp"));
        // The card may still hold the previous owner's record (its format can fail): the
        // next starts must not copy it back.
        if (File_WriteDurable(Platform_Path(Storage_Migrate_RESET_MARKER), "reset\n", 6, File_MODE_PRIVATE) != 0)
            NLOG_WRN(kTag, "Factory reset: the reset marker could not be written");
    }
    r = OwnerTrust_PurgeForeignCerts();
    if (r < 0) NLOG_WRN(kTag, "Factory reset: cert purge failed (%i) — a previous owner's share certs may remain", r);
    // The red LED blinks fast until the reset script takes it over.
    StatusLed_Set(0, StatusLed_Blink100);
    FactoryResetMcu_Start(g_Hardware, SystemMonotonicMS(nullptr), TuloController_FactoryReset_Finish);
    return 0;
}

void TuloController_FactoryReset_Finish()
{
    NLog_FlushAll();
    NLOG_WRN(kTag, "Factory reset: handing over to the embedded reset script (/tmp)");
    int r = TuloController_FactoryReset_RunScript();
    if (r != 0) NLOG_ERR(kTag, "Factory reset: the reset script could not be started (%i)", r);
}
