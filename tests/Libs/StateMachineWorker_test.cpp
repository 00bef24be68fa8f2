#include "Libs/StateMachineWorker.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "support/TestSupport.h"

namespace {

// What a task does on its turn: note its label, then run the test's action.
struct Probe {
    std::vector<std::string>* calls;
    std::string label;
    std::function<void(StateMachineTask*)> action;
    int runs = 0;
};

void ProbeFn(StateMachineTask* task, uint64_t)
{
    auto* p = static_cast<Probe*>(task->user);
    p->runs++;
    p->calls->push_back(p->label);
    if (p->action) p->action(task);
}

class StateMachineWorkerTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }
    void TearDown() override
    {
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }
    Probe* NewProbe(const std::string& label)
    {
        probes_.push_back(std::make_unique<Probe>());
        Probe* p = probes_.back().get();
        p->calls = &calls_;
        p->label = label;
        return p;
    }
    StateMachineTask* Task(const std::string& label)
    {
        StateMachineTask* t = StateMachineWorker_CreateTask(NewProbe(label), ProbeFn, label.c_str(), nullptr);
        EXPECT_NE(nullptr, t);
        return t;
    }
    StateMachineTask* Prio(const std::string& label)
    {
        StateMachineTask* t = StateMachineWorker_CreatePrio(NewProbe(label), ProbeFn);
        EXPECT_NE(nullptr, t);
        return t;
    }
    // The labels that ran in one pass.
    std::string Pass()
    {
        calls_.clear();
        StateMachineWorker_Work(nullptr);
        std::string s;
        for (auto& c : calls_) s += (s.empty() ? "" : " ") + c;
        return s;
    }
    std::vector<std::string> calls_;
    std::vector<std::unique_ptr<Probe>> probes_;
};

TEST_F(StateMachineWorkerTest, PriorityTasksEveryPassOrdinaryTasksInTurn)
{
    StateMachineTask* p1 = Prio("P1");
    StateMachineTask* a = Task("A");
    StateMachineTask* p2 = Prio("P2");
    Task("B");
    Task("C");
    EXPECT_EQ(0u, p1->id);
    EXPECT_EQ(1u, a->id);
    EXPECT_EQ(2u, p2->id);
    EXPECT_EQ(a, a->user == a->context ? a : nullptr);
    const char* expected[] = {"P1 P2 A", "P1 P2 B", "P1 P2 C", "P1 P2 A", "P1 P2 B"};
    for (const char* e : expected) EXPECT_EQ(e, Pass());
}

TEST_F(StateMachineWorkerTest, PassWithoutOrdinaryTasksRunsPriorityTasksOnly)
{
    Prio("P");
    uint64_t now = 4242;
    EXPECT_EQ(4242u, StateMachineWorker_Work(&now));
    EXPECT_EQ("P", Pass());
}

TEST_F(StateMachineWorkerTest, TaskNames)
{
    struct Case { const char* name; const char* sub; const char* full; };
    constexpr Case kCases[] = {
        {"Spotprice", "Polling", "Spotprice/Polling"},
        {"NTPClient", "", "NTPClient"},
        {"NTPClient", nullptr, "NTPClient"},
        {"", nullptr, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.full);
        StateMachineTask* t = StateMachineWorker_CreateTask(nullptr, ProbeFn, c.name, c.sub);
        ASSERT_NE(nullptr, t);
        EXPECT_STREQ(c.full, t->name.text);
        EXPECT_EQ(strlen(c.full), t->name.length);
    }
    StateMachineTask* p = StateMachineWorker_CreatePrio(nullptr, ProbeFn);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("", p->name.text);
}

TEST_F(StateMachineWorkerTest, SuspensionByMonotonicTime)
{
    StateMachineTask* a = Task("A");
    StateMachineWorker_SuspendTask(a, 100);
    SystemClock_Advance(99);
    EXPECT_EQ("", Pass());
    SystemClock_Advance(1);  // exactly the deadline
    EXPECT_EQ("A", Pass());
    EXPECT_EQ(0u, a->resumeAt);
    EXPECT_EQ("A", Pass());

    // Delay 0: until resumed, however long that takes.
    StateMachineWorker_SuspendTask(a, 0);
    SystemClock_Advance(1000000);
    EXPECT_EQ("", Pass());
    StateMachineWorker_ResumeTask(a);
    EXPECT_EQ("A", Pass());
    StateMachineWorker_ResumeTask(a);  // already runnable: nothing changes
    EXPECT_EQ(0u, a->resumeAt);
    EXPECT_EQ("A", Pass());
}

TEST_F(StateMachineWorkerTest, SuspensionByWallClockTime)
{
    StateMachineTask* a = Task("A");
    StateMachineWorker_SuspendTaskUntil(a, kWallStart + 500);
    EXPECT_EQ(StateMachineTask_SUSPENDED, a->resumeAt);
    // The wall clock alone moves the task: a step of the clock, the monotonic time stands still.
    SystemClock_SetWall(kWallStart + 500);
    EXPECT_EQ("", Pass());  // equal is not yet past
    SystemClock_SetWall(kWallStart + 501);
    EXPECT_EQ("A", Pass());
    EXPECT_EQ(0u, a->wakeAt);

    StateMachineWorker_SuspendTaskUntil(a, kWallStart - 1000);  // already past
    EXPECT_EQ("A", Pass());

    // A monotonic delay given after the wall-clock wait wakes the task at whichever comes first.
    StateMachineWorker_SuspendTaskUntil(a, kWallStart + 100000);
    StateMachineWorker_SuspendTask(a, 10);
    SystemClock_Advance(10);
    EXPECT_EQ("A", Pass());
}

TEST_F(StateMachineWorkerTest, SuspendedOrDeletedTaskUsesUpItsTurn)
{
    StateMachineTask* a = Task("A");
    Task("B");
    StateMachineTask* c = Task("C");
    StateMachineWorker_SuspendTask(a, 0);
    StateMachineWorker_DeleteTask(c);
    const char* expected[] = {"", "B", "", "", "B", ""};  // C is gone after its first turn
    for (const char* e : expected) EXPECT_EQ(e, Pass());
}

TEST_F(StateMachineWorkerTest, DeletionDuringAPass)
{
    StateMachineTask* behind = Prio("Q");  // already run when K deletes it
    StateMachineTask* ahead = nullptr;     // deleted before the walk reaches it
    StateMachineTask* victim = nullptr;
    Probe* killer = NewProbe("K");
    killer->action = [&](StateMachineTask* self) {
        StateMachineWorker_DeleteTask(behind);
        StateMachineWorker_DeleteTask(ahead);
        StateMachineWorker_DeleteTask(victim);
        StateMachineWorker_DeleteTask(self);
    };
    Prio("P");
    StateMachineWorker_CreatePrio(killer, ProbeFn);
    ahead = Prio("R");
    victim = Task("V");
    Task("W");
    EXPECT_EQ("Q P K", Pass());  // V's turn found it deleted: no ordinary task in this pass
    EXPECT_EQ("P W", Pass());
    EXPECT_EQ("P W", Pass());
    EXPECT_EQ(1, killer->runs);
}

TEST_F(StateMachineWorkerTest, SelfDeletingOrdinaryTaskIsNeverCalledAgain)
{
    Probe* once = NewProbe("O");
    once->action = [](StateMachineTask* self) { StateMachineWorker_DeleteTask(self); };
    StateMachineWorker_CreateTask(once, ProbeFn, "Once", nullptr);
    Task("B");
    const char* expected[] = {"O", "B", "", "B", "B", "B"};
    for (const char* e : expected) EXPECT_EQ(e, Pass());
    EXPECT_EQ(1, once->runs);
}

TEST_F(StateMachineWorkerTest, NothingRunsAfterDispose)
{
    Prio("P");
    Task("A");
    StateMachineWorker_Dispose();
    uint64_t now = 5;
    EXPECT_EQ(0u, StateMachineWorker_Work(&now));
    EXPECT_TRUE(calls_.empty());
}

// Runs `sweeps` passes of one ordinary task within one throttle period, the last at its end.
void OnePeriod(uint64_t start, uint32_t sweeps, uint64_t period = 1000)
{
    for (uint32_t i = 0; i < sweeps; i++) {
        uint64_t now = i + 1 == sweeps ? start + period : start + i;
        StateMachineWorker_Work(&now);
    }
}

int g_Sleeps = 0;
void CountSleep(uint64_t) { g_Sleeps++; }

// The idle function stands in for the sleep: it counts them, and the driven clock needs no real one.
class ThrottleTest : public StateMachineWorkerTest {
protected:
    void SetUp() override
    {
        StateMachineWorkerTest::SetUp();
        g_Sleeps = 0;
        StateMachineWorker_SetIdleFunc(CountSleep);
    }
};

TEST_F(ThrottleTest, SlotStartsAtTheTargetRateAndMovesOncePerPeriod)
{
    struct Case { uint32_t sweeps; uint32_t slot; };
    constexpr Case kCases[] = {{60, 20010}, {56, 20010}, {55, 20000}, {52, 20000}, {45, 20000}, {44, 19990}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.sweeps);
        StateMachineWorker_Dispose();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        StateMachineWorker_SetIdleFunc(CountSleep);
        Task("A");
        StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
        EXPECT_EQ(20000u, StateMachineWorker_GetThrottleSleep());
        OnePeriod(SystemMonotonicMS(nullptr), c.sweeps);
        EXPECT_EQ(c.slot, StateMachineWorker_GetThrottleSleep());
    }
}

TEST_F(ThrottleTest, CountsSweepsNotPasses)
{
    Task("A");
    Task("B");
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    OnePeriod(SystemMonotonicMS(nullptr), 120);  // 120 passes are 60 sweeps of two tasks
    EXPECT_EQ(20010u, StateMachineWorker_GetThrottleSleep());
}

// However long a rate stays off, the slot stays within those of 45 and 55 sweeps a second, so
// that it is right again as soon as the loop is quiet; no step wraps it round.
TEST_F(ThrottleTest, SlotStaysWithinTheToleranceBand)
{
    struct Case { uint32_t sweeps; uint32_t step; uint32_t slot; };
    constexpr Case kCases[] = {{40, 10, 18181}, {70, 10, 22222}, {40, 1000000, 18181}, {70, 0xFFFFFFFFu, 22222}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.sweeps);
        Task("A");
        StateMachineWorker_SetThrottle(1, 50, 5, c.step, 1000);
        uint64_t start = SystemMonotonicMS(nullptr);
        for (int i = 0; i < 300; i++, start += 1000) OnePeriod(start, c.sweeps);
        EXPECT_EQ(c.slot, StateMachineWorker_GetThrottleSleep());
        StateMachineWorker_Dispose();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        StateMachineWorker_SetIdleFunc(CountSleep);
    }
    StateMachineWorker_SetThrottle(0, 50, 5, 10, 1000);
    EXPECT_EQ(0u, StateMachineWorker_GetThrottleSleep());
}

// The loop sleeps once per sweep: neither after a task that ran mid-sweep nor after one that
// stayed suspended, and not at all without ordinary tasks.
TEST_F(ThrottleTest, SleepsOncePerSweep)
{
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    Prio("P");
    EXPECT_EQ("P", Pass());
    EXPECT_EQ(0, g_Sleeps);
    StateMachineTask* a = Task("A");
    Task("B");
    Task("C");
    StateMachineWorker_SuspendTask(a, 0);
    const char* expected[] = {"P", "P B", "P C", "P", "P B"};
    const int sleeps[] = {0, 0, 1, 1, 1};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(expected[i], Pass());
        EXPECT_EQ(sleeps[i], g_Sleeps) << i;
    }
}

// Real descriptors and real sleeps; the slot is one second, so that the bounds below are far
// from what the machine's load can do to the timings.
TEST_F(StateMachineWorkerTest, InputOnAWatchedDescriptorEndsTheSleep)
{
    using Clock = std::chrono::steady_clock;
    auto passMs = [] {
        auto t0 = Clock::now();
        StateMachineWorker_Work(nullptr);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };
    SystemClock_UseReal();
    Task("A");
    StateMachineWorker_SetThrottle(1, 1, 0, 10, 1000);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(0, StateMachineWorker_WatchFD(fds[0]));
    EXPECT_EQ(1, StateMachineWorker_WatchFD(fds[0]));
    EXPECT_EQ(0, StateMachineWorker_TakeInput(fds[0]));

    ASSERT_EQ(1, write(fds[1], "x", 1));
    EXPECT_LT(passMs(), 500);
    EXPECT_EQ(1, StateMachineWorker_TakeInput(fds[0]));
    EXPECT_EQ(0, StateMachineWorker_TakeInput(fds[0]));
    // The sweeps that answer the input do not sleep ...
    for (int i = 0; i < StateMachineWorker_AWAKE_SWEEPS; i++) EXPECT_LT(passMs(), 500) << i;
    // ... and the byte nobody read does not wake the loop again: only new input does.
    EXPECT_GE(passMs(), 900);
    EXPECT_EQ(0, StateMachineWorker_TakeInput(fds[0]));
    // A task that read input itself (before the loop looked) or wrote output gets the same sweeps.
    StateMachineWorker_NoteTraffic();
    for (int i = 0; i < StateMachineWorker_AWAKE_SWEEPS; i++) EXPECT_LT(passMs(), 500) << i;

    EXPECT_EQ(0, StateMachineWorker_UnwatchFD(fds[0]));
    EXPECT_EQ(1, StateMachineWorker_UnwatchFD(fds[0]));
    EXPECT_EQ(-1, StateMachineWorker_TakeInput(fds[0]));  // the reader must look itself
    close(fds[0]);
    close(fds[1]);
}

TEST_F(StateMachineWorkerTest, WatchRefusesWhatCannotBeWatched)
{
    TempRoot root;
    int file = open(root.file("plain").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    EXPECT_EQ(-1, StateMachineWorker_WatchFD(-1));
    EXPECT_EQ(-1, StateMachineWorker_WatchFD(file));  // a regular file is always readable
    EXPECT_EQ(1, StateMachineWorker_UnwatchFD(file));
    close(file);

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::vector<int> copies;
    for (int i = 0; i < StateMachineWorker_MAX_WATCHED; i++) {
        copies.push_back(dup(fds[0]));
        EXPECT_EQ(0, StateMachineWorker_WatchFD(copies.back()));
    }
    int extra = dup(fds[0]);
    EXPECT_EQ(-1, StateMachineWorker_WatchFD(extra));  // full
    EXPECT_EQ(0, StateMachineWorker_UnwatchFD(copies[7]));
    EXPECT_EQ(0, StateMachineWorker_WatchFD(extra));
    StateMachineWorker_Dispose();
    EXPECT_EQ(-1, StateMachineWorker_WatchFD(fds[0]));  // no worker
    for (int fd : copies) close(fd);
    for (int fd : {extra, fds[0], fds[1]}) close(fd);
    ASSERT_EQ(0, StateMachineWorker_Initialize());
}

TEST_F(StateMachineWorkerTest, StatisticsScreenListsOrdinaryTasks)
{
    Task("Alpha");
    StateMachineWorker_CreateTask(NewProbe("N"), ProbeFn, "", nullptr);
    Prio("P");
    testing::internal::CaptureStdout();
    StateMachineWorker_EnableStats();
    Pass();
    Pass();
    SystemClock_Advance(1000);
    Pass();
    Pass();  // ends a sweep after the screen second
    StateMachineWorker_DisableStats();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Main: 4/s")) << out;
    EXPECT_NE(std::string::npos, out.find("Avg: ?/s")) << out;
    EXPECT_NE(std::string::npos, out.find("Throttling: OFF")) << out;
    EXPECT_NE(std::string::npos, out.find("Tasks (2/s)")) << out;
    EXPECT_NE(std::string::npos, out.find("T000:")) << out;
    EXPECT_NE(std::string::npos, out.find("\t\tAlpha\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\t\tNoName\r\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("T002:")) << out;  // priority tasks are not listed
}

}  // namespace
