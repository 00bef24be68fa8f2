#include "Libs/TimeSeries/TimeSeries.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/crc.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "SampleValues.h"
#include "support/SmallCard.h"
#include "support/TestSupport.h"

// While a test watches a descriptor, every fsync of it first records the bytes it makes
// durable (as the file stands at that moment): what reached the card in which order.
static int s_watchedFd = -1;
static uint64_t s_watchedOffset = 0;
static std::vector<std::vector<uint8_t>> s_synced;
extern "C" int fsync(int fd)
{
    if (fd == s_watchedFd) {
        std::vector<uint8_t> bytes(66);
        ssize_t got = pread(fd, bytes.data(), bytes.size(), (off_t)s_watchedOffset);
        bytes.resize(got > 0 ? (size_t)got : 0);
        s_synced.push_back(bytes);
    }
    return (int)syscall(SYS_fsync, fd);
}

namespace {
constexpr const char* kId = "00112233-4455-6677-8899-aabbccddeeff";
const std::string kPath = std::string("TS/") + kId + ".ts";

std::vector<uint8_t> Bytes(const std::string& path)
{
    std::string s = ReadFileText(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

uint64_t FileSizeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

class Series : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        memset(&ts_, 0, sizeof(ts_));
    }
    void TearDown() override
    {
        TimeSeries_Dispose(&ts_);
        DrivenClockTest::TearDown();
    }
    // A new series of this test's uuid.
    void Make(uint64_t start, uint64_t interval, uint8_t type)
    {
        ASSERT_EQ(1, TimeSeries_Initialize(&ts_, kId));
        ASSERT_EQ(0, TimeSeries_Create(&ts_, start, interval, type));
    }
    void Reopen(int expected = 0)
    {
        TimeSeries_Dispose(&ts_);
        ASSERT_EQ(expected, TimeSeries_Initialize(&ts_, kId));
    }
    int Set(uint64_t t, const ComValue& v, int force = 0) { return TimeSeries_SetValue(&ts_, &t, &v, force); }
    TempRoot root_;
    TimeSeries ts_;
};
}  // namespace

TEST_F(Series, VersionThreeHeaderByteForByte)
{
    Make(10, 10, ComValue_Type_DOUBLE);
    ASSERT_EQ(0, TimeSeries_SetUnit(&ts_, "kWh"));
    const std::vector<uint8_t> expected = {
        0x03,                                                                                    // version
        0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,  // uuid
        0, 0, 0, 0, 0, 0, 0, 10,                                                                 // start
        0, 0, 0, 0, 0, 0, 0, 10,                                                                 // end
        0, 0, 0, 0, 0, 0, 0, 10,                                                                 // interval
        0, 0, 0, 0, 0, 0, 0, 0,                                                                  // capacity
        0, 0, 0, 0, 0, 0, 0, 0,                                                                  // ring start group
        11,                                                                                      // DOUBLE
        'k', 'W', 'h', 0, 0, 0, 0, 0,                                                            // unit
        0x6C, 0xB7,                                                                              // check
    };
    EXPECT_EQ(expected, Bytes(kPath));
    EXPECT_EQ(0x6CB7, ts_.crc);
    EXPECT_FALSE(File_Exist((kPath + ".head").c_str()));

    Reopen();
    EXPECT_EQ(3, ts_.version);
    EXPECT_EQ(10u, ts_.start);
    EXPECT_EQ(10u, ts_.interval);
    EXPECT_EQ(ComValue_Type_DOUBLE, ts_.valueType);
    EXPECT_STREQ("kWh", ts_.unit);
    EXPECT_EQ(68u, ts_.headerSize);
}

TEST_F(Series, DoubleGroupLayout)
{
    Make(15, 10, ComValue_Type_DOUBLE);
    EXPECT_EQ(10u, ts_.start);
    uint64_t t = 49;
    ComValue v = Double(1.5);
    ASSERT_EQ(TimeSeriesSetResult_written, TimeSeries_SetValue(&ts_, &t, &v, 0));
    EXPECT_EQ(40u, t);  // the slot's time
    std::vector<uint8_t> b = Bytes(kPath);
    ASSERT_EQ(134u, b.size());
    const std::vector<uint8_t> sample = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0};  // 1.5 big-endian
    EXPECT_EQ(sample, std::vector<uint8_t>(b.begin() + 92, b.begin() + 100));
    EXPECT_EQ(std::vector<uint8_t>(24, 0), std::vector<uint8_t>(b.begin() + 68, b.begin() + 92));
    EXPECT_EQ(0x08, b[132]);
    EXPECT_EQ(0x00, b[133]);
    EXPECT_EQ(90u, TimeSeries_GetEndTime(&ts_));
}

// Sample and cleared second flag reach the card before the presence bit, in two syncs: in a new
// group (written in one piece) and in one that is already there.
TEST_F(Series, PresenceBitIsSyncedAfterTheSample)
{
    Make(10, 10, ComValue_Type_DOUBLE);
    ASSERT_EQ(TimeSeriesSetResult_written, Set(10, Double(1.0)));  // slot 0 of group 0
    std::vector<uint8_t> secondFlags(Bytes(kPath));
    secondFlags[68 + 65] = 0xFF;  // a second flag byte with every bit set
    TimeSeries_Dispose(&ts_);
    ASSERT_TRUE(WriteFileText(kPath, std::string(secondFlags.begin(), secondFlags.end())));
    Reopen();
    s_watchedFd = ts_.fd;
    struct Case { uint64_t t; uint64_t group; int slot; };
    for (const Case& c : {Case{30, 0, 2}, Case{100, 1, 1}}) {
        SCOPED_TRACE(c.t);
        s_synced.clear();
        s_watchedOffset = 68 + c.group * 66;
        ASSERT_EQ(TimeSeriesSetResult_written, Set(c.t, Double(2.5)));
        ASSERT_EQ(2u, s_synced.size());
        const std::vector<uint8_t> sample = {0x40, 0x04, 0, 0, 0, 0, 0, 0};  // 2.5 big-endian
        const uint8_t bit = (uint8_t)(1u << c.slot);
        ASSERT_EQ(66u, s_synced[0].size());
        EXPECT_EQ(sample, std::vector<uint8_t>(s_synced[0].begin() + c.slot * 8, s_synced[0].begin() + c.slot * 8 + 8));
        EXPECT_EQ(0, s_synced[0][64] & bit);
        EXPECT_EQ(0, s_synced[0][65] & bit);
        EXPECT_EQ(bit, s_synced[1][64] & bit);
    }
    s_watchedFd = -1;
    EXPECT_EQ(0xFF & ~0x04, Bytes(kPath)[68 + 65]);  // only the written slot's bit cleared
}

TEST_F(Series, BoolSlotsShareOneByte)
{
    Make(1000, 10, ComValue_Type_BOOL);
    EXPECT_EQ(TimeSeriesSetResult_written, Set(1020, Bool(true)));
    EXPECT_EQ(TimeSeriesSetResult_written, Set(1050, Bool(false)));
    std::vector<uint8_t> b = Bytes(kPath);
    ASSERT_EQ(71u, b.size());
    EXPECT_EQ(0x04, b[68]);
    EXPECT_EQ(0x24, b[69]);
    EXPECT_EQ(0x00, b[70]);

    Reopen();
    struct Case { uint64_t t; int result; uint8_t value; };
    const Case cases[] = {{1020, 0, 1}, {1050, 0, 0}, {1030, TimeSeriesGetResult_missing, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        uint64_t t = c.t;
        ComValue out;
        ASSERT_EQ(c.result, TimeSeries_GetValue(&ts_, &t, &out, 0));
        if (c.result == 0) {
            EXPECT_EQ(ComValue_Type_BOOL, out.type);
            EXPECT_EQ(c.value, out.value.BOOL);
        }
    }
    // Rewriting one slot leaves the others of its byte alone.
    EXPECT_EQ(TimeSeriesSetResult_written, Set(1020, Bool(false), 1));
    b = Bytes(kPath);
    EXPECT_EQ(0x00, b[68]);
    EXPECT_EQ(0x24, b[69]);
    EXPECT_EQ(TimeSeriesSetResult_sameValue, Set(1050, Bool(false), 1));
}

TEST_F(Series, SetResults)
{
    Make(1000, 10, ComValue_Type_DOUBLE);
    ASSERT_EQ(TimeSeriesSetResult_written, Set(1003, Double(1.0)));
    // Without force the first value of an interval wins.
    EXPECT_EQ(TimeSeriesSetResult_alreadySet, Set(1007, Double(2.0)));
    // With force an equal value writes nothing.
    std::vector<uint8_t> before = Bytes(kPath);
    EXPECT_EQ(TimeSeriesSetResult_sameValue, Set(1005, Double(1.00001), 1));
    EXPECT_EQ(before, Bytes(kPath));
    uint64_t t = 1000;
    ComValue out;
    ASSERT_EQ(0, TimeSeries_GetValue(&ts_, &t, &out, 0));
    EXPECT_DOUBLE_EQ(1.0, out.value.DOUBLE);
    EXPECT_EQ(TimeSeriesSetResult_written, Set(1005, Double(3.0), 1));
    ASSERT_EQ(0, TimeSeries_GetValue(&ts_, &t, &out, 0));
    EXPECT_DOUBLE_EQ(3.0, out.value.DOUBLE);

    ComValue u8;
    ComValue_Clear(&u8);
    u8.type = ComValue_Type_UI8;
    EXPECT_EQ(TimeSeriesSetResult_typeMismatch, Set(1010, u8));
    ComValue bad = u8;
    bad.type = 18;
    EXPECT_EQ(TimeSeriesSetResult_badType, Set(1010, bad));
    ComValue f;
    ComValue_Clear(&f);
    ComValue_SetFloat(&f, 2.5f, 1);
    EXPECT_EQ(TimeSeriesSetResult_written, Set(1010, f));  // FLOAT goes into a DOUBLE series
    t = 1010;
    ASSERT_EQ(0, TimeSeries_GetValue(&ts_, &t, &out, 0));
    EXPECT_EQ(ComValue_Type_DOUBLE, out.type);
    EXPECT_DOUBLE_EQ(2.5, out.value.DOUBLE);
    EXPECT_EQ(TimeSeriesSetResult_timeOrHeader, Set(999, Double(1.0)));
}

TEST_F(Series, WrongClockCannotWrapOrFillTheCard)
{
    Make(1000, 10, ComValue_Type_DOUBLE);
    ASSERT_EQ(TimeSeriesSetResult_written, Set(1000, Double(1.0)));
    const uint64_t size = FileSizeOf(kPath);
    // 2^32 / 66 groups of 80 ms lie past the 4 GiB offset limit; far smaller gaps already
    // exceed the zero-fill bound; the horizon stops times no arithmetic should see.
    const uint64_t times[] = {1000 + (uint64_t)10 * 8 * (TimeSeries_MAX_GAP_BYTES / 66 + 8),
                              1000 + (uint64_t)10 * 8 * (0x100000000ull / 66 + 8),
                              TimeSeries_TIME_HORIZON_MS, UINT64_MAX};
    for (uint64_t t : times) {
        SCOPED_TRACE(t);
        EXPECT_EQ(TimeSeriesSetResult_timeOrHeader, Set(t, Double(2.0)));
    }
    EXPECT_EQ(size, FileSizeOf(kPath));
    // A gap within the bound is filled.
    EXPECT_EQ(TimeSeriesSetResult_written, Set(1000 + 10 * 8 * 1000, Double(2.0)));
    EXPECT_EQ(68u + 1001 * 66, FileSizeOf(kPath));
}

TEST_F(Series, SearchBack)
{
    Make(1000, 10, ComValue_Type_DOUBLE);
    ASSERT_EQ(TimeSeriesSetResult_written, Set(1030, Double(7.0)));  // slot 3
    struct Case { uint64_t t; int searchBack; uint32_t budget; int result; uint64_t time; int steps; };
    const Case cases[] = {
        {1060, 1, 0, TimeSeriesGetResult_found, 1030, 4},
        {1060, 1, 2, TimeSeriesGetResult_budgetUsed, 1040, 2},
        {1040, 1, 2, TimeSeriesGetResult_found, 1030, 2},
        {1060, 0, 0, TimeSeriesGetResult_missing, 1060, 1},
        {999, 1, 0, TimeSeriesGetResult_beforeStart, 999, 0},
        {1020, 1, 0, TimeSeriesGetResult_beforeStart, 1020, 3},
        {5000, 0, 0, TimeSeriesGetResult_missing, 5000, 1},  // past the end of the file
        // Far past the end the search starts at the last slot of the file, not at t.
        {1000 + 10ull * 100000000, 1, 0, TimeSeriesGetResult_found, 1030, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t << " budget " << c.budget);
        uint64_t t = c.t;
        int steps = -1;
        ComValue out;
        EXPECT_EQ(c.result, TimeSeries_GetValueBudgeted(&ts_, &t, &out, c.searchBack, c.budget, &steps));
        EXPECT_EQ(c.steps, steps);
        if (c.result >= 0) {
            EXPECT_EQ(c.time, t);
        }
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(7.0, out.value.DOUBLE);
        }
    }
}

TEST_F(Series, RingWrapsAtCapacity)
{
    ASSERT_EQ(1, TimeSeries_Initialize(&ts_, kId));
    ASSERT_EQ(0, TimeSeries_Create(&ts_, 0, 10, ComValue_Type_DOUBLE));
    ASSERT_EQ(0, TimeSeries_SetCircular(&ts_, 16));
    const uint64_t start = ts_.start;
    EXPECT_EQ(kWallStart / 10 * 10, start);
    EXPECT_EQ(16u, ts_.capacity);
    for (uint64_t k = 0; k < 16; k++) ASSERT_EQ(TimeSeriesSetResult_written, Set(start + k * 10, Double((double)k)));
    EXPECT_EQ(0u, ts_.ringStartGroup);
    EXPECT_EQ(68u + 2 * 66, FileSizeOf(kPath));

    ASSERT_EQ(TimeSeriesSetResult_written, Set(start + 160, Double(16.0)));
    EXPECT_EQ(1u, ts_.ringStartGroup);
    EXPECT_EQ(start + 80, ts_.start);
    EXPECT_EQ(start + 240, ts_.end);
    std::vector<uint8_t> b = Bytes(kPath);
    ASSERT_EQ(68u + 2 * 66, b.size());  // the ring does not grow
    EXPECT_EQ(0x01, b[68 + 64]);        // physical group 0 holds only slot 16 now
    EXPECT_EQ(0xFF, b[68 + 66 + 64]);

    Reopen();
    EXPECT_EQ(1u, ts_.ringStartGroup);
    struct Case { uint64_t t; int result; double value; };
    const Case cases[] = {
        {start, TimeSeriesGetResult_beforeStart, 0},
        {start + 80, 0, 8.0},
        {start + 150, 0, 15.0},
        {start + 160, 0, 16.0},
        {start + 170, TimeSeriesGetResult_missing, 0},
        {start + 240, TimeSeriesGetResult_outsideWindow, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t - start);
        uint64_t t = c.t;
        ComValue out;
        ASSERT_EQ(c.result, TimeSeries_GetValue(&ts_, &t, &out, 0));
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(c.value, out.value.DOUBLE);
        }
    }
    // Search back from beyond the ring starts at its last slot.
    uint64_t t = start + 100000;
    int steps = 0;
    ComValue out;
    ASSERT_EQ(0, TimeSeries_GetValueBudgeted(&ts_, &t, &out, 1, 0, &steps));
    EXPECT_EQ(start + 160, t);
    EXPECT_DOUBLE_EQ(16.0, out.value.DOUBLE);
    EXPECT_EQ(8, steps);

    // A jump of more than the whole ring forgets everything before it.
    ASSERT_EQ(TimeSeriesSetResult_written, Set(start + 10000, Double(99.0)));
    t = start + 150;
    EXPECT_EQ(TimeSeriesGetResult_beforeStart, TimeSeries_GetValue(&ts_, &t, &out, 0));
    t = start + 10000 - 10;
    EXPECT_EQ(TimeSeriesGetResult_missing, TimeSeries_GetValue(&ts_, &t, &out, 0));
}

TEST_F(Series, EveryTypeReadsBackAfterReopen)
{
    struct Case { uint8_t type; const char* text; };
    const Case cases[] = {
        {ComValue_Type_UI8, "UI8(200)"},
        {ComValue_Type_UI16, "UI16(65000)"},
        {ComValue_Type_UI32, "UI32(4000000000)"},
        {ComValue_Type_UI64, "UI64(18000000000000000000)"},
        {ComValue_Type_I8, "I8(-100)"},
        {ComValue_Type_I16, "I16(-30000)"},
        {ComValue_Type_I32, "I32(-2000000000)"},
        {ComValue_Type_I64, "I64(-9000000000000000000)"},
        {ComValue_Type_FLOAT, "FLOAT(-1.25)"},
        {ComValue_Type_DOUBLE, "DOUBLE(1234.5678)"},
        {ComValue_Type_STRING, "STRING(a text of the point log)"},
        {ComValue_Type_UUID, "UUID(00112233-4455-6677-8899-aabbccddeeff)"},
        {ComValue_Type_MAC, "MAC(a0b1c2d3e4f5)"},
        {ComValue_Type_IP, "IP(192.168.1.20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ComValue v;
        ASSERT_GT(ComValue_Parse(c.text, &v), 0);
        TimeSeries_Dispose(&ts_);
        TimeSeries_Initialize(&ts_, kId);
        ASSERT_EQ(0, TimeSeries_Create(&ts_, 1000, 10, c.type));
        ASSERT_EQ(TimeSeriesSetResult_written, Set(1030, v));
        ASSERT_EQ(TimeSeriesSetResult_sameValue, Set(1030, v, 1));
        Reopen();
        uint64_t t = 1030;
        ComValue out;
        ASSERT_EQ(0, TimeSeries_GetValue(&ts_, &t, &out, 0));
        EXPECT_EQ(c.type, out.type);
        EXPECT_EQ(0, ComValue_Compare(&v, &out)) << ComValue_ToString(&out);
    }
}

TEST_F(Series, BufferReadsBackWithItsStoredBytes)
{
    Make(1000, 10, ComValue_Type_BUFFER);
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BUFFER;
    v.size = 20;
    for (int i = 0; i < 20; i++) v.value.BUFFER[i] = (uint8_t)(i + 1);
    ASSERT_EQ(TimeSeriesSetResult_written, Set(1000, v));
    Reopen();
    uint64_t t = 1000;
    ComValue out;
    ASSERT_EQ(0, TimeSeries_GetValue(&ts_, &t, &out, 0));
    EXPECT_EQ(ComValue_Type_BUFFER, out.type);
    ASSERT_EQ(17, out.size);  // the bytes a slot keeps, not an empty buffer
    for (int i = 0; i < 17; i++) EXPECT_EQ(i + 1, out.value.BUFFER[i]);
    EXPECT_EQ(0, out.value.BUFFER[17]);
    // The same first 17 bytes count as the same sample.
    EXPECT_EQ(TimeSeriesSetResult_sameValue, Set(1000, v, 1));
    // The group is 17 x 8 bytes and the two flag bytes; no write passes its slot.
    EXPECT_EQ(68u + 138, FileSizeOf(kPath));
}

TEST_F(Series, SeriesWithoutFileOrInterval)
{
    ASSERT_EQ(1, TimeSeries_Initialize(&ts_, kId));
    EXPECT_FALSE(File_Exist(kPath.c_str()));  // opening creates nothing
    uint64_t t = 5000;
    ComValue out;
    EXPECT_EQ(TimeSeriesGetResult_badType, TimeSeries_GetValue(&ts_, &t, &out, 1));
    EXPECT_EQ(TimeSeriesSetResult_timeOrHeader, Set(5000, Double(1.0)));
    EXPECT_EQ(0u, TimeSeries_GetEndTime(&ts_));
    EXPECT_EQ(77u, TimeSeries_GetNextMonTime(&ts_, 77));
    EXPECT_EQ(-1, TimeSeries_SetCircular(&ts_, 16));
    EXPECT_EQ(-1, TimeSeries_WriteHeader(&ts_));
    EXPECT_EQ(-2, TimeSeries_Create(&ts_, 1000, 0, ComValue_Type_DOUBLE));
    EXPECT_EQ(-3, TimeSeries_Create(&ts_, 1000, 10, 18));
    EXPECT_FALSE(File_Exist(kPath.c_str()));
    TimeSeries_Dispose(&ts_);
    EXPECT_EQ(-6, TimeSeries_Initialize(&ts_, "not-a-uuid"));
    TimeSeries* none = nullptr;
    EXPECT_EQ(-2, TimeSeries_InitializePtr("../../etc/passwd", &none));
    EXPECT_EQ(nullptr, none);
}

TEST_F(Series, NextBoundaryOnTheMonotonicClock)
{
    Make(kWallStart - 25, 10, ComValue_Type_DOUBLE);  // slots on multiples of 10 ms
    SystemClock_SetWall(kWallStart + 3);
    EXPECT_EQ(kMonoStart + 7, TimeSeries_GetNextMonTime(&ts_, kMonoStart));
    // The time 0 means now.
    uint64_t t = 0;
    ComValue v = Double(4.0);
    EXPECT_EQ(TimeSeriesSetResult_written, TimeSeries_SetValue(&ts_, &t, &v, 0));
    EXPECT_EQ(kWallStart, t);
}

// The next boundary after the wall clock on the series' grid, before its start too: a clock set
// back a day before the start waits one slot, not the day.
TEST_F(Series, NextBoundaryIsTheFirstOfTheGridAfterTheWallClock)
{
    const uint64_t start = kWallStart / 60000 * 60000;
    Make(start, 60000, ComValue_Type_DOUBLE);
    struct Case { int64_t wallFromStart; uint64_t wait; };
    const Case cases[] = {
        {0, 60000}, {1, 59999}, {59999, 1}, {60000, 60000}, {600001, 59999},
        {-1, 1}, {-59999, 59999}, {-60000, 60000}, {-60001, 1}, {-86400000 + 5, 59995}, {-86400000, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallFromStart);
        SystemClock_SetWall(start + c.wallFromStart);
        EXPECT_EQ(kMonoStart + c.wait, TimeSeries_GetNextMonTime(&ts_, kMonoStart));
    }
}

TEST_F(Series, DamagedHeaderIsKeptAside)
{
    Make(1000, 10, ComValue_Type_DOUBLE);
    ASSERT_EQ(TimeSeriesSetResult_written, Set(1000, Double(1.0)));
    TimeSeries_Dispose(&ts_);
    std::vector<uint8_t> b = Bytes(kPath);
    b[20] ^= 0x40;  // inside start
    ASSERT_TRUE(WriteFileText(kPath, std::string(b.begin(), b.end())));

    EXPECT_EQ(-4, TimeSeries_Initialize(&ts_, kId));
    TimeSeries_Dispose(&ts_);
    EXPECT_FALSE(File_Exist(kPath.c_str()));
    const std::string aside = kPath + "." + std::to_string(kWallStart) + ".damaged";
    EXPECT_EQ(b, Bytes(aside));  // every byte of the history is still there
    // The next open starts a new series.
    EXPECT_EQ(1, TimeSeries_Initialize(&ts_, kId));
    TimeSeries_Dispose(&ts_);

    // A version from a newer program is no reason to lose the file either.
    SystemClock_Advance(1);
    b[0] = 4;
    ASSERT_TRUE(WriteFileText(kPath, std::string(b.begin(), b.end())));
    EXPECT_EQ(-4, TimeSeries_Initialize(&ts_, kId));
    EXPECT_EQ(b, Bytes(kPath + "." + std::to_string(kWallStart + 1) + ".damaged"));
}

TEST_F(Series, TornHeaderIsCompletedFromItsCompanion)
{
    Make(1000, 10, ComValue_Type_DOUBLE);
    ASSERT_EQ(TimeSeriesSetResult_written, Set(1010, Double(5.0)));
    TimeSeries_Dispose(&ts_);
    std::vector<uint8_t> good = Bytes(kPath);
    // A power loss in the middle of a header write: the companion is complete, the header not.
    ASSERT_TRUE(WriteFileText(kPath + ".head", std::string(good.begin(), good.begin() + 68)));
    ASSERT_GE(good.size(), 68u);
    std::string torn(good.begin(), good.end());
    torn.replace(30, 38, 38, '\0');
    ASSERT_TRUE(WriteFileText(kPath, torn));

    ASSERT_EQ(0, TimeSeries_Initialize(&ts_, kId));
    EXPECT_EQ(good, Bytes(kPath));
    EXPECT_FALSE(File_Exist((kPath + ".head").c_str()));
    uint64_t t = 1010;
    ComValue out;
    ASSERT_EQ(0, TimeSeries_GetValue(&ts_, &t, &out, 0));
    EXPECT_DOUBLE_EQ(5.0, out.value.DOUBLE);

    // A cut file whose header never arrived is completed the same way.
    TimeSeries_Dispose(&ts_);
    ASSERT_TRUE(WriteFileText(kPath + ".head", std::string(good.begin(), good.begin() + 68)));
    ASSERT_TRUE(WriteFileText(kPath, ""));
    EXPECT_EQ(0, TimeSeries_Initialize(&ts_, kId));
    EXPECT_EQ(1000u, ts_.start);
}

TEST_F(Series, OldHeaderVersionsAreLinear)
{
    for (uint8_t version : {0, 2}) {
        SCOPED_TRACE((int)version);
        TimeSeries_Dispose(&ts_);
        // A 52-byte header without the ring fields.
        std::vector<uint8_t> h(52, 0);
        h[0] = version;
        for (int i = 0; i < 16; i++) h[1 + i] = (uint8_t)(0x11 * i);
        h[24] = 100;  // start
        h[32] = 100;  // end
        h[40] = 10;   // interval
        h[41] = ComValue_Type_UI8;
        uint16_t crc = crc16(0xFFFF, h.data() + 1, 49);
        h[50] = (uint8_t)(crc >> 8);
        h[51] = (uint8_t)crc;
        h.insert(h.end(), {0, 0, 42, 0, 0, 0, 0, 0, 0x04, 0});  // one group, slot 2 = 42
        ASSERT_GE(Folder_Create("TS"), 0);
        ASSERT_TRUE(WriteFileText(kPath, std::string(h.begin(), h.end())));
        ASSERT_EQ(0, TimeSeries_Initialize(&ts_, kId));
        EXPECT_EQ(52u, ts_.headerSize);
        EXPECT_EQ(180u, TimeSeries_GetEndTime(&ts_));
        uint64_t t = 125;
        ComValue out;
        ASSERT_EQ(0, TimeSeries_GetValue(&ts_, &t, &out, 0));
        EXPECT_EQ(42, out.value.UI8);
        EXPECT_EQ(120u, t);
        // Rewritten in its own version and size, so the samples stay where they are.
        ASSERT_EQ(0, TimeSeries_SetUnit(&ts_, "h"));
        Reopen();
        EXPECT_EQ(version, ts_.version);
        EXPECT_EQ(52u, ts_.headerSize);
        EXPECT_STREQ("h", ts_.unit);
        t = 120;
        ASSERT_EQ(0, TimeSeries_GetValue(&ts_, &t, &out, 0));
        EXPECT_EQ(42, out.value.UI8);
    }
}

// A header with a sound check can still hold fields no program wrote: such a file is refused
// at open and kept aside, and fields set on a live record may not divide by zero, wrap an
// offset or loop without end either.
TEST_F(Series, HeaderFieldsFromTheCardAreNotTrusted)
{
    // open: what a reopen of the file with these fields gives.
    struct Case { const char* name; uint64_t start, interval, capacity, ringStart; uint8_t type; int set, get, open; };
    const uint64_t h = TimeSeries_TIME_HORIZON_MS;
    const Case cases[] = {
        {"interval 0", 1000, 0, 0, 0, ComValue_Type_DOUBLE, TimeSeriesSetResult_timeOrHeader, TimeSeriesGetResult_badType, -4},
        {"ring of 4", 1000, 10, 4, 0, ComValue_Type_DOUBLE, TimeSeriesSetResult_timeOrHeader, TimeSeriesGetResult_missing, -4},
        {"ring start far on", 1000, 10, 16, UINT64_MAX / 2, ComValue_Type_DOUBLE, TimeSeriesSetResult_timeOrHeader, TimeSeriesGetResult_beforeStart, -4},
        {"huge interval", 1000, UINT64_MAX, 0, 0, ComValue_Type_DOUBLE, TimeSeriesSetResult_written, TimeSeriesGetResult_found, -4},
        {"interval at the horizon", 1000, h, 0, 0, ComValue_Type_DOUBLE, TimeSeriesSetResult_written, TimeSeriesGetResult_found, -4},
        // Eight slots of this interval pass 2^64: a ring group of it has no length.
        {"ring of a huge interval", 1000, 1ull << 61, 16, 0, ComValue_Type_DOUBLE, TimeSeriesSetResult_timeOrHeader, TimeSeriesGetResult_beforeStart, -4},
        {"ring larger than a file", 1000, 10, 1ull << 40, 0, ComValue_Type_DOUBLE, TimeSeriesSetResult_timeOrHeader, TimeSeriesGetResult_missing, -4},
        {"start at the horizon", h, 10, 0, 0, ComValue_Type_DOUBLE, TimeSeriesSetResult_timeOrHeader, TimeSeriesGetResult_beforeStart, -4},
        {"start just below the horizon", h - 5, 10, 0, 0, ComValue_Type_DOUBLE, TimeSeriesSetResult_timeOrHeader, TimeSeriesGetResult_beforeStart, 0},
        {"type 200", 1000, 10, 0, 0, 200, TimeSeriesSetResult_badType, TimeSeriesGetResult_badType, -4},
    };
    const std::string aside = kPath + "." + std::to_string(kWallStart) + ".damaged";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeSeries_Dispose(&ts_);
        remove(aside.c_str());
        remove(kPath.c_str());
        ASSERT_EQ(1, TimeSeries_Initialize(&ts_, kId));
        ASSERT_EQ(0, TimeSeries_Create(&ts_, 1000, 10, ComValue_Type_DOUBLE));
        ts_.start = c.start;
        ts_.interval = c.interval;
        ts_.capacity = c.capacity;
        ts_.ringStartGroup = c.ringStart;
        ts_.end = c.start;
        ts_.valueType = c.type;
        EXPECT_EQ(c.set, Set(1000, Double(1.0)));
        uint64_t t = 1000;
        ComValue out;
        EXPECT_EQ(c.get, TimeSeries_GetValue(&ts_, &t, &out, 1));
        TimeSeries_GetEndTime(&ts_);
        TimeSeries_GetNextMonTime(&ts_, kMonoStart);
        TimeSeries_Print(&ts_);

        ts_.start = c.start;
        ts_.interval = c.interval;
        ts_.capacity = c.capacity;
        ts_.ringStartGroup = c.ringStart;
        ASSERT_EQ(0, TimeSeries_WriteHeader(&ts_));
        Reopen(c.open);
        EXPECT_EQ(c.open == 0, File_Exist(kPath.c_str()));
        EXPECT_EQ(c.open != 0, File_Exist(aside.c_str()));
        if (c.open != 0) {
            EXPECT_EQ(TimeSeriesSetResult_timeOrHeader, Set(1000, Double(1.0)));
        }
    }
}

namespace {
// In a child on a card with room for at most 2000 samples: writes 3000, then reopens the series
// and reads back every sample it acknowledged. 0 all there; 1 some missing (printed); 2 no
// write was refused; 3 the series could not be made or reopened; 4 an unexpected result.
int FillTheCardAndReadBack()
{
    TimeSeries ts {};
    if (TimeSeries_Initialize(&ts, kId) != 1 || TimeSeries_Create(&ts, 1000, 10, ComValue_Type_DOUBLE) != 0) return 3;
    std::vector<uint32_t> acknowledged;
    int refused = 0;
    for (uint32_t k = 0; k < 3000; k++) {
        uint64_t t = 1000 + k * 10;
        ComValue v = Double(k);
        int rc = TimeSeries_SetValue(&ts, &t, &v, 0);
        if (rc == TimeSeriesSetResult_written) acknowledged.push_back(k);
        else if (rc == TimeSeriesSetResult_writeError) refused++;
        else return 4;
    }
    TimeSeries_Dispose(&ts);
    if (refused == 0) return 2;
    if (TimeSeries_Initialize(&ts, kId) != 0) return 3;
    size_t missing = 0;
    for (uint32_t k : acknowledged) {
        uint64_t t = 1000 + k * 10;
        ComValue out;
        if (TimeSeries_GetValue(&ts, &t, &out, 0) != TimeSeriesGetResult_found || out.value.DOUBLE != k) missing++;
    }
    TimeSeries_Dispose(&ts);
    if (missing == 0) return 0;
    fprintf(stderr, "%zu of %zu acknowledged samples are not in the file\n", missing, acknowledged.size());
    return 1;
}
}  // namespace

// A full card or a file-size limit shows at the flush, after which the C library has dropped
// its buffer: every sample reported written is in the file, the rest are reported as failed.
TEST_F(Series, FullCardRefusesSamplesItCannotKeep)
{
    if (SmallCard_ExpectBoth(4096, 16384, FillTheCardAndReadBack)) GTEST_SKIP() << "no right to mount a tmpfs here; the file-size limit passed";
}

// Reads come from a cached block of the file; every write through the record shows in them at
// once, also where a new group grows the file inside the cached block.
TEST_F(Series, ReadsAfterWritesSeeTheWrites)
{
    Make(1000, 10, ComValue_Type_DOUBLE);
    ComValue out;
    for (uint32_t k = 0; k < 200; k += 3) {
        ASSERT_EQ(TimeSeriesSetResult_written, Set(1000 + k * 10, Double(k)));
        for (uint32_t j = 0; j <= k; j++) {
            uint64_t t = 1000 + j * 10;
            int expected = j % 3 == 0 ? TimeSeriesGetResult_found : TimeSeriesGetResult_missing;
            ASSERT_EQ(expected, TimeSeries_GetValue(&ts_, &t, &out, 0)) << k << " " << j;
            if (expected == TimeSeriesGetResult_found) {
                ASSERT_EQ((double)j, out.value.DOUBLE);
            }
        }
    }
    // A forced write over a cached sample, and a ring moving over cached groups.
    ASSERT_EQ(TimeSeriesSetResult_written, Set(1030, Double(-1), 1));
    uint64_t t = 1030;
    ASSERT_EQ(TimeSeriesGetResult_found, TimeSeries_GetValue(&ts_, &t, &out, 0));
    EXPECT_EQ(-1.0, out.value.DOUBLE);

    ASSERT_EQ(0, TimeSeries_SetCircular(&ts_, 16));
    const uint64_t start = ts_.start;
    for (uint64_t k = 0; k < 40; k++) {
        ASSERT_EQ(TimeSeriesSetResult_written, Set(start + k * 10, Double((double)k)));
        t = start + k * 10;
        ASSERT_EQ(TimeSeriesGetResult_found, TimeSeries_GetValue(&ts_, &t, &out, 0)) << k;
        EXPECT_EQ((double)k, out.value.DOUBLE);
        if (k >= 8) {
            t = start + (k - 8) * 10;  // the group before, still in the window
            ASSERT_EQ(TimeSeriesGetResult_found, TimeSeries_GetValue(&ts_, &t, &out, 0)) << k;
            EXPECT_EQ((double)(k - 8), out.value.DOUBLE);
        }
        if (k >= 16 && k % 8 == 0) {
            // The group taken into use again lost its flags: its old samples are gone.
            t = start + (k + 1) * 10;
            EXPECT_EQ(TimeSeriesGetResult_missing, TimeSeries_GetValue(&ts_, &t, &out, 0)) << k;
        }
    }
}

TEST_F(Series, DeleteRemovesSeriesAndMetadata)
{
    Make(1000, 10, ComValue_Type_DOUBLE);
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Meter", "VirtualPoint log a.b"));
    ASSERT_EQ(0, TimeSeries_Delete(&ts_));
    EXPECT_FALSE(File_Exist(kPath.c_str()));
    EXPECT_FALSE(File_Exist((std::string("TS/") + kId + ".json").c_str()));
    EXPECT_EQ(TimeSeriesSetResult_timeOrHeader, Set(1000, Double(1.0)));
}

namespace {
int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1;  // the directory's own
}

std::string IdOf(int i)
{
    char text[40];
    snprintf(text, sizeof text, "00112233-4455-6677-8899-%012d", i);
    return text;
}

std::vector<std::string> s_warnings;
void CaptureWarnings(NLogSink*, const NLogEntry* entry)
{
    if (entry->level == NLog_WRN) s_warnings.emplace_back(entry->message, entry->messageLength);
}

// Writes the sample k of every series (slot k, value i x 100 + k); false at the first failure.
bool WriteRound(std::vector<TimeSeries>& all, uint32_t k)
{
    for (size_t i = 0; i < all.size(); i++) {
        uint64_t t = 1000 + k * 10;
        ComValue v = Double((double)(i * 100 + k));
        if (TimeSeries_SetValue(&all[i], &t, &v, 0) != TimeSeriesSetResult_written) return false;
    }
    return true;
}

// The number of samples 0 .. rounds - 1 of every series that read back as written.
size_t ReadRounds(std::vector<TimeSeries>& all, uint32_t rounds)
{
    size_t good = 0;
    for (size_t i = 0; i < all.size(); i++) {
        for (uint32_t k = 0; k < rounds; k++) {
            uint64_t t = 1000 + k * 10;
            ComValue out;
            good += TimeSeries_GetValue(&all[i], &t, &out, 0) == TimeSeriesGetResult_found &&
                    out.value.DOUBLE == (double)(i * 100 + k);
        }
    }
    return good;
}
}  // namespace

// Three times as many series as files kept open, written and read in turns: the least recently
// used files are closed and opened again by their next write or read, and nothing is lost.
TEST_F(Series, OpenFilesStayBoundedWhateverTheNumberOfSeries)
{
    const int before = OpenDescriptors();
    std::vector<TimeSeries> all(3 * TimeSeries_OPEN_FILES);
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_EQ(1, TimeSeries_Initialize(&all[i], IdOf((int)i).c_str()));
        ASSERT_EQ(0, TimeSeries_Create(&all[i], 1000, 10, ComValue_Type_DOUBLE));
    }
    for (uint32_t k = 0; k < 10; k++) {
        ASSERT_TRUE(WriteRound(all, k)) << k;
        EXPECT_LE(OpenDescriptors() - before, TimeSeries_OPEN_FILES);
    }
    EXPECT_EQ(TimeSeries_OPEN_FILES, TimeSeries_OpenFiles());
    EXPECT_EQ(all.size() * 10, ReadRounds(all, 10));
    for (TimeSeries& ts : all) EXPECT_EQ(0, TimeSeries_Sync(&ts));  // a cold file was synced already
    EXPECT_LE(OpenDescriptors() - before, TimeSeries_OPEN_FILES);
    // The end of a cold linear series comes from its size as written, without opening it.
    EXPECT_EQ(1160u, TimeSeries_GetEndTime(&all[0]));
    for (TimeSeries& ts : all) TimeSeries_Dispose(&ts);
    EXPECT_EQ(0, TimeSeries_OpenFiles());
    EXPECT_EQ(before, OpenDescriptors());
    for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(0, TimeSeries_Initialize(&all[i], IdOf((int)i).c_str()));
    EXPECT_EQ(all.size() * 10, ReadRounds(all, 10));
    for (TimeSeries& ts : all) TimeSeries_Dispose(&ts);
}

// With every descriptor of the process taken and fewer series files open than the cache holds,
// a series whose file is closed closes the other series files to open its own: every sample is
// written, the shortage is reported once, and the files open again once descriptors are back.
TEST_F(Series, RunningOutOfDescriptorsIsReportedOnceAndRecoveredFrom)
{
    static NLogSink sink {"capture", NLog_WRN, CaptureWarnings, nullptr, nullptr};
    NLog_Initialize();
    NLog_AddSink(&sink);
    s_warnings.clear();
    std::vector<TimeSeries> all(TimeSeries_OPEN_FILES + 8);
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_EQ(1, TimeSeries_Initialize(&all[i], IdOf((int)i).c_str()));
        ASSERT_EQ(0, TimeSeries_Create(&all[i], 1000, 10, ComValue_Type_DOUBLE));
    }
    ASSERT_TRUE(WriteRound(all, 0));
    // Series 0 to 7 are cold now; 8 to 13 stay open, the rest go.
    for (size_t i = 14; i < all.size(); i++) TimeSeries_Dispose(&all[i]);
    all.resize(14);
    ASSERT_EQ(6, TimeSeries_OpenFiles());

    rlimit old {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit low = old;
    low.rlim_cur = (rlim_t)OpenDescriptors() + 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    bool written = true;
    for (uint32_t k = 1; k < 5; k++) written = written && WriteRound(all, k);
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_TRUE(written);
    int reports = 0;
    for (const std::string& line : s_warnings) reports += line.find("series files open; they were closed") != std::string::npos;
    EXPECT_EQ(1, reports);
    EXPECT_EQ(all.size() * 5, ReadRounds(all, 5));
    EXPECT_EQ((int)all.size(), TimeSeries_OpenFiles());
    for (TimeSeries& ts : all) TimeSeries_Dispose(&ts);
    NLog_Shutdown();
}
