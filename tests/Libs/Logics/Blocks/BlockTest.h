// tests/Libs/Logics/Blocks/BlockTest.h
// One block of a type, with its constants, alone in an application of its own (so that its
// state file works): the test feeds its inputs from fields it owns, reads its outputs in place
// and drives its runs with a given time and tick.
#pragma once
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "Libs/Logics/LogicsTest.h"

class BlockTest : public LogicsTest {
protected:
    static constexpr const char* kUuid = "5a1e0000-0000-4000-8000-000000000001";

    // An application of one block (id 1) of that type, started without a state file; null when
    // the application or the block was refused. The application made before is disposed first.
    LogicBlock* Make(uint32_t type, const std::string& constants = "{}")
    {
        if (logic) Unload(logic);
        logic = nullptr;
        fed.clear();
        std::remove(root.file(std::string("storage/") + kUuid + ".json").c_str());
        blockType = type;
        return Restart(constants);
    }
    // The same restart with other constants: the block comes back from its state file.
    LogicBlock* Restart(const std::string& constants)
    {
        doc = std::string(R"({"version": 3, "id": "blocks", "block": [{"id": 1, "type": )") + std::to_string(blockType) +
              R"(, "uuid": ")" + kUuid + R"(", "constant": )" + constants + "}]}";
        return Restart();
    }
    // Disposes the application (the blocks write their pending state) and loads it again,
    // keeping the state file: a restart. The inputs fed before are fed again.
    LogicBlock* Restart()
    {
        if (logic) Unload(logic);
        logic = Load(doc.c_str());
        EXPECT_NE(nullptr, logic) << doc;
        block = logic ? Logic_GetBlock(logic, 1) : nullptr;
        EXPECT_NE(nullptr, block) << doc;
        if (block)
            for (auto& [key, field] : fed) Feed(block, key.first.c_str(), key.second.c_str(), field);
        return block;
    }

    // Points an input at a field (null disconnects it); false when the block has no such input.
    bool In(const char* type, const char* port, void* field)
    {
        if (!Feed(block, type, port, field)) return false;
        fed[{type, port}] = field;
        return true;
    }
    void Connect(const char* type, const char* port, void* field) { ASSERT_TRUE(In(type, port, field)) << port; }
    void Bool(const char* port, uint8_t* field) { Connect(LogicValueType_BOOL, port, field); }
    void Dec(const char* port, double* field) { Connect(LogicValueType_DEC, port, field); }
    void Str(const char* port, wString* field) { Connect(LogicValueType_STRING, port, field); }

    void Run(double now, int tick = -1) { LogicBlock_Work(block, now, tick); }

    // The output's field; a stand-in (after a failed expectation) when the block has none.
    template <class T>
    T* Out(const char* type, const char* port)
    {
        void* field = nullptr;
        EXPECT_EQ(1, LogicBlock_GetOutput(block, type, port, &field)) << type << " " << port;
        static T none{};
        return field ? (T*)field : &none;
    }
    uint8_t B(const char* port) { return *Out<uint8_t>(LogicValueType_BOOL, port); }
    double D(const char* port) { return *Out<double>(LogicValueType_DEC, port); }
    std::string S(const char* port)
    {
        const wString* s = Out<wString>(LogicValueType_STRING, port);
        return s->text ? s->text : "";
    }

    // The number stored under key in the block's state file, or NaN when there is none.
    double Stored(const char* key)
    {
        std::string text = ReadFileText(root.file(std::string("storage/") + kUuid + ".json"));
        json_t* state = json_loads(text.c_str(), 0, nullptr);
        double v = json_number_value(json_object_get(state, key));
        bool found = json_is_number(json_object_get(state, key));
        json_decref(state);
        return found ? v : NAN;
    }

    uint32_t blockType = 0;
    std::string doc;
    Logic* logic = nullptr;
    LogicBlock* block = nullptr;
    std::map<std::pair<std::string, std::string>, void*> fed;
};
