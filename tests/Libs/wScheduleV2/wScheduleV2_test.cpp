#include "Libs/wScheduleV2/wScheduleV2.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/wScheduleV2/ScheduleTestSupport.h"
#include "support/TestSupport.h"

using namespace schedtest;

namespace {

constexpr const char* kId = "0a0b0c0d-1111-4222-8333-444455556666";

struct ScheduleFree {
    void operator()(wScheduleV2* s) const { wScheduleV2_Dispose(s); }
};
using Schedule = std::unique_ptr<wScheduleV2, ScheduleFree>;

class ScheduleDocument : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        UseStockholm();
        ASSERT_GE(Folder_Create("Schedules"), 0);
    }
    void TearDown() override
    {
        DateTimeMS_SetTimeZoneApplied(0);
        DrivenClockTest::TearDown();
    }
    Schedule Open(const char* id = kId, int* result = nullptr)
    {
        wScheduleV2_OutputNames names{"Pump", "Fan", "Pump"};
        wScheduleV2* s = nullptr;
        int r = wScheduleV2_Initialize(nullptr, id, "Heating", &names, &s);
        if (result) *result = r;
        return Schedule(s);
    }
    std::string Path(const char* ext = "json") const { return root.file(std::string("Schedules/") + kId + "." + ext); }
    Json File() const { return Parse(ReadFileText(Path())); }
    // One evaluation at the wall time given (local text); the monotonic clock moves on 1 s.
    void RunAt(wScheduleV2* s, const char* local)
    {
        SystemClock_SetWall(Local(local) * 1000);
        mono += 1000;
        wScheduleV2_Work(s, mono);
    }
    uint64_t mono = 10000;
    TempRoot root;
};

std::string Items(const std::string& a, const std::string& b = "")
{
    return "[" + a + (b.empty() ? "" : "," + b) + "]";
}

std::string WeekItem(const char* id, const char* title, const char* times, const char* outputs, const char* end = "")
{
    std::string t = ItemText("2025-01-01", Week(R"(["all"])", times), end);
    t.replace(t.find("11111111-2222-4333-8444-555555555555"), 36, id);
    t.replace(t.find(R"("title":"T")"), 11, std::string("\"title\":\"") + title + "\"");
    t.replace(t.find(R"(["Pump"])"), 8, outputs);
    return t;
}

}  // namespace

TEST_F(ScheduleDocument, OpeningWritesAFreshDocumentAndReadsAStoredOneBack)
{
    int r = 0;
    {
        Schedule s = Open(kId, &r);
        ASSERT_EQ(0, r);
        Json doc = File();
        EXPECT_EQ(2, json_integer_value(json_object_get(doc.get(), "version")));
        EXPECT_STREQ(kId, json_string_value(json_object_get(doc.get(), "uuid")));
        EXPECT_EQ(0u, json_array_size(json_object_get(doc.get(), "items")));
        EXPECT_EQ(8u, json_array_size(json_object_get(doc.get(), "outputs")));
    }
    // A stored document: its value description is kept, and a "uuid" naming another schedule
    // does not move this one away from its file.
    std::string stored = std::string(R"({"version":2,"uuid":"99999999-9999-4999-8999-999999999999","name":"Stored",)") +
                         R"("value":{"enabled":true,"unit":"C","max":25.5,"min":18},"outputs":["A","B"],"items":[)" +
                         WeekItem("aaaaaaaa-0000-4000-8000-000000000001", "Day", R"([{"start":"08:00:00","end":"10:00:00"}])", R"(["A"])") +
                         R"(,{"title":"no start"}]})";
    ASSERT_TRUE(WriteFileText(Path(), stored));
    Schedule s = Open(kId, &r);
    ASSERT_EQ(0, r);
    EXPECT_STREQ(kId, s->id.text);
    EXPECT_STREQ("Stored", s->name);
    EXPECT_EQ(1, s->valueEnabled);
    EXPECT_STREQ("C", s->valueUnit);
    EXPECT_DOUBLE_EQ(25.5, s->valueMax);
    EXPECT_STREQ("B", s->outputs[1].name);
    EXPECT_STREQ("", s->outputs[2].name);
    EXPECT_EQ(1, s->items.count);
    // Rewritten at once: its own uuid, the unusable item gone, the value kept.
    Json doc = File();
    EXPECT_STREQ(kId, json_string_value(json_object_get(doc.get(), "uuid")));
    EXPECT_EQ(1u, json_array_size(json_object_get(doc.get(), "items")));
    EXPECT_STREQ("C", json_string_value(json_object_get(json_object_get(doc.get(), "value"), "unit")));
    EXPECT_FALSE(File_Exist((std::string("Schedules/") + kId + ".json.tmp").c_str()));
}

TEST_F(ScheduleDocument, UnusableDocumentsAreNotOpenedAndStayUntouched)
{
    for (const char* text : {R"({"version":3,"name":"future"})", "not json"}) {
        ASSERT_TRUE(WriteFileText(Path(), text));
        int r = 0;
        Schedule s = Open(kId, &r);
        EXPECT_EQ(-2, r) << text;
        EXPECT_FALSE(s);
        EXPECT_EQ(text, ReadFileText(Path()));
    }
}

TEST_F(ScheduleDocument, EvaluationSetsOutputsPicksTheNextItemAndDropsEndedOnes)
{
    Schedule s = Open();
    ASSERT_TRUE(s);
    std::string doc = R"({"version":2,"items":)" +
                      Items(WeekItem("aaaaaaaa-0000-4000-8000-000000000001", "Morning", R"([{"start":"08:00:00","end":"10:00:00"}])", R"(["Pump"])", "2025-05-06"),
                            WeekItem("aaaaaaaa-0000-4000-8000-000000000002", "Long", R"([{"start":"07:00:00","end":"11:00:00"}])", R"(["Fan","Nothing"])")) +
                      "}";
    // An item that finds nothing in its window comes first in the list and gives way.
    std::string idle = WeekItem("aaaaaaaa-0000-4000-8000-000000000000", "Idle", R"([{"start":"08:00:00","end":"10:00:00"}])", R"(["Fan"])");
    idle.replace(idle.find(R"("days":["all"])"), 14, R"("days":[])");
    doc.replace(doc.find("[{"), 1, "[" + idle + ",");
    Json j = Parse(doc);
    for (size_t i = 0; i < json_array_size(json_object_get(j.get(), "items")); i++) {
        wScheduleV2Item* item = nullptr;
        ASSERT_EQ(0, wScheduleV2_CreateItem(s.get(), json_array_get(json_object_get(j.get(), "items"), i), &item, 0));
    }
    RunAt(s.get(), "2025-05-05 06:00:00");  // the first call only arms the timer
    RunAt(s.get(), "2025-05-05 06:00:00");
    EXPECT_EQ(1, s->hasNextItem);
    EXPECT_EQ(0, s->active);
    EXPECT_EQ(3600, s->secondsToNext);
    EXPECT_STREQ("Long", s->nextItem->title.text);
    RunAt(s.get(), "2025-05-05 09:00:00");
    EXPECT_EQ(0x07, s->outputBits);  // both "Pump" outputs and "Fan"
    EXPECT_EQ(1, s->active);
    EXPECT_EQ(0, s->secondsToNext);
    EXPECT_EQ(2 * 3600, s->secondsToEnd);
    RunAt(s.get(), "2025-05-05 10:30:00");
    EXPECT_EQ(0x02, s->outputBits);
    RunAt(s.get(), "2025-05-05 11:00:00");  // "Long" is over; its next occurrence is tomorrow
    std::string events = ReadFileText(Path("events"));
    EXPECT_NE(std::string::npos, events.find(",itemActivated,aaaaaaaa-0000-4000-8000-000000000002\r\n"));
    EXPECT_NE(std::string::npos, events.find(",itemUnactivated,aaaaaaaa-0000-4000-8000-000000000002\r\n"));
    // The first item's last day is May 5: once that occurrence is over it ends and goes.
    RunAt(s.get(), "2025-05-06 12:00:00");
    EXPECT_EQ(2, s->items.count);
    EXPECT_EQ(2u, json_array_size(json_object_get(File().get(), "items")));
    EXPECT_NE(std::string::npos, ReadFileText(Path("events")).find(",itemEnded,aaaaaaaa-0000-4000-8000-000000000001\r\n"));
    // Disabled: nothing to show on the next pass; enabled again: back within a second.
    s->disabled = 1;
    RunAt(s.get(), "2025-05-07 08:00:00");
    EXPECT_EQ(0, s->hasNextItem);
    EXPECT_EQ(-1, s->secondsToNext);
    s->disabled = 0;
    RunAt(s.get(), "2025-05-07 08:00:00");
    EXPECT_EQ(1, s->hasNextItem);
    EXPECT_EQ(1, s->active);
}

TEST_F(ScheduleDocument, CloudDocumentChangesOnlyWhatItNames)
{
    Schedule s = Open();
    Json minOnly = Parse(R"({"version":2,"value":{"min":5}})");
    EXPECT_EQ(0, wScheduleV2_SetData(s.get(), minOnly.get()));
    EXPECT_DOUBLE_EQ(5, s->valueMin);
    EXPECT_EQ(1, wScheduleV2_SetData(s.get(), minOnly.get()));
    Json notANumber = Parse(R"({"version":2,"value":{"max":"nan","min":"inf"}})");
    EXPECT_EQ(1, wScheduleV2_SetData(s.get(), notANumber.get()));
    Json v1 = Parse(R"({"version":1,"name":"x"})");
    EXPECT_EQ(-2, wScheduleV2_SetData(s.get(), v1.get()));
    EXPECT_STREQ("Heating", s->name);
    EXPECT_DOUBLE_EQ(5, json_real_value(json_object_get(json_object_get(File().get(), "value"), "min")));
}

TEST_F(ScheduleDocument, UnwritableCardKeepsTheChangeAndRetriesAMinuteLater)
{
    Schedule s = Open();
    ASSERT_TRUE(s);
    ASSERT_EQ(0, Folder_RemoveAll(root.file("Schedules").c_str()));
    ASSERT_EQ(0, Folder_Remove(root.file("Schedules").c_str()));
    ASSERT_TRUE(WriteFileText(root.file("Schedules"), "in the way"));
    Json item = Parse(WeekItem("aaaaaaaa-0000-4000-8000-000000000001", "Day", R"([{"start":"08:00:00","end":"10:00:00"}])", R"(["Pump"])"));
    wScheduleV2Item* added = nullptr;
    ASSERT_EQ(0, wScheduleV2_CreateItem(s.get(), item.get(), &added, 0));
    RunAt(s.get(), "2025-05-05 06:00:00");
    RunAt(s.get(), "2025-05-05 06:00:01");
    EXPECT_EQ(1, s->changed);
    EXPECT_EQ(mono + wScheduleV2_SAVE_RETRY_MS, s->saveRetryAt);
    RunAt(s.get(), "2025-05-05 06:00:02");  // inside the wait: not tried again
    EXPECT_EQ(mono - 1000 + wScheduleV2_SAVE_RETRY_MS, s->saveRetryAt);
    ASSERT_EQ(0, unlink(root.file("Schedules").c_str()));
    ASSERT_GE(Folder_Create("Schedules"), 0);
    mono += wScheduleV2_SAVE_RETRY_MS;
    RunAt(s.get(), "2025-05-05 06:01:02");
    EXPECT_EQ(0, s->changed);
    EXPECT_EQ(1u, json_array_size(json_object_get(File().get(), "items")));
}
