#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/wScheduleV2/DateTime.h"
#include "Libs/wScheduleV2/ScheduleTestSupport.h"
#include "support/TestSupport.h"

using namespace schedtest;

namespace {

class ScheduleItem : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        UseStockholm();
    }
    void TearDown() override
    {
        DateTimeMS_SetTimeZoneApplied(0);
        DrivenClockTest::TearDown();
    }
    static wScheduleV2ItemOccurrence Search(wScheduleV2Item* item, const char* from, uint8_t includeExcluded = 0)
    {
        wScheduleV2ItemOccurrence o;
        wScheduleV2Item_Process(item, Local(from), &o, includeExcluded);
        return o;
    }
};

const std::string kDaily8to10 = Week(R"(["all"])", R"([{"start":"08:00:00","end":"10:00:00"}])");

}  // namespace

TEST(ScheduleDateTime, ParsesTheFourFormsAndRefusesImpossibleDates)
{
    UseStockholm();
    struct Case {
        const char* text;
        int result;
        const char* local;
    } cases[] = {
        {"2025-03-10 14:30:00", 0, "2025-03-10 14:30:00"},
        {"2025-03-10 14:30", 0, "2025-03-10 14:30:00"},
        {"2024-02-29", 0, "2024-02-29 00:00:00"},
        {"23:59:59", 0, "1970-01-01 23:59:59"},
        {"00:30:00", 0, "1970-01-01 00:30:00"},  // before epoch 0 in UTC
        {"2025-02-29", -3, nullptr},
        {"2025-04-31", -3, nullptr},
        {"2025-13-01 00:00:00", -2, nullptr},
        {"2025-01-01 24:00", -2, nullptr},
        {"2025-3-1", -4, nullptr},  // eight characters: the time form
        {"2025-03-1", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const Case& c : cases) {
        DateTime dt;
        EXPECT_EQ(c.result, DateTime_Parse(&dt, c.text)) << c.text;
        if (c.local) {
            EXPECT_STREQ(c.local, dt.localText) << c.text;
        }
    }
    DateTimeMS_SetTimeZoneApplied(0);
}

TEST_F(ScheduleItem, WeekSearchKeepsLocalTimesAcrossDaylightSavingChanges)
{
    Item item = MakeItem(ItemText("2025-01-01", kDaily8to10));
    ASSERT_TRUE(item);
    struct Case {
        const char* from;
        uint32_t state;
        const char* start;
        const char* end;
    } cases[] = {
        {"2025-03-29 12:00:00", 1, "2025-03-30 08:00:00", "2025-03-30 10:00:00"},  // spring forward
        {"2025-03-30 09:00:00", 2, "2025-03-30 08:00:00", "2025-03-30 10:00:00"},
        {"2025-10-25 12:00:00", 1, "2025-10-26 08:00:00", "2025-10-26 10:00:00"},  // fall back
        {"2025-10-26 10:00:00", 1, "2025-10-27 08:00:00", "2025-10-27 10:00:00"},
        {"2025-01-31 11:00:00", 1, "2025-02-01 08:00:00", "2025-02-01 10:00:00"},  // month end
        {"2024-12-31 11:00:00", 1, "2025-01-01 08:00:00", "2025-01-01 10:00:00"},  // before the start date
    };
    for (const Case& c : cases) {
        auto o = Search(item.get(), c.from);
        EXPECT_EQ(c.state, o.state) << c.from;
        EXPECT_STREQ(c.start, o.start.localText) << c.from;
        EXPECT_STREQ(c.end, o.end.localText) << c.from;
    }
    // The day of the change is 23 and 25 hours long.
    EXPECT_EQ(23u * 3600, Local("2025-03-30 08:00:00") - Local("2025-03-29 08:00:00"));
    EXPECT_EQ(25u * 3600, Local("2025-10-26 08:00:00") - Local("2025-10-25 08:00:00"));
}

TEST_F(ScheduleItem, PeriodOverTheChangingHourLastsItsWallClockLength)
{
    Item item = MakeItem(ItemText("2025-01-01", Week(R"(["sun"])", R"([{"start":"01:00:00","end":"04:00:00"}])")));
    auto spring = Search(item.get(), "2025-03-30 00:00:00");
    EXPECT_EQ(2 * 3600, spring.end.epoch - spring.start.epoch);
    auto autumn = Search(item.get(), "2025-10-26 00:00:00");
    EXPECT_EQ(4 * 3600, autumn.end.epoch - autumn.start.epoch);
    // The same for a single occurrence on those days.
    const std::string once = R"({"type":"once","time":{"start":"01:00:00","end":"04:00:00"}})";
    for (auto [date, hours] : {std::pair{"2025-03-30", 2}, std::pair{"2025-10-26", 4}}) {
        Item single = MakeItem(ItemText(date, once));
        auto o = Search(single.get(), "2025-01-01 00:00:00");
        EXPECT_EQ(1u, o.state) << date;
        EXPECT_EQ(hours * 3600, o.end.epoch - o.start.epoch) << date;
        EXPECT_STREQ((std::string(date) + " 04:00:00").c_str(), o.end.localText);
    }
}

TEST_F(ScheduleItem, WeekDaysPairsRangesAndEndDate)
{
    const std::string mondayWednesday = Week(R"(["mon","wed"])", R"([{"start":"08:00:00","end":"10:00:00"}])");
    const std::string twoPairs = Week(R"(["all"])", R"([{"start":"12:00:00","end":"13:00:00"},{"start":"08:00:00","end":"10:00:00"}])");
    const std::string winter = Week(R"(["all"])", R"([{"start":"08:00:00","end":"10:00:00"}])", R"([{"start":"jan,1","end":"mar,1"}])");
    const std::string wrapped = Week(R"(["all"])", R"([{"start":"08:00:00","end":"10:00:00"}])", R"([{"start":"nov,1","end":"feb,1"}])");
    struct Case {
        std::string repeat;
        const char* endDate;
        const char* from;
        uint32_t state;
        const char* start;
        uint8_t exhausted;
    } cases[] = {
        {mondayWednesday, "", "2025-05-05 09:00:00", 2, "2025-05-05 08:00:00", 0},
        {mondayWednesday, "", "2025-05-05 10:00:00", 1, "2025-05-07 08:00:00", 0},
        {twoPairs, "", "2025-05-05 10:30:00", 1, "2025-05-05 12:00:00", 0},
        {twoPairs, "", "2025-05-05 07:00:00", 1, "2025-05-05 08:00:00", 0},
        {winter, "", "2025-02-28 11:00:00", 1, "2026-01-01 08:00:00", 0},
        {winter, "", "2024-02-28 11:00:00", 1, "2024-02-29 08:00:00", 0},  // leap day inside
        {winter, "", "2025-02-27 11:00:00", 1, "2025-02-28 08:00:00", 0},
        {wrapped, "", "2025-05-05 00:00:00", 3, nullptr, 1},
        {Week("[]", R"([{"start":"08:00:00","end":"10:00:00"}])"), "", "2025-05-05 00:00:00", 3, nullptr, 1},
        {kDaily8to10, "2025-06-30", "2025-06-29 09:00:00", 2, "2025-06-29 08:00:00", 0},
        {kDaily8to10, "2025-06-30", "2025-06-29 11:00:00", 3, nullptr, 0},
        {kDaily8to10, "2025-06-30", "2025-06-30 00:00:00", 3, nullptr, 0},
    };
    for (const Case& c : cases) {
        Item item = MakeItem(ItemText("2024-01-01", c.repeat, c.endDate));
        ASSERT_TRUE(item);
        auto o = Search(item.get(), c.from);
        EXPECT_EQ(c.state, o.state) << c.repeat << " from " << c.from;
        EXPECT_EQ(c.exhausted, o.windowExhausted) << c.repeat << " from " << c.from;
        EXPECT_LE(o.daysExamined, 365u);
        if (c.start) {
            EXPECT_STREQ(c.start, o.start.localText) << c.repeat << " from " << c.from;
        }
    }
}

TEST_F(ScheduleItem, ExclusionsSkipAndMoveOccurrences)
{
    // A range of whole days, a range ending at noon, a plain excluded event and a moved one.
    const char* excludes = R"({"range":[{"start":"2025-12-24","end":"2025-12-27"},{"start":"2025-11-03","end":"2025-11-03 09:00:00"}],)"
                           R"("event":[{"start":"2025-05-07 08:00:00"},)"
                           R"({"start":"2025-05-12 08:00:00","move":"2025-05-11 15:00:00","end":"2025-05-11 16:00:00"}]})";
    Item item = MakeItem(ItemText("2025-01-01", Week(R"(["all"])", R"([{"start":"08:00:00","end":"10:00:00"},{"start":"12:00:00","end":"13:00:00"}])"), "", excludes));
    ASSERT_TRUE(item);
    SystemClock_SetWall(Local("2025-05-01 00:00:00") * 1000);
    struct Case {
        const char* from;
        const char* start;
        const char* end;
    } cases[] = {
        {"2025-12-23 13:00:00", "2025-12-27 08:00:00", "2025-12-27 10:00:00"},
        {"2025-11-02 13:00:00", "2025-11-03 12:00:00", "2025-11-03 13:00:00"},  // 08:00 starts inside the range
        {"2025-05-06 13:00:00", "2025-05-07 12:00:00", "2025-05-07 13:00:00"},
        {"2025-05-11 13:00:00", "2025-05-11 15:00:00", "2025-05-11 16:00:00"},  // the moved one comes first
    };
    for (const Case& c : cases) {
        auto o = Search(item.get(), c.from);
        EXPECT_EQ(1u, o.state) << c.from;
        EXPECT_STREQ(c.start, o.start.localText) << c.from;
        EXPECT_STREQ(c.end, o.end.localText) << c.from;
    }
    // A listing goes on past a moved occurrence.
    Json listed(wScheduleV2Item_GetEvents(item.get(), "2025-05-11 13:00:00", "2025-05-13 00:00:00", 0, 0, 0));
    ASSERT_EQ(2u, json_array_size(listed.get()));
    EXPECT_STREQ("2025-05-11 15:00:00", json_string_value(json_object_get(json_array_get(listed.get(), 0), "start")));
    EXPECT_STREQ("2025-05-12 12:00:00", json_string_value(json_object_get(json_array_get(listed.get(), 1), "start")));
    // With excluded ones included, the excluded occurrence shows with its event.
    auto o = Search(item.get(), "2025-05-06 13:00:00", 1);
    EXPECT_STREQ("2025-05-07 08:00:00", o.start.localText);
    EXPECT_STREQ("2025-05-07 08:00:00", o.eventStart.localText);
    // Once the excluded occurrence has passed in real time its event is dropped.
    item->changed = 0;
    SystemClock_SetWall(Local("2025-05-07 10:00:01") * 1000);
    Search(item.get(), "2025-05-06 13:00:00");
    EXPECT_EQ(1, item->changed);
    EXPECT_EQ(1, item->excludeEvents.count);
}

TEST_F(ScheduleItem, OnceHonoursItsDatesAndRanges)
{
    const std::string once = R"({"type":"once","time":{"start":"22:00:00","end":"02:00:00"}})";
    struct Case {
        const char* start;
        const char* end;
        const char* excludes;
        const char* from;
        uint32_t state;
        const char* occStart;
        const char* occEnd;
    } cases[] = {
        {"2024-02-29", "2024-03-01", R"({})", "2024-02-28 00:00:00", 1, "2024-02-29 22:00:00", "2024-03-01 02:00:00"},
        {"2024-02-29", "2024-03-01", R"({})", "2024-03-01 01:00:00", 2, "2024-02-29 22:00:00", "2024-03-01 02:00:00"},
        {"2024-02-29", "2024-03-01", R"({})", "2024-03-01 02:00:00", 3, nullptr, nullptr},
        // A range after the end is no reason to shorten the occurrence.
        {"2024-02-29", "2024-03-01", R"({"range":[{"start":"2024-03-05","end":"2024-03-06"}]})", "2024-02-28 00:00:00", 1, "2024-02-29 22:00:00", "2024-03-01 02:00:00"},
        // A range inside cuts it; one covering the start moves the start to the range's end.
        {"2024-02-29", "2024-03-01", R"({"range":[{"start":"2024-03-01","end":"2024-03-02"}]})", "2024-02-28 00:00:00", 1, "2024-02-29 22:00:00", "2024-03-01 00:00:00"},
        {"2024-02-29", "2024-03-01", R"({"range":[{"start":"2024-02-29","end":"2024-03-01"}]})", "2024-02-29 23:00:00", 1, "2024-03-01 00:00:00", "2024-03-01 02:00:00"},
    };
    for (const Case& c : cases) {
        Item item = MakeItem(ItemText(c.start, once, c.end, c.excludes));
        ASSERT_TRUE(item);
        wScheduleV2ItemOccurrence o;
        wScheduleV2Item_Process(item.get(), Local(c.from), &o, 0);
        EXPECT_EQ(c.state, o.state) << c.from << " " << c.excludes;
        if (c.occStart) {
            EXPECT_STREQ(c.occStart, o.start.localText) << c.from << " " << c.excludes;
            EXPECT_STREQ(c.occEnd, o.end.localText) << c.from << " " << c.excludes;
        }
    }
    // Without an end date the occurrence ends on its start date.
    Item open = MakeItem(ItemText("2025-05-05", R"({"type":"once","time":{"start":"08:00:00","end":"10:00:00"}})"));
    wScheduleV2ItemOccurrence o;
    wScheduleV2Item_Process(open.get(), Local("2025-05-01 00:00:00"), &o, 0);
    EXPECT_EQ(1u, o.state);
    EXPECT_STREQ("2025-05-05 10:00:00", o.end.localText);
    // Without its times it never gets an occurrence but is not ended either.
    Item timeless = MakeItem(ItemText("2025-05-05", R"({"type":"once"})"));
    wScheduleV2Item_Process(timeless.get(), Local("2025-05-01 00:00:00"), &o, 0);
    EXPECT_EQ(0u, o.state);
}

TEST_F(ScheduleItem, ListingHonoursLimitsAndPages)
{
    Item item = MakeItem(ItemText("2025-01-01", Week(R"(["all"])", R"([{"start":"08:00:00","end":"10:00:00"},{"start":"12:00:00","end":"13:00:00"}])")));
    Json both(wScheduleV2Item_GetEvents(item.get(), "2025-05-05 07:00:00", "2025-05-05 14:00:00", 200, 0, 0));
    ASSERT_TRUE(both);
    ASSERT_EQ(2u, json_array_size(both.get()));
    EXPECT_STREQ("2025-05-05 12:00:00", json_string_value(json_object_get(json_array_get(both.get(), 1), "start")));
    Json three(wScheduleV2Item_GetEvents(item.get(), "2025-05-01", "2025-06-01", 3, 0, 0));
    EXPECT_EQ(3u, json_array_size(three.get()));
    Json page1(wScheduleV2Item_GetEvents(item.get(), "2025-05-01", "2025-06-01", 3, 1, 0));
    ASSERT_EQ(3u, json_array_size(page1.get()));
    EXPECT_STREQ("2025-05-02 12:00:00", json_string_value(json_object_get(json_array_get(page1.get(), 0), "start")));
    Json all(wScheduleV2Item_GetEvents(item.get(), "2025-05-01", "2025-06-01", 0, 0, 0));
    EXPECT_EQ(62u, json_array_size(all.get()));
    // A year has more occurrences than one listing runs searches: it stops at its budget.
    Json year(wScheduleV2Item_GetEvents(item.get(), "2025-01-01", "2026-01-01", 0, 0, 0));
    EXPECT_EQ(365u, json_array_size(year.get()));
    EXPECT_EQ(nullptr, wScheduleV2Item_GetEvents(item.get(), "2025-05-01", "tomorrow", 0, 0, 0));
}

TEST_F(ScheduleItem, SparseItemListingIsBoundedInDaysExamined)
{
    // Two days a year: every search walks half a year; the listing stops on its day budget
    // (about 22 of the 24 occurrences of twelve years), not after 365 searches of 365 days.
    // (Twelve years, so that the range stays within a 32-bit time.)
    Item item = MakeItem(ItemText("2025-01-01", Week(R"(["all"])", R"([{"start":"08:00:00","end":"10:00:00"}])",
                                                    R"([{"start":"jun,1","end":"jun,2"},{"start":"dec,1","end":"dec,2"}])")));
    Json list(wScheduleV2Item_GetEvents(item.get(), "2025-01-01", "2037-01-01", 0, 0, 0));
    ASSERT_TRUE(list);
    size_t n = json_array_size(list.get());
    EXPECT_GE(n, (size_t)wScheduleV2Item_LIST_DAYS / 190);
    EXPECT_LT(n, 24u);
    EXPECT_STREQ("2025-06-01 08:00:00", json_string_value(json_object_get(json_array_get(list.get(), 0), "start")));
}

TEST_F(ScheduleItem, ReadNormalisesAndWriteKeepsWhatWasRead)
{
    int r = 0;
    Item item = MakeItem(R"({"uuid":"bad","startDate":"2025-03-10 14:30:00","excludes":{"range":[)"
                         R"({"start":"2025-05-01 06:00:00","end":"2025-05-01 18:00:00"},{"start":"2025-05-02"}],"event":[]},)"
                         R"("repeat":{"type":"week","every":300,"days":["mon","xyz"],"time":[],)"
                         R"("range":[{"start":"okt,1","end":"dec,1"},{"start":"oct,1","end":"dec,1"}]}})", &r);
    ASSERT_TRUE(item);
    EXPECT_EQ(1, r);
    EXPECT_STREQ("2025-03-10 00:00:00", item->startDate.localText);
    EXPECT_EQ(0, item->endDate.epoch);
    ASSERT_TRUE(item->week);
    EXPECT_EQ(1, item->week->every);
    EXPECT_EQ(1u << 1, item->week->days);
    ASSERT_EQ(1, item->week->ranges.count);
    EXPECT_EQ(10, ((wScheduleV2ItemMonthRange*)item->week->ranges.first->item)->startMonth);
    EXPECT_EQ(1, item->excludeRanges.count);
    EXPECT_STREQ("No title", item->title.text);

    Json written(wScheduleV2Item_ToJSON(item.get()));
    ASSERT_TRUE(written);
    EXPECT_STREQ("2025-03-10", json_string_value(json_object_get(written.get(), "startDate")));
    EXPECT_EQ(nullptr, json_object_get(written.get(), "endDate"));
    char* text = json_dumps(written.get(), JSON_COMPACT);
    Json again = Parse(text);
    free(text);
    wScheduleV2Item* reread = nullptr;
    EXPECT_EQ(0, wScheduleV2Item_Initialize(nullptr, again.get(), &reread));
    Item keep(reread);
    ASSERT_TRUE(reread);
    EXPECT_STREQ(item->id.text, reread->id.text);
    EXPECT_EQ(0, reread->endDate.epoch);
    auto* range = (wScheduleV2ItemRange*)reread->excludeRanges.first->item;
    EXPECT_STREQ("2025-05-01 06:00:00", range->start.localText);
    EXPECT_STREQ("2025-05-01 18:00:00", range->end.localText);

    // An item written with the date of epoch 0 for "no end" reads back without an end.
    Item old = MakeItem(ItemText("2025-01-01", kDaily8to10, "1970-01-01"));
    EXPECT_EQ(0, old->endDate.epoch);
    // Refused: no start date, or one that is no date.
    EXPECT_FALSE(MakeItem(R"({"title":"x"})", &r));
    EXPECT_EQ(-2, r);
    EXPECT_FALSE(MakeItem(ItemText("2025-02-30", kDaily8to10), &r));
    EXPECT_EQ(-2, r);
    EXPECT_FALSE(MakeItem(ItemText("1960-01-01", kDaily8to10), &r));
    EXPECT_EQ(-2, r);
}

TEST_F(ScheduleItem, ItemWithoutOccurrenceInItsWindowStaysAndWaits)
{
    Item item = MakeItem(ItemText("2025-01-01", Week("[]", R"([{"start":"08:00:00","end":"10:00:00"}])")));
    wScheduleV2Item_Work(item.get(), Local("2025-05-05 00:00:00"), 5000);
    EXPECT_EQ(0u, item->state);
    EXPECT_EQ(1, item->noOccurrence);
    EXPECT_EQ(5000u + wScheduleV2Item_RETRY_MS, item->nextRun);
}
