#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "support/TestSupport.h"

// Counts the syncs of the log file: the card write the sink must not do once per line.
static int s_logSyncs;
static bool IsLogFile(int fd)
{
    char link[64], target[1024];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return std::string(target).find("N_cur.log") != std::string::npos;
}
extern "C" int fsync(int fd)
{
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (IsLogFile(fd)) s_logSyncs++;
    return real(fd);
}

namespace {
class FileSinkTest : public DrivenClockTest {
protected:
    TempRoot root;
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        NLog_Shutdown();
        NLog_Initialize();
        NLog_Sink_File_Initialize(NLog_INF);
    }
    void TearDown() override
    {
        NLog_Shutdown();
        DrivenClockTest::TearDown();
    }
    std::string Cur() { return ReadFileText(root.file("N_cur.log")); }
    std::string Prev() { return ReadFileText(root.file("N_prev.log")); }
    static bool Exists(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    static constexpr const char* kHead = "{2023-11-14 22:13:20.000}";
};
}  // namespace

TEST_F(FileSinkTest, InfoWaits30SecondsErrorGoesAtOnce)
{
    NLOG_DBG("T", "below the sink's level");
    NLOG_INF("T", "info");
    EXPECT_FALSE(Exists(root.file("N_cur.log")));
    NLog_Sink_File_Work(kMonoStart + 29999);
    EXPECT_FALSE(Exists(root.file("N_cur.log")));
    NLog_Sink_File_Work(kMonoStart + 30000);
    EXPECT_EQ(std::string(kHead) + "{INF}{T} info\n", Cur());

    SystemClock_Advance(1);
    NLog_Write(NLog_ERR, "T", "x.cpp", 9, "error");
    EXPECT_EQ(std::string(kHead) + "{INF}{T} info\n{2023-11-14 22:13:20.001}{ERR}{T} error (x.cpp:9)\n", Cur());
}

TEST_F(FileSinkTest, LaterLineFlushesWhenTheOldestHasWaited)
{
    NLOG_INF("T", "first");
    SystemClock_Advance(30000);
    EXPECT_FALSE(Exists(root.file("N_cur.log")));
    NLOG_INF("T", "second");  // its own time is 30000 ms after the first line
    std::string cur = Cur();
    EXPECT_NE(std::string::npos, cur.find("first\n"));
    EXPECT_NE(std::string::npos, cur.find("second\n"));
}

TEST_F(FileSinkTest, FullBufferIsWrittenWithoutWaiting)
{
    std::string body(900, 'b');
    for (int i = 0; i < 10; i++) NLOG_INF("T", "%d %s", i, body.c_str());  // ~9.4 KB of lines
    std::string cur = Cur();
    EXPECT_GT(cur.size(), 7000u);
    EXPECT_LE(cur.size(), 8192u);
    NLog_FlushAll();
    cur = Cur();
    EXPECT_EQ(10, std::count(cur.begin(), cur.end(), '\n'));
}

// A full card: the write of the buffer fails, its bytes are counted, and the first write that
// succeeds afterwards starts with the marker carrying that count.
TEST_F(FileSinkTest, LostBytesAreAnnouncedByTheNextGoodWrite)
{
    ASSERT_EQ(0, symlink("/dev/full", "N_cur.log"));
    const int at = __LINE__; NLOG_ERR("T", "lost line");
    const std::string lostLine = std::string(kHead) + "{ERR}{T} lost line (" + __FILE__ + ":" + std::to_string(at) + ")\n";
    const uint32_t lost = (uint32_t)lostLine.size();
    EXPECT_EQ(lost, NLog_Sink_File_DroppedCount());

    // Still full: the second loss adds up, nothing is announced yet.
    NLOG_ERR("T", "lost line");
    EXPECT_EQ(2 * lost, NLog_Sink_File_DroppedCount());

    ASSERT_EQ(0, unlink("N_cur.log"));
    NLOG_ERR("T", "kept line");
    std::string cur = Cur();
    std::string marker = "--- NLog: ~" + std::to_string(2 * lost) + " bytes of buffered log lines lost here ---\n";
    ASSERT_EQ(marker, cur.substr(0, marker.size()));
    EXPECT_NE(std::string::npos, cur.find("kept line", marker.size()));

    // Announced once only.
    NLOG_ERR("T", "next");
    cur = Cur();
    EXPECT_EQ(std::string::npos, cur.find("--- NLog", 1));
}

// A file that cannot be opened keeps its lines until later lines push them out.
TEST_F(FileSinkTest, UnopenableFileDropsTheOldestBufferedLines)
{
    ASSERT_EQ(0, mkdir("N_cur.log", 0755));  // a folder in its place: fopen fails
    std::string body(1000, 'x');
    for (int i = 0; i < 9; i++) NLOG_INF("T", "%s", body.c_str());
    EXPECT_GT(NLog_Sink_File_DroppedCount(), 7000u);
    ASSERT_EQ(0, rmdir("N_cur.log"));
    NLog_FlushAll();
    EXPECT_EQ(0u, Cur().find("--- NLog: ~"));
}

TEST_F(FileSinkTest, RotatesWhenGrowingPastOneMebibyte)
{
    ASSERT_TRUE(WriteFileText(root.file("N_prev.log"), "older generation\n"));
    std::string body(1000, 'r');
    int lines = 0;
    while (!Exists(root.file("N_cur.log")) || Prev() == "older generation\n") {
        NLOG_INF("T", "%s", body.c_str());
        ASSERT_LT(++lines, 2000);
    }
    struct stat st;
    ASSERT_EQ(0, stat(root.file("N_prev.log").c_str(), &st));
    EXPECT_GT(st.st_size, 1048575);
    EXPECT_LT(st.st_size, 1048576 + 8192);
    NLOG_INF("T", "%s", body.c_str());
    NLog_FlushAll();
    ASSERT_EQ(0, stat(root.file("N_cur.log").c_str(), &st));
    EXPECT_LT(st.st_size, 2 * 8192);  // a fresh file: the lines since the rotation
}

TEST_F(FileSinkTest, LargeFileFoundAtOpenRotatesFirst)
{
    std::string big(1048576, 'o');
    ASSERT_TRUE(WriteFileText(root.file("N_cur.log"), big));
    ASSERT_TRUE(WriteFileText(root.file("N_prev.log"), "older\n"));
    NLOG_ERR("T", "fresh");
    EXPECT_EQ(big.size(), Prev().size());
    EXPECT_EQ(0u, Cur().find(kHead));
    EXPECT_NE(std::string::npos, Cur().find("fresh"));
}

// When N_prev.log cannot be replaced, a file below 2 MiB keeps growing, and one of 2 MiB or
// more is cut (its size counted as lost) so the card does not fill.
TEST_F(FileSinkTest, RotationThatCannotRenameKeepsOrCutsTheFile)
{
    ASSERT_EQ(0, mkdir("N_prev.log", 0755));
    ASSERT_TRUE(WriteFileText(root.file("N_prev.log/keep"), "x"));
    std::string grown(1500000, 'g');
    ASSERT_TRUE(WriteFileText(root.file("N_cur.log"), grown));
    NLOG_ERR("T", "one");
    EXPECT_EQ(grown.size(), Cur().find("{2023"));
    EXPECT_TRUE(Exists(root.file("N_prev.log/keep")));

    NLog_Shutdown();
    NLog_Initialize();
    NLog_Sink_File_Initialize(NLog_INF);
    std::string huge(2097152, 'h');
    ASSERT_TRUE(WriteFileText(root.file("N_cur.log"), huge));
    NLOG_ERR("T", "two");
    std::string cur = Cur();
    EXPECT_EQ(0u, cur.find("--- NLog: ~2097152 bytes of buffered log lines lost here ---\n"));
    EXPECT_NE(std::string::npos, cur.find("two"));
    EXPECT_LT(cur.size(), 1024u);
}

// 2000 errors in one pass are one sync; the last of them reaches the card when its second is
// up, from the work step; an error after a quiet second is synced at once.
TEST_F(FileSinkTest, ErrorBurstSyncsTheCardAtMostOncePerSecond)
{
    s_logSyncs = 0;
    for (int i = 0; i < 2000; i++) NLOG_ERR("T", "burst %d", i);
    EXPECT_EQ(1, s_logSyncs);
    EXPECT_NE(std::string::npos, Cur().find("burst 1999 (")) << "every line is in the file at once";
    NLog_Sink_File_Work(kMonoStart + 999);
    EXPECT_EQ(1, s_logSyncs);
    NLog_Sink_File_Work(kMonoStart + 1000);
    EXPECT_EQ(2, s_logSyncs) << "the pending sync is done once the second is up";
    NLog_Sink_File_Work(kMonoStart + 5000);
    EXPECT_EQ(2, s_logSyncs);

    SystemClock_Advance(5000);
    NLOG_ERR("T", "alone");
    EXPECT_EQ(3, s_logSyncs);
    NLOG_WRN("T", "warning");
    NLOG_ERR("T", "soon after");
    NLog_FlushAll();  // before an exit or a restart, a pending sync is not left behind
    EXPECT_EQ(4, s_logSyncs);
}

TEST_F(FileSinkTest, LogFileIsClosedOnExec)
{
    NLOG_ERR("T", "open it");
    int found = 0;
    for (int fd = 0; fd < 1024; fd++) {
        if (!IsLogFile(fd)) continue;
        found++;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(1, found);
}
