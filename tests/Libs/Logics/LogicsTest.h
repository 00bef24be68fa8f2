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
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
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
