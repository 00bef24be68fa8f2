// tests/Libs/Metrics/ZonedSeriesFixture.h
// The point model on a driven clock in the CET zone (time zone applied, the progress table
// made), with source series the test creates and writes as their writer; the series are let go
// at tear-down. Metrics, reports and their engines are tested on it.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Libs/DateTimeMS.h"
#include "Libs/Progress/Progress.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "support/PointModelFixture.h"

class ZonedSeriesTest : public PointModelTest {
protected:
    void SetUp() override
    {
        PointModelTest::SetUp();
        setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
        tzset();
        DateTimeMS_SetTimeZoneApplied(1);
        Progress_InitializeGlobal();
    }
    void TearDown() override
    {
        for (const std::string& id : written_) TimeSeriesRegistry_Release(id.c_str(), 1);
        written_.clear();
        Progress_DisposeGlobal();
        DateTimeMS_SetTimeZoneApplied(0);
        PointModelTest::TearDown();
    }
    // A new series of doubles under id, written by the test.
    TimeSeries* Source(const char* id, uint64_t start, uint64_t interval)
    {
        TimeSeries* ts = nullptr;
        EXPECT_EQ(1, TimeSeriesRegistry_Acquire(id, 1, &ts));
        EXPECT_EQ(0, TimeSeries_Create(ts, start, interval, ComValue_Type_DOUBLE));
        written_.push_back(id);
        return ts;
    }

    std::vector<std::string> written_;
};
