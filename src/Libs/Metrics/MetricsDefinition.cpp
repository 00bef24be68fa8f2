#include "Libs/Metrics/MetricsDefinition.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Folder.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Progress/Progress.h"
#include "Libs/StringHelper.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

static const char* const TAG = "MetricsDefinition";

namespace {

constexpr struct {
    const char* name;
    uint8_t type;
} kOutputTypes[] = {
    {"UINT8", ComValue_Type_UI8}, {"UINT16", ComValue_Type_UI16}, {"UINT32", ComValue_Type_UI32},
    {"UINT64", ComValue_Type_UI64}, {"INT8", ComValue_Type_I8},   {"INT16", ComValue_Type_I16},
    {"INT32", ComValue_Type_I32},  {"INT64", ComValue_Type_I64},  {"BOOL", ComValue_Type_BOOL},
    {"FLOAT", ComValue_Type_FLOAT}, {"DOUBLE", ComValue_Type_DOUBLE},
};

uint8_t OutputType(const char* text)
{
    if (text)
        for (const auto& t : kOutputTypes)
            if (strcmp(t.name, text) == 0) return t.type;
    return ComValue_Type_FLOAT;
}

uint64_t ReadU64(const json_t* doc, const char* key, uint64_t fallback)
{
    const json_t* v = json_object_get(doc, key);
    return json_is_integer(v) && json_integer_value(v) >= 0 ? (uint64_t)json_integer_value(v) : fallback;
}

// Truncating towards zero and saturating at the type's bounds: a value out of range (or a
// negative one for an unsigned type) has no defined conversion.
template <typename T>
T Saturate(float f, T lo, T hi)
{
    if (!(f == f)) return 0;
    if ((double)f <= (double)lo) return lo;
    if ((double)f >= (double)hi) return hi;
    return (T)f;
}

ComValue ToOutput(float f, uint8_t type)
{
    ComValue v;
    ComValue_Clear(&v);
    v.type = type;
    switch (type) {
    case ComValue_Type_UI8: v.value.UI8 = Saturate<uint8_t>(f, 0, 0xFF); break;
    case ComValue_Type_UI16: v.value.UI16 = Saturate<uint16_t>(f, 0, 0xFFFF); break;
    case ComValue_Type_UI32: v.value.UI32 = Saturate<uint32_t>(f, 0, 0xFFFFFFFFu); break;
    case ComValue_Type_UI64: v.value.UI64 = Saturate<uint64_t>(f, 0, 0xFFFFFFFFFFFFF800ull); break;
    case ComValue_Type_I8: v.value.I8 = Saturate<int8_t>(f, -128, 127); break;
    case ComValue_Type_I16: v.value.I16 = Saturate<int16_t>(f, -32768, 32767); break;
    case ComValue_Type_I32: v.value.I32 = Saturate<int32_t>(f, INT32_MIN, 0x7FFFFF80); break;
    case ComValue_Type_I64: v.value.I64 = Saturate<int64_t>(f, INT64_MIN, 0x7FFFFFFFFFFFFC00ll); break;
    case ComValue_Type_DOUBLE: ComValue_SetDouble(&v, f, 1); break;
    default: ComValue_SetFloat(&v, f, 1); break;
    }
    if (v.type != ComValue_Type_DOUBLE && v.type != ComValue_Type_FLOAT) ComValue_GetSize(&v);
    return v;
}

const char* PointLabel(const MetricsDefinition* d) { return d->name && d->name[0] ? d->name : d->id.text; }

void MetricsDefinition_FreeSources(MetricsDefinition* d)
{
    MetricsDefinition_ReleaseSources(d->sources, d->sourceCount);
    d->sources = nullptr;
    d->sourceCount = 0;
}

void ReleaseOutput(MetricsDefinition* d)
{
    if (!d->outputAcquired) return;
    TimeSeries_Sync(d->output);
    TimeSeriesRegistry_Release(d->outputId.text, 1);
    d->output = nullptr;
    d->outputAcquired = 0;
}

int EnsureItems(MetricsSlotData* data, int32_t count)
{
    if (count <= 0) return -1;
    if (data->items) return 0;
    data->items = (MetricsAggregateItem*)WAllocator_Calloc((int32_t)sizeof(MetricsAggregateItem) * count);
    if (!data->items) return -2;
    data->count = count;
    return 0;
}

void Empty(MetricsDefinition* d)
{
    WAllocator_Free(d->name);
    MetricsDefinition_FreeSources(d);
    MetricsExpression_Dispose(d->expression);
    WAllocator_Free(d->expressionText);
    memset(d, 0, sizeof(*d));
}

}  // namespace

void MetricsDefinition_ReleaseSources(MetricsSource* sources, int32_t count)
{
    for (int32_t i = 0; sources && i < count; i++) {
        MetricsSource* s = &sources[i];
        if (s->series && s->seriesId) TimeSeriesRegistry_Release(s->seriesId, 0);
        WAllocator_Free(s->id);
        WAllocator_Free(s->source);
        WAllocator_Free(s->seriesId);
    }
    WAllocator_Free(sources);
}

// A start time that does not read is no start time (a time of day alone would be one in 1970);
// a good one is kept aligned.
uint64_t MetricsDefinition_ReadStartTime(json_t* doc, uint32_t intervalType, uint64_t intervalMs)
{
    const json_t* start = json_object_get(doc, "startTime");
    const char* text = json_string_value(start);
    uint64_t ms = 0;
    if (json_is_integer(start) && json_integer_value(start) > 0)
        ms = (uint64_t)json_integer_value(start);
    else if (text && strlen(text) >= 10 && DateTimeMS_ParseLocalToEpoch(text, &ms) != 0)
        ms = 0;
    if (ms == 0 || ms >= TimeSeries_TIME_HORIZON_MS) return 0;
    uint64_t aligned = CalendarInterval_AlignStart(intervalType, intervalMs, ms);
    char canonical[32];
    if (DateTimeMS_FormatLocalDateOrDateTime(aligned, canonical, sizeof(canonical)) == 0)
        json_object_set_new(doc, "startTime", json_string(canonical));
    else
        json_object_set_new(doc, "startTime", json_integer((json_int_t)aligned));
    return aligned;
}

static int MetricsDefinition_EnsureSlotBuffer(MetricsDefinition* d) { return EnsureItems(&d->slotData, d->sourceCount); }

int MetricsDefinition_Initialize(MetricsDefinition* d, json_t* doc)
{
    if (!d || !doc) return -1;
    memset(d, 0, sizeof(*d));
    const char* id = json_string_value(json_object_get(doc, "id"));
    if (!id) {
        NLOG_ERR(TAG, "MetricsDefinition: Missing 'id' field");
        return -2;
    }
    if (!uuid_Validate(id) || uuid_Parse(&d->id, id) != 0) {
        NLOG_ERR(TAG, "MetricsDefinition: Invalid id '%s'", id);
        return -3;
    }
    const char* name = json_string_value(json_object_get(doc, "name"));
    d->name = strdup_(name ? name : "(unnamed)");
    if (!d->name) return -7;
    d->enabled = json_is_false(json_object_get(doc, "enabled")) ? 0 : 1;

    const json_t* interval = json_object_get(doc, "interval");
    d->intervalType = CalendarIntervalType_fixed;
    d->intervalMs = MetricsDefinition_DEFAULT_INTERVAL_MS;
    if (interval) {
        int rc = CalendarInterval_Parse(interval, &d->intervalType, &d->intervalMs);
        if (rc != 0) {
            if (rc != -5) NLOG_ERR(TAG, "MetricsDefinition '%s': Failed to parse interval", d->id.text);
            Empty(d);
            return -4;
        }
    }
    d->pollInterval = ReadU64(doc, "pollInterval", 0);
    if (d->pollInterval == 0) d->pollInterval = MetricsDefinition_DEFAULT_POLL_MS;
    d->maxLatenessIntervals = ReadU64(doc, "maxLatenessIntervals", 0);
    d->scheduleOffsetMs = ReadU64(doc, "scheduleOffsetMs", 0);

    const json_t* sources = json_object_get(doc, "sources");
    if (!json_is_array(sources)) {
        NLOG_ERR(TAG, "MetricsDefinition '%s': Missing or invalid 'sources' array", d->id.text);
        Empty(d);
        return -5;
    }
    size_t n = json_array_size(sources);
    if (n == 0) {
        Empty(d);
        return -6;
    }
    if (n > 1024) n = 1024;  // far beyond any sensible metric; bounds what a document can make us hold
    d->sources = (MetricsSource*)WAllocator_Calloc((int32_t)(sizeof(MetricsSource) * n));
    if (!d->sources) {
        Empty(d);
        return -7;
    }
    d->sourceCount = (int32_t)n;
    for (size_t i = 0; i < n; i++) {
        const json_t* s = json_array_get(sources, i);
        if (!json_is_object(s)) continue;
        const char* sid = json_string_value(json_object_get(s, "id"));
        const char* text = json_string_value(json_object_get(s, "source"));
        if ((sid && !(d->sources[i].id = strdup_(sid))) || (text && !(d->sources[i].source = strdup_(text)))) {
            Empty(d);
            return -7;
        }
    }
    const char* expression = json_string_value(json_object_get(doc, "expression"));
    if (!expression) {
        NLOG_ERR(TAG, "MetricsDefinition '%s': Missing 'expression'", d->id.text);
        Empty(d);
        return -8;
    }
    d->expressionText = strdup_(expression);
    if (!d->expressionText) {
        Empty(d);
        return -7;
    }
    d->expression = MetricsExpression_Parse(expression, d->sources, d->sourceCount);
    if (!d->expression) {
        NLOG_ERR(TAG, "MetricsDefinition '%s': Failed to parse expression \"%s\"", d->id.text, expression);
        Empty(d);
        return -9;
    }

    const json_t* output = json_object_get(doc, "output");
    const char* unit = json_string_value(json_object_get(output, "unit"));
    snprintf(d->unit, sizeof(d->unit), "%s", unit ? unit : "");
    d->outputType = OutputType(json_string_value(json_object_get(output, "type")));
    char key[64];
    snprintf(key, sizeof(key), "metric:%s", d->id.text);
    uuid_GenerateHash(&d->outputId, key);

    d->startTime = MetricsDefinition_ReadStartTime(doc, d->intervalType, d->intervalMs);
    d->document = doc;
    return 0;
}

int MetricsDefinition_InitializePtr(json_t* document, MetricsDefinition** out)
{
    if (!out) return -1;
    *out = nullptr;
    MetricsDefinition* d = (MetricsDefinition*)WAllocator_Calloc(sizeof(MetricsDefinition));
    if (!d) return -7;
    int rc = MetricsDefinition_Initialize(d, document);
    if (rc != 0) {
        WAllocator_Free(d);
        return rc;
    }
    *out = d;
    return 0;
}

uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition* d, uint64_t t)
{
    return d ? CalendarInterval_NextBoundary(d->intervalType, d->intervalMs, t) : t;
}

uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition* d, uint64_t t)
{
    return d ? CalendarInterval_AlignStart(d->intervalType, d->intervalMs, t) : t;
}

static void PointName(const MetricsDefinition* d, const char* kind, char* buf, int size)
{
    if (!buf || size <= 0) return;
    buf[0] = 0;
    if (d) snprintf(buf, (size_t)(size < MetricsDefinition_POINT_NAME_SIZE ? size : MetricsDefinition_POINT_NAME_SIZE),
                    "metrics/%s/%s", PointLabel(d), kind);
}

void MetricsDefinition_LivePointName(const MetricsDefinition* d, char* buf, int size) { PointName(d, "live", buf, size); }

void MetricsDefinition_TriggerPointName(const MetricsDefinition* d, char* buf, int size)
{
    PointName(d, "trigger", buf, size);
}

void MetricsDefinition_PublishValue(MetricsDefinition* d)
{
    if (!d || !d->livePoint || !d->hasLiveValue) return;
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetDouble(&v, d->liveValue, 1);
    VirtualPoint_SetValue(d->livePoint, &v);
}

int MetricsDefinition_Save(MetricsDefinition* d)
{
    if (!d || !d->document) return -1;
    char path[64];
    snprintf(path, sizeof(path), "metrics/%s.json", d->id.text);
    Folder_Create("metrics");
    if (jansson_dump_file_durable(d->document, path, JSON_INDENT(2), File_MODE_PUBLIC) != 0) {
        NLOG_ERR(TAG, "MetricsDefinition_Save: Failed to write %s", path);
        return -2;
    }
    return 0;
}

int MetricsDefinition_Sync(MetricsDefinition* d) { return d && d->outputAcquired ? TimeSeries_Sync(d->output) : 1; }

int MetricsDefinition_DeleteOutput(MetricsDefinition* d)
{
    if (!d || !d->outputAcquired) return -1;
    int rc = TimeSeries_Delete(d->output);
    TimeSeriesRegistry_Release(d->outputId.text, 1);
    d->output = nullptr;
    d->outputAcquired = 0;
    d->initialised = 0;
    return rc;
}

void MetricsDefinition_Dispose(MetricsDefinition* d)
{
    if (!d) return;
    ReleaseOutput(d);
    Progress_End(&d->progressId);
    WAllocator_Free(d->slotData.items);
    WAllocator_Free(d->liveData.items);
    if (d->document) json_decref(d->document);
    Empty(d);
}

void MetricsDefinition_DisposePtr(MetricsDefinition** d)
{
    if (!d || !*d) return;
    MetricsDefinition_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}

static int MetricsDefinition_AggregateStep(MetricsDefinition* d, MetricsAggregate* cursor, uint64_t start, uint64_t end, uint64_t now,
                         uint32_t* budget, MetricsSlotData* data)
{
    if (!data->items) return -1;
    if (budget && *budget == 0) return 1;
    TimeSeries* local[MetricsDefinition_STACK_SERIES];
    TimeSeries** series = local;
    if (d->sourceCount > MetricsDefinition_STACK_SERIES) {
        series = (TimeSeries**)WAllocator_Alloc((int32_t)(sizeof(TimeSeries*) * (size_t)d->sourceCount));
        if (!series) return -12;
    }
    int rc = 0;
    for (int32_t i = 0; i < d->sourceCount && rc == 0; i++) {
        series[i] = d->sources[i].series;
        if (!series[i]) rc = -10;
        else if (series[i]->interval == 0) rc = -11;
    }
    if (rc == 0) {
        uint32_t reads = 0;
        rc = MetricsAggregate_Step(cursor, series, d->sourceCount, start, end, now, 0, budget ? *budget : 0, &reads,
                                   data);
        if (budget) *budget = reads >= *budget ? 0 : *budget - reads;
    }
    if (series != local) WAllocator_Free(series);
    return rc;
}

// A source text names a series by its canonical uuid, or a point "<device uuid>.<name>" whose
// log series is used; anything else never reaches the series registry.
int MetricsDefinition_AcquireSource(MetricsSource* s, const char* owner, int32_t i)
{
    if (!s) return 1;
    if (s->series) return 0;
    if (!owner) owner = TAG;
    if (!s->source || !s->source[0]) {
        NLOG_WRN(TAG, "%s: Source[%i] has no address", owner, (int)i);
        return 1;
    }
    char seriesText[uuid_TEXT_SIZE];
    if (!strchr(s->source, '.')) {
        uuid parsed;
        if (!uuid_Validate(s->source) || uuid_Parse(&parsed, s->source) != 0) {
            NLOG_WRN(TAG, "%s: Source[%i] '%s' is not a series uuid", owner, (int)i, s->source);
            return 1;
        }
        memcpy(seriesText, parsed.text, sizeof(seriesText));
    } else {
        VirtualPoint* point = nullptr;
        int rc = strlen(s->source) > 36 && s->source[36] == '.' ? VirtualManager_GetPoint(s->source, &point) : -1;
        if (rc != 0 || !point) {
            NLOG_WRN(TAG, "%s: Source[%i] '%s' not found (err=%i)", owner, (int)i, s->source, rc);
            return 1;
        }
        if (point->logInterval == 0 || uuid_IsEmpty(&point->logUuid)) {
            NLOG_WRN(TAG, "%s: Source[%i] '%s' has no TimeSeries log", owner, (int)i, s->source);
            return 1;
        }
        memcpy(seriesText, point->logUuid.text, sizeof(seriesText));
    }
    TimeSeries* ts = nullptr;
    int rc = TimeSeriesRegistry_Acquire(seriesText, 0, &ts);
    if (rc < 0) {
        NLOG_ERR(TAG, "%s: Source[%i] '%s' acquire failed (%i)", owner, (int)i, s->source, rc);
        return 1;
    }
    if (rc == 1) {
        TimeSeriesRegistry_Release(seriesText, 0);
        return 1;
    }
    s->seriesId = strdup_(seriesText);
    if (!s->seriesId) {
        TimeSeriesRegistry_Release(seriesText, 0);
        return 1;
    }
    s->series = ts;
    return 0;
}

// Sources, then the output series and the resume point. 1 initialised; 0 not yet.
static int StartUp(MetricsDefinition* d, uint64_t nowWall)
{
    bool missing = false;
    char owner[uuid_TEXT_SIZE + 24];
    snprintf(owner, sizeof(owner), "MetricsDefinition '%s'", d->id.text);
    for (int32_t i = 0; i < d->sourceCount; i++) {
        if (MetricsDefinition_AcquireSource(&d->sources[i], owner, i) != 0) missing = true;
    }
    if (missing) return 0;
    if (!d->outputAcquired) {
        TimeSeries* ts = nullptr;
        int rc = TimeSeriesRegistry_Acquire(d->outputId.text, 1, &ts);
        if (rc < 0) {
            NLOG_ERR(TAG, "MetricsDefinition '%s': TimeSeriesRegistry_Acquire failed (%i)", d->id.text, rc);
            return 0;
        }
        d->output = ts;
        d->outputAcquired = 1;
        uint64_t seriesInterval = d->intervalType == CalendarIntervalType_fixed
                                      ? d->intervalMs
                                      : MetricsDefinition_CALENDAR_SERIES_INTERVAL_MS;
        uint64_t wanted = MetricsDefinition_AlignSlotStart(d, d->startTime ? d->startTime : nowWall);
        if (rc == 1) {
            rc = TimeSeries_Create(ts, wanted, seriesInterval, d->outputType);
            if (rc != 0) {
                NLOG_ERR(TAG, "MetricsDefinition '%s': TimeSeries_Create failed (%i)", d->id.text, rc);
                ReleaseOutput(d);
                return 0;
            }
            TimeSeries_SetUnit(ts, d->unit);
        } else if (ts->interval != seriesInterval || (d->startTime && ts->start != wanted)) {
            uint64_t at = d->startTime ? wanted : MetricsDefinition_AlignSlotStart(d, ts->start);
            rc = TimeSeries_Create(ts, at, seriesInterval, d->outputType);
            if (rc != 0) {
                NLOG_ERR(TAG, "MetricsDefinition '%s': TimeSeries_Create (reset) failed (%i)", d->id.text, rc);
                ReleaseOutput(d);
                return 0;
            }
            TimeSeries_SetUnit(ts, d->unit);
            d->hasLiveValue = 0;
        }
    }
    TimeSeriesMeta_Set(d->outputId.text, d->name, d->expressionText);

    uint64_t from = TimeSeries_GetEndTime(d->output);
    uint64_t nowSlot = MetricsDefinition_AlignSlotStart(d, nowWall);
    if (nowSlot > from) from = nowSlot;
    ComValue v;
    ComValue_Clear(&v);
    uint64_t t = from;
    if (TimeSeries_GetValue(d->output, &t, &v, 1) == TimeSeriesGetResult_found) {
        d->slotCursor = MetricsDefinition_NextSlotBoundary(d, MetricsDefinition_AlignSlotStart(d, t));
        d->liveValue = ComValue_ToFloat(&v);
        d->hasLiveValue = 1;
    } else {
        d->slotCursor = d->output->start ? d->output->start : nowSlot;
    }
    d->initialised = 1;
    return 1;
}

// A write to the trigger input changes its pending value only; the owner takes it over here and
// clears both, so the next write of true is an edge again.
uint8_t MetricsDefinition_TakeTrigger(VirtualPoint* p)
{
    if (!p) return 0;
    uint8_t state = p->pending.type != ComValue_Type_NONE ? ComValue_ToBool(&p->pending) : ComValue_ToBool(&p->value);
    if (!state) return 0;
    ComValue off;
    ComValue_Clear(&off);
    off.type = ComValue_Type_BOOL;
    off.size = 1;
    off.value.BOOL = 0;
    if (p->value.type == ComValue_Type_BOOL) p->value = off;
    if (p->pending.type != ComValue_Type_NONE) p->pending = off;
    // The device file keeps an input's pending value: unless the consumed write is replaced
    // there, the next start would find the trigger set and fire again.
    VirtualPoint_RaiseDirty(p, VirtualDirtyLevel_written);
    return 1;
}

static void Trigger(MetricsDefinition* d, uint64_t nowWall)
{
    if (!d->triggerPoint) return;
    // Every true read is consumed, also one ignored within a poll interval of the last trigger.
    uint8_t state = MetricsDefinition_TakeTrigger(d->triggerPoint);
    if (state && (!d->triggerSeen || !d->lastTriggerState) &&
        (d->lastTriggerTime == 0 || nowWall < d->lastTriggerTime || nowWall - d->lastTriggerTime >= d->pollInterval)) {
        uint64_t base = d->startTime ? d->startTime : (d->output ? d->output->start : nowWall);
        d->slotCursor = MetricsDefinition_AlignSlotStart(d, base);
        d->hasLiveValue = 0;
        d->lastTriggerTime = nowWall;
        // A slot half computed belongs to the old cursor: its result must not land elsewhere.
        d->slotInProgress = 0;
        d->liveInProgress = 0;
    }
    d->lastTriggerState = state;
    d->triggerSeen = 1;
}

static uint64_t LongestSourceInterval(const MetricsDefinition* d)
{
    uint64_t l = 0;
    for (int32_t i = 0; i < d->sourceCount; i++)
        if (d->sources[i].series && d->sources[i].series->interval > l) l = d->sources[i].series->interval;
    return l;
}

// 1 when more work is left for the next pass.
static int Slots(MetricsDefinition* d, uint64_t nowWall, uint32_t* budget)
{
    bool completed = false;
    uint64_t longest = LongestSourceInterval(d);
    for (;;) {
        uint64_t end = MetricsDefinition_NextSlotBoundary(d, d->slotCursor);
        if (!(d->slotCursor < nowWall && nowWall >= end + d->scheduleOffsetMs)) return 0;
        if (completed || (budget && *budget == 0)) return 1;
        if (!d->slotInProgress) {
            if (MetricsDefinition_EnsureSlotBuffer(d) != 0) {
                NLOG_ERR(TAG, "MetricsDefinition '%s': Failed to allocate slot data. Will retry.", d->id.text);
                return 0;
            }
            MetricsAggregate_CursorReset(&d->slotAggregate);
            d->slotStart = d->slotCursor;
            d->slotEnd = end;
            d->slotNow = nowWall;
            d->slotInProgress = 1;
        }
        int rc = MetricsDefinition_AggregateStep(d, &d->slotAggregate, d->slotStart, d->slotEnd, d->slotNow, budget, &d->slotData);
        if (rc == 1) return 1;
        d->slotInProgress = 0;
        if (rc != 0) return 0;
        if (MetricsExpression_CanEvaluate(d->expression, &d->slotData)) {
            float value = MetricsExpression_Evaluate(d->expression, &d->slotData);
            if (!std::isfinite(value)) value = 0;
            ComValue v = ToOutput(value, d->outputType);
            uint64_t t = d->slotStart;
            int w = TimeSeries_SetValue(d->output, &t, &v, 1);
            if (w < 0) {
                NLOG_ERR(TAG, "MetricsDefinition '%s': TimeSeries_SetValue failed (%i)", d->id.text, w);
                return 0;
            }
            d->liveValue = value;
            d->hasLiveValue = 1;
        } else if (nowWall < d->slotEnd + d->maxLatenessIntervals * longest) {
            return 0;
        }
        d->slotCursor = MetricsDefinition_NextSlotBoundary(d, d->slotStart);
        completed = true;
    }
}

static void CatchUpProgress(MetricsDefinition* d, uint64_t nowWall)
{
    uint64_t e = MetricsDefinition_NextSlotBoundary(d, d->slotCursor);
    uint64_t s = e - d->slotCursor;
    if (nowWall >= e + d->scheduleOffsetMs && s > 0 && d->slotCursor < nowWall && nowWall - d->slotCursor > 2 * s) {
        if (!d->progressId) {
            // Progress texts hold 47 characters; a long name is cut.
            char text[48] = "Calculating ";
            size_t used = strlen(text);
            const char* label = d->name && d->name[0] ? d->name : d->id.text;
            for (size_t i = 0; label[i] && used < sizeof(text) - 1; i++) text[used++] = label[i];
            text[used] = 0;
            d->progressId = Progress_Begin("Metrics", text);
            if (!d->progressStart) d->progressStart = d->slotCursor;
            return;
        }
        char label[48];
        CalendarInterval_Label(d->intervalType, d->intervalMs, d->slotCursor, label, sizeof(label));
        float slot = d->slotInProgress ? MetricsAggregate_CursorProgress(&d->slotAggregate, d->sourceCount,
                                                                         d->slotStart, d->slotEnd)
                                       : 0;
        float total = 0;
        if (d->progressStart && d->progressStart < nowWall && d->slotCursor >= d->progressStart)
            total = (float)((double)(d->slotCursor - d->progressStart) / (double)(nowWall - d->progressStart));
        Progress_Update(d->progressId, label, slot, total);
        return;
    }
    if (d->progressId) Progress_End(&d->progressId);
    d->progressStart = 0;
}

// 1 when more work is left.
static int Live(MetricsDefinition* d, uint64_t nowWall, uint32_t* budget)
{
    uint64_t e = MetricsDefinition_NextSlotBoundary(d, d->slotCursor);
    if (!(d->slotCursor < nowWall && nowWall < e)) {
        d->liveInProgress = 0;
        return 0;
    }
    if (!d->liveInProgress) {
        if (budget && *budget == 0) return 0;
        if (EnsureItems(&d->liveData, d->sourceCount) != 0) return 0;
        MetricsAggregate_CursorReset(&d->liveAggregate);
        d->liveStart = d->slotCursor;
        d->liveTime = nowWall;
        d->liveInProgress = 1;
    }
    int rc = MetricsDefinition_AggregateStep(d, &d->liveAggregate, d->liveStart, d->liveTime, d->liveTime, budget, &d->liveData);
    if (rc == 1) return 1;
    d->liveInProgress = 0;
    if (rc == 0 && MetricsExpression_CanEvaluate(d->expression, &d->liveData)) {
        d->liveValue = MetricsExpression_Evaluate(d->expression, &d->liveData);
        d->hasLiveValue = 1;
    }
    return 0;
}

void MetricsDefinition_Work(MetricsDefinition* d, uint64_t now, uint32_t* budget)
{
    if (!d || !d->enabled || !g_SystemTimeMS_IsSet || now < d->nextPoll) return;
    d->nextPoll = now + d->pollInterval;
    uint64_t nowWall = SystemTimeMS(nullptr);
    if (!d->initialised && !StartUp(d, nowWall)) return;
    Trigger(d, nowWall);
    int more = Slots(d, nowWall, budget);
    CatchUpProgress(d, nowWall);
    more |= Live(d, nowWall, budget);
    MetricsDefinition_PublishValue(d);
    if (more) d->nextPoll = now;
}

json_t* MetricsDefinition_ToSummaryJSON(MetricsDefinition* d)
{
    if (!d) return nullptr;
    json_t* o = json_object();
    if (!o) return nullptr;
    json_object_set_new(o, "id", json_string(d->id.text));
    json_object_set_new(o, "name", json_string(d->name ? d->name : ""));
    json_object_set_new(o, "enabled", json_boolean(d->enabled));
    if (d->intervalType == CalendarIntervalType_fixed)
        json_object_set_new(o, "interval", json_integer((json_int_t)d->intervalMs));
    else
        json_object_set_new(o, "interval", json_string(CalendarInterval_TypeName(d->intervalType)));
    if (d->outputAcquired) {
        ComValue v;
        ComValue_Clear(&v);
        uint64_t t = SystemTimeMS(nullptr);
        if (TimeSeries_GetValue(d->output, &t, &v, 1) == TimeSeriesGetResult_found) {
            json_object_set_new(o, "lastValue", json_real(ComValue_ToDouble(&v)));
            json_object_set_new(o, "lastTime", json_integer((json_int_t)t));
        }
    }
    return o;
}

json_t* MetricsDefinition_ToDetailsJSON(MetricsDefinition* d, int32_t history)
{
    if (!d) return nullptr;
    json_t* o = json_object();
    if (!o) return nullptr;
    json_object_set(o, "definition", d->document);
    if (!d->outputAcquired || history <= 0) return o;
    json_t* list = json_array();
    uint64_t t = MetricsDefinition_AlignSlotStart(d, SystemTimeMS(nullptr));
    while ((int32_t)json_array_size(list) < history && t >= d->output->start) {
        ComValue v;
        ComValue_Clear(&v);
        uint64_t at = t;
        if (TimeSeries_GetValue(d->output, &at, &v, 1) != TimeSeriesGetResult_found || at == 0) break;
        json_array_append_new(list, json_pack("{s:I, s:f}", "time", (json_int_t)at, "value", ComValue_ToDouble(&v)));
        uint64_t next = MetricsDefinition_AlignSlotStart(d, at - 1);
        if (next == t) break;
        t = next;
    }
    json_object_set_new(o, "history", list);
    return o;
}
