#include "Libs/Metrics/MetricsAggregate.h"

#include <cfloat>
#include <cstring>

#include "Libs/Communication/ComValue.h"
#include "Libs/TimeSeries/TimeSeries.h"

void MetricsAggregate_CursorReset(MetricsAggregate* cursor)
{
    if (cursor) memset(cursor, 0, sizeof(*cursor));
}

namespace {

// Reads counted against the caller's limit over one call.
struct Reads {
    uint32_t limit;  // 0 = none
    uint32_t made;
    bool Exhausted() const { return limit != 0 && made >= limit; }
};

void StartEdge(MetricsInterpState* s, uint64_t t)
{
    memset(s, 0, sizeof(*s));
    s->target = t;
    s->beforeTime = t;
}

// 0 done (s->valid tells whether a value was found), 1 the budget ran out first.
int EdgeStep(MetricsInterpState* s, TimeSeries* ts, uint64_t step, uint64_t now, Reads* reads)
{
    for (;;) {
        if (s->phase == 2) break;
        if (reads->Exhausted()) return 1;
        ComValue v;
        ComValue_Clear(&v);
        if (s->phase == 0) {
            int steps = 0;
            uint64_t t = s->beforeTime;
            int rc = TimeSeries_GetValueBudgeted(ts, &t, &v, 1, reads->limit ? reads->limit - reads->made : 0,
                                                 &steps);
            reads->made += steps > 0 ? (uint32_t)steps : 0;
            if (rc == TimeSeriesGetResult_budgetUsed) {
                s->beforeTime = t;
                return 1;
            }
            if (rc == TimeSeriesGetResult_found) {
                s->hasBefore = 1;
                s->beforeTime = t;
                s->beforeValue = ComValue_ToFloat(&v);
            } else {
                s->hasBefore = 0;
            }
            // The first slot boundary of the series' grid at or after the target.
            if (s->target > ts->start) {
                uint64_t k = (s->target - ts->start + step - 1) / step;
                s->afterTime = ts->start + k * step;
            } else {
                s->afterTime = ts->start;
            }
            s->phase = 1;
            continue;
        }
        if (s->afterTime > now || s->afterTime >= TimeSeries_TIME_HORIZON_MS) {
            s->hasAfter = 0;
            s->phase = 2;
            continue;
        }
        reads->made++;
        uint64_t t = s->afterTime;
        if (TimeSeries_GetValue(ts, &t, &v, 0) != TimeSeriesGetResult_found) {
            s->afterTime += step;
            continue;
        }
        s->hasAfter = 1;
        s->afterTime = t;
        s->afterValue = ComValue_ToFloat(&v);
        s->phase = 2;
    }
    // No reading at or after the instant has arrived yet: a value before it alone says nothing
    // about how far the meter has run since.
    if (!s->hasAfter) {
        s->valid = 0;
    } else if (!s->hasBefore || s->beforeTime >= s->afterTime) {
        s->value = s->hasBefore ? s->beforeValue : s->afterValue;
        s->valid = 1;
    } else {
        double span = (double)(s->afterTime - s->beforeTime);
        double into = (double)(s->target - s->beforeTime);
        s->value = (float)((double)s->beforeValue + ((double)s->afterValue - (double)s->beforeValue) * into / span);
        s->valid = 1;
    }
    return 0;
}

void PrepareSource(MetricsAggregate* c, TimeSeries** series, uint64_t windowStart)
{
    TimeSeries* ts = series[c->sourceIndex];
    c->phase = MetricsAggregatePhase_scan;
    c->sampleTime = windowStart;
    c->step = ts ? ts->interval : 0;
    c->hasFirst = 0;
    c->first = c->last = c->sum = 0;
    c->count = 0;
    c->min = FLT_MAX;
    c->max = -FLT_MAX;
    c->hasEnd = c->hasStart = 0;
    c->endValue = c->startValue = 0;
}

void StoreItem(const MetricsAggregate* c, MetricsAggregateItem* item, uint64_t span)
{
    if (c->count > 0) {
        item->hasValues = 1;
        item->first = c->first;
        item->last = c->last;
        item->min = c->min;
        item->max = c->max;
        item->sum = c->sum;
        item->count = c->count;
        item->avg = c->sum / (float)c->count;
    }
    item->expected = (int32_t)(uint32_t)(span / c->step);
    item->incomplete = item->count < item->expected;
    if (c->hasEnd && c->hasStart) {
        item->delta = c->endValue - c->startValue;
        item->hasDelta = 1;
    }
}

}  // namespace

int MetricsAggregate_Step(MetricsAggregate* c, TimeSeries** series, int32_t count, uint64_t windowStart,
                          uint64_t windowEnd, uint64_t now, uint64_t grace, uint32_t maxReads, uint32_t* readsOut,
                          MetricsSlotData* slot)
{
    if (readsOut) *readsOut = 0;
    if (!c || !slot || !slot->items || count > slot->count || (count > 0 && !series))
        return MetricsAggregateResult_badArguments;
    if (now < windowEnd + grace) return MetricsAggregateResult_notYetDue;
    Reads reads{maxReads, 0};
    if (!c->started) {
        if (count > 0) memset(slot->items, 0, sizeof(MetricsAggregateItem) * (size_t)count);
        c->started = 1;
        c->sourceIndex = 0;
        if (count <= 0) return MetricsAggregateResult_done;
        PrepareSource(c, series, windowStart);
    }
    uint64_t span = windowStart < windowEnd ? windowEnd - windowStart : 0;
    while (c->sourceIndex < count) {
        TimeSeries* ts = series[c->sourceIndex];
        if (!ts || c->step == 0) {
            if (++c->sourceIndex < count) PrepareSource(c, series, windowStart);
            continue;
        }
        switch (c->phase) {
        case MetricsAggregatePhase_scan:
            while (c->sampleTime < windowEnd) {
                if (reads.Exhausted()) {
                    if (readsOut) *readsOut = reads.made;
                    return MetricsAggregateResult_budgetExhausted;
                }
                reads.made++;
                ComValue v;
                ComValue_Clear(&v);
                uint64_t t = c->sampleTime;
                if (TimeSeries_GetValue(ts, &t, &v, 0) == TimeSeriesGetResult_found) {
                    float f = ComValue_ToFloat(&v);
                    if (!c->hasFirst) {
                        c->first = f;
                        c->hasFirst = 1;
                    }
                    c->last = f;
                    if (c->min > f) c->min = f;
                    if (c->max < f) c->max = f;
                    c->sum += f;
                    c->count++;
                }
                // A series cannot hold a sample at or past the horizon; stepping on would wrap.
                if (windowEnd - c->sampleTime <= c->step) break;
                c->sampleTime += c->step;
            }
            c->sampleTime = windowEnd;
            c->phase = MetricsAggregatePhase_endValue;
            StartEdge(&c->interp, windowEnd);
            break;
        case MetricsAggregatePhase_endValue:
            if (EdgeStep(&c->interp, ts, c->step, now, &reads) == 1) {
                if (readsOut) *readsOut = reads.made;
                return MetricsAggregateResult_budgetExhausted;
            }
            c->hasEnd = c->interp.valid;
            c->endValue = c->interp.value;
            if (c->hasEnd) {
                c->phase = MetricsAggregatePhase_startValue;
                StartEdge(&c->interp, windowStart);
            } else {
                c->phase = MetricsAggregatePhase_store;
            }
            break;
        case MetricsAggregatePhase_startValue:
            if (EdgeStep(&c->interp, ts, c->step, now, &reads) == 1) {
                if (readsOut) *readsOut = reads.made;
                return MetricsAggregateResult_budgetExhausted;
            }
            c->hasStart = c->interp.valid;
            c->startValue = c->interp.value;
            c->phase = MetricsAggregatePhase_store;
            break;
        default:
            StoreItem(c, &slot->items[c->sourceIndex], span);
            if (++c->sourceIndex < count) PrepareSource(c, series, windowStart);
            break;
        }
    }
    if (readsOut) *readsOut = reads.made;
    return MetricsAggregateResult_done;
}

float MetricsAggregate_CursorProgress(const MetricsAggregate* c, int32_t count, uint64_t windowStart,
                                      uint64_t windowEnd)
{
    if (!c || count <= 0 || !c->started) return 0;
    if (c->sourceIndex >= count) return 1;
    float f = 1;
    if (c->phase == MetricsAggregatePhase_scan && windowStart < windowEnd) {
        if (c->sampleTime <= windowStart) {
            f = 0;
        } else if (c->sampleTime < windowEnd) {
            f = (float)((double)(c->sampleTime - windowStart) / (double)(windowEnd - windowStart));
        }
    }
    return ((float)c->sourceIndex + f) / (float)count;
}

int MetricsAggregate_InterpolateMeter(TimeSeries* series, uint64_t time, uint64_t now, uint64_t step, float* out)
{
    if (!series || step == 0 || !out) return 0;
    MetricsInterpState s;
    StartEdge(&s, time);
    Reads reads{0, 0};
    EdgeStep(&s, series, step, now, &reads);
    if (!s.valid) return 0;
    *out = s.value;
    return 1;
}

int MetricsAggregate_Slot(TimeSeries** series, int32_t count, uint64_t windowStart, uint64_t windowEnd, uint64_t now,
                          uint64_t grace, MetricsSlotData* slot)
{
    MetricsAggregate cursor;
    MetricsAggregate_CursorReset(&cursor);
    return MetricsAggregate_Step(&cursor, series, count, windowStart, windowEnd, now, grace, 0, nullptr, slot);
}
