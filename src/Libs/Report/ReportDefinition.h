// Libs/Report/ReportDefinition.h
// One report: a file "reports/<uuid>.json" whose columns are expressions over logged series,
// evaluated per calendar period; generated incrementally into one JSON file per period under
// "reports/output/<uuid>/", each holding the rows of the periods up to and including its own.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/uuid.h"

struct VirtualPoint;

enum {
    ReportDefinition_DEFAULT_PERIODS = 12,
    ReportDefinition_MAX_PERIODS = 1000,
    ReportDefinition_MAX_ENTRIES = 1024,     // sources or columns one document can make us hold
    ReportDefinition_POINT_NAME_SIZE = 160,  // point names, cut at 159 characters
    ReportDefinition_PATH_SIZE = 192,        // an output file's path
    ReportDefinition_STACK_SERIES = 8,       // source series gathered without allocation
    ReportDefinition_RUN_INTERVAL_MS = 1000, // the walk turns at most this often while idle
    ReportDefinition_FILE_READS = 64,        // reading or writing a period file, in sample reads of the budget
    ReportDefinition_STATE_INTERVAL_MS = 10000,  // a long generation's rows are kept this often
};

// Beside the period files: the rows of the generation under way, so that a restart goes on
// with it where it stopped (not a ".json" file: never taken for the latest output).
inline constexpr const char* ReportDefinition_STATE_FILE = "generation.state";

// One "sources" element: id names it in the expressions, source holds its "ts" text (a series
// uuid, or "<device uuid>.<point name>" of a logged point); the series is held as a reader.
using ReportSource = MetricsSource;

// One "columns" element; texts are heap copies, null when absent.
struct ReportColumn {
    char* id;
    char* label;
    char* unit;
    char* expressionText;
    MetricsExpression* expression;  // parsed against the source ids in source order
};

struct ReportDefinition {
    uuid id;                    // its canonical text names the file and the output folder
    char* name;                 // "(unnamed)" when the document has none
    uint8_t enabled;            // 0: loaded with its points, never generated
    uint32_t intervalType;      // CalendarIntervalType
    uint64_t intervalMs;        // fixed only
    int32_t periods;            // rows per file, 1..1000
    uint64_t startTime;         // wall ms of the first period, aligned; 0 = none
    uint64_t scheduleOffsetMs;  // a period counts as ended only this long after its end
    ReportSource* sources;
    int32_t sourceCount;
    ReportColumn* columns;
    int32_t columnCount;
    uint64_t nextDue;           // wall ms, end of the current period; the walk restarts there
    uint8_t initialised;        // every source held, walk state set
    uint64_t lastGenerated;     // wall ms of the last file written, 0 = none since start-up
    uint64_t walkCursor;        // wall ms, start of the next period whose file is generated
    uint8_t caughtUp;           // the walk has passed the current period
    uint64_t nextRun;           // monotonic ms of the next turn
    VirtualPoint* triggerPoint;        // not owned (the engine's device keeps it)
    VirtualPoint* lastGeneratedPoint;  // not owned
    uint8_t lastTriggerState;
    uint8_t triggerSeen;
    uint64_t lastTriggerTime;   // wall ms

    // The one file being generated; all cleared when it is written or aborted.
    uint8_t genActive;
    uint64_t genPeriodStart;    // the file's own (latest) period
    uint64_t genTime;           // wall clock when the generation began
    uint64_t* genBounds;        // periods + 1 boundaries; row k covers [b[k], b[k+1])
    uint8_t* genSourceUsed;     // per source: some column reads it
    json_t* genDocument;        // the output document being built (owned)
    json_t* genRows;            // its "rows" array (borrowed from genDocument)
    MetricsSlotData genData;    // one item per source
    MetricsAggregate genAggregate;
    uint8_t genRowInProgress;
    uint64_t genRowStart, genRowEnd;
    int32_t genRow;             // the next row position, 0..periods
    uint8_t genIncomplete;      // some row was incomplete
    uint8_t genOpen;            // some row was open
    uint8_t genStated;          // the state file holds this generation
    uint64_t genStatedAt;       // monotonic ms it was last written

    uint32_t progressId;        // 0 = none
    uint64_t progressStart;     // wall ms, the walk cursor when the progress began
    json_t* document;           // owned reference
};

// Load. 0; -1 null definition or document; -2 no "id" string; -3 "id" is not a uuid; -4 the
// interval cannot be read; -5 a fixed interval of 0 ms; -6 "sources" missing or not an array;
// -7 "sources" empty; -8 out of memory for the sources; -9 "columns" missing or not an array;
// -10 "columns" empty; -11 out of memory for the columns; -12 a column without expression or
// one that does not parse. On 0 the definition takes over the caller's reference to the
// document (whose "startTime" is rewritten aligned and canonical); on failure it is left empty
// and the reference stays the caller's.
int ReportDefinition_Initialize(ReportDefinition* definition, json_t* document);
// As above into a new record; -1 also a null out, -8 also no memory for the record.
int ReportDefinition_InitializePtr(json_t* document, ReportDefinition** out);
// A generation under way is kept in the state file first; points stay on the device.
void ReportDefinition_Dispose(ReportDefinition* definition);
void ReportDefinition_DisposePtr(ReportDefinition** definition);

// One turn of the walk: start-up, trigger, period end, at most one file generation step.
// *budget (may be null: no limit) is lowered by the sample reads made (and the period files
// read or written); with none left the turn only watches the trigger and the period end. A
// generation goes on where the last turn stopped, and one that the state file holds for this
// definition and period after a restart goes on from its rows. now is monotonic ms.
void ReportDefinition_Work(ReportDefinition* definition, uint64_t now, uint32_t* budget);
// The file of the period holding the wall clock, without budget: 0 written; -1 no definition
// or no generation; GenBegin's -2/-3; -4 output folder; -5 write failed.
int ReportDefinition_Generate(ReportDefinition* definition);
// Aborts a generation and forgets the walk, so that the next turn starts it afresh.
void ReportDefinition_Invalidate(ReportDefinition* definition);

// The document to "reports/<id>.json" (indent 2), durably. 0; -1 no definition or document;
// -3 the write failed (logged).
int ReportDefinition_Save(ReportDefinition* definition);
// Removes "reports/output/<id>" with everything in it (an active generation is dropped first).
// 0 (also when there is none); -1 without definition; -2 something could not be removed (logged).
int ReportDefinition_DeleteOutput(ReportDefinition* definition);
// The path "reports/output/<id>/<name>" of the greatest file name (byte-wise, names cut at 127
// characters) ending in ".json" in the output folder of the report with that uuid text; the
// folder is named by the canonical text, whatever case id has. 0; -1 null or non-uuid id, null
// buf or size <= 0 (or a path that does not fit); -3 the folder cannot be opened; -4 no file.
int ReportDefinition_LatestOutputPathForId(const char* id, char* buf, int32_t size);

// {"id", "name", "enabled", "interval" (name or ms), "periods", "lastGenerated" (ms, 0 = none)}.
json_t* ReportDefinition_ToSummaryJSON(ReportDefinition* definition);
// {"definition": the document, "lastGenerated", "output": the latest output file when it loads}.
json_t* ReportDefinition_ToDetailsJSON(ReportDefinition* definition);

// "reports/<name>/trigger" and "reports/<name>/lastGenerated" (the uuid text for an empty
// name), cut at 159 characters; "" without definition.
void ReportDefinition_TriggerPointName(const ReportDefinition* definition, char* buf, int size);
void ReportDefinition_LastGeneratedPointName(const ReportDefinition* definition, char* buf, int size);
// Sets the last-generated point to UI64(last generated) when both exist and it is nonzero.
void ReportDefinition_PublishLastGenerated(ReportDefinition* definition);
