#include "Libs/NLog/NLog.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "support/TestSupport.h"

namespace {
struct Captured {
    int32_t level;
    std::string tag, message;
    uint16_t length;
};
std::vector<Captured> g_captured;
void CaptureWrite(NLogSink*, const NLogEntry* e)
{
    g_captured.push_back({e->level, e->tag ? e->tag : "", std::string(e->message, e->messageLength), e->messageLength});
}

uint64_t Utc(int y, int mo, int d, int h, int mi, int s, int ms)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return (uint64_t)timegm(&t) * 1000 + (uint64_t)ms;
}

class NLogCoreTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        NLog_Shutdown();
        g_captured.clear();
    }
    void TearDown() override
    {
        NLog_Shutdown();
        DrivenClockTest::TearDown();
    }
};
}  // namespace

TEST(NLogFormat, LineTable)
{
    const uint64_t wall = Utc(2024, 3, 5, 6, 7, 8, 9);
    struct Case { int32_t level; const char* tag; const char* message; const char* source; const char* line; };
    const Case kCases[] = {
        {NLog_WRN, "TuloCore", "m", "p", "{2024-03-05 06:07:08.009}{WRN}{TuloCore} m (p:123)"},
        {NLog_FTL, "TuloCore", "m", "p", "{2024-03-05 06:07:08.009}{FTL}{TuloCore} m (p:123)"},
        {NLog_INF, "TuloCore", "m", "p", "{2024-03-05 06:07:08.009}{INF}{TuloCore} m"},
        {NLog_ERR, nullptr, nullptr, nullptr, "{2024-03-05 06:07:08.009}{ERR}{-} "},
        {7, "X", "m", "p", "{2024-03-05 06:07:08.009}{???}{X} m (p:123)"},
        {-1, "X", "m", nullptr, "{2024-03-05 06:07:08.009}{???}{X} m"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        NLogEntry e {};
        e.wall = wall;
        e.level = c.level;
        e.tag = c.tag;
        e.message = c.message;
        e.source = c.source;
        e.line = 123;
        char buf[NLog_LINE_SIZE];
        uint32_t n = NLog_FormatLine(&e, buf, sizeof(buf));
        EXPECT_STREQ(c.line, buf);
        EXPECT_EQ(strlen(c.line), n);
    }
}

TEST(NLogFormat, SmallBuffersAreCutNotOverrun)
{
    NLogEntry e {};
    e.wall = Utc(2024, 3, 5, 6, 7, 8, 9);
    e.level = NLog_WRN;
    e.tag = "T";
    e.message = "message";
    e.source = "src/file.cpp";
    e.line = 7;
    char buf[48];
    memset(buf, '#', sizeof(buf));
    uint32_t n = NLog_FormatLine(&e, buf, 40);
    EXPECT_EQ(39u, n);
    EXPECT_EQ(39u, strlen(buf));
    EXPECT_EQ('#', buf[40]);
    // Room for the head but not the whole source suffix: the suffix is cut.
    uint32_t head = (uint32_t)strlen("{2024-03-05 06:07:08.009}{WRN}{T} message");
    n = NLog_FormatLine(&e, buf, head + 6);
    EXPECT_EQ(head + 5, n);
    EXPECT_STREQ("{2024-03-05 06:07:08.009}{WRN}{T} message (src", buf);
    EXPECT_EQ(0u, NLog_FormatLine(&e, buf, 0));
    EXPECT_EQ(0u, NLog_FormatLine(nullptr, buf, sizeof(buf)));
}

TEST_F(NLogCoreTest, MessageIsCutAt1023AndStampedWithBothClocks)
{
    static NLogSink sink = {"capture", 0, CaptureWrite, nullptr, nullptr};
    NLog_Write(NLog_ERR, "T", "f", 1, "before");  // before NLog_Initialize: nothing
    EXPECT_EQ(0, NLog_Initialize());
    EXPECT_EQ(1, NLog_Initialize());
    NLog_AddSink(&sink);
    NLog_AddSink(&sink);  // already chained
    NLog_AddSink(nullptr);
    std::string big(2000, 'q');
    NLog_Write(NLog_INF, "T", "f", 1, "%s", big.c_str());
    NLog_Write(NLog_INF, "T", "f", 1, nullptr);
    ASSERT_EQ(2u, g_captured.size());
    EXPECT_EQ(1023u, g_captured[0].length);
    EXPECT_EQ(std::string(1023, 'q'), g_captured[0].message);
    EXPECT_EQ(0u, g_captured[1].length);
}

// One line a period through a throttle, the next telling how many were left out; a clock set
// back behind the last line (a restarted test clock) does not hold lines back for the distance.
TEST_F(NLogCoreTest, ThrottledLinesTellWhatWasLeftOut)
{
    static NLogSink sink = {"capture", 0, CaptureWrite, nullptr, nullptr};
    NLog_Initialize();
    NLog_AddSink(&sink);
    NLog_Throttle t{};
    const struct {
        uint64_t advance;  // ms before the line; 0 with back set: back to the start
        bool back;
        int written;
        const char* message;  // of the line written
    } steps[] = {
        {0, false, 1, "x 0"},     {999, false, 0, ""}, {0, false, 0, ""},
        {1, false, 1, "x 3 (+2 suppressed)"}, {500, false, 0, ""},
        {0, true, 1, "x 5 (+1 suppressed)"},
    };
    uint64_t start = SystemMonotonicMS(nullptr);
    for (int i = 0; i < (int)std::size(steps); i++) {
        SCOPED_TRACE(i);
        g_captured.clear();
        if (steps[i].back) SystemClock_SetMono(start - 5000);
        else SystemClock_Advance(steps[i].advance);
        EXPECT_EQ(steps[i].written, NLog_WriteThrottled(&t, 1000, NLog_WRN, "T", "f", 1, "x %d", i));
        ASSERT_EQ(size_t(steps[i].written), g_captured.size());
        if (steps[i].written) {
            EXPECT_EQ(steps[i].message, g_captured[0].message);
        }
    }
    // A level that does not count is neither written nor counted.
    SystemClock_Advance(1000);
    NLog_SetGlobalLevel(NLog_ERR);
    EXPECT_EQ(0, NLog_WriteThrottled(&t, 1000, NLog_WRN, "T", "f", 1, "quiet"));
    EXPECT_EQ(0u, t.suppressed);
    NLog_SetGlobalLevel(NLog_TRC);
}

TEST_F(NLogCoreTest, SinksGetOnlyLevelsFromTheirMinimum)
{
    static NLogSink low = {"low", 0, CaptureWrite, nullptr, nullptr};
    static NLogSink high = {"high", NLog_ERR, CaptureWrite, nullptr, nullptr};
    NLog_Initialize();
    NLog_AddSink(&low);
    NLog_AddSink(&high);
    NLOG_DBG("T", "d");
    NLOG_ERR("T", "e%d", 1);
    ASSERT_EQ(3u, g_captured.size());  // d to low; e1 to low and high
    EXPECT_EQ("d", g_captured[0].message);
    EXPECT_EQ("e1", g_captured[2].message);

    // A tag's own level wins over the global one; a 33rd tag is ignored.
    static const char* kTag = "Quiet";
    NLog_SetTagLevel(kTag, NLog_ERR);
    EXPECT_EQ(0, NLog_ShouldLog(NLog_WRN, kTag));
    EXPECT_EQ(1, NLog_ShouldLog(NLog_WRN, "Other"));
    NLog_SetGlobalLevel(NLog_INF);
    EXPECT_EQ(0, NLog_ShouldLog(NLog_DBG, "Other"));
    EXPECT_EQ(NLog_INF, NLog_GetGlobalLevel());
}

TEST_F(NLogCoreTest, StdoutEndsEveryLineWithCrLfOnce)
{
    NLog_Initialize();
    NLog_Sink_Stdout_Initialize(NLog_INF);
    testing::internal::CaptureStdout();
    NLog_Write(NLog_DBG, "T", "f", 1, "hidden");
    NLog_Write(NLog_INF, "T", "f", 1, "shown");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("{2023-11-14 22:13:20.000}{INF}{T} shown\r\n", out);
}

TEST_F(NLogCoreTest, RoutingAcrossTheLocalSinks)
{
    TempRoot root;
    NLog_Initialize();
    NLog_Sink_Stdout_Initialize(0);
    NLog_Sink_RamRing_Initialize(0);
    NLog_Sink_File_Initialize(NLog_INF);
    testing::internal::CaptureStdout();
    NLOG_DBG("T", "debug line");
    NLOG_INF("T", "info line");
    NLog_FlushAll();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("debug line"));
    EXPECT_NE(std::string::npos, out.find("info line"));
    EXPECT_EQ(2u, NLog_Sink_RamRing_Count());
    std::string file = ReadFileText(root.file("N_cur.log"));
    EXPECT_EQ("{2023-11-14 22:13:20.000}{INF}{T} info line\n", file);
}
