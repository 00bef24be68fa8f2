// Libs/Spotprice/Spotprice.h
// The day-ahead electricity spot price of one price area: fetched over HTTPS into a series of
// 15-minute slots, and the figures of today, the time ahead and the month so far worked out from it.
#pragma once
#include <cstdint>

#include "Libs/DateTimeMS.h"
#include "Libs/LinkedList.h"

struct ComMessage;
struct StateMachineTask;
struct TimeSeries;
struct json_t;

// The price series: 15-minute FLOAT slots in öre/kWh, linear from 2025-11-01 00:00 UTC.
inline constexpr const char* Spotprice_SERIES_UUID = "7fbc3e1b-9d57-4d80-913b-83b6bc444069";
inline constexpr uint64_t Spotprice_INTERVAL_MS = 900000;
inline constexpr uint64_t Spotprice_SERIES_START_MS = 1761955200000ull;
inline constexpr const char* Spotprice_UNIT = "öre/kWh";
inline constexpr const char* Spotprice_SERIES_NAME = "Spotpris";

// Start values of a span's walk, kept by a span without prices.
inline constexpr float Spotprice_NO_MIN = 9999999.0f;
inline constexpr float Spotprice_NO_MAX = -9999999.0f;

// The wall clock is trusted for figures only inside [from, to] (13 September 2020, 1 January 2100).
inline constexpr uint64_t Spotprice_CLOCK_VALID_FROM_MS = 1600000000000ull;
inline constexpr uint64_t Spotprice_CLOCK_VALID_TO_MS = 4102444800000ull;

// The price service's base address (scheme, host, optional port, no path): the command-line
// setting, else the public service. Its host is the source named in the series description.
inline constexpr const char* Spotprice_ARG_URL = "spotprice-url";
inline constexpr const char* Spotprice_DEFAULT_URL = "https://www.elprisetjustnu.se";
inline constexpr const char* Spotprice_PATH_FORMAT = "/api/v1/prices/%i/%02d-%02d_SE%i.json";

enum {
    Spotprice_DEFAULT_AREA = 4,      // core configuration "area": 1..4 for SE1..SE4
    Spotprice_TIMEOUT_MS = 15000,
    Spotprice_START_DELAY_MS = 10000,  // both tasks' first run after creation
    Spotprice_POLL_HOUR = 16,        // next day's prices are asked for daily at 16:15 local
    Spotprice_POLL_MINUTE = 15,
    Spotprice_FLAG_PRICED = 0x80,    // SpotpriceValue.flags: the slot has a value
    Spotprice_FLAG_SELECTED = 0x40,  // left to the caller; cleared when a record is filled
};

// Waits after the 1st, 2nd, 3rd and every further failed fetch in a row (never past the next
// daily poll).
inline constexpr uint32_t Spotprice_RETRY_MINUTES[] = {1, 5, 15, 60};

// The statistics of one span of slots. Without any price: min 9999999, max -9999999, mid 0 and
// an avg that is not a number; a caller must not show those as prices.
struct SpotpriceSpanStats {
    float min;
    DateTimeMS minTime;  // start of the first slot holding the minimum
    float max;
    DateTimeMS maxTime;  // start of the first slot holding the maximum
    float mid;           // (max - min) x 0.5 + min
    float avg;
};

// One 15-minute slot handed to the selector block.
struct SpotpriceValue {
    float value;      // öre/kWh, 0 when missing
    DateTimeMS time;  // slot start
    uint8_t flags;    // Spotprice_FLAG_PRICED, Spotprice_FLAG_SELECTED
};

// The engine; one instance g_Spotprice while it has subscribers.
struct Spotprice {
    LinkedList subscribers;        // opaque subscriber pointers; one node per subscription
    StateMachineTask* pollingTask; // "Spotprice/Polling"
    StateMachineTask* updateTask;  // "Spotprice/Update"
    TimeSeries* series;            // held as writer; null while it could not be opened
    float now;                     // price of the current slot (kept from the last slot that had one);
                                   // not a number until one had
    SpotpriceSpanStats today;      // [00:00 today, 00:00 tomorrow), local
    SpotpriceSpanStats forward;    // [the current whole hour, 00:00 the day after tomorrow), local
    SpotpriceSpanStats month;      // [00:00 on the 1st of this month, now), local
    int area;                      // 0 until the update task read the configuration
    uint64_t nextPollMs;           // wall clock of the next daily poll, 0 before the first
    uint32_t failures;             // failed poll rounds in a row (picks the retry wait)
    uint64_t retryAtMs;            // wall clock of the scheduled retry, 0 = none
};

extern Spotprice* g_Spotprice;

// Subscribers (the spot-price logic blocks and the service). Any unique pointer.
// 0 added; -1 null subscriber; -2 the engine could not be created. No duplicate check: a
// subscriber added twice must be removed twice.
int  Spotprice_InitializeGlobal(void* subscriber);
// Removes one subscription; the last one disposes the engine. Null or no engine: nothing.
void Spotprice_DisposeGlobal(void* subscriber);

// Record lifetime. Initialize: opens the series, computes the figures once, creates both tasks
// (first run in 10 s). 0; -1 a task could not be created (nothing kept).
int  Spotprice_Initialize(Spotprice* engine);
void Spotprice_Dispose(Spotprice* engine);  // tasks deleted, series released, list freed
int  Spotprice_InitializePtr(Spotprice** out);  // 0; -1 no memory; -2 Initialize failed
void Spotprice_DisposePtr(Spotprice** engine);

// The epoch ms of the local whole hour holding dt (minutes and seconds 0).
uint64_t Spotprice_LocalWholeHour(const DateTimeMS* dt);
// Opens (or creates, or replaces one of another interval) the price series as writer.
// 0; -1 the series could not be acquired; -2 not created; -3 not re-created after a mismatch.
int  Spotprice_OpenSeries(Spotprice* engine);
// Recomputes now and the three spans from the wall clock. 0; 1 deferred (no series, a clock
// out of the valid range, or no local time yet).
int  Spotprice_Update(Spotprice* engine);
// The task function of both tasks.
void Spotprice_Work(StateMachineTask* task, uint64_t now);

// The price of the slot holding *time: 0 (and *out when not null; time set to the slot start);
// -1 no value stored for that slot; -2 no series, or a time that cannot be set.
int  SpotpriceServer_GetValue(Spotprice* engine, DateTimeMS* time, float* out);
// count records, 15 minutes apart, from the local whole hour of from. 0; -1 no series
// (records untouched).
int  SpotpriceServer_Getvalues(Spotprice* engine, const DateTimeMS* from, SpotpriceValue* records, int count);
// In place, stable: byTime by slot time; else by value with unpriced records last whatever the
// direction. Ascending unless descending.
void SpotpriceServer_Sortvalues(SpotpriceValue* records, int count, int byTime, int descending);
// The statistics of [from, to), written to out in every case. 0; -1 no series or no value.
int  SpotpriceServer_GetSpanStats(Spotprice* engine, const DateTimeMS* from, const DateTimeMS* to,
                                  SpotpriceSpanStats* out);
// Fetches the prices of the local date of day (its time is not used). 0 started; -1 invalid
// area (logged); -2 the request could not be started (logged).
int  SpotpriceServer_Poll(Spotprice* engine, const DateTimeMS* day);

// "time_start" of an answer: "%Y-%m-%dT%H:%M:%S", optional fraction, then "Z", "+HH:MM",
// "-HH:MM" (or without colon) taken as that offset, or nothing (local time). 0 and *outMs; -1.
int  Spotprice_ParseTime(const char* text, uint64_t* outMs);
// Stores the prices of one answer body. 0; -1 not JSON (logged); -2 JSON but no array.
int  Spotprice_StoreAnswer(Spotprice* engine, const char* body, uint32_t length);

// A message handler answering "Discover" with {"version": 1}; attached to no session.
int32_t Spotprice_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now);
