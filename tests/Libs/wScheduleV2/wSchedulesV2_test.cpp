#include "Libs/wScheduleV2/wSchedulesV2.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Logics/Blocks/Scheduling/Logics_AdvancedSchedule.h"
#include "Libs/Logics/LogicsTest.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/wScheduleV2/ScheduleTestSupport.h"

using namespace schedtest;

namespace {

constexpr const char* kId = "5c4ed01e-1111-4222-8333-444455556666";

// An application with a schedule block (id 1) whose first output drives an inverter (id 2).
std::string App(const char* scheduleUuid, const char* appUuid = "a9900000-0000-4000-8000-000000000001")
{
    return std::string(R"({"version":3,"id":")") + appUuid + R"(","name":"Heat","enabled":true,"block":[)"
           R"({"id":1,"type":801,"uuid":"b1000000-0000-4000-8000-000000000001","constant":{"UUID":")" + scheduleUuid +
           R"(","Name":"Plan","Output1":"Pump"}},)"
           R"({"id":2,"type":204,"uuid":"b1000000-0000-4000-8000-000000000002","input":[)"
           R"({"type":"BOOL","name":"Input","output":"Output1","block":1}]}]})";
}

const char* kNightItems = R"([{"uuid":"17e30000-0000-4000-8000-000000000001","title":"Night","startDate":"2025-01-01",)"
                          R"("outputs":["Pump"],"repeat":{"type":"week","every":1,"days":["all"],)"
                          R"("time":[{"start":"01:00:00","end":"04:00:00"}],"range":[]}}])";

class ScheduleRegistry : public LogicsTest {
protected:
    void SetUp() override
    {
        LogicsTest::SetUp();
        UseStockholm();
    }
    void TearDown() override
    {
        for (Logic* l : apps) Logic_Dispose(l);
        apps.clear();
        wSchedulesV2_DisposeGlobal();
        DateTimeMS_SetTimeZoneApplied(0);
        LogicsTest::TearDown();
    }
    // One second of the controller: the application's tick, then the schedules' task.
    void Second(Logic* app)
    {
        SystemClock_Advance(1000);
        uint64_t mono = SystemMonotonicMS(nullptr);
        Logic_Work(app, (double)mono / 1000.0, ++tick);
        if (g_wSchedulesV2) wSchedulesV2_Work(g_wSchedulesV2->task, mono);
    }
    int32_t Ask(const char* method, const std::string& body, json_t** reply)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&m, method);
        Json in = body.empty() ? Json() : Parse(body);
        *reply = nullptr;
        int32_t r = wSchedulesV2_JSON_Received(g_wSchedulesV2, &m, in.get(), reply, 0);
        ComMessage_Dispose(&m);
        return r;
    }
    // The reply's text (for failures) or its compact JSON.
    std::string AskText(const char* method, const std::string& body, int32_t* code = nullptr)
    {
        json_t* reply = nullptr;
        int32_t r = Ask(method, body, &reply);
        if (code) *code = r;
        std::string text;
        if (json_is_string(reply)) text = json_string_value(reply);
        else if (reply) {
            char* s = json_dumps(reply, JSON_COMPACT);
            text = s;
            free(s);
        }
        json_decref(reply);
        return text;
    }
    Logics_AdvancedSchedule* Block(Logic* app) { return (Logics_AdvancedSchedule*)Logic_GetBlock(app, 1)->instance; }
    int tick = 0;
};

}  // namespace

TEST_F(ScheduleRegistry, SessionScheduleDrivesTheApplicationAcrossADaylightSavingDayAndARestart)
{
    SystemClock_SetWall(Local("2025-03-29 23:00:00") * 1000);
    Logic* app = Load(App(kId).c_str());
    ASSERT_TRUE(app);
    Second(app);  // the first schedule block makes the registry
    ASSERT_TRUE(g_wSchedulesV2);
    int32_t code = 0;
    EXPECT_EQ(std::string(R"({"uuid":")") + kId + R"(","name":"Heating"})",
              AskText("create", std::string(R"({"uuid":")") + kId + R"(","name":"Heating","outputs":["Pump"]})", &code));
    EXPECT_EQ(0, code);
    EXPECT_EQ("{}", AskText("write", std::string(R"({"version":2,"uuid":")") + kId + R"(","items":)" + kNightItems + "}", &code));
    EXPECT_EQ(0, code);
    Second(app);  // the block takes the schedule the cloud made
    EXPECT_EQ(0, Block(app)->failed);

    uint8_t* pump = Output<uint8_t>(app, 1, "BOOL", "Output1");
    uint8_t* inverted = Output<uint8_t>(app, 2, "BOOL", "Output");
    ASSERT_TRUE(pump && inverted);
    // 2025-03-30: the clocks go from 02:00 to 03:00, so 01:00-04:00 runs two real hours.
    int onSeconds = 0;
    std::string firstOn, lastOn;
    while (SystemTimeMS(nullptr) / 1000 < Local("2025-03-30 12:00:00")) {
        Second(app);
        if (*pump) {
            onSeconds++;
            DateTime now;
            DateTime_SetEpoch(&now, (int64_t)(SystemTimeMS(nullptr) / 1000));
            if (firstOn.empty()) firstOn = now.localText;
            lastOn = now.localText;
        }
        EXPECT_NE(*pump, *inverted);
    }
    // The block shows what the schedule found on the pass before.
    EXPECT_EQ("2025-03-30 01:00:01", firstOn.substr(0, 19));
    EXPECT_EQ("2025-03-30 04:00:00", lastOn.substr(0, 19));
    EXPECT_NEAR(2 * 3600, onSeconds, 2);
    EXPECT_EQ(Local("2025-03-31 01:00:00"), (uint64_t)Block(app)->nextStart);

    // A restart: the application and the registry go, the documents stay.
    Unload(app);
    wSchedulesV2_DisposeGlobal();
    SystemClock_SetWall(Local("2025-03-31 01:30:00") * 1000);
    app = Load(App(kId).c_str());
    ASSERT_TRUE(app);
    for (int i = 0; i < 4; i++) Second(app);
    EXPECT_EQ(1, *Output<uint8_t>(app, 1, "BOOL", "Output1"));
    EXPECT_EQ(0, *Output<uint8_t>(app, 2, "BOOL", "Output"));
    wScheduleV2* s = nullptr;
    ASSERT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s));
    EXPECT_STREQ("Heating", s->name);
}

TEST_F(ScheduleRegistry, SecondBlockWithTheSameUuidStaysInertAndLeavesTheFirstAlone)
{
    Logic* first = Load(App(kId).c_str());
    Logic* second = Load(App(kId, "a9900000-0000-4000-8000-000000000002").c_str());
    ASSERT_TRUE(first && second);
    Second(first);
    Second(first);
    Second(second);
    EXPECT_EQ(0, Block(first)->failed);
    EXPECT_EQ(1, Block(second)->failed);
    EXPECT_EQ(1, CountLines("Failed to initialize new wSchedulesV2! Errorcode: 1"));
    Unload(second);
    wScheduleV2* s = nullptr;
    EXPECT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s));
    // Closing the application closes its schedule; its document stays.
    Unload(first);
    EXPECT_EQ(1, wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s));
    EXPECT_TRUE(File_Exist((std::string("Schedules/") + kId + ".json").c_str()));
}

TEST_F(ScheduleRegistry, SessionCommandsAndTheirFailures)
{
    Logic* app = Load(App(kId).c_str());
    Second(app);
    Second(app);
    const std::string id = kId;
    int32_t code = 0;
    EXPECT_EQ(R"({"name":"wSchedulesV2","version":2})", AskText("discover", "", &code));
    EXPECT_EQ(R"([{"uuid":")" + id + R"(","name":"Heat/Plan"}])", AskText("list", ""));
    // "create" of an open uuid answers with the open schedule.
    EXPECT_EQ(R"({"uuid":")" + id + R"(","name":"Heat/Plan"})", AskText("create", R"({"uuid":")" + id + R"(","name":"Other"})"));
    EXPECT_EQ("{}", AskText("write", R"({"version":2,"uuid":")" + id + R"(","items":)" + kNightItems + "}"));

    struct Case {
        const char* method;
        std::string body;
        int32_t code;
        const char* text;
    } failures[] = {
        {"read", "{}", -1, "Missing uuid"},
        {"read", R"({"uuid":"00000000-0000-4000-8000-000000000000"})", -2, "Schedule not found"},
        {"write", R"({"version":1,"uuid":")" + id + R"(","name":"v1"})", -3, "Failed to write schedule"},
        // One unusable item refuses the whole write: name and items stay.
        {"write", R"({"version":2,"uuid":")" + id + R"(","name":"bad","items":[{"title":"no start"}]})", -3, "Failed to write schedule"},
        {"item.events", R"({"uuid":")" + id + R"(","from":"2025-05-01"})", -3, "Missing from/to"},
        {"delete", "{}", -1, "Missing uuid"},
    };
    for (const Case& c : failures) {
        EXPECT_EQ(c.text, AskText(c.method, c.body, &code)) << c.method << " " << c.body;
        EXPECT_EQ(c.code, code) << c.method << " " << c.body;
    }
    std::string doc = AskText("read", R"({"uuid":")" + id + R"(","items":false})");
    EXPECT_EQ(std::string::npos, doc.find("\"items\""));
    EXPECT_NE(std::string::npos, doc.find("\"Heat/Plan\""));
    EXPECT_NE(std::string::npos, AskText("read", R"({"uuid":")" + id + R"("})").find("17e30000-0000-4000-8000-000000000001"));
    EXPECT_EQ(R"([{"uuid":"17e30000-0000-4000-8000-000000000001","title":"Night","events":[)"
              R"({"start":"2025-05-01 01:00:00","end":"2025-05-01 04:00:00"},{"start":"2025-05-02 01:00:00","end":"2025-05-02 04:00:00"}]}])",
              AskText("item.events", R"({"uuid":")" + id + R"(","from":"2025-05-01","to":"2025-05-03","max":2})"));
    EXPECT_EQ("", AskText("no-such-method", "{}", &code));
    EXPECT_EQ(0, code);
}

TEST_F(ScheduleRegistry, DeleteWhileABlockShowsTheScheduleLeavesTheBlockInert)
{
    Logic* app = Load(App(kId).c_str());
    Second(app);
    Second(app);
    AskText("write", std::string(R"({"version":2,"uuid":")") + kId + R"(","items":)" + kNightItems + "}");
    SystemClock_SetWall(Local("2025-05-01 02:00:00") * 1000);
    for (int i = 0; i < 3; i++) Second(app);
    EXPECT_EQ(1, *Output<uint8_t>(app, 1, "BOOL", "Output1"));
    int32_t code = 0;
    EXPECT_EQ("{}", AskText("delete", std::string(R"({"uuid":")") + kId + "\"}", &code));
    EXPECT_EQ(0, code);
    for (int i = 0; i < 3; i++) Second(app);  // under ASan: no use of the freed schedule
    EXPECT_EQ(0, *Output<uint8_t>(app, 1, "BOOL", "Output1"));
    EXPECT_EQ(-1, *Output<double>(app, 1, "DEC", "NextStart"));
    // A schedule the cloud opens again under that uuid is not closed by the old block.
    AskText("create", std::string(R"({"uuid":")") + kId + "\"}");
    Unload(app);
    wScheduleV2* s = nullptr;
    EXPECT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s));
    EXPECT_TRUE(File_Exist((std::string("Schedules/") + kId + ".json").c_str()));
}

TEST_F(ScheduleRegistry, TheNumberOfOpenSchedulesIsCapped)
{
    Logic* app = Load(App(kId).c_str());
    Second(app);
    int32_t code = 0;
    for (int i = 0; i < wSchedulesV2_MAX_SCHEDULES; i++) AskText("create", "{}", &code);
    EXPECT_EQ(0, code);
    EXPECT_EQ("Too many schedules", AskText("create", "{}", &code));
    EXPECT_EQ(-1, code);
    Second(app);  // the block finds no room either
    EXPECT_EQ(1, Block(app)->failed);
    EXPECT_EQ(1, CountLines("Failed to initialize new wSchedulesV2! Errorcode: -2"));
}

TEST_F(ScheduleRegistry, NoScheduleOpensBeforeTheTimeZoneIsApplied)
{
    DateTimeMS_SetTimeZoneApplied(0);
    Logic* app = Load(App(kId).c_str());
    for (int i = 0; i < 3; i++) Second(app);
    wScheduleV2* s = nullptr;
    ASSERT_TRUE(g_wSchedulesV2);
    EXPECT_EQ(1, wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s));
    EXPECT_EQ(0, Block(app)->failed);
    DateTimeMS_SetTimeZoneApplied(1);
    Second(app);
    EXPECT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s));
}

// A unit whose trust record cannot be read denies everybody: no command acts.
TEST_F(ScheduleRegistry, DeniedCommandsAnswer403AndChangeNothing)
{
    Logic* app = Load(App(kId).c_str());
    Second(app);
    Second(app);
    const std::string id = kId;
    g_OwnerTrust.lock = OwnerTrustLock_Damaged;
    for (const char* method : {"delete", "write", "create", "read", "list", "discover"}) {
        json_t* reply = nullptr;
        EXPECT_EQ(-403, Ask(method, R"({"version":2,"name":"x","uuid":")" + id + "\"}", &reply)) << method;
        EXPECT_EQ(nullptr, reply) << method;
    }
    g_OwnerTrust.lock = OwnerTrustLock_None;
    wScheduleV2* s = nullptr;
    ASSERT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s));
    EXPECT_STREQ("Heat/Plan", s->name);
    EXPECT_EQ(1, g_wSchedulesV2->schedules.count);
}
