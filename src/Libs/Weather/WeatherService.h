// Libs/Weather/WeatherService.h
// The service "Weather": while it runs it keeps the forecast poller alive; no device, no points.
#pragma once
#include <cstdint>

struct Service;

inline constexpr const char* WeatherService_UUID = "db065994-2082-4904-9381-ffdc428d8324";
inline constexpr const char* WeatherService_NAME = "Weather";
inline constexpr const char* WeatherService_ICON = "0000000";

struct WeatherService {
    Service* service;  // set by Services_Register (first word)
};

extern WeatherService* g_WeatherService;

// 0; 1 exists; -1 no memory; -2 Services_Register failed (logged, holder freed). Disabled by default.
int  WeatherService_Initialize();
// Unregisters the service (its Stop runs when it is running; nothing while the registry is
// disposing) and frees the holder. Nothing without holder.
void WeatherService_Dispose();

int32_t WeatherService_Start(void* user);  // 0; -1 no holder; -2 no poller (logged)
int32_t WeatherService_Stop(void* user);   // 0; -1 no holder
int32_t WeatherService_Work(void* user, uint64_t now);  // 1: the service task sleeps 1000 ms
