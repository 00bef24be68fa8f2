#include "Libs/Spotprice/Spotprice.h"

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "Libs/Args.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "TuloCore.h"

Spotprice* g_Spotprice = nullptr;

namespace {

const char* kTag = "Spotprice";

const char* BaseUrl()
{
    const char* url = Args_Read(Spotprice_ARG_URL);
    return url && url[0] ? url : Spotprice_DEFAULT_URL;
}

// The host of the base address: the source named in the series description.
void SourceName(char* out, size_t size)
{
    const char* url = BaseUrl();
    const char* host = strstr(url, "://");
    host = host ? host + 3 : url;
    size_t n = strcspn(host, ":/");
    snprintf(out, size, "%.*s", (int)n, host);
}

void SetMetadata()
{
    char source[128];
    SourceName(source, sizeof source);
    char description[192];
    snprintf(description, sizeof description, "Day-ahead spotpriser från %s", source);
    TimeSeriesMeta_Set(Spotprice_SERIES_UUID, Spotprice_SERIES_NAME, description);
}

int ConfiguredArea()
{
    int status = 0;
    return g_TuloCore.config ? JSON_getInt(g_TuloCore.config, "area", Spotprice_DEFAULT_AREA, &status)
                             : Spotprice_DEFAULT_AREA;
}

bool ClockValid(uint64_t wallMs)
{
    return wallMs >= Spotprice_CLOCK_VALID_FROM_MS && wallMs <= Spotprice_CLOCK_VALID_TO_MS;
}

// The stored price of the slot holding t: true and *value, *slot (its start).
bool ReadSlot(Spotprice* engine, uint64_t t, float* value, uint64_t* slot)
{
    ComValue v{};
    uint64_t at = t;
    if (TimeSeries_GetValue(engine->series, &at, &v, 0) != TimeSeriesGetResult_found) return false;
    if (v.type == ComValue_Type_FLOAT) *value = v.value.FLOAT;
    else *value = ComValue_ToFloat(&v);
    if (slot) *slot = at;
    return true;
}

void ResetStats(SpotpriceSpanStats* s)
{
    s->min = Spotprice_NO_MIN;
    s->max = Spotprice_NO_MAX;
    s->mid = 0;
    s->avg = NAN;
}

// The walk over [from, to) in 15-minute steps: the first slot wins on equal extremes.
int SpanStats(Spotprice* engine, uint64_t from, uint64_t to, SpotpriceSpanStats* out)
{
    ResetStats(out);
    if (!engine || !engine->series) return -1;
    float sum = 0;
    uint32_t count = 0;
    for (uint64_t t = from; t < to; t += Spotprice_INTERVAL_MS) {
        float value;
        uint64_t slot;
        if (!ReadSlot(engine, t, &value, &slot)) continue;
        sum += value;
        count++;
        if (value < out->min) {
            out->min = value;
            DateTimeMS_SetEpoch(&out->minTime, slot);
        }
        if (value > out->max) {
            out->max = value;
            DateTimeMS_SetEpoch(&out->maxTime, slot);
        }
    }
    if (count == 0) return -1;
    out->mid = (out->max - out->min) * 0.5f + out->min;
    out->avg = sum / (float)count;
    return 0;
}

// Local midnight of the day of dt, days later (0 today).
bool LocalMidnight(const DateTimeMS* dt, int days, DateTimeMS* out)
{
    *out = *dt;
    if (DateTimeMS_Set(out, -1, -1, -1, 0, 0, 0, 0) != 0) return false;
    if (days) DateTimeMS_AddDays(out, days);
    return true;
}

void Callback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* exchange);

// Schedules the next try of a failed fetch, never later than the next daily poll.
void ScheduleRetry(Spotprice* engine)
{
    // Both days of one round may fail: the round counts once.
    uint64_t wall = SystemTimeMS(nullptr);
    if (engine->retryAtMs > wall) return;
    constexpr uint32_t steps = sizeof Spotprice_RETRY_MINUTES / sizeof Spotprice_RETRY_MINUTES[0];
    uint32_t minutes = Spotprice_RETRY_MINUTES[std::min(engine->failures, steps - 1)];
    if (engine->failures < UINT32_MAX) engine->failures++;
    uint64_t at = wall + (uint64_t)minutes * 60000;
    if (engine->nextPollMs > wall && engine->nextPollMs < at) at = engine->nextPollMs;
    engine->retryAtMs = at;
    NLOG_WRN(kTag, "Spotprice: fetch failed %u time(s) in a row; trying again in %u min", engine->failures, minutes);
    if (engine->pollingTask) StateMachineWorker_SuspendTaskUntil(engine->pollingTask, at);
}

// Polls today and, from 16:15 on, tomorrow; the polling task then waits for the next 16:15.
void PollDays(Spotprice* engine)
{
    DateTimeMS now{};
    uint64_t wall = SystemTimeMS(nullptr);
    DateTimeMS today{}, pollAt{};
    if (DateTimeMS_SetEpoch(&now, wall) != 0 || !LocalMidnight(&now, 0, &today)) {
        // No local time yet: nothing can name the day to ask for.
        StateMachineWorker_SuspendTask(engine->pollingTask, Spotprice_START_DELAY_MS);
        return;
    }
    engine->retryAtMs = 0;
    SpotpriceServer_Poll(engine, &today);
    pollAt = today;
    DateTimeMS_Set(&pollAt, -1, -1, -1, Spotprice_POLL_HOUR, Spotprice_POLL_MINUTE, 0, 0);
    if (wall >= pollAt.epochMs) {
        DateTimeMS tomorrow = today;
        DateTimeMS_AddDays(&tomorrow, 1);
        SpotpriceServer_Poll(engine, &tomorrow);
        DateTimeMS_AddDays(&pollAt, 1);
    }
    engine->nextPollMs = pollAt.epochMs;
    // A request that could not even start asked for its retry already.
    StateMachineWorker_SuspendTaskUntil(engine->pollingTask,
                                        engine->retryAtMs > wall ? engine->retryAtMs : pollAt.epochMs);
}

}  // namespace

uint64_t Spotprice_LocalWholeHour(const DateTimeMS* dt)
{
    // From the broken-down local time rather than a mktime round trip: the repeated hour of
    // the autumn change must not map onto its twin.
    uint64_t into = (uint64_t)dt->localTm.tm_min * 60000 + (uint64_t)dt->localTm.tm_sec * 1000 + dt->epochMs % 1000;
    return dt->epochMs >= into ? dt->epochMs - into : 0;
}

int Spotprice_OpenSeries(Spotprice* engine)
{
    TimeSeries* ts = nullptr;
    int r = TimeSeriesRegistry_Acquire(Spotprice_SERIES_UUID, 1, &ts);
    if (r == TimeSeriesAcquireResult_ok && ts->interval != Spotprice_INTERVAL_MS) {
        NLOG_WRN(kTag, "CDB interval mismatch. Expected %llu, got %llu! Resetting database!",
                 (unsigned long long)Spotprice_INTERVAL_MS, (unsigned long long)ts->interval);
        TimeSeries_Delete(ts);
        TimeSeriesRegistry_Release(Spotprice_SERIES_UUID, 1);
        ts = nullptr;
        r = TimeSeriesRegistry_Acquire(Spotprice_SERIES_UUID, 1, &ts);
        if (r != TimeSeriesAcquireResult_newFile) {
            NLOG_ERR(kTag, "Failed to re-initiate empty CDB. Errorcode: %i", r);
            if (r == TimeSeriesAcquireResult_ok) TimeSeriesRegistry_Release(Spotprice_SERIES_UUID, 1);
            engine->series = nullptr;
            return -3;
        }
    }
    if (r == TimeSeriesAcquireResult_ok) {
        engine->series = ts;
        SetMetadata();
        return 0;
    }
    if (r != TimeSeriesAcquireResult_newFile) {
        NLOG_ERR(kTag, "Failed to initiate CDB. Errorcode: %i", r);
        engine->series = nullptr;
        return -1;
    }
    int c = TimeSeries_Create(ts, Spotprice_SERIES_START_MS, Spotprice_INTERVAL_MS, ComValue_Type_FLOAT);
    if (c != 0) {
        NLOG_ERR(kTag, "Failed to create CDB on disk. Errorcode: %i", c);
        TimeSeriesRegistry_Release(Spotprice_SERIES_UUID, 1);
        engine->series = nullptr;
        return -2;
    }
    TimeSeries_SetUnit(ts, Spotprice_UNIT);  // writes the header
    engine->series = ts;
    SetMetadata();
    return 0;
}

int Spotprice_Update(Spotprice* engine)
{
    if (!engine->series) {
        Spotprice_OpenSeries(engine);
        return 1;
    }
    uint64_t wall = SystemTimeMS(nullptr);
    if (!ClockValid(wall)) {
        NLOG_WRN(kTag, "Spotprice_Update: wall-clock not yet valid (epoch %llu ms); deferring update until time sync",
                 (unsigned long long)wall);
        return 1;
    }
    DateTimeMS now{}, today{}, tomorrow{}, afterTomorrow{}, monthStart{};
    if (DateTimeMS_SetEpoch(&now, wall) != 0 || !LocalMidnight(&now, 0, &today) ||
        !LocalMidnight(&now, 1, &tomorrow) || !LocalMidnight(&now, 2, &afterTomorrow))
        return 1;
    monthStart = today;
    if (DateTimeMS_Set(&monthStart, -1, -1, 1, 0, 0, 0, 0) != 0) return 1;

    float price;
    if (ReadSlot(engine, wall, &price, nullptr)) engine->now = price;
    SpanStats(engine, today.epochMs, tomorrow.epochMs, &engine->today);
    SpanStats(engine, Spotprice_LocalWholeHour(&now), afterTomorrow.epochMs, &engine->forward);
    SpanStats(engine, monthStart.epochMs, wall, &engine->month);
    return 0;
}

void Spotprice_Work(StateMachineTask* task, uint64_t now)
{
    (void)now;
    auto* engine = (Spotprice*)task->user;
    if (!engine) return;
    if (task == engine->updateTask) {
        Spotprice_Update(engine);
        uint64_t wall = SystemTimeMS(nullptr);
        StateMachineWorker_SuspendTaskUntil(task, (wall / 60000 + 1) * 60000);
        int area = ConfiguredArea();
        if (area == engine->area) return;
        engine->area = area;
        NLOG_WRN(kTag, "Spotprice: Change in area-code detected! Forcing a poll...");
    }
    PollDays(engine);
}

int Spotprice_Initialize(Spotprice* engine)
{
    memset((void*)engine, 0, sizeof *engine);
    LinkedList_Initialize(&engine->subscribers);
    engine->now = NAN;  // no price until a slot had one
    ResetStats(&engine->today);
    ResetStats(&engine->forward);
    ResetStats(&engine->month);
    Spotprice_OpenSeries(engine);
    Spotprice_Update(engine);
    engine->pollingTask = StateMachineWorker_CreateTask(engine, Spotprice_Work, "Spotprice", "Polling");
    engine->updateTask = StateMachineWorker_CreateTask(engine, Spotprice_Work, "Spotprice", "Update");
    if (!engine->pollingTask || !engine->updateTask) {
        Spotprice_Dispose(engine);
        return -1;
    }
    StateMachineWorker_SuspendTask(engine->pollingTask, Spotprice_START_DELAY_MS);
    StateMachineWorker_SuspendTask(engine->updateTask, Spotprice_START_DELAY_MS);
    return 0;
}

void Spotprice_Dispose(Spotprice* engine)
{
    if (!engine) return;
    if (engine->pollingTask) StateMachineWorker_DeleteTask(engine->pollingTask);
    if (engine->updateTask) StateMachineWorker_DeleteTask(engine->updateTask);
    engine->pollingTask = engine->updateTask = nullptr;
    if (engine->series) {
        TimeSeries_Sync(engine->series);
        TimeSeriesRegistry_Release(Spotprice_SERIES_UUID, 1);
        engine->series = nullptr;
    }
    LinkedList_Dispose(&engine->subscribers);
}

int Spotprice_InitializePtr(Spotprice** out)
{
    auto* engine = new (std::nothrow) Spotprice;
    if (!engine) return -1;
    if (Spotprice_Initialize(engine) != 0) {
        delete engine;
        return -2;
    }
    *out = engine;
    return 0;
}

void Spotprice_DisposePtr(Spotprice** engine)
{
    if (!engine || !*engine) return;
    Spotprice_Dispose(*engine);
    delete *engine;
    *engine = nullptr;
}

int Spotprice_InitializeGlobal(void* subscriber)
{
    if (!subscriber) return -1;
    if (!g_Spotprice) {
        Spotprice* engine = nullptr;
        if (Spotprice_InitializePtr(&engine) != 0) return -2;
        g_Spotprice = engine;
    }
    if (LinkedList_AddLast(&g_Spotprice->subscribers, subscriber) != 0) {
        if (g_Spotprice->subscribers.count == 0) Spotprice_DisposePtr(&g_Spotprice);
        return -2;
    }
    return 0;
}

void Spotprice_DisposeGlobal(void* subscriber)
{
    if (!subscriber || !g_Spotprice) return;
    LinkedList_Remove(&g_Spotprice->subscribers, subscriber);
    if (g_Spotprice->subscribers.count == 0) Spotprice_DisposePtr(&g_Spotprice);
}

int SpotpriceServer_GetValue(Spotprice* engine, DateTimeMS* time, float* out)
{
    if (!engine || !engine->series || !time) return -2;
    float value;
    uint64_t slot;
    if (!ReadSlot(engine, time->epochMs, &value, &slot)) return -1;
    if (DateTimeMS_SetEpoch(time, slot) != 0) return -2;
    if (out) *out = value;
    return 0;
}

int SpotpriceServer_Getvalues(Spotprice* engine, const DateTimeMS* from, SpotpriceValue* records, int count)
{
    if (!engine || !engine->series || !from || !records) return -1;
    uint64_t t = Spotprice_LocalWholeHour(from);
    for (int i = 0; i < count; i++, t += Spotprice_INTERVAL_MS) {
        SpotpriceValue* r = &records[i];
        r->flags &= (uint8_t)~(Spotprice_FLAG_SELECTED | Spotprice_FLAG_PRICED);
        r->value = 0;
        DateTimeMS_SetEpoch(&r->time, t);
        float value;
        if (ReadSlot(engine, t, &value, nullptr)) {
            r->value = value;
            r->flags |= Spotprice_FLAG_PRICED;
        }
    }
    return 0;
}

void SpotpriceServer_Sortvalues(SpotpriceValue* records, int count, int byTime, int descending)
{
    if (!records || count < 2) return;
    // Stable, so that among equal prices the earlier slot keeps its place; the settings travel
    // in the comparator, so callers never share a sort context.
    std::stable_sort(records, records + count, [byTime, descending](const SpotpriceValue& a, const SpotpriceValue& b) {
        if (byTime) return descending ? a.time.epochMs > b.time.epochMs : a.time.epochMs < b.time.epochMs;
        bool pa = a.flags & Spotprice_FLAG_PRICED, pb = b.flags & Spotprice_FLAG_PRICED;
        if (pa != pb) return pa;
        if (!pa) return false;
        return descending ? a.value > b.value : a.value < b.value;
    });
}

int SpotpriceServer_GetSpanStats(Spotprice* engine, const DateTimeMS* from, const DateTimeMS* to,
                                 SpotpriceSpanStats* out)
{
    if (!out) return -1;
    if (!from || !to) {
        ResetStats(out);
        return -1;
    }
    return SpanStats(engine, from->epochMs, to->epochMs, out);
}

int SpotpriceServer_Poll(Spotprice* engine, const DateTimeMS* day)
{
    if (!engine || !day) return -2;
    int area = engine->area;
    if (area < 1 || area > 4) area = ConfiguredArea();
    if (area < 1 || area > 4) {
        NLOG_ERR(kTag, "Spotprice: Invalid area (%i)", area);
        return -1;
    }
    SimpleHTTPClient_Config config{};
    const char* base = BaseUrl();
    size_t baseLength = strlen(base);
    while (baseLength && base[baseLength - 1] == '/') baseLength--;
    int n = snprintf(config.url, sizeof config.url, "%.*s", (int)baseLength, base);
    if (n > 0 && (size_t)n < sizeof config.url)
        n += snprintf(config.url + n, sizeof config.url - (size_t)n, Spotprice_PATH_FORMAT,
                      day->localTm.tm_year + 1900, day->localTm.tm_mon + 1, day->localTm.tm_mday, area);
    if (n <= 0 || (size_t)n >= sizeof config.url) {
        NLOG_ERR(kTag, "Spotprice: price service address too long");
        return -2;
    }
    config.user = engine;
    config.callback = Callback;
    config.timeout = Spotprice_TIMEOUT_MS;
    int r = SimpleHTTPClient_GET(&config);
    if (r != 0) {
        NLOG_ERR(kTag, "Spotprice: SimpleHTTPClient_GET failed: %i", r);
        ScheduleRetry(engine);
        return -2;
    }
    return 0;
}

int Spotprice_ParseTime(const char* text, uint64_t* outMs)
{
    if (!text || !outMs) return -1;
    struct tm fields {};
    int consumed = 0;
    if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
               &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &consumed) != 6 || consumed != 19)
        return -1;
    if (fields.tm_year < 1970 || fields.tm_mon < 1 || fields.tm_mon > 12 || fields.tm_mday < 1 ||
        fields.tm_mday > 31 || fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60)
        return -1;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    const char* rest = text + consumed;
    if (*rest == '.')
        for (rest++; *rest >= '0' && *rest <= '9'; rest++) {}
    time_t seconds;
    if (*rest == 0) {
        fields.tm_isdst = -1;
        seconds = mktime(&fields);
    } else {
        long offset = 0;
        if (*rest == 'Z' && rest[1] == 0) {
            offset = 0;
        } else if (*rest == '+' || *rest == '-') {
            int hours = 0, minutes = 0, used = 0;
            if (sscanf(rest + 1, "%2d:%2d%n", &hours, &minutes, &used) == 2 && used == 5 && rest[6] == 0) {
            } else if (sscanf(rest + 1, "%2d%2d%n", &hours, &minutes, &used) == 2 && used == 4 && rest[5] == 0) {
            } else {
                return -1;
            }
            if (hours > 23 || minutes > 59) return -1;
            offset = (hours * 60L + minutes) * 60L * (*rest == '-' ? -1 : 1);
        } else {
            return -1;
        }
        seconds = timegm(&fields) - offset;
    }
    if (seconds < 0) return -1;
    *outMs = (uint64_t)seconds * 1000;
    return 0;
}

int Spotprice_StoreAnswer(Spotprice* engine, const char* body, uint32_t length)
{
    json_t* root = body ? json_loadb(body, length, 0, nullptr) : nullptr;
    if (!root) {
        NLOG_ERR(kTag, "Spotprice_Callback: Failed to parse JSON response.");
        return -1;
    }
    if (!json_is_array(root)) {
        json_decref(root);
        return -2;
    }
    size_t i;
    json_t* item;
    int failed = 0, firstFailure = 0, badTimes = 0, badPrices = 0;
    const char* firstBadTime = "";
    json_array_foreach(root, i, item) {
        json_t* price = json_object_get(item, "SEK_per_kWh");
        if (!json_is_number(price)) continue;
        const char* start = json_string_value(json_object_get(item, "time_start"));
        uint64_t t = 0;
        if (Spotprice_ParseTime(start, &t) != 0) {
            if (badTimes++ == 0) firstBadTime = start ? start : "";
            continue;
        }
        // A figure past the float range would be stored as infinity and become the day's maximum.
        float ore = (float)(json_number_value(price) * 100.0);
        if (!std::isfinite(ore)) {
            badPrices++;
            continue;
        }
        if (!engine->series) continue;
        ComValue v{};
        ComValue_SetFloat(&v, ore, 1);
        int r = TimeSeries_SetValue(engine->series, &t, &v, 1);
        if (r != TimeSeriesSetResult_written && r != TimeSeriesSetResult_sameValue && failed++ == 0) firstFailure = r;
    }
    // One line per cause and answer: a server answering thousands of bad entries must not flood
    // the log. The text is copied out before the answer is freed.
    if (badTimes)
        NLOG_ERR(kTag, "Failed to parse time \"%.40s\" (%i entries with a bad time_start)", firstBadTime, badTimes);
    if (badPrices)
        NLOG_ERR(kTag, "Spotprice_Callback: %i price(s) that are no finite float refused", badPrices);
    json_decref(root);
    // One line per answer: a server answering a year out of range must not flood the log.
    if (failed)
        NLOG_ERR(kTag, "Spotprice_Callback: Failed to insert value into TimeSeries. Errorcode: %i (%i value(s))",
                 firstFailure, failed);
    if (engine->series) TimeSeries_Sync(engine->series);
    return 0;
}

namespace {

void Callback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* exchange)
{
    // An engine disposed while its request ran is gone; a new one reads the same series.
    Spotprice* engine = g_Spotprice;
    if (!engine || user != engine || event == SimpleHTTPClient_Event_Progress) return;
    if (event == SimpleHTTPClient_Event_Error) {
        NLOG_ERR(kTag, "Spotprice_Callback: Error fetching spotprice! Errorcode: %i", exchange ? exchange->result : -1);
        ScheduleRetry(engine);
        return;
    }
    uint32_t length = 0;
    const char* body = SimpleHTTPClient_GetBody(exchange, &length);
    if (Spotprice_StoreAnswer(engine, body, length) != 0) {
        ScheduleRetry(engine);
        return;
    }
    engine->failures = 0;
}

}  // namespace

int32_t Spotprice_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now)
{
    (void)user;
    (void)now;
    if (!message) return -1;
    if (message->method.type == ComValue_Type_STRING && strcmp(message->method.value.STRING, "Discover") == 0) {
        if (data) *data = json_pack("{s:i}", "version", 1);
        return 0;
    }
    (void)body;
    NLOG_INF(kTag, "Spotprice: message %s", ComValue_ToString(&message->method));
    return 0;
}
