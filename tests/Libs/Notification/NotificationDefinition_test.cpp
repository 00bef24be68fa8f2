// tests/Libs/Notification/NotificationDefinition_test.cpp
#include "Libs/Notification/NotificationDefinition.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/Folder.h"
#include "support/PointModelFixture.h"

namespace {

constexpr const char* kId = "0d1e2f30-4152-4637-8899-aabbccddeeff";
constexpr const char* kUser = "11111111-2222-4333-8444-555555555555";

class NotificationDefinitionTest : public PointModelTest {
protected:
    void TearDown() override
    {
        NotificationDefinition_Dispose(&d_);
        Auth_Client_DisposeGlobal();
        PointModelTest::TearDown();
    }
    // The definition of a document text; the id is added when the text has none.
    int Load(const std::string& text)
    {
        json_t* doc = json_loads(text.c_str(), 0, nullptr);
        EXPECT_NE(nullptr, doc) << text;
        if (!json_object_get(doc, "id")) json_object_set_new(doc, "id", json_string(kId));
        int rc = NotificationDefinition_Initialize(&d_, doc);
        if (rc != 0) json_decref(doc);
        return rc;
    }
    // The three points on a device of the test model, as the engine gives them.
    void GivePoints()
    {
        VirtualDevice* device = NewDevice(kDev, R"j([
            {"name": "trigger", "direction": 0, "type": 9, "value": "BOOL(False)"},
            {"name": "lastSent", "direction": 1, "type": 4, "value": "UI64(0)"},
            {"name": "lastStatus", "direction": 1, "type": 7, "value": "I32(0)"}])j");
        d_.triggerPoint = Point(device, "trigger");
        d_.lastSentPoint = Point(device, "lastSent");
        d_.lastStatusPoint = Point(device, "lastStatus");
    }
    // Passes after the clocks moved on by ms; the sends they made.
    int Run(uint64_t ms = 0, int passes = 1)
    {
        SystemClock_Advance(ms);
        int sends = 0;
        for (int i = 0; i < passes; i++) {
            int lines = LogCount("cannot send") + LogCount("nothing to send") + LogCount("failed (");
            NotificationDefinition_Work(&d_);
            sends += LogCount("cannot send") + LogCount("nothing to send") + LogCount("failed (") > lines;
        }
        return sends;
    }
    // A write of the cloud to the trigger input.
    void Trigger(bool on)
    {
        ComValue v = Value(on ? "BOOL(True)" : "BOOL(False)");
        EXPECT_EQ(0, VirtualPoint_WriteValue(d_.triggerPoint, &v));
    }
    std::string TriggerText() { return Text(d_.triggerPoint->pending); }
    static uint64_t Wall() { return SystemTimeMS(nullptr); }

    NotificationDefinition d_{};
};

}  // namespace

TEST_F(NotificationDefinitionTest, LoadReadsKeysAndDefaultsAndRefusesBadDocuments)
{
    struct Case {
        const char* document;
        int result;
    };
    const Case cases[] = {
        {R"({"id": 7})", -2},
        {R"({"id": "not-a-uuid"})", -3},
        {R"({"interval": "hourly"})", -4},
        {R"({"interval": null})", -4},
        {R"({"interval": 0})", -5},
        {R"({"interval": 60000})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        json_t* doc = json_loads(c.document, 0, nullptr);
        if (!json_object_get(doc, "id")) json_object_set_new(doc, "id", json_string(kId));
        NotificationDefinition d{};
        EXPECT_EQ(c.result, NotificationDefinition_Initialize(&d, doc));
        if (c.result == 0) NotificationDefinition_Dispose(&d);
        else json_decref(doc);
    }

    ASSERT_EQ(0, Load(R"({"scheduleOffsetMs": -5, "recipients": [7, "", "x", ")" + std::string(kUser) + R"(", null]})"));
    EXPECT_STREQ("(unnamed)", d_.name);
    EXPECT_STREQ("Notification", d_.title);
    EXPECT_STREQ("", d_.message);
    EXPECT_EQ(nullptr, d_.report);
    EXPECT_EQ(1, d_.enabled);
    EXPECT_EQ(uint32_t(CalendarIntervalType_monthly), d_.intervalType);
    EXPECT_EQ(0u, d_.scheduleOffsetMs) << "only positive offsets count";
    ASSERT_EQ(1, d_.recipientCount) << "entries that are not user ids are skipped";
    EXPECT_STREQ(kUser, d_.recipients[0].text);
}

TEST_F(NotificationDefinitionTest, WithoutIntervalSendsOnTheFirstOfEveryMonthPlusTheOffset)
{
    ASSERT_EQ(0, Load(R"({"scheduleOffsetMs": 3600000})"));
    EXPECT_EQ(0, Run()) << "the first pass only schedules";
    time_t now = time_t(Wall() / 1000);
    struct tm local;
    localtime_r(&now, &local);
    local.tm_mday = 1;
    local.tm_mon += 1;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    uint64_t firstOfNext = uint64_t(mktime(&local)) * 1000;
    EXPECT_EQ(firstOfNext + 3600000, d_.nextDue);

    EXPECT_EQ(0, Run(d_.nextDue - Wall() - 1));
    EXPECT_EQ(1, Run(1));
    EXPECT_EQ(Wall(), d_.lastSent);
    EXPECT_EQ(int32_t(NotificationStatus_noAuthClient), d_.lastStatus);
    EXPECT_EQ(0, Run(0, 5)) << "one send per period";
    local.tm_mon += 1;
    local.tm_isdst = -1;
    EXPECT_EQ(uint64_t(mktime(&local)) * 1000 + 3600000, d_.nextDue);
}

TEST_F(NotificationDefinitionTest, ABacklogCatchesUpOnePeriodPerPass)
{
    ASSERT_EQ(0, Load(R"({"interval": 60000, "scheduleOffsetMs": 5000})"));
    Run();
    uint64_t due = d_.nextDue;
    EXPECT_EQ(0u, (due - 5000) % 60000);
    EXPECT_GT(due, Wall());
    // Three periods and a bit later: one send in each of the next three passes, then none.
    SystemClock_Advance(due - Wall() + 3 * 60000 + 10);
    EXPECT_EQ(1, Run());
    EXPECT_EQ(due + 60000, d_.nextDue);
    EXPECT_EQ(2, Run(0, 2));
    EXPECT_EQ(1, Run());
    EXPECT_EQ(0, Run(0, 3));
    EXPECT_EQ(due + 4 * 60000, d_.nextDue);
}

TEST_F(NotificationDefinitionTest, NothingWhileDisabledOrTheWallClockIsNotSet)
{
    ASSERT_EQ(0, Load(R"({"interval": 1000, "enabled": false})"));
    GivePoints();
    Trigger(true);
    EXPECT_EQ(0, Run(0, 2) + Run(5000, 2));
    NotificationDefinition_Dispose(&d_);
    ASSERT_EQ(0, Load(R"({"interval": 1000})"));
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(0, Run(0, 2) + Run(5000, 2));
    EXPECT_EQ(0, d_.scheduled);
}

TEST_F(NotificationDefinitionTest, TriggerSendsOnceAndIsResetAndHeldForASecond)
{
    ASSERT_EQ(0, Load(R"({"interval": "yearly"})"));
    GivePoints();
    Run();
    Trigger(true);
    EXPECT_EQ(1, Run());
    EXPECT_EQ("BOOL(False)", TriggerText()) << "the trigger is consumed";
    EXPECT_EQ(0, Run(100));
    Trigger(true);
    EXPECT_EQ(0, Run(500)) << "within a second of the last triggered send";
    EXPECT_EQ(0, Run(2000, 3)) << "still true: no new edge";
    EXPECT_EQ("BOOL(True)", TriggerText());
    Trigger(false);
    EXPECT_EQ(0, Run(100));
    Trigger(true);
    EXPECT_EQ(1, Run(100));
    EXPECT_EQ("BOOL(False)", TriggerText());
}

TEST_F(NotificationDefinitionTest, StatusAndTimeArePublishedForEveryOutcome)
{
    struct Case {
        const char* what;
        bool authClient;
        std::string recipients;
        int status;
        int failures;  // lines "failed"
    };
    std::string many = "[";
    for (int i = 0; i < 300; i++) many += std::string(i ? ", " : "") + "\"11111111-2222-4333-8444-" + std::to_string(100000000000 + i) + "\"";
    many += "]";
    const Case cases[] = {
        {"no auth client", false, "[\"11111111-2222-4333-8444-555555555555\"]", NotificationStatus_noAuthClient, 0},
        {"no recipients", true, "[]", NotificationStatus_noRecipients, 0},
        {"auth client offline", true, "[\"11111111-2222-4333-8444-555555555555\"]", NotificationStatus_someFailed, 1},
        // Offline, the first failure is told and the rest in one line.
        {"offline, 300 recipients", true, many, NotificationStatus_someFailed, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.authClient) {
            ASSERT_EQ(0, Auth_Client_InitializeGlobal());
        }
        ASSERT_EQ(0, Load(std::string(R"({"recipients": )") + c.recipients + "}"));
        GivePoints();
        SystemClock_Advance(1000);
        int failures = LogCount("failed (");
        EXPECT_EQ(c.status, NotificationDefinition_Send(&d_));
        EXPECT_EQ(c.failures, LogCount("failed (") - failures);
        EXPECT_EQ(c.status, d_.lastStatus);
        EXPECT_EQ("I32(" + std::to_string(c.status) + ")", Text(d_.lastStatusPoint->value));
        EXPECT_EQ("UI64(" + std::to_string(Wall()) + ")", Text(d_.lastSentPoint->value)) << "also when nothing was sent";
        NotificationDefinition_Dispose(&d_);
        VirtualDevice* device = nullptr;
        ASSERT_EQ(0, VirtualManager_GetDeviceByID(kDev, &device));
        VirtualManager_DestroyDevice(&device, 1);
        Auth_Client_DisposeGlobal();
    }
}

TEST_F(NotificationDefinitionTest, TheReportIsFoundByItsUuidAloneAndItsAbsenceDoesNotStopTheSend)
{
    // A file a path from the definition could reach if the id were taken as it stands.
    ASSERT_EQ(0, Folder_CreateRecursive("secrets"));
    ASSERT_TRUE(WriteFileText("secrets/a.json", R"({"name": "leak"})"));
    ASSERT_EQ(0, Folder_CreateRecursive("reports/output/9b8a7c6d-5e4f-4321-8765-43210fedcba9"));
    ASSERT_TRUE(WriteFileText("reports/output/9b8a7c6d-5e4f-4321-8765-43210fedcba9/a.json", R"({"name": "R"})"));
    struct Case {
        const char* report;
        bool found;
    };
    const Case cases[] = {
        {"../../secrets", false},
        {"9B8A7C6D-5E4F-4321-8765-43210FEDCBA9", true},
        {"00000000-0000-4000-8000-000000000001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        ASSERT_EQ(0, Load(std::string(R"({"report": ")") + c.report + "\"}"));
        int warnings = LogCount("no generated output for report");
        EXPECT_EQ(int(NotificationStatus_noAuthClient), NotificationDefinition_Send(&d_));
        EXPECT_EQ(c.found ? 0 : 1, LogCount("no generated output for report") - warnings);
        NotificationDefinition_Dispose(&d_);
    }
}
