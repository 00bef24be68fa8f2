// Libs/Weather/Weather.h
// The weather forecast at the unit's own location, polled over HTTPS from a public forecast
// service as often as its update interval suggests: current values and the day's hourly figures.
#pragma once
#include <cstdint>

#include "Libs/LinkedList.h"

struct StateMachineTask;

// The forecast service's base address (scheme, host, optional port): the command-line setting,
// else the public service.
inline constexpr const char* Weather_ARG_URL = "weather-url";
inline constexpr const char* Weather_DEFAULT_URL = "https://api.open-meteo.com";

enum {
    Weather_VARIABLE_COUNT = 11,
    Weather_STATISTIC_COUNT = 5,
    Weather_MAX_URL = 1023,
    Weather_TIMEOUT_MS = 15000,
    Weather_DEFAULT_INTERVAL = 900,  // s
    Weather_MIN_INTERVAL = 60,
    Weather_MAX_INTERVAL = 3600,
    Weather_RETRY_MS = 60000,
    Weather_IN_FLIGHT_WAIT_MS = 5000,
    Weather_CLOCK_ERROR_POLLS = 10,  // polls in a row with an implausible clock before the error flag
    Weather_MAX_REGION = 63,         // "timezone/region" characters sent; longer sends "auto"
};
inline constexpr uint64_t Weather_CLOCK_VALID_FROM_MS = 1600000000000ull;
inline constexpr uint64_t Weather_CLOCK_VALID_TO_MS = 4102444800000ull;

// By index: the forecast service's variable names, in the request and the answer.
enum WeatherVariable {
    WeatherVariable_temperature_2m = 0,
    WeatherVariable_apparent_temperature = 1,
    WeatherVariable_relative_humidity_2m = 2,
    WeatherVariable_pressure_msl = 3,
    WeatherVariable_rain = 4,
    WeatherVariable_snowfall = 5,
    WeatherVariable_wind_speed_10m = 6,
    WeatherVariable_wind_direction_10m = 7,
    WeatherVariable_visibility = 8,
    WeatherVariable_cloud_cover = 9,
    WeatherVariable_uv_index = 10,
};
extern const char* const Weather_TypeVariable[Weather_VARIABLE_COUNT];
inline constexpr const char* Weather_PROBABILITY = "precipitation_probability";

// Of the day's hourly values (current: the "current" value). For the probability, sum repeats max.
enum WeatherStatistic {
    WeatherStatistic_current = 0,
    WeatherStatistic_max = 1,
    WeatherStatistic_avg = 2,
    WeatherStatistic_min = 3,
    WeatherStatistic_sum = 4,
};

enum WeatherResult {
    WeatherResult_fresh = 0,
    WeatherResult_stale = 1,  // also while no forecast time is known
    WeatherResult_noPoller = -1,
    WeatherResult_badIndex = -2,
    WeatherResult_notAvailable = -3,
};

// The poller; one instance g_Weather while it has subscribers.
struct Weather {
    LinkedList subscribers;        // opaque subscriber pointers; one node per subscription
    StateMachineTask* pollingTask; // "Weather/Polling"
    float values[Weather_VARIABLE_COUNT][Weather_STATISTIC_COUNT];
    uint8_t valid[Weather_VARIABLE_COUNT][Weather_STATISTIC_COUNT];
    float probability[Weather_STATISTIC_COUNT];
    uint8_t probabilityValid[Weather_STATISTIC_COUNT];
    uint64_t forecastTime;         // s since 1970 of the last good answer ("current"/"time"), 0 none
    uint64_t interval;             // s between the service's updates; 900 until an answer says
    uint8_t error;                 // 1 when the last attempt failed
    uint8_t fetchInFlight;
    int32_t implausibleClockCount; // polls in a row with a wall clock out of range
};

extern Weather* g_Weather;

// 0 added; -1 null subscriber; -2 no memory or no task. The first creates the poller (figures
// invalid, interval 900, first poll after a random 30 to 90 s). No duplicate check.
int  Weather_InitializeGlobal(void* subscriber);
void Weather_DisposeGlobal(void* subscriber);  // the last one frees the poller; null or none: nothing

// WeatherResult; *out (when not null) only for results >= 0.
int Weather_GetValue(unsigned variable, unsigned statistic, float* out);
int Weather_GetProbability(unsigned statistic, float* out);
uint64_t Weather_GetTime();      // forecast time in s; 0 when none or no poller
uint64_t Weather_GetInterval();  // s; 900 without poller
int Weather_IsFresh();           // 1 forecast time known and wall clock <= time + 2 x interval + 60
int Weather_HasError();          // 0 without poller

// The request path and query for a location and a "timezone/region" text (null or unfit: "auto").
// The time zone is percent-encoded outside the unreserved characters and '/'. Length, or -1
// when it would not fit size (or Weather_MAX_URL).
int Weather_BuildQuery(char* out, int size, double latitude, double longitude, const char* region);
// Reads one answer into the poller. 0 stored; -1 not JSON; -2 no "current" or "hourly" object;
// -3 no "current"/"time" (each logged as the service reports it; figures untouched).
int Weather_Parse(Weather* weather, const char* body, uint32_t length);
// Seconds until the next poll after a good answer.
uint64_t Weather_NextPollDelay(uint64_t forecastTime, uint64_t interval, uint64_t nowSeconds);
// The polling task.
void Weather_Work(StateMachineTask* task, uint64_t now);
