// Libs/Metrics/MetricsAggregate.h
// Per-series figures of several time series over one window [start, end), computed in resumable
// steps under a budget of sample reads so that a long window never holds one pass for long.
// Owns no files and allocates nothing: the cursor and the items are the caller's.
#pragma once
#include <cstdint>

struct TimeSeries;

// The figures of one source over one window. All zero until the window is processed for that
// source; a source without a series, or whose series has interval 0, keeps an all-zero item.
struct MetricsAggregateItem {
    float delta;        // value at the window end minus value at the window start (meters)
    float last;         // last stored sample in the window
    float first;        // first stored sample in the window
    float avg;          // sum / count
    float min;
    float max;
    float sum;
    int32_t count;      // stored samples found
    int32_t expected;   // samples the window should hold (window length / series interval)
    uint8_t hasDelta;   // delta is valid
    uint8_t hasValues;  // at least one sample: first, last, avg, min, max are valid
    uint8_t incomplete; // count < expected
};

// The caller's item storage, one item per source in source order.
struct MetricsSlotData {
    MetricsAggregateItem* items;
    int32_t count;
};

enum MetricsAggregatePhase {
    MetricsAggregatePhase_scan = 0,        // reading the samples inside the window
    MetricsAggregatePhase_endValue = 1,    // the meter value at the window end
    MetricsAggregatePhase_startValue = 2,  // the meter value at the window start
    MetricsAggregatePhase_store = 3,       // writing the item
};

// The value of a meter at one instant: a backward search for the sample at or before it, then
// a forward one for the first at or after it (which must have arrived), interpolated between.
struct MetricsInterpState {
    uint8_t phase;        // 0 search backward, 1 search forward, 2 done
    uint64_t target;      // the instant
    uint8_t hasBefore;
    uint64_t beforeTime;  // backward search position; after a hit the sample's time
    float beforeValue;
    uint8_t hasAfter;
    uint64_t afterTime;   // forward search position; after a hit the sample's time
    float afterValue;
    uint8_t valid;
    float value;          // the result when valid
};

// The cursor of one window; all zero (MetricsAggregate_CursorReset) means not started.
struct MetricsAggregate {
    uint8_t started;
    int32_t sourceIndex;   // the source being processed
    uint8_t phase;         // MetricsAggregatePhase
    uint64_t sampleTime;   // next sample position of the scan
    uint64_t step;         // interval of the current source's series, 0 without series
    uint8_t hasFirst;
    float first;
    float last;
    float min;             // starts at the largest finite float
    float max;             // starts at its negative
    float sum;
    int32_t count;
    MetricsInterpState interp;
    uint8_t hasEnd;
    float endValue;
    uint8_t hasStart;
    float startValue;
};

enum MetricsAggregateResult {
    MetricsAggregateResult_done = 0,
    MetricsAggregateResult_budgetExhausted = 1,  // call again with the same cursor
    MetricsAggregateResult_notYetDue = 4,        // now < window end + grace: nothing done
    MetricsAggregateResult_badArguments = -1,
};

void MetricsAggregate_CursorReset(MetricsAggregate* cursor);  // null allowed

// One step of a window over series[0..count) (null entries allowed) into slot->items. maxReads
// 0 = no limit; otherwise no call makes more than maxReads sample reads (a read of one sample
// and each slot a backward search steps over). *readsOut (optional) = reads of this call (0 on
// -1 and 4). The window, now, series and slot must stay the same across the calls of one
// window; a finished cursor answers 0 at once until it is reset. Times are wall-clock ms.
// badArguments also for a null cursor or slot, or fewer items than sources.
int MetricsAggregate_Step(MetricsAggregate* cursor, TimeSeries** series, int32_t count, uint64_t windowStart,
                          uint64_t windowEnd, uint64_t now, uint64_t grace, uint32_t maxReads, uint32_t* readsOut,
                          MetricsSlotData* slot);
// Share of the window's work done, 0..1 (edge searches and store count as the whole source).
float MetricsAggregate_CursorProgress(const MetricsAggregate* cursor, int32_t count, uint64_t windowStart,
                                      uint64_t windowEnd);
// The meter value at time without a budget: 1 and *out set, else 0 (also for step 0). A value
// is given only once a sample at or after time (and not after now) is stored.
int MetricsAggregate_InterpolateMeter(TimeSeries* series, uint64_t time, uint64_t now, uint64_t step, float* out);
// One whole window with a fresh cursor and no budget.
int MetricsAggregate_Slot(TimeSeries** series, int32_t count, uint64_t windowStart, uint64_t windowEnd, uint64_t now,
                          uint64_t grace, MetricsSlotData* slot);
