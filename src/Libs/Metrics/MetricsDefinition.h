// Libs/Metrics/MetricsDefinition.h
// One metric: a file "metrics/<uuid>.json" that turns logged series into a coarser series of its
// own, one sample per slot (fixed or calendar interval), the expression evaluated over the
// figures of the slot; while the running slot lasts, its value so far is published on a point.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/uuid.h"

struct TimeSeries;
struct VirtualPoint;

enum {
    MetricsDefinition_DEFAULT_INTERVAL_MS = 900000,
    MetricsDefinition_DEFAULT_POLL_MS = 60000,
    MetricsDefinition_POINT_NAME_SIZE = 128,  // point names, cut at 127 characters
    MetricsDefinition_STACK_SERIES = 8,       // source series gathered without allocation
};
// The calendar intervals' output series has one-hour spacing.
constexpr uint64_t MetricsDefinition_CALENDAR_SERIES_INTERVAL_MS = 3600000ull;

struct MetricsDefinition {
    uuid id;                    // its canonical text names the file
    char* name;                 // "(unnamed)" when the document has none
    uint8_t enabled;            // 0: loaded with its points, never worked
    uint32_t intervalType;      // CalendarIntervalType
    uint64_t intervalMs;        // fixed only
    uint64_t pollInterval;      // ms between two turns
    uint64_t nextPoll;          // monotonic ms; 0 at load, so the first pass works at once
    uint64_t startTime;         // wall ms of the first slot, aligned; 0 = none
    uint64_t maxLatenessIntervals;  // retry allowance in units of the longest source interval
    uint64_t scheduleOffsetMs;  // a slot is computed only this long after its end
    MetricsSource* sources;
    int32_t sourceCount;
    MetricsExpression* expression;
    char* expressionText;
    TimeSeries* output;         // held as the one writer while outputAcquired
    uuid outputId;              // uuid_GenerateHash("metric:<id>")
    uint8_t outputAcquired;
    uint8_t outputType;         // ComValue type code
    char unit[9];
    uint64_t slotCursor;        // wall ms, start of the next slot to compute
    uint8_t initialised;        // sources and output held, cursor set
    VirtualPoint* livePoint;    // not owned (the engine's device keeps it)
    VirtualPoint* triggerPoint; // not owned
    float liveValue;
    uint8_t hasLiveValue;
    uint8_t lastTriggerState;
    uint8_t triggerSeen;
    uint64_t lastTriggerTime;   // wall ms
    MetricsAggregate slotAggregate;
    MetricsSlotData slotData;
    uint8_t slotInProgress;
    uint64_t slotStart, slotEnd, slotNow;  // the window recorded when the computation began
    MetricsAggregate liveAggregate;
    MetricsSlotData liveData;
    uint8_t liveInProgress;
    uint64_t liveStart, liveTime;
    uint32_t progressId;        // 0 = none
    uint64_t progressStart;     // wall ms, the cursor when the progress began
    json_t* document;           // owned reference
};

// Load. 0; -1 null definition or document; -2 no "id" string; -3 "id" is not a uuid; -4 the
// interval cannot be read or is 0 ms; -5 "sources" missing or not an array; -6 "sources"
// empty; -7 out of memory; -8 no "expression" string; -9 the expression does not parse.
// On 0 the definition takes over the caller's reference to the document; on failure it is
// left empty and the reference stays the caller's.
int MetricsDefinition_Initialize(MetricsDefinition* definition, json_t* document);
int MetricsDefinition_InitializePtr(json_t* document, MetricsDefinition** out);  // as above; -7 also no memory

// One turn: start-up, trigger, at most one completed slot, catch-up progress, live value.
// *budget (may be null: no limit) is lowered by the sample reads made.
void MetricsDefinition_Work(MetricsDefinition* definition, uint64_t now, uint32_t* budget);
void MetricsDefinition_PublishValue(MetricsDefinition* definition);  // live value to the live point

// The document to "metrics/<id>.json" (indent 2), durably. 0; -1 no definition or document;
// -2 the write failed (logged).
int MetricsDefinition_Save(MetricsDefinition* definition);
uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition* definition, uint64_t t);
uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition* definition, uint64_t t);
// {"id", "name", "enabled", "interval", and "lastValue", "lastTime" once a sample is stored}.
json_t* MetricsDefinition_ToSummaryJSON(MetricsDefinition* definition);
// {"definition": the document, "history": newest first, at most history {"time", "value"}}.
json_t* MetricsDefinition_ToDetailsJSON(MetricsDefinition* definition, int32_t history);
int MetricsDefinition_Sync(MetricsDefinition* definition);
// Removes the output's sample and metadata files and releases the writer: TimeSeries_Delete's
// result; -1 without definition or output.
int MetricsDefinition_DeleteOutput(MetricsDefinition* definition);
void MetricsDefinition_Dispose(MetricsDefinition* definition);
void MetricsDefinition_DisposePtr(MetricsDefinition** definition);

// "metrics/<name>/live" and "metrics/<name>/trigger" (the uuid text for an empty name); "" without
// definition.
void MetricsDefinition_LivePointName(const MetricsDefinition* definition, char* buf, int size);
void MetricsDefinition_TriggerPointName(const MetricsDefinition* definition, char* buf, int size);

// Shared with the other definitions built on series (reports).
// Holds the series a source text names as a reader: a canonical series uuid, or a point
// "<device uuid>.<name>" whose log series is used; any other text never reaches the series
// registry. 0 held (also already held); 1 not (yet): no text, not a uuid, no such point or log,
// no such series, or the acquire failed. Each reason is logged as "<owner>: Source[<index>] ...".
int MetricsDefinition_AcquireSource(MetricsSource* source, const char* owner, int32_t index);
// Frees the texts of count sources and the array itself, releasing every series held.
void MetricsDefinition_ReleaseSources(MetricsSource* sources, int32_t count);
// "startTime" of doc: integer ms, or a local "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or
// "YYYY-MM-DD HH:MM:SS"; aligned to the start of its period and written back into doc in
// canonical form (local date alone at midnight, else date and time; integer ms when it cannot
// be formatted). 0 and doc untouched when absent or unreadable.
uint64_t MetricsDefinition_ReadStartTime(json_t* doc, uint32_t intervalType, uint64_t intervalMs);
// A trigger input: 1 when its pending value (a write from outside) or else its current value is
// true, and both are then set back to false in place, so that the next write of true is an
// edge again; 0 otherwise (also for a null point).
uint8_t MetricsDefinition_TakeTrigger(VirtualPoint* point);
