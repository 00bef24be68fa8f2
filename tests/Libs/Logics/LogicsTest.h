// tests/Libs/Logics/LogicsTest.h
// Fixture of the logic tests: a temporary root with the folder "storage", a driven clock, the
// task worker, a hand-made manager, and the log lines of the tag "Logics" and the block tags.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <jansson.h>

#include "Libs/Folder.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "support/ComValueText.h"
#include "support/TestSupport.h"

inline std::vector<std::string>& LogicsTestLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void LogicsTestCapture(NLogSink*, const NLogEntry* e)
{
    LogicsTestLines().push_back(std::string(NLog_LevelName(e->level)) + " " + (e->tag ? e->tag : "") + " " +
                                std::string(e->message, e->messageLength));
}

// A hand-made block whose Work counts its runs and records the ticks it ran on.
struct CountingBlock {
    explicit CountingBlock(int32_t divisor = 0)
    {
        block.instance = this;
        block.divisor = divisor;
        block.Work = [](void* instance, double, int tick) {
            CountingBlock* c = (CountingBlock*)instance;
            c->runs++;
            if (tick >= 0) c->ticks.push_back(tick);
        };
    }
    LogicBlock block{};
    int runs = 0;
    std::vector<int> ticks;
};

class LogicsTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        static NLogSink sink = {"capture", 0, LogicsTestCapture, nullptr, nullptr};
        static bool added = false;
        NLog_Initialize();
        if (!added) NLog_AddSink(&sink);
        added = true;
        LogicsTestLines().clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        wString_Initialize(&manager.storageFolder, 64);
        wString_Set(&manager.storageFolder, "storage");
        LinkedList_Initialize(&manager.applications);
        ASSERT_GE(Folder_Create("storage"), 0);
    }
    void TearDown() override
    {
        for (Logic* l : apps) Logic_Dispose(l);
        apps.clear();
        wString_Dispose(&manager.storageFolder);
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }

    // Builds a top-level application (no device) from JSON text; null when refused.
    Logic* Load(const char* text, int* result = nullptr)
    {
        json_error_t error;
        json_t* doc = json_loads(text, 0, &error);
        EXPECT_NE(nullptr, doc) << error.text << " in " << text;
        Logic* logic = nullptr;
        int r = Logic_Initialize(&manager, nullptr, doc, nullptr, nullptr, &logic);
        json_decref(doc);
        if (result) *result = r;
        if (r == 0) apps.push_back(logic);
        return r == 0 ? logic : nullptr;
    }
    // Disposes an application Load made before the fixture does.
    void Unload(Logic* logic)
    {
        for (size_t i = 0; i < apps.size(); i++)
            if (apps[i] == logic) apps.erase(apps.begin() + i);
        Logic_Dispose(logic);
    }

    template <class T>
    static T* Output(Logic* logic, uint32_t id, const char* type, const char* port)
    {
        void* field = nullptr;
        LogicBlock* b = Logic_GetBlock(logic, id);
        if (!b || LogicBlock_GetOutput(b, type, port, &field) != 1) return nullptr;
        return (T*)field;
    }
    // Points an input of a block at a field the test owns.
    static bool Feed(LogicBlock* block, const char* type, const char* port, void* field)
    {
        void** slot = nullptr;
        if (LogicBlock_GetInput(block, type, port, &slot) != 1) return false;
        *slot = field;
        return true;
    }

    // The point's current value as text, without taking a pending value over.
    static std::string Peek(VirtualPoint* point)
    {
        ComValue v;
        ComValue_Clear(&v);
        if (!point || VirtualPoint_PeekValue(point, &v) != 0) return "?";
        return ComValue_ToString(&v);
    }

    static int CountLines(const std::string& part)
    {
        int n = 0;
        for (const std::string& l : LogicsTestLines())
            if (l.find(part) != std::string::npos) n++;
        return n;
    }

    Logics manager{};
    std::vector<Logic*> apps;
    TempRoot root;
};

// The same with the point model (scheduler, time-series registry, virtual manager).
class LogicsPointModelTest : public LogicsTest {
protected:
    void SetUp() override
    {
        LogicsTest::SetUp();
        ASSERT_EQ(0, Scheduler_Initialize());
        TimeSeriesRegistry_Initialize();
        ASSERT_EQ(0, VirtualManager_Initialize());
    }
    void TearDown() override
    {
        VirtualManager_Dispose();
        TimeSeriesRegistry_Dispose();
        Scheduler_Dispose();
        LogicsTest::TearDown();
    }
};

// With a real logic manager: applications become "LOGIC" devices, and their input and output
// blocks publish points.
class LogicsDeviceTest : public LogicsPointModelTest {
protected:
    void SetUp() override
    {
        LogicsPointModelTest::SetUp();
        ASSERT_EQ(0, Logics_Initialize(&logics));
    }
    void TearDown() override
    {
        if (logics) Logics_Dispose(logics);
        logics = nullptr;
        LogicsPointModelTest::TearDown();
    }

    // A "LOGIC" device made from the document text, the way a registration makes it; its
    // running application, or null.
    Logic* Start(const char* id, const char* text, int* result = nullptr)
    {
        json_t* doc = json_loads(text, 0, nullptr);
        EXPECT_NE(nullptr, doc) << text;
        json_t* description = json_pack("{s:s, s:s, s:o}", "id", id, "name", "App", "data", doc);
        int r = VirtualManager_CreateDevice(Logics_MODEL_NAME, description, nullptr);
        json_decref(description);
        if (result) *result = r;
        return Logics_GetApplication(logics, id);
    }
    void Stop(const char* id)
    {
        VirtualDevice* device = nullptr;
        ASSERT_EQ(0, VirtualManager_GetDeviceByID(id, &device));
        EXPECT_EQ(0, Logics_DestroyHandle(logics, id));
        EXPECT_EQ(0, VirtualManager_DestroyDevice(&device, 0));
    }
    VirtualPoint* Point(const char* id, const char* name)
    {
        VirtualDevice* device = nullptr;
        VirtualPoint* point = nullptr;
        if (VirtualManager_GetDeviceByID(id, &device) != 0) return nullptr;
        VirtualDevice_GetPoint(device, name, &point);
        return point;
    }
    // A value arriving from outside; a null text is a pulse without value.
    static int Receive(VirtualPoint* point, const char* text)
    {
        if (!text) return VirtualPoint_ReceivedValue(point, nullptr);
        ComValue v = ParsedComValue(text);
        return VirtualPoint_ReceivedValue(point, &v);
    }
    // Passes of the worker (every task gets turns) while the clocks move on by ms each.
    void Passes(int n, uint64_t ms = 10)
    {
        for (int i = 0; i < n; i++) {
            SystemClock_Advance(ms);
            StateMachineWorker_Work(nullptr);
        }
    }

    Logics* logics = nullptr;
};

// The point model and the service registry with the service "Logics" registered (not started
// until the "Services" task has had its turn).
class LogicsServiceTest : public LogicsPointModelTest {
protected:
    void SetUp() override
    {
        LogicsPointModelTest::SetUp();
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, LogicsService_Initialize());
    }
    void TearDown() override
    {
        LogicsService_Dispose();
        Services_DisposeGlobal();
        LogicsPointModelTest::TearDown();
    }
    // Passes until every task has had a few turns.
    void Turns(int n = 20)
    {
        for (int i = 0; i < n; i++) {
            SystemClock_Advance(10);
            StateMachineWorker_Work(nullptr);
        }
    }
    VirtualDevice* Device(const char* uuidText)
    {
        VirtualDevice* d = nullptr;
        return VirtualManager_GetDeviceByID(uuidText, &d) == 0 ? d : nullptr;
    }
    static json_t* Doc(const char* text)
    {
        json_t* d = json_loads(text, 0, nullptr);
        EXPECT_NE(nullptr, d) << text;
        return d;
    }
};

// An application stored in a file, registered through the service "Logics"; the point helpers
// reach the points of its device.
class LogicsAppFileTest : public LogicsServiceTest {
protected:
    // Registers the file's application under the id it names itself, or else under id, and
    // gives every task its turns: the device id is then there.
    void RegisterFile(const char* path, const char* id, const char* name)
    {
        device = id;
        json_error_t error;
        json_t* doc = json_load_file(path, 0, &error);
        ASSERT_NE(nullptr, doc) << error.text;
        const char* own = json_string_value(json_object_get(doc, "id"));
        ASSERT_EQ(0, LogicsService_RegisterLogic(own ? own : id, name, doc));
        json_decref(doc);
        Turns();
        ASSERT_NE(nullptr, Device(id));
    }
    VirtualPoint* P(const char* name)
    {
        VirtualPoint* p = nullptr;
        EXPECT_EQ(0, VirtualDevice_GetPoint(Device(device.c_str()), name, &p)) << name;
        return p;
    }
    void Set(const char* name, const char* value)
    {
        ComValue v;
        ComValue_Clear(&v);
        ASSERT_GT(ComValue_Parse(value, &v), 0);
        int r = VirtualPoint_WriteValue(P(name), &v);
        ASSERT_TRUE(r == 0 || r == 1) << name << " " << r;  // 1: it already held the value
    }
    std::string Get(const char* name) { return Peek(P(name)); }

    std::string device;
};
