// tests/Libs/Services/EngineFixture.h
// The definition engines' cloud API on an owned controller (owner key 0 verified), with the point
// model on a driven clock in the CET zone: requests through the engine's handler, signed by the
// owner or by nobody, and a source series of minutes 0..13 after 22:00 the test writes.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "Libs/Bundles/BundleFixture.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Metrics/ZonedSeriesFixture.h"
#include "Libs/Progress/Progress.h"
#include "Libs/Services/DefinitionEngine.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/TimeSeries/SampleValues.h"
#include "Libs/TimeSeries/TimeSeries.h"

namespace enginetest {

constexpr uint64_t kMin = 60000;
constexpr uint64_t k2200 = 1699999200000ull;  // 2023-11-14 22:00 UTC; the clock stands at 22:13:20
constexpr const char* kSrc = "00000000-0000-4000-8000-0000000000aa";
constexpr int kOwner = 0;
constexpr int kNobody = -1;

typedef int (*EngineHandler)(DefinitionEngine* engine, ComMessage* message, json_t* body, json_t** reply);

inline DefinitionEngine* g_AskedEngine = nullptr;
inline EngineHandler g_AskedHandler = nullptr;

inline int Call(void*, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
    return g_AskedHandler(g_AskedEngine, message, body, reply);
}

// One request of a table: its code and a part of its compact, sorted reply.
struct ApiCase {
    const char* method;
    std::string body;
    int signer;
    int code;
    const char* reply;
};

class EngineApiTest : public ZonedSeriesTest {
protected:
    void SetUp() override
    {
        ZonedSeriesTest::SetUp();
        ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
        ASSERT_EQ(1, ComID_Parse(otk::kDevice, &g_TuloCore.deviceId));
        otk::WriteMaster();
        bundles::WriteOwnedRecord(kOwner);
        ASSERT_EQ(0, OwnerTrust_Initialize());
    }
    void TearDown() override
    {
        if (dispose_) dispose_();
        if (g_Services) Services_DisposeGlobal();
        g_AskedEngine = nullptr;
        if (src_) TimeSeriesRegistry_Release(kSrc, 1);
        OwnerTrust_Dispose();
        ZonedSeriesTest::TearDown();
    }

    // The registry with the one service that initialize registers (disposed at tear-down).
    void Register(int (*initialize)(), void (*dispose)(), const char* uuidText)
    {
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, initialize());
        dispose_ = dispose;
        ASSERT_EQ(0, Services_Get(uuidText, &service_));
    }
    // The engine that Ask sends to, through its kind's handler.
    void Use(DefinitionEngine* engine, EngineHandler handler)
    {
        g_AskedEngine = engine;
        g_AskedHandler = handler;
    }
    void LogSource()
    {
        ASSERT_EQ(1, TimeSeriesRegistry_Acquire(kSrc, 1, &src_));
        ASSERT_EQ(0, TimeSeries_Create(src_, k2200, kMin, ComValue_Type_DOUBLE));
        for (int m = 0; m <= 13; m++) {
            uint64_t t = k2200 + m * kMin;
            ComValue v = Double(m);
            ASSERT_EQ(0, TimeSeries_SetValue(src_, &t, &v, 0));
        }
    }
    // The handler's code; the reply as compact text with sorted keys.
    int Ask(const char* method, const std::string& body, std::string* reply = nullptr, int signer = kOwner)
    {
        std::string ignored;
        return bundles::Ask(Call, method, body.empty() ? nullptr : body.c_str(), reply ? reply : &ignored, signer);
    }
    template <size_t N>
    void ExpectReplies(const ApiCase (&cases)[N])
    {
        for (const ApiCase& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.body);
            std::string reply;
            EXPECT_EQ(c.code, Ask(c.method, c.body, &reply, c.signer));
            EXPECT_NE(std::string::npos, reply.find(c.reply)) << reply;
        }
    }
    json_t* AskJSON(const char* method, const std::string& body)
    {
        std::string reply;
        Ask(method, body, &reply);
        return json_loads(reply.c_str(), JSON_DECODE_ANY, nullptr);
    }
    // The id of a definition created by the owner; "" when refused.
    std::string Created(const std::string& doc)
    {
        json_t* r = AskJSON("create", doc);
        const char* id = json_string_value(json_object_get(r, "id"));
        std::string text = id ? id : "";
        json_decref(r);
        return text;
    }
    void* Find(const std::string& id) { return DefinitionEngine_FindByID(g_AskedEngine, id.c_str()); }
    VirtualPoint* DevicePoint(const char* name)
    {
        VirtualPoint* p = nullptr;
        VirtualDevice* device = g_AskedEngine ? g_AskedEngine->device : nullptr;
        return device && VirtualDevice_GetPoint(device, name, &p) == 0 ? p : nullptr;
    }
    static std::string IdBody(const std::string& id, const std::string& more = "")
    {
        return "{\"id\": \"" + id + "\"" + (more.empty() ? "" : ", " + more) + "}";
    }

    TimeSeries* src_ = nullptr;
    Service* service_ = nullptr;
    void (*dispose_)() = nullptr;
};

}  // namespace enginetest
