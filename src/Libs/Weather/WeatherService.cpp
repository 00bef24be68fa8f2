#include "Libs/Weather/WeatherService.h"

#include <new>

#include "Libs/NLog/NLog.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Weather/Weather.h"

WeatherService* g_WeatherService = nullptr;

namespace {
const char* kTag = "Weather";
}

int32_t WeatherService_Start(void* user)
{
    if (!user) return -1;
    int r = Weather_InitializeGlobal(user);
    if (r != 0 || !g_Weather) {
        NLOG_ERR(kTag, "WeatherService: Weather_InitializeGlobal failed: %i", r);
        return -2;
    }
    return 0;
}

int32_t WeatherService_Stop(void* user)
{
    if (!user) return -1;
    Weather_DisposeGlobal(user);
    return 0;
}

int32_t WeatherService_Work(void* user, uint64_t now)
{
    (void)user;
    (void)now;
    return 1;
}

int WeatherService_Initialize()
{
    if (g_WeatherService) return 1;
    auto* holder = new (std::nothrow) WeatherService();
    if (!holder) return -1;
    int r = Services_Register(WeatherService_UUID, WeatherService_NAME, WeatherService_ICON, 0, holder);
    if (r != 0 || !holder->service) {
        NLOG_ERR(kTag, "WeatherService: Services_Register failed: %i", r);
        delete holder;
        return -2;
    }
    holder->service->user = holder;
    holder->service->Start = WeatherService_Start;
    holder->service->Stop = WeatherService_Stop;
    holder->service->Work = WeatherService_Work;
    g_WeatherService = holder;
    return 0;
}

void WeatherService_Dispose()
{
    WeatherService* holder = g_WeatherService;
    if (!holder) return;
    Services_Unregister(holder->service);
    // Stopped by the registry or not started: either way no subscription of this holder stays.
    Weather_DisposeGlobal(holder);
    g_WeatherService = nullptr;
    delete holder;
}
