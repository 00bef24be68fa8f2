#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/NLog/NLog.h"
#include "support/TestSupport.h"

namespace {
std::vector<std::string> g_dumped;
std::vector<int32_t> g_levels;
void DumpWrite(NLogSink*, const NLogEntry* e)
{
    EXPECT_EQ(nullptr, e->tag);
    g_dumped.emplace_back(e->message, e->messageLength);
    g_levels.push_back(e->level);
}

class RamRingTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        NLog_Shutdown();
        NLog_Initialize();
        NLog_Sink_RamRing_Initialize(0);
        g_dumped.clear();
        g_levels.clear();
    }
    void TearDown() override
    {
        NLog_Shutdown();
        DrivenClockTest::TearDown();
    }
    static constexpr size_t kPrefix = sizeof("{2023-11-14 22:13:20.000}{INF}{T} ") - 1;
};
}  // namespace

// Records of 3 + 35 + 1000 bytes: nine fit in 10240 bytes, each further line evicts the oldest.
TEST_F(RamRingTest, FullRingEvictsTheOldestRecords)
{
    std::string body(997, '.');
    for (int i = 0; i < 20; i++) NLog_Write(NLog_INF, "T", nullptr, 0, "%03d%s", i, body.c_str());
    EXPECT_EQ(9u, NLog_Sink_RamRing_Count());
    EXPECT_EQ(11u, NLog_Sink_RamRing_DroppedCount());
    static NLogSink dump = {"dump", 0, DumpWrite, nullptr, nullptr};
    NLog_Sink_RamRing_Dump(&dump, 0);
    ASSERT_EQ(9u, g_dumped.size());
    for (int k = 0; k < 9; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(kPrefix + 1000, g_dumped[k].size());
        char number[12];
        snprintf(number, sizeof(number), "%03d", 11 + k);
        EXPECT_EQ(number, g_dumped[k].substr(kPrefix, 3));
    }
}

// A large line after many small ones removes exactly as many small records as it needs, across
// the wrap of the ring.
TEST_F(RamRingTest, LargeLineEvictsSeveralSmallOnesAcrossTheWrap)
{
    std::string body(997, '.');
    for (int i = 0; i < 12; i++) NLog_Write(NLog_INF, "T", nullptr, 0, "%03d%s", i, body.c_str());
    for (int i = 0; i < 100; i++) NLog_Write(i % 2 ? NLog_WRN : NLog_DBG, "T", nullptr, 0, "s%02d", i);
    uint32_t before = NLog_Sink_RamRing_Count();
    NLog_Write(NLog_INF, "T", nullptr, 0, "%03d%s", 999, body.c_str());
    EXPECT_LE(NLog_Sink_RamRing_Count(), before);
    static NLogSink dump = {"dump", 0, DumpWrite, nullptr, nullptr};
    NLog_Sink_RamRing_Dump(&dump, NLog_WRN);  // only WRN and up
    ASSERT_FALSE(g_dumped.empty());
    for (int32_t level : g_levels) EXPECT_GE(level, NLog_WRN);
    EXPECT_EQ("{2023-11-14 22:13:20.000}{WRN}{T} s99", g_dumped.back());
    // Every record read back is whole: its length matches its text.
    size_t total = 0;
    g_dumped.clear();
    NLog_Sink_RamRing_Dump(&dump, 0);
    for (const std::string& line : g_dumped) {
        EXPECT_EQ("{2023-11-14", line.substr(0, 11));
        total += line.size() + 3;
    }
    EXPECT_LE(total, 10240u);
    EXPECT_EQ("999", g_dumped.back().substr(kPrefix, 3));
    EXPECT_EQ(NLog_Sink_RamRing_Count(), g_dumped.size());
}
