#include "TuloController.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/Linux/Platform.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/NLog/NLog.h"
#include "Libs/NLog/NLog_Sink_VUzu.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Progress/ProgressService.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Spotprice/SpotpriceService.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualManager.h"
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

int32_t TuloController_Init()
{
    uint8_t mac[6];
    if (get_mac_address(Platform_Interface(), mac) != 0) {
        NLOG_ERR(kTag, "Failed to get MAC from %s.", Platform_Interface());
        NLog_FlushAll();
        exit(1);
    }
    TuloCore_Init(mac);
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
    return 0;
}

int32_t TuloController_DaemonWork()
{
    TuloCore_Work();
    return g_TuloCore.restartFlag ? 2 : 0;
}

void TuloController_Dispose()
{
    ProgressService_Dispose();
    NLog_Sink_VUzu_Dispose();
    TuloCore_Dispose();
    NLog_FlushAll();
}

int32_t TuloController_Start(void* user)
{
    (void)user;
    TimeSeriesRegistry_Initialize();
    VirtualManager_Initialize();
    LogicsService_Initialize();
    HardwareService_Initialize();
    SpotpriceService_Initialize();
    WeatherService_Initialize();
    ControllerModule_Register();
    StatusLed_Initiate(22, 18, 23);
    Button* button = &g_TuloController.button;
    int32_t r = Button_InitiateLinux(button, 24, 500, 1);
    if (r != 0)
        NLOG_ERR(kTag, "Button_InitiateLinux(gpio%i) failed (%i) — the button will never fire and UM can never open",
                 24, r);
    Button_Attach(button, TuloController_ButtonEvent, nullptr);
    r = TuloCore_RegisterButton(button);
    if (r != 0) NLOG_ERR(kTag, "TuloCore_RegisterButton failed (%i) — the button is unpumped and UM can never open", r);
    return 0;
}

int32_t TuloController_Work(void* user, uint64_t now)
{
    (void)user;
    StatusLed_Work(now);
    return 0;
}

int32_t TuloController_Stop(void* user)
{
    (void)user;
    // Undone in the reverse order of the Start slot, so that a later start registers again.
    OwnerTrust_UnregisterModule();
    TuloCore_UnregisterButton(&g_TuloController.button);
    Button_Dispose(&g_TuloController.button);
    StatusLed_Dispose();
    WeatherService_Dispose();
    SpotpriceService_Dispose();
    HardwareService_Dispose();
    LogicsService_Dispose();
    VirtualManager_Dispose();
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
    // Ownership first: it is what a reset is for (and the only way out of a locked unit).
    int32_t r = OwnerTrust_Reset();
    if (r != 0) {
        // The copies stay: without the empty record they are all that holds the ownership.
        NLOG_WRN(kTag, "OwnerTrust_Reset: %i — enrollment may need one power cycle", r);
    } else {
        File_Remove(Platform_Path("/etc/tulo/owner.trust.bak"));
        File_Remove(Platform_Path("/etc/tulo/owner.trust.tmp"));
    }
    r = OwnerTrust_PurgeForeignCerts();
    if (r < 0) NLOG_WRN(kTag, "Factory reset: cert purge failed (%i) — a previous owner's share certs may remain", r);
    // The board's EEPROM, the storage and the system settings are not reset by this build.
    NLOG_ERR(kTag, "Factory reset: ownership was reset; this build cannot reset the board and the storage");
    StatusLed_Set(0, StatusLed_Blink100);
    return 0;
}
