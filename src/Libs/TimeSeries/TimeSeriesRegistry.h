// Libs/TimeSeries/TimeSeriesRegistry.h
// The one table of open series: every module that writes or reads a series acquires it here by
// uuid text and releases it when done. One shared TimeSeries per uuid, at most one writer,
// counted readers; the file is closed when the last hold is released. It also flushes open
// series to the disk when the process is stopped by SIGINT, SIGTERM or SIGHUP.
#pragma once
#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct TimeSeries;

enum TimeSeriesAcquireResult {
    TimeSeriesAcquireResult_ok = 0,
    TimeSeriesAcquireResult_newFile = 1,      // the series is not created yet: a writer must
                                              // TimeSeries_Create it, a reader sees it empty
    TimeSeriesAcquireResult_writerTaken = -1,
    TimeSeriesAcquireResult_openFailed = -2,  // logged; nothing stays in the table
    TimeSeriesAcquireResult_badArgs = -3,     // null text or out, or a text that is no uuid
};

// One open series.
struct TimeSeriesRegistryEntry {
    TimeSeries* series;  // owned by the entry
    struct uuid id;      // parsed from the first acquire's text; its canonical text is the key
    int readers;         // reader holds
    uint8_t writer;      // 1 while a writer holds it
};

// The table: a list of TimeSeriesRegistryEntry*, null while absent.
extern LinkedList* g_TimeSeriesRegistry;

// Creates the table once and installs the signal handler for SIGINT, SIGTERM and SIGHUP, each
// only where the signal's action is still the default. 0; 1 already done; -1 no memory.
int TimeSeriesRegistry_Initialize();
// Closes whatever is still open (WRN per dangling entry) and frees the table. The signal
// handlers stay; with nothing open they only restore the default action and re-raise.
void TimeSeriesRegistry_Dispose();

// uuid texts of either case name the same entry. writer 1 = writer, anything else = reader.
// TimeSeriesAcquireResult; *out is the shared series on 0 and 1. Every acquirer of a series
// that is not created yet gets 1, so a writer arriving after a reader still creates it.
int TimeSeriesRegistry_Acquire(const char* uuidText, int writer, TimeSeries** out);
// 0; -1 null text or a uuid that is not open (logged); -2 a writer release while no writer
// holds it; -3 a reader release while no reader holds it. The last release disposes the series.
int TimeSeriesRegistry_Release(const char* uuidText, int writer);
int TimeSeriesRegistry_HasWriter(const char* uuidText);  // 1 while a writer holds it, else 0
// 0 and the open series (out may be null; no hold is taken); 1 not open (or a bad text).
int TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** out);
// fflush and fsync of every open series (not for signal handlers: see TimeSeries.h).
void TimeSeriesRegistry_FlushAll();
