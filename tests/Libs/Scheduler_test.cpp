#include "Libs/Scheduler.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/wString.h"
#include "support/TestSupport.h"

namespace {

struct Fire {
    int id;
    uint64_t mono;
    uint64_t wall;
    uint64_t nextDue;
};

std::vector<Fire> g_fires;

// Users of the timers are small records, so the callback knows who it is.
struct User {
    int id;
    void* removeUser = nullptr;  // removed from inside the callback when set
    bool removeSelf = false;
    bool reRegister = false;
};

void Record(void* user, uint64_t mono, uint64_t wall, uint64_t nextDue)
{
    auto* u = (User*)user;
    g_fires.push_back({u->id, mono, wall, nextDue});
    if (u->removeSelf) {
        EXPECT_EQ(0, Scheduler_Remove(u));
    }
    if (u->removeUser) {
        EXPECT_EQ(0, Scheduler_Remove(u->removeUser));
    }
    if (u->reRegister) {
        u->reRegister = false;
        EXPECT_NE(nullptr, Scheduler_New(u, Record, 500, 0));
    }
}

class SchedulerTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        g_fires.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Scheduler_Initialize());
    }
    void TearDown() override
    {
        Scheduler_Dispose();
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }
    // One turn of the "Scheduler" task (the only ordinary task, so every pass is its turn).
    void Turn() { StateMachineWorker_Work(nullptr); }
    std::vector<int> Ids() const
    {
        std::vector<int> ids;
        for (const Fire& f : g_fires) ids.push_back(f.id);
        return ids;
    }
};

TEST_F(SchedulerTest, OneShotFiresOnceWithNextDueZeroAndIsRemoved)
{
    EXPECT_EQ(1, Scheduler_Initialize());
    User a{1};
    ASSERT_NE(nullptr, Scheduler_New(&a, Record, 1000, 0));
    SystemClock_Advance(999);
    Turn();
    EXPECT_TRUE(g_fires.empty());
    SystemClock_Advance(1);
    Turn();
    ASSERT_EQ(1u, g_fires.size());
    EXPECT_EQ(0u, g_fires[0].nextDue);
    EXPECT_EQ(kMonoStart + 1000, g_fires[0].mono);
    EXPECT_EQ(kWallStart + 1000, g_fires[0].wall);
    EXPECT_EQ(nullptr, Scheduler_Get(&a));
    SystemClock_Advance(5000);
    Turn();
    EXPECT_EQ(1u, g_fires.size());
    EXPECT_EQ(1, Scheduler_Remove(&a));
}

TEST_F(SchedulerTest, OneShotsDueTogetherFireOnConsecutiveTurns)
{
    User a{1}, b{2}, r{3};
    Scheduler_New(&a, Record, 100, 0);
    Scheduler_New(&b, Record, 100, 0);
    Scheduler_New(&r, Record, 100, SchedulerTimerFlags_Repeat);
    SystemClock_Advance(100);
    Turn();
    EXPECT_EQ((std::vector<int>{1}), Ids());  // the walk ends after a one-shot
    Turn();
    EXPECT_EQ((std::vector<int>{1, 2}), Ids());
    Turn();
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Ids());
}

TEST_F(SchedulerTest, RepeatingTimerKeepsItsPhaseWhenLate)
{
    User a{1};
    Scheduler_New(&a, Record, 3600000, SchedulerTimerFlags_Repeat);
    SystemClock_Advance(3600000 + 10);
    Turn();
    ASSERT_EQ(1u, g_fires.size());
    EXPECT_EQ(kMonoStart + 2 * 3600000ull, g_fires[0].nextDue);
    SystemClock_Advance(3600000 - 11);
    Turn();
    EXPECT_EQ(1u, g_fires.size());
    SystemClock_Advance(1);
    Turn();
    EXPECT_EQ(2u, g_fires.size());

    // A monotonic timer far behind catches up, one interval per turn.
    User b{2};
    Scheduler_New(&b, Record, 1000, SchedulerTimerFlags_Repeat);
    g_fires.clear();
    SystemClock_Advance(3500);
    for (int i = 0; i < 5; i++) Turn();
    EXPECT_EQ((std::vector<int>{2, 2, 2}), Ids());
}

TEST_F(SchedulerTest, WallClockTimerFarBehindFiresOnceAndRestartsFromNow)
{
    User a{1};
    Scheduler_New(&a, Record, 60000, SchedulerTimerFlags_WallClock | SchedulerTimerFlags_Repeat);
    const uint64_t set = kWallStart + 86400000ull;  // the clock was set a day ahead
    SystemClock_SetWall(set);
    for (int i = 0; i < 10; i++) Turn();
    ASSERT_EQ(1u, g_fires.size());
    EXPECT_EQ(set + 60000, g_fires[0].nextDue);
    SystemClock_SetWall(set + 60000);
    Turn();
    EXPECT_EQ(2u, g_fires.size());
    EXPECT_EQ(set + 120000, g_fires[1].nextDue);  // on time again: keeps its phase
}

TEST_F(SchedulerTest, AlignedTimersFollowTheGrid)
{
    SystemClock_SetMono(1345);
    User a{1}, big{2};
    SchedulerTimer* t = Scheduler_New(&a, Record, 250, SchedulerTimerFlags_Repeat | SchedulerTimerFlags_Aligned);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(1500u, t->nextDue);
    SystemClock_SetMono(1510);
    Turn();
    ASSERT_EQ(1u, g_fires.size());
    EXPECT_EQ(1750u, g_fires[0].nextDue);

    // An interval the grid cannot hold aligns to 0: it fires at once and is gone.
    Scheduler_New(&big, Record, 2592000001ull, SchedulerTimerFlags_Repeat | SchedulerTimerFlags_Aligned);
    Turn();
    ASSERT_EQ(2u, g_fires.size());
    EXPECT_EQ(2, g_fires[1].id);
    EXPECT_EQ(0u, g_fires[1].nextDue);
    EXPECT_EQ(nullptr, Scheduler_Get(&big));
}

TEST_F(SchedulerTest, RemovalFromInsideCallbacksIsSafe)
{
    User self{1}, killer{2}, victim{3}, after{4}, oneShotSelf{5};
    self.removeSelf = true;
    killer.removeUser = &victim;
    Scheduler_New(&self, Record, 10, SchedulerTimerFlags_Repeat);
    Scheduler_New(&killer, Record, 10, SchedulerTimerFlags_Repeat);
    Scheduler_New(&victim, Record, 10, SchedulerTimerFlags_Repeat);  // removed before its turn
    Scheduler_New(&after, Record, 10, SchedulerTimerFlags_Repeat);
    SystemClock_Advance(10);
    Turn();
    EXPECT_EQ((std::vector<int>{1, 2, 4}), Ids());
    EXPECT_EQ(nullptr, Scheduler_Get(&self));
    EXPECT_EQ(nullptr, Scheduler_Get(&victim));
    EXPECT_EQ(2, g_Scheduler->timers.count);
    killer.removeUser = nullptr;
    SystemClock_Advance(10);
    Turn();
    EXPECT_EQ((std::vector<int>{1, 2, 4, 2, 4}), Ids());

    // A one-shot that removes itself, and one that registers itself again.
    User again{6};
    oneShotSelf.removeSelf = true;
    again.reRegister = true;
    Scheduler_Remove(&killer);
    Scheduler_Remove(&after);
    Scheduler_New(&oneShotSelf, Record, 10, 0);
    Scheduler_New(&again, Record, 10, 0);
    g_fires.clear();
    SystemClock_Advance(10);
    Turn();
    Turn();
    EXPECT_EQ((std::vector<int>{5, 6}), Ids());
    EXPECT_EQ(1, g_Scheduler->timers.count);
    ASSERT_NE(nullptr, Scheduler_Get(&again));
    EXPECT_EQ(500u, Scheduler_Get(&again)->interval);
}

TEST_F(SchedulerTest, WrongTaskContextRunsNoTimer)
{
    User a{1};
    Scheduler_New(&a, Record, 0, SchedulerTimerFlags_Repeat);
    StateMachineTask fake{};
    Scheduler_Work(&fake, SystemMonotonicMS(nullptr));
    EXPECT_TRUE(g_fires.empty());
    Turn();
    EXPECT_EQ(1u, g_fires.size());
}

TEST(SchedulerAlign, Grid)
{
    struct Case { uint64_t time, interval, want; };
    const Case cases[] = {
        {1345, 250, 1500},
        {1000, 250, 1250},                 // exactly on the grid: the next point
        {59999, 7000, 60000},              // the minute's end caps the grid
        {0, 1000, 1000},
        {3599999, 60000, 3600000},
        {1700000000123ull, 3600000, 1700002800000ull},
        {5, 2592000000ull, 2592000000ull},
        {5, 2592000001ull, 0},
        {5, 0, 0},
        {5, 1ull << 33, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.time) + "/" + std::to_string(c.interval));
        EXPECT_EQ(c.want, Scheduler_Align(c.time, c.interval));
    }
}

TEST(SchedulerTimeText, Durations)
{
    struct Case { uint32_t seconds; const char* want; };
    const Case cases[] = {{3725, "1h 2m 5s"}, {59, "59s"}, {0, "0s"}, {61, "1m 1s"}, {90061, "1d 1h 1m 1s"}, {86400, "1d 0h 0m 0s"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        wString text;
        ASSERT_EQ(0, wString_Initialize(&text, 8));
        wString_Put(&text, ">");
        time_PrintFromSeconds(&text, c.seconds);
        EXPECT_EQ(std::string(">") + c.want, text.text);
        wString_Dispose(&text);
        EXPECT_STREQ(c.want, seconds_to_string(c.seconds));
    }
}

TEST(SchedulerTimeText, DatesPast2038)
{
    struct Case { uint64_t ms; const char* want; int64_t seconds; };
    const Case cases[] = {
        {0, "1970-01-01 00:00:00", 0},
        {1700000000123ull, "2023-11-14 22:13:20", 1700000000},
        {2147483648000ull, "2038-01-19 03:14:08", 2147483648ll},  // one second past the 32-bit end
        {4102444800000ull, "2100-01-01 00:00:00", 4102444800ll},
        {951782400000ull, "2000-02-29 00:00:00", 951782400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_STREQ(c.want, ms_time_to_string(nullptr, c.ms, 1, nullptr, 0));
        time_t t = (time_t)(c.ms / 1000);
        struct tm tm;
        ASSERT_NE(nullptr, gmtime_r(&t, &tm));
        EXPECT_EQ(c.seconds, my_timegm(&tm));
    }
    char buf[8];
    EXPECT_STREQ("2100", ms_time_to_string("%Y", 4102444800000ull, 1, buf, sizeof(buf)));
    EXPECT_STREQ("", ms_time_to_string(nullptr, 4102444800000ull, 1, buf, sizeof(buf)));  // does not fit
    struct tm carry {};
    carry.tm_year = 70;
    carry.tm_mon = 12;  // month 13 is January of the next year
    carry.tm_mday = 1;
    EXPECT_EQ(31536000, my_timegm(&carry));
}

}  // namespace
