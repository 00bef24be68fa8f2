// tests/Libs/Logics/Blocks/Global/LogicsBlockTest.h
// Fixture of the block-type tests: one block of a type, with its constants, alone in an
// application of its own (so that its state file works), its inputs fed from fields of the
// test and its runs driven with a given time and tick.
#pragma once
#include <cmath>
#include <cstdio>
#include <string>

#include "Libs/Logics/LogicsTest.h"

class LogicsBlockTest : public LogicsTest {
protected:
    static constexpr const char* kUuid = "00000000-0000-4000-8000-0000000000c1";

    // The block, or null when the application or the block was refused; it starts without a
    // state file. The application made by an earlier call is disposed first.
    LogicBlock* Make(uint32_t type, const std::string& constants = "{}", const char* uuidText = kUuid)
    {
        if (logic) Unload(logic);
        logic = nullptr;
        std::remove(root.file(std::string("storage/") + uuidText + ".json").c_str());
        return Build(type, constants, uuidText);
    }
    // The same, keeping the state file that the disposed application's blocks wrote: a restart.
    LogicBlock* Restart(uint32_t type, const std::string& constants = "{}", const char* uuidText = kUuid)
    {
        if (logic) Unload(logic);
        logic = nullptr;
        return Build(type, constants, uuidText);
    }
    template <class T>
    T* Out(const char* type, const char* port)
    {
        T* field = Output<T>(logic, 1, type, port);
        EXPECT_NE(nullptr, field) << type << " " << port;
        return field;
    }
    bool In(const char* type, const char* port, void* field) { return Feed(Logic_GetBlock(logic, 1), type, port, field); }
    void Run(double now, int tick = -1) { Logic_Work(logic, now, tick); }
    // The number stored under key in the block's state file, or NaN when there is none.
    double Stored(const char* key, const char* uuidText = kUuid)
    {
        std::string text = ReadFileText(root.file(std::string("storage/") + uuidText + ".json"));
        json_t* doc = json_loads(text.c_str(), 0, nullptr);
        double v = json_number_value(json_object_get(doc, key));
        bool found = json_is_number(json_object_get(doc, key));
        json_decref(doc);
        return found ? v : NAN;
    }

    Logic* logic = nullptr;

private:
    LogicBlock* Build(uint32_t type, const std::string& constants, const char* uuidText)
    {
        std::string text = "{\"version\": 3, \"block\": [{\"id\": 1, \"type\": " + std::to_string(type) +
                           ", \"uuid\": \"" + uuidText + "\", \"constant\": " + constants + "}]}";
        logic = Load(text.c_str());
        EXPECT_NE(nullptr, logic) << text;
        LogicBlock* b = logic ? Logic_GetBlock(logic, 1) : nullptr;
        EXPECT_NE(nullptr, b) << text;
        return b;
    }
};
