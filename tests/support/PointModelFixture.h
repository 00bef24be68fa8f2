// tests/support/PointModelFixture.h
// The point model on a driven clock in a temporary root: the task worker, the scheduler, the
// time-series registry and the virtual manager, with a test model "TEST" whose create handler
// builds the points listed in the device data ("points": [description, ...]), and a log sink
// that keeps every line so a test can count the ones it expects.
#pragma once
#include <jansson.h>

#include <string>
#include <vector>

#include "Libs/NLog/NLog.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "support/ComValueText.h"
#include "support/TestSupport.h"

// What the test model's handlers saw, and what they are told to answer.
struct TestModelSpy {
    int creates = 0;
    int destroys = 0;
    int failCreateWith = 0;        // non-zero: create answers this
    int failCreateOnce = 0;        // 1: only the next create fails
    int failNextAllocation = 0;    // 1: the first allocation after a successful create fails
    std::vector<std::string> createdWith;  // compact "data" of every create call
};

inline std::vector<std::string> g_LogLines;
inline std::vector<std::string> g_ErrorLines;  // the lines at ERR and above, kept apart too

inline void CaptureLog(NLogSink*, const NLogEntry* entry)
{
    g_LogLines.emplace_back(entry->message, entry->messageLength);
    if (entry->level >= NLog_ERR) g_ErrorLines.emplace_back(entry->message, entry->messageLength);
}

inline int TestModel_Create(VirtualModel*, void* context, json_t* data, VirtualDevice* device)
{
    TestModelSpy* spy = (TestModelSpy*)context;
    spy->creates++;
    char* text = data ? json_dumps(data, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
    spy->createdWith.push_back(text ? text : "null");
    free(text);
    if (spy->failCreateWith) {
        int r = spy->failCreateWith;
        if (spy->failCreateOnce) spy->failCreateWith = 0;
        return r;
    }
    // Points already built by an earlier create of this device are rebuilt from scratch.
    size_t i;
    json_t* description;
    json_array_foreach(json_object_get(data, "points"), i, description) {
        const char* name = json_string_value(json_object_get(description, "name"));
        VirtualPoint* old = nullptr;
        while (name && VirtualDevice_GetPoint(device, name, &old) == 0) VirtualDevice_DestroyPoint(device, &old);
        VirtualDevice_CreatePoint(device, json_deep_copy(description), nullptr);
    }
    if (spy->failNextAllocation) WAllocator_FailAfter(0);
    return 0;
}

inline int TestModel_Destroy(void* context, const char*)
{
    ((TestModelSpy*)context)->destroys++;
    return 0;
}

class PointModelTest : public DrivenClockTest {
protected:
    static constexpr const char* kDev = "0b0a7d0e-3c5f-4a7e-9f61-2d9b8e1c4a55";
    static constexpr const char* kDev2 = "7f3e2a10-9b4c-4d8e-a1f2-0c6b5d4e3f21";

    void SetUp() override
    {
        DrivenClockTest::SetUp();
        g_SystemTimeMS_IsSet = 1;  // the driven wall clock stands at a real date
        g_LogLines.clear();
        g_ErrorLines.clear();
        NLog_Initialize();
        NLog_AddSink(&sink_);
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Scheduler_Initialize());
        TimeSeriesRegistry_Initialize();
        ASSERT_EQ(0, VirtualManager_Initialize());
        model_ = RegisterTestModel();
    }
    void TearDown() override
    {
        VirtualManager_Dispose();
        TimeSeriesRegistry_Dispose();
        Scheduler_Dispose();
        StateMachineWorker_Dispose();
        NLog_Shutdown();
        g_SystemTimeMS_IsSet = 0;
        DrivenClockTest::TearDown();
    }

    VirtualModel* RegisterTestModel(const char* name = "TEST")
    {
        VirtualModel* m = VirtualManager_RegisterModel(&spy_, VirtualModelType_device, name, "Test device");
        EXPECT_NE(nullptr, m);
        if (m) {
            m->create = TestModel_Create;
            m->destroy = TestModel_Destroy;
        }
        return m;
    }

    // A device of the test model with the points given as a JSON array text.
    VirtualDevice* NewDevice(const char* id, const char* points = "[]", const char* model = "TEST")
    {
        json_t* doc = json_pack("{s:s, s:s, s:s, s:{s:o}}", "id", id, "name", "Dev", "model", model, "data",
                                "points", json_loads(points, 0, nullptr));
        VirtualDevice* device = nullptr;
        EXPECT_EQ(0, VirtualManager_CreateDevice(model, doc, &device));
        json_decref(doc);
        return device;
    }

    VirtualPoint* Point(VirtualDevice* device, const char* name)
    {
        VirtualPoint* p = nullptr;
        EXPECT_EQ(0, VirtualDevice_GetPoint(device, name, &p)) << name;
        return p;
    }

    // One turn of the manager after the clocks moved on by ms.
    void Pass(uint64_t ms = 0)
    {
        SystemClock_Advance(ms);
        VirtualManager_Work(SystemMonotonicMS(nullptr));
    }
    // The scheduler's timers after the clocks moved on by ms (a few turns: one-shots due
    // together fire on consecutive turns).
    void Timers(uint64_t ms = 0)
    {
        SystemClock_Advance(ms);
        for (int i = 0; i < 4; i++) Scheduler_Work(g_Scheduler->task, SystemMonotonicMS(nullptr));
    }

    int LogCount(const std::string& part) const
    {
        int n = 0;
        for (const std::string& line : g_LogLines) n += line.find(part) != std::string::npos;
        return n;
    }
    int ErrorCount(const std::string& part) const
    {
        int n = 0;
        for (const std::string& line : g_ErrorLines) n += line.find(part) != std::string::npos;
        return n;
    }

    static std::string Text(const ComValue& v) { return ComValue_ToString(&v); }
    static ComValue Value(const char* text) { return ParsedComValue(text); }
    static std::string Destination(const char* device, const char* point) { return std::string(device) + "." + point; }

    TempRoot root_;
    TestModelSpy spy_;
    VirtualModel* model_ = nullptr;
    NLogSink sink_{"capture", NLog_TRC, CaptureLog, nullptr, nullptr};
};
