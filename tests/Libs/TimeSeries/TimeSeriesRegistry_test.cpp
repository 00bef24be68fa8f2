#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "SampleValues.h"
#include "support/TestSupport.h"

namespace {
constexpr const char* kId = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kIdUpper = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
const std::string kPath = std::string("TS/") + kId + ".ts";

class Registry : public ::testing::Test {
protected:
    void TearDown() override { TimeSeriesRegistry_Dispose(); }
    TempRoot root_;
};

// Runs body in a child process and returns its wait status.
template <typename Body>
int InChild(Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}
}  // namespace

TEST_F(Registry, OneWriterCountedReadersShareOneSeries)
{
    TimeSeries* w = nullptr;
    TimeSeries* r1 = nullptr;
    TimeSeries* r2 = nullptr;
    ASSERT_EQ(TimeSeriesAcquireResult_newFile, TimeSeriesRegistry_Acquire(kId, 1, &w));
    ASSERT_EQ(0, TimeSeries_Create(w, 1000, 10, ComValue_Type_DOUBLE));
    EXPECT_EQ(TimeSeriesAcquireResult_ok, TimeSeriesRegistry_Acquire(kId, 0, &r1));
    EXPECT_EQ(TimeSeriesAcquireResult_ok, TimeSeriesRegistry_Acquire(kId, 7, &r2));  // not 1: a reader
    EXPECT_EQ(w, r1);
    EXPECT_EQ(w, r2);
    TimeSeries* again = nullptr;
    EXPECT_EQ(TimeSeriesAcquireResult_writerTaken, TimeSeriesRegistry_Acquire(kId, 1, &again));
    // Another spelling of the same uuid is the same entry: the one-writer rule holds.
    EXPECT_EQ(TimeSeriesAcquireResult_writerTaken, TimeSeriesRegistry_Acquire(kIdUpper, 1, &again));
    EXPECT_EQ(1, TimeSeriesRegistry_HasWriter(kIdUpper));
    TimeSeries* found = nullptr;
    EXPECT_EQ(0, TimeSeriesRegistry_Find(kIdUpper, &found));
    EXPECT_EQ(w, found);
    EXPECT_EQ(1, g_TimeSeriesRegistry->count);

    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 1));
    EXPECT_EQ(0, TimeSeriesRegistry_HasWriter(kId));
    EXPECT_EQ(-2, TimeSeriesRegistry_Release(kId, 1));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kIdUpper, 0));
    EXPECT_EQ(0, TimeSeriesRegistry_Find(kId, nullptr));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_EQ(1, TimeSeriesRegistry_Find(kId, nullptr));
    EXPECT_EQ(0, g_TimeSeriesRegistry->count);
    EXPECT_EQ(-1, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_EQ(-1, TimeSeriesRegistry_Release(nullptr, 0));

    // Unbalanced releases change nothing.
    ASSERT_EQ(TimeSeriesAcquireResult_ok, TimeSeriesRegistry_Acquire(kId, 1, &w));
    EXPECT_EQ(-3, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_EQ(1, TimeSeriesRegistry_HasWriter(kId));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 1));
}

TEST_F(Registry, BadArguments)
{
    TimeSeries* s = nullptr;
    const char* texts[] = {nullptr, "", "TS", "../../etc/passwd", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d/../x"};
    for (const char* text : texts) {
        SCOPED_TRACE(text ? text : "null");
        EXPECT_EQ(TimeSeriesAcquireResult_badArgs, TimeSeriesRegistry_Acquire(text, 0, &s));
    }
    EXPECT_EQ(TimeSeriesAcquireResult_badArgs, TimeSeriesRegistry_Acquire(kId, 0, nullptr));
    EXPECT_EQ(nullptr, s);
}

TEST_F(Registry, ReaderOfAMissingSeriesCreatesNothing)
{
    TimeSeries* r = nullptr;
    ASSERT_EQ(TimeSeriesAcquireResult_newFile, TimeSeriesRegistry_Acquire(kId, 0, &r));
    EXPECT_FALSE(File_Exist(kPath.c_str()));
    uint64_t t = 5000;
    ComValue out;
    EXPECT_EQ(TimeSeriesGetResult_badType, TimeSeries_GetValue(r, &t, &out, 1));
    // A writer arriving while the reader holds it is still told to create the series.
    TimeSeries* w = nullptr;
    ASSERT_EQ(TimeSeriesAcquireResult_newFile, TimeSeriesRegistry_Acquire(kId, 1, &w));
    ASSERT_EQ(r, w);
    ASSERT_EQ(0, TimeSeries_Create(w, 1000, 10, ComValue_Type_DOUBLE));
    t = 1000;
    ComValue v = Double(2.0);
    EXPECT_EQ(TimeSeriesSetResult_written, TimeSeries_SetValue(w, &t, &v, 0));
    EXPECT_EQ(TimeSeriesGetResult_found, TimeSeries_GetValue(r, &t, &out, 0));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 1));
    ASSERT_EQ(TimeSeriesAcquireResult_ok, TimeSeriesRegistry_Acquire(kId, 0, &r));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_FALSE(File_Exist((std::string("TS/") + "ffffffff-4e5f-6a7b-8c9d-0e1f2a3b4c5d.ts").c_str()));
}

TEST_F(Registry, DamagedSeriesFailsOnceThenStartsAnew)
{
    TimeSeries* w = nullptr;
    ASSERT_EQ(TimeSeriesAcquireResult_newFile, TimeSeriesRegistry_Acquire(kId, 1, &w));
    ASSERT_EQ(0, TimeSeries_Create(w, 1000, 10, ComValue_Type_DOUBLE));
    ASSERT_EQ(0, TimeSeriesRegistry_Release(kId, 1));
    ASSERT_TRUE(WriteFileText(kPath, std::string(68, 'x')));
    EXPECT_EQ(TimeSeriesAcquireResult_openFailed, TimeSeriesRegistry_Acquire(kId, 1, &w));
    EXPECT_EQ(1, TimeSeriesRegistry_Find(kId, nullptr));
    EXPECT_EQ(TimeSeriesAcquireResult_newFile, TimeSeriesRegistry_Acquire(kId, 1, &w));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 1));
}

TEST_F(Registry, DisposeClosesDanglingEntries)
{
    TimeSeries* w = nullptr;
    ASSERT_EQ(0, TimeSeriesRegistry_Initialize());
    EXPECT_EQ(1, TimeSeriesRegistry_Initialize());
    ASSERT_EQ(TimeSeriesAcquireResult_newFile, TimeSeriesRegistry_Acquire(kId, 1, &w));
    ASSERT_EQ(0, TimeSeries_Create(w, 1000, 10, ComValue_Type_DOUBLE));
    TimeSeriesRegistry_FlushAll();
    TimeSeriesRegistry_Dispose();
    EXPECT_EQ(nullptr, g_TimeSeriesRegistry);
    EXPECT_EQ(1, TimeSeriesRegistry_Find(kId, nullptr));
    EXPECT_EQ(68u, ReadFileText(kPath).size());
}

// The handler ends the process by the signal it caught, as it would have ended without it.
TEST_F(Registry, StopSignalsFlushAndStillEndTheProcess)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        int status = InChild([sig] {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
            TimeSeriesRegistry_Initialize();
            struct sigaction now {};
            sigaction(sig, nullptr, &now);
            if (now.sa_handler == SIG_DFL) _exit(4);  // the flush would not run
            TimeSeries* w = nullptr;
            TimeSeriesRegistry_Acquire(kId, 1, &w);
            TimeSeries_Create(w, 1000, 10, ComValue_Type_DOUBLE);
            raise(sig);
            _exit(3);  // not reached
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(sig, WTERMSIG(status));
    }
}

TEST_F(Registry, AHandlerInstalledBeforeIsLeftAlone)
{
    int status = InChild([] {
        signal(SIGINT, SIG_DFL);
        struct sigaction own {};
        own.sa_handler = [](int) { _exit(42); };
        sigemptyset(&own.sa_mask);
        sigaction(SIGTERM, &own, nullptr);
        TimeSeriesRegistry_Initialize();
        struct sigaction now {};
        sigaction(SIGTERM, nullptr, &now);
        if (now.sa_handler != own.sa_handler) _exit(1);
        sigaction(SIGINT, nullptr, &now);
        if (now.sa_handler == SIG_DFL) _exit(2);  // SIGINT was free: the registry took it
        raise(SIGTERM);
        _exit(3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(42, WEXITSTATUS(status));
}

// A writer killed at any moment: every sample that TimeSeries_SetValue reported written is on
// the disk and reads back after the restart.
TEST_F(Registry, KilledWriterLosesNoReportedSample)
{
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        TimeSeriesRegistry_Initialize();
        TimeSeries* w = nullptr;
        if (TimeSeriesRegistry_Acquire(kId, 1, &w) != TimeSeriesAcquireResult_newFile) _exit(1);
        if (TimeSeries_Create(w, 1000, 10, ComValue_Type_DOUBLE) != 0) _exit(2);
        for (uint32_t k = 0;; k++) {
            uint64_t t = 1000 + (uint64_t)k * 10;
            ComValue v = Double(k * 0.5);
            if (TimeSeries_SetValue(w, &t, &v, 0) == TimeSeriesSetResult_written) {
                if (write(pipeFds[1], &k, sizeof(k)) != (ssize_t)sizeof(k)) _exit(3);
            }
        }
    }
    close(pipeFds[1]);
    std::vector<uint32_t> reported;
    uint32_t k = 0;
    while (reported.size() < 60 && read(pipeFds[0], &k, sizeof(k)) == (ssize_t)sizeof(k)) reported.push_back(k);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    while (read(pipeFds[0], &k, sizeof(k)) == (ssize_t)sizeof(k)) reported.push_back(k);
    close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(reported.size(), 60u);

    TimeSeries* r = nullptr;
    ASSERT_EQ(TimeSeriesAcquireResult_ok, TimeSeriesRegistry_Acquire(kId, 0, &r));
    for (uint32_t n : reported) {
        SCOPED_TRACE(n);
        uint64_t t = 1000 + (uint64_t)n * 10;
        ComValue out;
        ASSERT_EQ(TimeSeriesGetResult_found, TimeSeries_GetValue(r, &t, &out, 0));
        EXPECT_DOUBLE_EQ(n * 0.5, out.value.DOUBLE);
    }
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 0));
}
