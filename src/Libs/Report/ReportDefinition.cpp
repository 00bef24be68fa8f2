#include "Libs/Report/ReportDefinition.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Progress/Progress.h"
#include "Libs/StringHelper.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

static const char* const TAG = "ReportDefinition";

namespace {

constexpr const char* kFolder = "reports";
constexpr const char* kOutputFolder = "reports/output";

const char* Label(const ReportDefinition* d) { return d->name && d->name[0] ? d->name : d->id.text; }

uint64_t Align(const ReportDefinition* d, uint64_t t)
{
    return CalendarInterval_AlignStart(d->intervalType, d->intervalMs, t);
}

uint64_t Next(const ReportDefinition* d, uint64_t t)
{
    return CalendarInterval_NextBoundary(d->intervalType, d->intervalMs, t);
}

// Keys of a column element: absent and non-string keys stay null.
int CopyText(const json_t* object, const char* key, char** out)
{
    const char* text = json_string_value(json_object_get(object, key));
    if (!text) return 0;
    *out = strdup_(text);
    return *out ? 0 : -1;
}

void ReportDefinition_SetJsonDateTime(json_t* object, const char* key, uint64_t t)
{
    char text[32];
    if (DateTimeMS_FormatLocalDateTime(t, text, sizeof(text)) == 0)
        json_object_set_new(object, key, json_string(text));
    else
        json_object_set_new(object, key, json_integer((json_int_t)t));
}

json_t* IntervalJSON(const ReportDefinition* d)
{
    if (d->intervalType == CalendarIntervalType_fixed) return json_integer((json_int_t)d->intervalMs);
    return json_string(CalendarInterval_TypeName(d->intervalType));
}

void OutputFolder(const char* idText, char* buf, size_t size) { snprintf(buf, size, "%s/%s", kOutputFolder, idText); }

}  // namespace

static void ReportDefinition_FreeSources(ReportDefinition* d)
{
    MetricsDefinition_ReleaseSources(d->sources, d->sourceCount);
    d->sources = nullptr;
    d->sourceCount = 0;
}

static void ReportDefinition_FreeColumns(ReportDefinition* d)
{
    for (int32_t i = 0; i < d->columnCount; i++) {
        ReportColumn* c = &d->columns[i];
        WAllocator_Free(c->id);
        WAllocator_Free(c->label);
        WAllocator_Free(c->unit);
        WAllocator_Free(c->expressionText);
        MetricsExpression_Dispose(c->expression);
    }
    WAllocator_Free(d->columns);
    d->columns = nullptr;
    d->columnCount = 0;
}

static void ReportDefinition_GenAbort(ReportDefinition* d)
{
    if (d->genDocument) json_decref(d->genDocument);
    WAllocator_Free(d->genBounds);
    WAllocator_Free(d->genSourceUsed);
    WAllocator_Free(d->genData.items);
    d->genActive = 0;
    d->genPeriodStart = d->genTime = 0;
    d->genBounds = nullptr;
    d->genSourceUsed = nullptr;
    d->genDocument = d->genRows = nullptr;
    d->genData = MetricsSlotData{};
    MetricsAggregate_CursorReset(&d->genAggregate);
    d->genRowInProgress = 0;
    d->genRowStart = d->genRowEnd = 0;
    d->genRow = 0;
    d->genIncomplete = d->genOpen = 0;
}

static void StatePath(const ReportDefinition* d, char* buf, size_t size)
{
    snprintf(buf, size, "%s/%s/%s", kOutputFolder, d->id.text, ReportDefinition_STATE_FILE);
}

static void Charge(uint32_t* budget, uint32_t reads)
{
    if (budget) *budget = *budget > reads ? *budget - reads : 0;
}

// Keeps the rows of the generation under way in the state file: 0; -1 none under way; -2 not
// written (logged; tried again at the next interval).
static int ReportDefinition_SaveState(ReportDefinition* d, uint64_t now)
{
    if (!d->genActive || !d->document) return -1;
    d->genStatedAt = now;
    char folder[64], path[ReportDefinition_PATH_SIZE];
    OutputFolder(d->id.text, folder, sizeof(folder));
    StatePath(d, path, sizeof(path));
    json_t* state = json_pack("{s:O, s:I, s:I, s:i, s:O, s:b, s:b}", "definition", d->document, "period",
                              (json_int_t)d->genPeriodStart, "generated", (json_int_t)d->genTime, "row", (int)d->genRow,
                              "rows", d->genRows, "incomplete", (int)d->genIncomplete, "open", (int)d->genOpen);
    int rc = state && Folder_Create(folder) >= 0 &&
                     jansson_dump_file_durable(state, path, JSON_COMPACT, File_MODE_PUBLIC) == 0
                 ? 0
                 : -2;
    json_decref(state);
    if (rc != 0) NLOG_ERR(TAG, "ReportDefinition '%s': Failed to write %s", d->id.text, path);
    else d->genStated = 1;
    return rc;
}

// The state file goes once the generation it holds is written or given up.
static void ReportDefinition_DropState(ReportDefinition* d)
{
    if (!d->genStated) return;
    d->genStated = 0;
    char path[ReportDefinition_PATH_SIZE];
    StatePath(d, path, sizeof(path));
    if (File_Exist(path) && File_Remove(path) != 0) NLOG_ERR(TAG, "ReportDefinition '%s': Failed to remove %s", d->id.text, path);
}

// Takes up the rows that the state file holds for the generation just begun, when it was made
// by this very definition for the same period.
static void ReportDefinition_ResumeState(ReportDefinition* d)
{
    char path[ReportDefinition_PATH_SIZE];
    StatePath(d, path, sizeof(path));
    if (!File_Exist(path)) return;
    json_t* state = jansson_load_file(path, 0, nullptr);
    json_t* rows = json_object_get(state, "rows");
    const json_t* period = json_object_get(state, "period");
    const json_t* generated = json_object_get(state, "generated");
    json_int_t row = json_integer_value(json_object_get(state, "row"));
    if (json_is_array(rows) && json_is_integer(period) && json_is_integer(generated) &&
        json_integer_value(generated) > 0 && (uint64_t)json_integer_value(period) == d->genPeriodStart && row >= 0 &&
        row <= d->periods && json_array_size(rows) <= (size_t)row &&
        json_equal(json_object_get(state, "definition"), d->document) &&
        json_object_set(d->genDocument, "rows", rows) == 0) {
        d->genRows = rows;
        d->genRow = (int32_t)row;
        d->genTime = (uint64_t)json_integer_value(generated);
        ReportDefinition_SetJsonDateTime(d->genDocument, "generated", d->genTime);
        d->genIncomplete = json_is_true(json_object_get(state, "incomplete"));
        d->genOpen = json_is_true(json_object_get(state, "open"));
        d->genStated = 1;
    }
    json_decref(state);
}

static void Empty(ReportDefinition* d)
{
    WAllocator_Free(d->name);
    ReportDefinition_FreeSources(d);
    ReportDefinition_FreeColumns(d);
    memset(d, 0, sizeof(*d));
}

static int Fail(ReportDefinition* d, int rc)
{
    Empty(d);
    return rc;
}

static int LoadSources(ReportDefinition* d, const json_t* doc)
{
    const json_t* sources = json_object_get(doc, "sources");
    if (!json_is_array(sources)) {
        NLOG_ERR(TAG, "ReportDefinition '%s': Missing or invalid 'sources' array", d->id.text);
        return -6;
    }
    size_t n = json_array_size(sources);
    if (n == 0) return -7;
    if (n > ReportDefinition_MAX_ENTRIES) n = ReportDefinition_MAX_ENTRIES;
    d->sources = (ReportSource*)WAllocator_Calloc((int32_t)(sizeof(ReportSource) * n));
    if (!d->sources) return -8;
    d->sourceCount = (int32_t)n;
    for (size_t i = 0; i < n; i++) {
        const json_t* s = json_array_get(sources, i);
        if (CopyText(s, "id", &d->sources[i].id) != 0 || CopyText(s, "ts", &d->sources[i].source) != 0) return -8;
    }
    return 0;
}

static int LoadColumns(ReportDefinition* d, const json_t* doc)
{
    const json_t* columns = json_object_get(doc, "columns");
    if (!json_is_array(columns)) {
        NLOG_ERR(TAG, "ReportDefinition '%s': Missing or invalid 'columns' array", d->id.text);
        return -9;
    }
    size_t n = json_array_size(columns);
    if (n == 0) return -10;
    if (n > ReportDefinition_MAX_ENTRIES) n = ReportDefinition_MAX_ENTRIES;
    d->columns = (ReportColumn*)WAllocator_Calloc((int32_t)(sizeof(ReportColumn) * n));
    if (!d->columns) return -11;
    d->columnCount = (int32_t)n;
    for (size_t i = 0; i < n; i++) {
        const json_t* c = json_array_get(columns, i);
        ReportColumn* col = &d->columns[i];
        if (CopyText(c, "id", &col->id) != 0 || CopyText(c, "label", &col->label) != 0 ||
            CopyText(c, "unit", &col->unit) != 0 || CopyText(c, "expression", &col->expressionText) != 0)
            return -11;
        if (!col->expressionText || !col->expressionText[0]) {
            NLOG_ERR(TAG, "'%s': Column[%i] missing expression", d->id.text, (int)i);
            return -12;
        }
        col->expression = MetricsExpression_Parse(col->expressionText, d->sources, d->sourceCount);
        if (!col->expression) {
            NLOG_ERR(TAG, "'%s': Failed to parse column[%i] expression \"%s\"", d->id.text, (int)i,
                     col->expressionText);
            return -12;
        }
    }
    return 0;
}

int ReportDefinition_Initialize(ReportDefinition* d, json_t* doc)
{
    if (!d || !doc) return -1;
    memset(d, 0, sizeof(*d));
    const char* id = json_string_value(json_object_get(doc, "id"));
    if (!id) {
        NLOG_ERR(TAG, "ReportDefinition: Missing 'id' field");
        return -2;
    }
    if (!uuid_Validate(id) || uuid_Parse(&d->id, id) != 0) {
        NLOG_ERR(TAG, "ReportDefinition: Invalid id '%s'", id);
        memset(d, 0, sizeof(*d));
        return -3;
    }
    const char* name = json_string_value(json_object_get(doc, "name"));
    d->name = strdup_(name ? name : "(unnamed)");
    if (!d->name) return Fail(d, -8);
    d->enabled = json_is_false(json_object_get(doc, "enabled")) ? 0 : 1;

    d->intervalType = CalendarIntervalType_monthly;
    const json_t* interval = json_object_get(doc, "interval");
    if (interval) {
        int rc = CalendarInterval_Parse(interval, &d->intervalType, &d->intervalMs);
        if (rc == -5) return Fail(d, -5);
        if (rc != 0) {
            NLOG_ERR(TAG, "ReportDefinition '%s': Failed to parse interval", d->id.text);
            return Fail(d, -4);
        }
    }
    d->periods = ReportDefinition_DEFAULT_PERIODS;
    const json_t* periods = json_object_get(doc, "periods");
    if (json_is_integer(periods)) {
        json_int_t p = json_integer_value(periods);
        d->periods = p < 1 ? 1 : p > ReportDefinition_MAX_PERIODS ? ReportDefinition_MAX_PERIODS : (int32_t)p;
    }
    d->startTime = MetricsDefinition_ReadStartTime(doc, d->intervalType, d->intervalMs);
    const json_t* offset = json_object_get(doc, "scheduleOffsetMs");
    if (json_is_integer(offset) && json_integer_value(offset) > 0)
        d->scheduleOffsetMs = (uint64_t)json_integer_value(offset);

    int rc = LoadSources(d, doc);
    if (rc == 0) rc = LoadColumns(d, doc);
    if (rc != 0) return Fail(d, rc);
    d->document = doc;
    return 0;
}

int ReportDefinition_InitializePtr(json_t* document, ReportDefinition** out)
{
    if (!out) return -1;
    *out = nullptr;
    ReportDefinition* d = (ReportDefinition*)WAllocator_Calloc(sizeof(ReportDefinition));
    if (!d) return -8;
    int rc = ReportDefinition_Initialize(d, document);
    if (rc != 0) {
        WAllocator_Free(d);
        return rc;
    }
    *out = d;
    return 0;
}

void ReportDefinition_Dispose(ReportDefinition* d)
{
    if (!d) return;
    if (d->genActive) ReportDefinition_SaveState(d, SystemMonotonicMS(nullptr));
    ReportDefinition_GenAbort(d);
    Progress_End(&d->progressId);
    if (d->document) json_decref(d->document);
    Empty(d);
}

void ReportDefinition_DisposePtr(ReportDefinition** d)
{
    if (!d || !*d) return;
    ReportDefinition_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}

// The zone's offset from UTC in seconds at t; 0 while no zone is applied.
static long LocalOffset(uint64_t t)
{
    DateTimeMS dt;
    return DateTimeMS_SetEpoch(&dt, t) == 0 ? (long)dt.localTm.tm_gmtoff : 0;
}

// Whether the local clock already showed start's time once before: start lies in the hour (or
// what the zone's shift is) that repeats after the clocks went back.
static bool RepeatsLocalTime(uint64_t start)
{
    const uint64_t look = 3 * 3600000ull;  // no zone puts its clocks back by more
    if (start < look) return false;
    long now = LocalOffset(start), before = LocalOffset(start - look);
    if (before <= now) return false;
    return LocalOffset(start - (uint64_t)(before - now) * 1000u) == before;
}

// Periods are named by their local start, as people read them. In the hour the clocks go back
// two periods can begin at the same local time: the second one's name ends in "_2", which sorts
// after the first.
static int ReportDefinition_PeriodPath(const ReportDefinition* d, uint64_t start, char* buf, size_t size)
{
    if (!d || !buf || size == 0) return -1;
    char name[40];
    if (DateTimeMS_FormatLocalDateTime(start, name, sizeof(name)) == 0) {
        for (char* c = name; *c; c++) {
            if (*c == ' ') *c = '_';
            else if (*c == ':') *c = '-';
        }
        if (RepeatsLocalTime(start)) strcat(name, "_2");
    } else {
        snprintf(name, sizeof(name), "%llu", (unsigned long long)start);
    }
    int n = snprintf(buf, size, "%s/%s/%s.json", kOutputFolder, d->id.text, name);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

static void PointName(const ReportDefinition* d, const char* kind, char* buf, int size)
{
    if (!buf || size <= 0) return;
    buf[0] = 0;
    if (d)
        snprintf(buf, (size_t)(size < ReportDefinition_POINT_NAME_SIZE ? size : ReportDefinition_POINT_NAME_SIZE),
                 "reports/%s/%s", Label(d), kind);
}

void ReportDefinition_TriggerPointName(const ReportDefinition* d, char* buf, int size) { PointName(d, "trigger", buf, size); }

void ReportDefinition_LastGeneratedPointName(const ReportDefinition* d, char* buf, int size)
{
    PointName(d, "lastGenerated", buf, size);
}

void ReportDefinition_PublishLastGenerated(ReportDefinition* d)
{
    if (!d || !d->lastGeneratedPoint || d->lastGenerated == 0) return;
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_UI64;
    v.value.UI64 = d->lastGenerated;
    ComValue_GetSize(&v);
    VirtualPoint_SetValue(d->lastGeneratedPoint, &v);
}

int ReportDefinition_Save(ReportDefinition* d)
{
    if (!d || !d->document) return -1;
    char path[64];
    snprintf(path, sizeof(path), "%s/%s.json", kFolder, d->id.text);
    Folder_Create(kFolder);
    if (jansson_dump_file_durable(d->document, path, JSON_INDENT(2), File_MODE_PUBLIC) != 0) {
        NLOG_ERR(TAG, "ReportDefinition_Save: Failed to write %s", path);
        return -3;
    }
    return 0;
}

int ReportDefinition_DeleteOutput(ReportDefinition* d)
{
    if (!d) return -1;
    ReportDefinition_GenAbort(d);
    char folder[64];
    OutputFolder(d->id.text, folder, sizeof(folder));
    if (!Folder_Exists(folder)) return 0;
    return Folder_Remove(folder) == 0 ? 0 : -2;
}

int ReportDefinition_LatestOutputPathForId(const char* id, char* buf, int32_t size)
{
    if (!buf || size <= 0) return -1;
    buf[0] = 0;
    // The text may come from another definition: only a uuid, in its canonical form, names a folder.
    uuid parsed;
    if (!id || !uuid_Validate(id) || uuid_Parse(&parsed, id) != 0) return -1;
    char folderPath[64];
    OutputFolder(parsed.text, folderPath, sizeof(folderPath));
    Folder folder;
    if (Folder_Open(&folder, folderPath) != 0) return -3;
    char best[128] = "";
    FolderItem item;
    for (; Folder_HasNext(&folder); Folder_Next(&folder)) {
        if (Folder_ReadItem(&folder, &item) != 0 || item.isDirectory) continue;
        size_t n = strlen(item.name);
        if (n < 5 || strcmp(item.name + n - 5, ".json") != 0) continue;
        char cut[sizeof(best)];
        size_t keep = n < sizeof(cut) - 1 ? n : sizeof(cut) - 1;
        memcpy(cut, item.name, keep);
        cut[keep] = 0;
        if (strcmp(cut, best) > 0) memcpy(best, cut, sizeof(best));
    }
    Folder_Close(&folder);
    if (!best[0]) return -4;
    int n = snprintf(buf, (size_t)size, "%s/%s", folderPath, best);
    if (n < 0 || n >= size) {
        buf[0] = 0;
        return -1;
    }
    return 0;
}

json_t* ReportDefinition_ToSummaryJSON(ReportDefinition* d)
{
    if (!d) return nullptr;
    return json_pack("{s:s, s:s, s:b, s:o, s:i, s:I}", "id", d->id.text, "name", d->name ? d->name : "", "enabled",
                     (int)d->enabled, "interval", IntervalJSON(d), "periods", (int)d->periods, "lastGenerated",
                     (json_int_t)d->lastGenerated);
}

json_t* ReportDefinition_ToDetailsJSON(ReportDefinition* d)
{
    if (!d) return nullptr;
    json_t* o = json_object();
    if (!o) return nullptr;
    json_object_set(o, "definition", d->document);
    json_object_set_new(o, "lastGenerated", json_integer((json_int_t)d->lastGenerated));
    char path[ReportDefinition_PATH_SIZE];
    if (ReportDefinition_LatestOutputPathForId(d->id.text, path, sizeof(path)) == 0) {
        json_t* output = jansson_load_file(path, 0, nullptr);
        if (output) json_object_set_new(o, "output", output);
    }
    return o;
}

static int ReportDefinition_GenBegin(ReportDefinition* d, uint64_t period)
{
    if (!d) return -1;
    ReportDefinition_GenAbort(d);
    d->genPeriodStart = period;
    d->genTime = SystemTimeMS(nullptr);
    const int32_t n = d->periods;
    d->genBounds = (uint64_t*)WAllocator_Calloc((int32_t)(sizeof(uint64_t) * (size_t)(n + 1)));
    if (!d->genBounds) return -2;
    d->genBounds[n] = Next(d, period);
    for (int32_t i = n; i >= 1; i--) d->genBounds[i - 1] = d->genBounds[i] ? Align(d, d->genBounds[i] - 1) : 0;
    d->genSourceUsed = (uint8_t*)WAllocator_Calloc(d->sourceCount);
    d->genData.items = (MetricsAggregateItem*)WAllocator_Calloc(
        (int32_t)(sizeof(MetricsAggregateItem) * (size_t)d->sourceCount));
    d->genData.count = d->sourceCount;
    if (!d->genSourceUsed || !d->genData.items) {
        ReportDefinition_GenAbort(d);
        return -3;
    }
    for (int32_t i = 0; i < d->columnCount; i++)
        MetricsExpression_CollectSources(d->columns[i].expression, d->genSourceUsed, d->sourceCount);

    json_t* doc = json_object();
    json_t* columns = json_array();
    json_t* rows = json_array();
    if (!doc || !columns || !rows) {
        json_decref(doc);
        json_decref(columns);
        json_decref(rows);
        ReportDefinition_GenAbort(d);
        return -3;
    }
    json_object_set_new(doc, "id", json_string(d->id.text));
    json_object_set_new(doc, "name", json_string(d->name ? d->name : ""));
    ReportDefinition_SetJsonDateTime(doc, "generated", d->genTime);
    // The load wrote the canonical form of a start time into the definition.
    if (d->startTime) json_object_set(doc, "startTime", json_object_get(d->document, "startTime"));
    json_object_set_new(doc, "interval", IntervalJSON(d));
    json_object_set_new(doc, "periods", json_integer(d->periods));
    for (int32_t i = 0; i < d->columnCount; i++) {
        const ReportColumn* c = &d->columns[i];
        json_array_append_new(columns, json_pack("{s:s, s:s, s:s}", "id", c->id ? c->id : "", "label",
                                                 c->label ? c->label : "", "unit", c->unit ? c->unit : ""));
    }
    json_object_set_new(doc, "columns", columns);
    json_object_set_new(doc, "rows", rows);
    d->genDocument = doc;
    d->genRows = rows;
    d->genActive = 1;
    ReportDefinition_ResumeState(d);
    return 0;
}

static int ReportDefinition_GenWrite(ReportDefinition* d)
{
    json_object_set_new(d->genDocument, "state",
                        json_string(d->genIncomplete ? "incomplete" : d->genOpen ? "open" : "closed"));
    char folder[64];
    OutputFolder(d->id.text, folder, sizeof(folder));
    if (Folder_Create(folder) < 0) {
        NLOG_ERR(TAG, "ReportDefinition '%s': Failed to create output dir %s", d->id.text, folder);
        return -4;
    }
    char path[ReportDefinition_PATH_SIZE];
    if (ReportDefinition_PeriodPath(d, d->genPeriodStart, path, sizeof(path)) != 0 ||
        jansson_dump_file_durable(d->genDocument, path, JSON_INDENT(2), File_MODE_PUBLIC) != 0) {
        NLOG_ERR(TAG, "ReportDefinition '%s': Failed to write %s", d->id.text, path);
        return -5;
    }
    d->lastGenerated = d->genTime;
    ReportDefinition_PublishLastGenerated(d);
    return 0;
}

// The figures of the row in progress; 1 when the budget ran out first.
static int ReportDefinition_AggregateRow(ReportDefinition* d, uint32_t* budget)
{
    TimeSeries* local[ReportDefinition_STACK_SERIES];
    TimeSeries** series = local;
    if (d->sourceCount > ReportDefinition_STACK_SERIES) {
        series = (TimeSeries**)WAllocator_Alloc((int32_t)(sizeof(TimeSeries*) * (size_t)d->sourceCount));
        if (!series) return 0;  // the row is made from the items as they are
    }
    for (int32_t i = 0; i < d->sourceCount; i++) series[i] = d->sources[i].series;
    uint64_t end = d->genRowEnd < d->genTime ? d->genRowEnd : d->genTime;
    uint32_t reads = 0;
    int rc = MetricsAggregate_Step(&d->genAggregate, series, d->sourceCount, d->genRowStart, end, d->genTime, 0,
                                   budget ? *budget : 0, &reads, &d->genData);
    if (budget) *budget = reads >= *budget ? 0 : *budget - reads;
    if (series != local) WAllocator_Free(series);
    return rc == MetricsAggregateResult_budgetExhausted ? 1 : 0;
}

static void ReportDefinition_AppendRow(ReportDefinition* d)
{
    const char* state = "closed";
    if (d->genTime < d->genRowEnd) {
        state = "open";
    } else {
        for (int32_t i = 0; i < d->sourceCount; i++) {
            if (!d->genSourceUsed[i]) continue;
            const ReportSource* s = &d->sources[i];
            if (!s->series || s->series->interval == 0 || d->genData.items[i].incomplete) state = "incomplete";
        }
    }
    json_t* row = json_object();
    json_t* period = json_object();
    json_t* values = json_array();
    ReportDefinition_SetJsonDateTime(period, "start", d->genRowStart);
    ReportDefinition_SetJsonDateTime(period, "end", d->genRowEnd);
    json_object_set_new(row, "period", period);
    json_object_set_new(row, "state", json_string(state));
    for (int32_t i = 0; i < d->columnCount; i++) {
        const MetricsExpression* e = d->columns[i].expression;
        if (MetricsExpression_CanEvaluate(e, &d->genData)) {
            float value = MetricsExpression_Evaluate(e, &d->genData);
            json_array_append_new(values, json_real(std::isfinite(value) ? (double)value : 0.0));
        } else {
            json_array_append_new(values, json_null());
        }
    }
    json_object_set_new(row, "values", values);
    json_array_append_new(d->genRows, row);
    if (state[0] == 'o') d->genOpen = 1;
    if (state[0] == 'i') d->genIncomplete = 1;
}

static int ReportDefinition_GenStep(ReportDefinition* d, uint32_t* budget)
{
    if (!d || !d->genActive) return -1;
    while (d->genRow < d->periods) {
        uint64_t start = d->genBounds[d->genRow], end = d->genBounds[d->genRow + 1];
        if (start < d->startTime) {
            d->genRow++;
            continue;
        }
        if (budget && *budget == 0) return 1;
        if (!d->genRowInProgress) {
            memset(d->genData.items, 0, sizeof(MetricsAggregateItem) * (size_t)d->genData.count);
            MetricsAggregate_CursorReset(&d->genAggregate);
            d->genRowStart = start;
            d->genRowEnd = end;
            d->genRowInProgress = 1;
        }
        if (d->sourceCount > 0 && ReportDefinition_AggregateRow(d, budget) == 1) return 1;
        ReportDefinition_AppendRow(d);
        d->genRowInProgress = 0;
        d->genRow++;
    }
    int rc = ReportDefinition_GenWrite(d);
    Charge(budget, ReportDefinition_FILE_READS);
    if (rc == 0) ReportDefinition_DropState(d);
    ReportDefinition_GenAbort(d);
    return rc;
}

int ReportDefinition_Generate(ReportDefinition* d)
{
    if (!d) return -1;
    int rc = ReportDefinition_GenBegin(d, Align(d, SystemTimeMS(nullptr)));
    if (rc != 0) return rc;
    return ReportDefinition_GenStep(d, nullptr);
}

void ReportDefinition_Invalidate(ReportDefinition* d)
{
    if (!d) return;
    ReportDefinition_DropState(d);
    ReportDefinition_GenAbort(d);
    d->initialised = 0;
    d->nextDue = 0;
    d->walkCursor = 0;
    d->caughtUp = 0;
    d->nextRun = 0;
}

static void ReportDefinition_ReportProgress(ReportDefinition* d, uint64_t nowWall)
{
    uint64_t next = Next(d, d->walkCursor);
    uint64_t span = next > d->walkCursor ? next - d->walkCursor : 0;
    if (!d->caughtUp && span > 0 && d->walkCursor < nowWall && nowWall - d->walkCursor > 2 * span) {
        if (!d->progressId) {
            // Progress texts hold 47 characters; a long name is cut.
            char text[48];
            snprintf(text, sizeof(text), "Generating %s", Label(d));
            d->progressId = Progress_Begin("Reports", text);
            if (!d->progressId) return;
            d->progressStart = d->walkCursor;
        }
        char label[48];
        CalendarInterval_Label(d->intervalType, d->intervalMs, d->walkCursor, label, sizeof(label));
        float current = 0;
        if (d->genActive && d->periods > 0) {
            float done = (float)d->genRow;
            if (d->genRowInProgress)
                done += MetricsAggregate_CursorProgress(&d->genAggregate, d->sourceCount, d->genRowStart,
                                                        d->genRowEnd < d->genTime ? d->genRowEnd : d->genTime);
            current = (done < (float)d->periods ? done : (float)d->periods) / (float)d->periods;
        }
        float total = 0;
        if (d->progressStart && d->progressStart < nowWall && d->walkCursor >= d->progressStart)
            total = (float)((double)(d->walkCursor - d->progressStart) / (double)(nowWall - d->progressStart));
        Progress_Update(d->progressId, label, current, total);
        return;
    }
    if (d->progressId) Progress_End(&d->progressId);
    d->progressStart = 0;
}

static int ReportDefinition_StartUp(ReportDefinition* d, uint64_t now, uint64_t cur)
{
    char owner[uuid_TEXT_SIZE + 24];
    snprintf(owner, sizeof(owner), "ReportDefinition '%s'", d->id.text);
    bool missing = false;
    for (int32_t i = 0; i < d->sourceCount; i++)
        if (MetricsDefinition_AcquireSource(&d->sources[i], owner, i) != 0) missing = true;
    if (missing) return 0;
    d->nextDue = Next(d, cur);
    d->caughtUp = 0;
    d->walkCursor = d->startTime ? d->startTime : cur;
    d->nextRun = now;
    d->initialised = 1;
    return 1;
}

// The walk starts over from the first period: after a trigger or when a period has ended.
static void Restart(ReportDefinition* d, uint64_t now, uint64_t cur)
{
    ReportDefinition_DropState(d);
    ReportDefinition_GenAbort(d);
    d->caughtUp = 0;
    d->walkCursor = d->startTime ? d->startTime : cur;
    d->nextRun = now;
}

// A stored file of the period that was generated after the period had ended with every sample.
static bool StoredClosed(const ReportDefinition* d, uint64_t period)
{
    char path[ReportDefinition_PATH_SIZE];
    if (ReportDefinition_PeriodPath(d, period, path, sizeof(path)) != 0) return false;
    json_t* stored = jansson_load_file(path, 0, nullptr);
    bool closed = stored && strcmp(jansson_readString(stored, "state"), "closed") == 0;
    json_decref(stored);
    return closed;
}

void ReportDefinition_Work(ReportDefinition* d, uint64_t now, uint32_t* budget)
{
    if (!d || !d->enabled || !g_SystemTimeMS_IsSet) return;
    uint64_t nowWall = SystemTimeMS(nullptr);
    uint64_t cur = Align(d, nowWall);
    if (!d->initialised && !ReportDefinition_StartUp(d, now, cur)) return;

    if (d->triggerPoint) {
        uint8_t state = MetricsDefinition_TakeTrigger(d->triggerPoint);
        if (state && (!d->triggerSeen || !d->lastTriggerState) &&
            (d->lastTriggerTime == 0 || nowWall < d->lastTriggerTime ||
             nowWall - d->lastTriggerTime >= ReportDefinition_RUN_INTERVAL_MS)) {
            d->lastTriggerTime = nowWall;
            Restart(d, now, cur);
        }
        d->lastTriggerState = state;
        d->triggerSeen = 1;
    }
    if (nowWall >= d->nextDue + d->scheduleOffsetMs) {
        while (nowWall >= d->nextDue + d->scheduleOffsetMs) {
            uint64_t next = Next(d, d->nextDue);
            if (next <= d->nextDue) break;
            d->nextDue = next;
        }
        Restart(d, now, cur);
    }
    if (now < d->nextRun) return;
    // The reads of a pass are shared by every report: one that finds none left has its turn in
    // the next pass (the engine begins it with the reports that got none), loading no stored
    // file and beginning no generation meanwhile.
    const bool idle = d->caughtUp && !d->genActive;
    if (!idle && budget && *budget == 0) return;
    d->nextRun = now + ReportDefinition_RUN_INTERVAL_MS;
    if (idle) {
        ReportDefinition_ReportProgress(d, nowWall);
        return;
    }

    bool more = false;
    if (d->genActive) {
        if (ReportDefinition_GenStep(d, budget) != 1) d->walkCursor = Next(d, d->walkCursor);
        else if (now - d->genStatedAt >= ReportDefinition_STATE_INTERVAL_MS) ReportDefinition_SaveState(d, now);
        more = true;
    } else if (d->walkCursor < cur && StoredClosed(d, d->walkCursor)) {
        Charge(budget, ReportDefinition_FILE_READS);
        d->walkCursor = Next(d, d->walkCursor);
        more = true;
    } else if (d->walkCursor <= cur) {
        if (d->walkCursor < cur) Charge(budget, ReportDefinition_FILE_READS);  // the stored file read above
        int begun = ReportDefinition_GenBegin(d, d->walkCursor);
        d->genStatedAt = now;
        if (begun != 0 || ReportDefinition_GenStep(d, budget) != 1) d->walkCursor = Next(d, d->walkCursor);
        more = true;
    }
    if (d->walkCursor > cur && !d->genActive) d->caughtUp = 1;
    ReportDefinition_ReportProgress(d, nowWall);
    if (more && (!d->caughtUp || d->genActive)) d->nextRun = now;
}
