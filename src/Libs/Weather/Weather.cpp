#include "Libs/Weather/Weather.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "Libs/Args.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Random.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "TuloCore.h"

Weather* g_Weather = nullptr;

const char* const Weather_TypeVariable[Weather_VARIABLE_COUNT] = {
    "temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain", "snowfall",
    "wind_speed_10m", "wind_direction_10m",   "visibility",           "cloud_cover",  "uv_index",
};

namespace {

const char* kTag = "Weather";

constexpr const char* kNames =
    "temperature_2m,apparent_temperature,relative_humidity_2m,pressure_msl,rain,snowfall,wind_speed_10m,"
    "wind_direction_10m,visibility,cloud_cover,uv_index,precipitation_probability";

bool RegionFits(const char* region)
{
    if (!region || !region[0] || strlen(region) > Weather_MAX_REGION) return false;
    for (const char* c = region; *c; c++) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_' ||
                  *c == '+' || *c == '/' || *c == '-';
        if (!ok) return false;
    }
    return true;
}

bool Unreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A number of the answer that a float holds: 1e39 or 1.5e300 would be stored as infinity.
bool FloatFigure(const json_t* item, float* out)
{
    if (!json_is_number(item)) return false;
    *out = (float)json_number_value(item);
    return std::isfinite(*out);
}

// Figures of one hourly array: max, avg, min, sum over its numbers; all invalid without one.
// Numbers a float cannot hold count in *refused and are skipped; a sum past the float range
// leaves that one figure invalid.
void Hourly(const json_t* array, float* values, uint8_t* valid, int* refused)
{
    double max = 0, min = 0, sum = 0;
    size_t count = 0, i;
    json_t* item;
    json_array_foreach(array, i, item) {
        float f = 0;
        if (!json_is_number(item)) continue;
        if (!FloatFigure(item, &f)) {
            (*refused)++;
            continue;
        }
        double v = f;
        if (count == 0 || v > max) max = v;
        if (count == 0 || v < min) min = v;
        sum += v;
        count++;
    }
    bool any = count > 0;
    values[WeatherStatistic_max] = any ? (float)max : 0;
    values[WeatherStatistic_avg] = any ? (float)(sum / (double)count) : 0;
    values[WeatherStatistic_min] = any ? (float)min : 0;
    values[WeatherStatistic_sum] = any ? (float)sum : 0;
    for (int s = WeatherStatistic_max; s <= WeatherStatistic_sum; s++) {
        valid[s] = any && std::isfinite(values[s]);
        if (!valid[s]) values[s] = 0;
    }
}

void Figures(const json_t* current, const json_t* hourly, const char* name, float* values, uint8_t* valid,
             int* refused)
{
    json_t* now = json_object_get(current, name);
    float f = 0;
    valid[WeatherStatistic_current] = FloatFigure(now, &f);
    values[WeatherStatistic_current] = valid[WeatherStatistic_current] ? f : 0;
    if (json_is_number(now) && !valid[WeatherStatistic_current]) (*refused)++;
    Hourly(json_object_get(hourly, name), values, valid, refused);
}

void FreePoller()
{
    Weather* w = g_Weather;
    if (w->pollingTask) StateMachineWorker_DeleteTask(w->pollingTask);
    LinkedList_Dispose(&w->subscribers);
    g_Weather = nullptr;
    delete w;
}

int Fail(Weather* w, uint64_t delayMs)
{
    w->error = 1;
    if (w->pollingTask) StateMachineWorker_SuspendTask(w->pollingTask, delayMs);
    return 0;
}

void Callback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* exchange)
{
    // A poller disposed while its request ran is gone.
    Weather* w = g_Weather;
    if (!w || user != w || event == SimpleHTTPClient_Event_Progress) return;
    w->fetchInFlight = 0;
    if (event == SimpleHTTPClient_Event_Error) {
        NLOG_ERR(kTag, "Weather_Callback: Fetch failed: %s", SimpleHTTPClient_GetErrorString(exchange));
        Fail(w, Weather_RETRY_MS);
        return;
    }
    uint32_t length = 0;
    const char* body = SimpleHTTPClient_GetBody(exchange, &length);
    if (Weather_Parse(w, body, length) != 0) {
        Fail(w, Weather_RETRY_MS);
        return;
    }
    uint64_t delay = Weather_NextPollDelay(w->forecastTime, w->interval, SystemTimeMS(nullptr) / 1000);
    StateMachineWorker_SuspendTask(w->pollingTask, delay * 1000);
}

}  // namespace

int Weather_BuildQuery(char* out, int size, double latitude, double longitude, const char* region)
{
    if (!out || size <= 0) return -1;
    char zone[3 * Weather_MAX_REGION + 1];
    const char* source = RegionFits(region) ? region : "auto";
    size_t n = 0;
    for (const char* c = source; *c; c++) {
        if (Unreserved(*c) || *c == '/') zone[n++] = *c;
        else n += (size_t)snprintf(zone + n, sizeof zone - n, "%%%02X", (unsigned char)*c);
    }
    zone[n] = 0;
    int length = snprintf(out, (size_t)size,
                          "/v1/forecast?latitude=%.4f&longitude=%.4f&current=%s&hourly=%s&forecast_days=1&timezone=%s"
                          "&timeformat=unixtime&wind_speed_unit=ms",
                          latitude, longitude, kNames, kNames, zone);
    if (length < 0 || length >= size || length > Weather_MAX_URL) return -1;
    return length;
}

int Weather_Parse(Weather* w, const char* body, uint32_t length)
{
    json_t* root = body ? json_loadb(body, length, 0, nullptr) : nullptr;
    if (!root) return -1;
    json_t* current = json_object_get(root, "current");
    json_t* hourly = json_object_get(root, "hourly");
    if (!json_is_object(current) || !json_is_object(hourly)) {
        NLOG_ERR(kTag, "Weather_Parse: Response is missing 'current'/'hourly'");
        json_decref(root);
        return -2;
    }
    json_t* time = json_object_get(current, "time");
    if (!json_is_integer(time) || json_integer_value(time) <= 0) {
        NLOG_ERR(kTag, "Weather_Parse: Response is missing 'current/time'");
        json_decref(root);
        return -3;
    }
    json_t* given = json_object_get(current, "interval");
    json_int_t interval = json_is_integer(given) ? json_integer_value(given) : (json_int_t)Weather_DEFAULT_INTERVAL;
    if (interval < Weather_MIN_INTERVAL) interval = Weather_MIN_INTERVAL;
    if (interval > Weather_MAX_INTERVAL) interval = Weather_MAX_INTERVAL;
    int refused = 0;
    for (int v = 0; v < Weather_VARIABLE_COUNT; v++)
        Figures(current, hourly, Weather_TypeVariable[v], w->values[v], w->valid[v], &refused);
    Figures(current, hourly, Weather_PROBABILITY, w->probability, w->probabilityValid, &refused);
    if (refused) NLOG_ERR(kTag, "Weather_Parse: %i figure(s) that are no finite float refused", refused);
    w->probability[WeatherStatistic_sum] = w->probability[WeatherStatistic_max];
    w->probabilityValid[WeatherStatistic_sum] = w->probabilityValid[WeatherStatistic_max];
    w->forecastTime = (uint64_t)json_integer_value(time);
    w->interval = (uint64_t)interval;
    w->error = 0;
    json_decref(root);
    return 0;
}

uint64_t Weather_NextPollDelay(uint64_t forecastTime, uint64_t interval, uint64_t now)
{
    uint64_t deadline = forecastTime + interval + 15;
    if (now + 2 * interval < deadline) deadline = now + 2 * interval;
    if (deadline <= now + 60) return 60;
    return deadline - now;
}

void Weather_Work(StateMachineTask* task, uint64_t now)
{
    (void)now;
    auto* w = (Weather*)task->user;
    if (!w) return;
    if (w->fetchInFlight) {
        StateMachineWorker_SuspendTask(task, Weather_IN_FLIGHT_WAIT_MS);
        return;
    }
    uint64_t wall = SystemTimeMS(nullptr);
    if (wall < Weather_CLOCK_VALID_FROM_MS || wall > Weather_CLOCK_VALID_TO_MS) {
        if (w->implausibleClockCount < INT32_MAX) w->implausibleClockCount++;
        if (w->implausibleClockCount >= Weather_CLOCK_ERROR_POLLS) w->error = 1;
        StateMachineWorker_SuspendTask(task, Weather_RETRY_MS);
        return;
    }
    w->implausibleClockCount = 0;
    json_t* config = g_TuloCore.config;
    if (!config) {
        NLOG_ERR(kTag, "Weather_Work: Failed to read config");
        StateMachineWorker_SuspendTask(task, Weather_RETRY_MS);
        return;
    }
    int status = 0;
    double latitude = JSON_getDouble(config, "location/lat", 0, &status);
    double longitude = JSON_getDouble(config, "location/lon", 0, &status);
    const char* region = JSON_getString(config, "timezone/region", "", &status);
    if (latitude == 0 || longitude == 0) {
        NLOG_ERR(kTag, "Weather_Work: No valid location (lat/lon) in config");
        Fail(w, Weather_RETRY_MS);
        return;
    }
    SimpleHTTPClient_Config request{};
    const char* base = Args_Read(Weather_ARG_URL);
    if (!base || !base[0]) base = Weather_DEFAULT_URL;
    size_t baseLength = strlen(base);
    while (baseLength && base[baseLength - 1] == '/') baseLength--;
    int n = snprintf(request.url, sizeof request.url, "%.*s", (int)baseLength, base);
    int q = n > 0 && n < (int)sizeof request.url
                ? Weather_BuildQuery(request.url + n, (int)sizeof request.url - n, latitude, longitude, region)
                : -1;
    request.user = w;
    request.callback = Callback;
    request.timeout = Weather_TIMEOUT_MS;
    if (q < 0 || n + q > Weather_MAX_URL || SimpleHTTPClient_GET(&request) != 0) {
        NLOG_ERR(kTag, "Weather_Work: SimpleHTTPClient_GET failed");
        Fail(w, Weather_RETRY_MS);
        return;
    }
    w->fetchInFlight = 1;
    StateMachineWorker_SuspendTask(task, w->interval * 1000 + Weather_RETRY_MS);
}

int Weather_InitializeGlobal(void* subscriber)
{
    if (!subscriber) return -1;
    if (!g_Weather) {
        auto* w = new (std::nothrow) Weather();
        if (!w) return -2;
        LinkedList_Initialize(&w->subscribers);
        w->interval = Weather_DEFAULT_INTERVAL;
        w->pollingTask = StateMachineWorker_CreateTask(w, Weather_Work, "Weather", "Polling");
        if (!w->pollingTask) {
            delete w;
            return -2;
        }
        // Units started together do not all ask the service in the same second.
        StateMachineWorker_SuspendTask(w->pollingTask, (uint64_t)getRandomUInt16(30, 91) * 1000);
        g_Weather = w;
    }
    if (LinkedList_AddLast(&g_Weather->subscribers, subscriber) != 0) {
        if (g_Weather->subscribers.count == 0) FreePoller();
        return -2;
    }
    return 0;
}

void Weather_DisposeGlobal(void* subscriber)
{
    if (!subscriber || !g_Weather) return;
    LinkedList_Remove(&g_Weather->subscribers, subscriber);
    if (g_Weather->subscribers.count == 0) FreePoller();
}

namespace {

int Result(float value, uint8_t valid, float* out)
{
    if (!valid) return WeatherResult_notAvailable;
    if (out) *out = value;
    return Weather_IsFresh() ? WeatherResult_fresh : WeatherResult_stale;
}

}  // namespace

int Weather_GetValue(unsigned variable, unsigned statistic, float* out)
{
    Weather* w = g_Weather;
    if (!w) return WeatherResult_noPoller;
    if (variable >= Weather_VARIABLE_COUNT || statistic >= Weather_STATISTIC_COUNT) return WeatherResult_badIndex;
    return Result(w->values[variable][statistic], w->valid[variable][statistic], out);
}

int Weather_GetProbability(unsigned statistic, float* out)
{
    Weather* w = g_Weather;
    if (!w) return WeatherResult_noPoller;
    if (statistic >= Weather_STATISTIC_COUNT) return WeatherResult_badIndex;
    return Result(w->probability[statistic], w->probabilityValid[statistic], out);
}

uint64_t Weather_GetTime() { return g_Weather ? g_Weather->forecastTime : 0; }
uint64_t Weather_GetInterval() { return g_Weather ? g_Weather->interval : (uint64_t)Weather_DEFAULT_INTERVAL; }
int Weather_HasError() { return g_Weather ? g_Weather->error : 0; }

int Weather_IsFresh()
{
    Weather* w = g_Weather;
    if (!w || !w->forecastTime) return 0;
    return SystemTimeMS(nullptr) / 1000 <= w->forecastTime + 2 * w->interval + 60 ? 1 : 0;
}
