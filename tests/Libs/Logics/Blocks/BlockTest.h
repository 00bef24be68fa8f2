// tests/Libs/Logics/Blocks/BlockTest.h
// One block in an application of its own, run by hand: the test drives its inputs through
// fields it owns and reads its outputs in place.
#pragma once
#include <cmath>
#include <map>
#include <string>

#include "Libs/Logics/LogicsTest.h"

class BlockTest : public LogicsTest {
protected:
    static constexpr const char* kUuid = "5a1e0000-0000-4000-8000-000000000001";

    // An application of one block (id 1) of that type; null when the block was refused.
    LogicBlock* Make(uint32_t type, const char* constants = "{}")
    {
        fed.clear();
        doc = std::string(R"({"version": 3, "id": "blocks", "block": [{"id": 1, "type": )") + std::to_string(type) +
              R"(, "uuid": ")" + kUuid + R"(", "constant": )" + constants + "}]}";
        return Reload();
    }
    // Disposes the application (the blocks write their pending state) and loads it again;
    // the inputs fed before are fed again.
    LogicBlock* Reload()
    {
        if (app) Unload(app);
        app = Load(doc.c_str());
        block = app ? Logic_GetBlock(app, 1) : nullptr;
        if (block)
            for (auto& [key, field] : fed) Feed(block, key.first.c_str(), key.second.c_str(), field);
        return block;
    }
    void Bool(const char* port, uint8_t* field) { Connect(LogicValueType_BOOL, port, field); }
    void Dec(const char* port, double* field) { Connect(LogicValueType_DEC, port, field); }
    void Str(const char* port, wString* field) { Connect(LogicValueType_STRING, port, field); }
    void Connect(const char* type, const char* port, void* field)
    {
        ASSERT_TRUE(Feed(block, type, port, field)) << port;
        fed[{type, port}] = field;
    }
    void Run(double now, int tick = -1) { LogicBlock_Work(block, now, tick); }
    uint8_t B(const char* port) { return *Field<uint8_t>(LogicValueType_BOOL, port); }
    double D(const char* port) { return *Field<double>(LogicValueType_DEC, port); }
    std::string S(const char* port)
    {
        const wString* s = Field<wString>(LogicValueType_STRING, port);
        return s->text ? s->text : "";
    }
    template <class T>
    T* Field(const char* type, const char* port)
    {
        void* field = nullptr;
        EXPECT_EQ(1, LogicBlock_GetOutput(block, type, port, &field)) << port;
        static T none{};
        return field ? (T*)field : &none;
    }

    std::string doc;
    Logic* app = nullptr;
    LogicBlock* block = nullptr;
    std::map<std::pair<std::string, std::string>, void*> fed;
};
