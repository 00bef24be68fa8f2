#include "Libs/Metrics/MetricsAggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/TimeSeries/SampleValues.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "support/TestSupport.h"

namespace {
constexpr uint64_t kMin = 60000;
constexpr uint64_t kT0 = 1699999200000ull;  // 2023-11-14 22:00 UTC, before the driven clock's start

// Series files in a temporary root, written sample by sample.
class Aggregate : public DrivenClockTest {
protected:
    void TearDown() override
    {
        for (int i = 0; i < made_; i++) TimeSeries_Dispose(&series_[i]);
        DrivenClockTest::TearDown();
    }
    // A new DOUBLE series; samples as {minutes after kT0, value}.
    TimeSeries* Make(uint64_t start, uint64_t interval, std::initializer_list<std::pair<int, double>> samples)
    {
        static const char* const kIds[] = {"00000000-0000-4000-8000-000000000001",
                                           "00000000-0000-4000-8000-000000000002",
                                           "00000000-0000-4000-8000-000000000003"};
        TimeSeries* ts = &series_[made_];
        memset(ts, 0, sizeof(*ts));
        EXPECT_EQ(1, TimeSeries_Initialize(ts, kIds[made_++]));
        EXPECT_EQ(0, TimeSeries_Create(ts, start, interval, ComValue_Type_DOUBLE));
        for (const auto& [minute, value] : samples) {
            uint64_t t = kT0 + (int64_t)minute * (int64_t)kMin;
            ComValue v = Double(value);
            EXPECT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 0)) << minute;
        }
        return ts;
    }
    TempRoot root_;
    TimeSeries series_[3];
    int made_ = 0;
};

MetricsSlotData Slot(std::vector<MetricsAggregateItem>& items)
{
    return MetricsSlotData{items.data(), (int32_t)items.size()};
}

TEST_F(Aggregate, FiguresOfEachSource_AbsentAndEarlySeriesGiveNoValues)
{
    TimeSeries* meter = Make(kT0, kMin, {{0, 5}, {1, 3}, {3, 9}, {7, 1}, {10, 20}});
    TimeSeries* early = Make(kT0 - 10 * kMin, kMin, {{-5, 50}, {-2, 60}});
    TimeSeries* series[] = {meter, nullptr, early};
    std::vector<MetricsAggregateItem> items(3);
    for (auto& item : items) item.sum = 99;  // a first step clears what an earlier window left
    MetricsSlotData slot = Slot(items);
    ASSERT_EQ(0, MetricsAggregate_Slot(series, 3, kT0, kT0 + 10 * kMin, kT0 + 20 * kMin, 0, &slot));

    const MetricsAggregateItem& m = items[0];
    EXPECT_EQ(1, m.hasValues);
    EXPECT_EQ(5, m.first);
    EXPECT_EQ(1, m.last);
    EXPECT_EQ(1, m.min);
    EXPECT_EQ(9, m.max);
    EXPECT_EQ(18, m.sum);
    EXPECT_EQ(4, m.count);
    EXPECT_FLOAT_EQ(4.5f, m.avg);
    EXPECT_EQ(10, m.expected);
    EXPECT_EQ(1, m.incomplete);
    // Samples exactly at both edges: their difference, not an interpolation.
    EXPECT_EQ(1, m.hasDelta);
    EXPECT_EQ(15, m.delta);

    MetricsAggregateItem zero{};
    EXPECT_EQ(0, memcmp(&zero, &items[1], sizeof(zero)));

    const MetricsAggregateItem& e = items[2];
    EXPECT_EQ(0, e.hasValues);
    EXPECT_EQ(0, e.count);
    EXPECT_EQ(10, e.expected);
    EXPECT_EQ(1, e.incomplete);
    // Nothing at or after the window end up to now: no delta, whatever lies before it.
    EXPECT_EQ(0, e.hasDelta);
}

TEST_F(Aggregate, MeterEdgesInterpolateBetweenTheReadingsAroundThem)
{
    // A 10-minute meter read at 22:00 (100) and 22:20 (120); the 22:10 reading is missing.
    TimeSeries* meter = Make(kT0, 10 * kMin, {{0, 100}, {20, 120}});
    struct Case {
        const char* what;
        int startMin, endMin, nowMin;
        uint8_t hasDelta;
        float delta;
        int32_t expected;
    };
    const Case cases[] = {
        {"end between two readings", 0, 10, 30, 1, 10, 1},
        {"readings at both edges", 0, 20, 30, 1, 20, 2},
        {"the reading after the end has not arrived by now", 0, 10, 15, 0, 0, 1},
        {"empty window still looks at both edges", 20, 10, 30, 1, -10, 0},
        {"start before the series: its first reading", -20, 10, 30, 1, 10, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimeSeries* series[] = {meter};
        std::vector<MetricsAggregateItem> items(1);
        MetricsSlotData slot = Slot(items);
        ASSERT_EQ(0, MetricsAggregate_Slot(series, 1, kT0 + c.startMin * (int64_t)kMin, kT0 + c.endMin * (int64_t)kMin,
                                           kT0 + c.nowMin * (int64_t)kMin, 0, &slot));
        EXPECT_EQ(c.hasDelta, items[0].hasDelta);
        EXPECT_FLOAT_EQ(c.delta, items[0].delta);
        EXPECT_EQ(c.expected, items[0].expected);
        EXPECT_EQ(items[0].count < c.expected, items[0].incomplete);
    }
    float v = 0;
    EXPECT_EQ(1, MetricsAggregate_InterpolateMeter(meter, kT0 + 10 * kMin, kT0 + 30 * kMin, 10 * kMin, &v));
    EXPECT_FLOAT_EQ(110, v);
    EXPECT_EQ(0, MetricsAggregate_InterpolateMeter(meter, kT0 + 10 * kMin, kT0 + 15 * kMin, 10 * kMin, &v));
    EXPECT_EQ(0, MetricsAggregate_InterpolateMeter(meter, kT0 + 10 * kMin, kT0 + 30 * kMin, 0, &v));
}

TEST_F(Aggregate, BudgetSplitsTheWorkWithoutChangingTheResult)
{
    // 60 missing samples inside the window; the edges must search back over all of them.
    TimeSeries* meter = Make(kT0 - 10 * kMin, kMin, {{-3, 10}, {62, 40}});
    TimeSeries* other = Make(kT0, 7 * kMin, {{0, 1}, {14, 2}, {63, 3}});
    TimeSeries* series[] = {meter, other};
    const uint64_t start = kT0, end = kT0 + 60 * kMin, now = kT0 + 90 * kMin;

    std::vector<MetricsAggregateItem> whole(2);
    MetricsSlotData wholeSlot = Slot(whole);
    MetricsAggregate cursor;
    MetricsAggregate_CursorReset(&cursor);
    uint32_t unlimitedReads = 0;
    ASSERT_EQ(0, MetricsAggregate_Step(&cursor, series, 2, start, end, now, 0, 0, &unlimitedReads, &wholeSlot));

    for (uint32_t budget : {5u, 1u, 7u}) {
        SCOPED_TRACE(budget);
        std::vector<MetricsAggregateItem> items(2);
        MetricsSlotData slot = Slot(items);
        MetricsAggregate_CursorReset(&cursor);
        uint32_t total = 0, reads = 0;
        float progress = 0;
        int rc, calls = 0;
        while ((rc = MetricsAggregate_Step(&cursor, series, 2, start, end, now, 0, budget, &reads, &slot)) == 1) {
            ASSERT_EQ(budget, reads);
            total += reads;
            float p = MetricsAggregate_CursorProgress(&cursor, 2, start, end);
            EXPECT_GE(p, progress);
            EXPECT_LE(p, 1.0f);
            progress = p;
            ASSERT_LT(++calls, 1000);
        }
        ASSERT_EQ(0, rc);
        EXPECT_LE(reads, budget);
        total += reads;
        EXPECT_EQ(unlimitedReads, total);  // a resumed search reads no slot twice
        EXPECT_EQ(1.0f, MetricsAggregate_CursorProgress(&cursor, 2, start, end));
        EXPECT_EQ(0, memcmp(whole.data(), items.data(), sizeof(MetricsAggregateItem) * 2));
        // A finished cursor stays finished.
        EXPECT_EQ(0, MetricsAggregate_Step(&cursor, series, 2, start, end, now, 0, budget, &reads, &slot));
        EXPECT_EQ(0u, reads);
    }
    EXPECT_EQ(1, whole[0].hasDelta);
    EXPECT_NEAR(30.0 * 60 / 65, whole[0].delta, 1e-4);  // both edges interpolated between -3 and 62 min
    EXPECT_EQ(0, whole[0].count);
    EXPECT_EQ(60, whole[0].expected);
    EXPECT_EQ(2, whole[1].count);  // 0 and 14 min on a 7-minute grid; 63 lies after the window
    EXPECT_EQ(8, whole[1].expected);
}

TEST_F(Aggregate, RefusesBadArgumentsAndWindowsNotYetEnded)
{
    TimeSeries* meter = Make(kT0, kMin, {{0, 1}});
    TimeSeries* series[] = {meter};
    std::vector<MetricsAggregateItem> items(1);
    MetricsSlotData slot = Slot(items);
    MetricsSlotData noItems{nullptr, 1};
    MetricsAggregate cursor;
    MetricsAggregate_CursorReset(&cursor);
    uint32_t reads = 77;
    EXPECT_EQ(-1, MetricsAggregate_Step(nullptr, series, 1, kT0, kT0 + kMin, kT0 + kMin, 0, 0, &reads, &slot));
    EXPECT_EQ(0u, reads);
    EXPECT_EQ(-1, MetricsAggregate_Step(&cursor, series, 1, kT0, kT0 + kMin, kT0 + kMin, 0, 0, &reads, &noItems));
    EXPECT_EQ(-1, MetricsAggregate_Step(&cursor, series, 2, kT0, kT0 + kMin, kT0 + kMin, 0, 0, &reads, &slot));
    reads = 77;
    EXPECT_EQ(4, MetricsAggregate_Step(&cursor, series, 1, kT0, kT0 + kMin, kT0 + kMin - 1, 0, 0, &reads, &slot));
    EXPECT_EQ(4, MetricsAggregate_Step(&cursor, series, 1, kT0, kT0 + kMin, kT0 + kMin, 1, 0, &reads, &slot));
    EXPECT_EQ(0u, reads);
    EXPECT_EQ(0, cursor.started);
    EXPECT_EQ(0, MetricsAggregate_Step(&cursor, series, 0, kT0, kT0 + kMin, kT0 + kMin, 0, 0, &reads, &slot));
}

}  // namespace
