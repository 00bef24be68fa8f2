#include "Libs/FileEEPROM.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/SmallCard.h"
#include "support/TestSupport.h"

namespace {

std::string Pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
    return s;
}

class FileEEPROMTest : public ::testing::Test {
protected:
    void TearDown() override { FileEEPROM_Dispose(&e); }
    TempRoot root;
    FileEEPROM e{};
};

}  // namespace

TEST_F(FileEEPROMTest, NewFileReadsZeroAndWritesFillTheGap)
{
    EXPECT_EQ(1, FileEEPROM_Initialize(&e, "hardware.dat"));
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(-2, FileEEPROM_Read(&e, 0, buf, sizeof(buf)));
    EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(buf, buf + 16));

    EXPECT_EQ(4, FileEEPROM_Write(&e, 100, "\x01\x02\x03\x04", 4));
    std::string content = ReadFileText(root.file("hardware.dat"));
    ASSERT_EQ(104u, content.size());
    EXPECT_EQ(std::string(100, '\0'), content.substr(0, 100));
    EXPECT_EQ("\x01\x02\x03\x04", content.substr(100));
    EXPECT_EQ(104, e.size);
}

TEST_F(FileEEPROMTest, ReadsAndWritesAcrossTheEnd)
{
    ASSERT_TRUE(WriteFileText(root.file("data"), Pattern(100)));
    EXPECT_EQ(0, FileEEPROM_Initialize(&e, "data"));
    struct Case { uint32_t offset; uint32_t length; int result; };
    const Case cases[] = {
        {0, 10, 10}, {95, 10, 5}, {99, 1, 1}, {100, 4, -2}, {1000, 4, -2}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        std::vector<char> buf(c.length + 1, 'z');
        EXPECT_EQ(c.result, FileEEPROM_Read(&e, c.offset, buf.data(), c.length));
        int got = c.result > 0 ? c.result : 0;
        std::string expected = Pattern(100).substr(std::min<uint32_t>(c.offset, 100), got);
        expected.resize(c.length, '\0');
        expected.push_back('z');  // nothing beyond the length is touched
        EXPECT_EQ(expected, std::string(buf.begin(), buf.end()));
    }

    // A write that straddles the end extends the file; one inside keeps the size.
    EXPECT_EQ(6, FileEEPROM_Write(&e, 97, "123456", 6));
    EXPECT_EQ(2, FileEEPROM_Write(&e, 0, "ab", 2));
    FileEEPROM_Flush(&e);
    std::string expected = Pattern(100);
    expected.replace(0, 2, "ab");
    expected.replace(97, 3, "123");
    expected += "456";
    EXPECT_EQ(expected, ReadFileText(root.file("data")));
    EXPECT_EQ(103, e.size);
}

TEST_F(FileEEPROMTest, GrowthByAnotherWriterIsSeenByReads)
{
    ASSERT_TRUE(WriteFileText(root.file("data"), Pattern(10)));
    EXPECT_EQ(0, FileEEPROM_Initialize(&e, "data"));
    ASSERT_TRUE(WriteFileText(root.file("data"), Pattern(40)));
    char buf[8];
    EXPECT_EQ(8, FileEEPROM_Read(&e, 20, buf, 8));
    EXPECT_EQ(Pattern(40).substr(20, 8), std::string(buf, 8));
}

TEST_F(FileEEPROMTest, FormatClipsReadsButLaterWritesKeepTheRest)
{
    std::string original = Pattern(1000);
    ASSERT_TRUE(WriteFileText(root.file("ts"), original));
    EXPECT_EQ(0, FileEEPROM_Initialize(&e, "ts"));
    EXPECT_EQ(0, FileEEPROM_Format(&e, 0, 68));
    EXPECT_EQ(68, e.size);

    char buf[16];
    EXPECT_EQ(8, FileEEPROM_Read(&e, 60, buf, 16));
    EXPECT_EQ(std::string(16, '\0'), std::string(buf, 16));
    EXPECT_EQ(16, FileEEPROM_Read(&e, 500, buf, 16));
    EXPECT_EQ(original.substr(500, 16), std::string(buf, 16));

    // Back to the formatted size, then a write far beyond it: the bytes between stay.
    EXPECT_EQ(0, FileEEPROM_Format(&e, 0, 68));
    EXPECT_EQ(4, FileEEPROM_Write(&e, 900, "WXYZ", 4));
    FileEEPROM_Flush(&e);
    std::string expected = original;
    expected.replace(0, 68, std::string(68, '\0'));
    expected.replace(900, 4, "WXYZ");
    EXPECT_EQ(expected, ReadFileText(root.file("ts")));

    // Beyond the real end only the real gap is zero-filled.
    EXPECT_EQ(0, FileEEPROM_Format(&e, 0, 68));
    EXPECT_EQ(2, FileEEPROM_Write(&e, 1010, "ok", 2));
    FileEEPROM_Flush(&e);
    expected += std::string(10, '\0') + "ok";
    EXPECT_EQ(expected, ReadFileText(root.file("ts")));
    EXPECT_EQ(1012, e.size);
}

TEST_F(FileEEPROMTest, ClosedAndFailedRecords)
{
    char buf[4];
    EXPECT_EQ(-2, FileEEPROM_Initialize(&e, "no/such/folder/f"));
    EXPECT_EQ(nullptr, e.file);
    EXPECT_EQ(-1, FileEEPROM_Read(&e, 0, buf, 4));
    EXPECT_EQ(-1, FileEEPROM_Write(&e, 0, "x", 1));
    EXPECT_EQ(-1, FileEEPROM_Format(&e, 0, 4));
    FileEEPROM_Flush(&e);
    FileEEPROM_SetPosition(&e, 3);
    FileEEPROM_Dispose(&e);

    EXPECT_EQ(1, FileEEPROM_Initialize(&e, "f"));
    EXPECT_EQ(0, FileEEPROM_Open(&e));
    FileEEPROM_Close(&e);
    EXPECT_EQ(-1, FileEEPROM_Write(&e, 0, "x", 1));
    EXPECT_EQ(1, FileEEPROM_Open(&e));
    EXPECT_EQ(1, FileEEPROM_Write(&e, 0, "x", 1));
    FileEEPROM_Close(&e);
    EXPECT_EQ(0, FileEEPROM_Open(&e));
}

TEST_F(FileEEPROMTest, PointerLifetime)
{
    FileEEPROM* p = reinterpret_cast<FileEEPROM*>(0x1);
    EXPECT_EQ(-2, FileEEPROM_InitializePtr("no/such/folder/f", &p));
    EXPECT_EQ(reinterpret_cast<FileEEPROM*>(0x1), p);
    p = nullptr;
    ASSERT_EQ(1, FileEEPROM_InitializePtr("p.dat", &p));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3, FileEEPROM_Write(p, 0, "abc", 3));
    FileEEPROM_DisposePtr(&p);
    EXPECT_EQ(nullptr, p);
    FileEEPROM_DisposePtr(&p);
    ASSERT_EQ(0, FileEEPROM_InitializePtr("p.dat", &p));
    FileEEPROM_DisposePtr(&p);
}

TEST_F(FileEEPROMTest, ReadOnlyFileIsReadable)
{
    ASSERT_TRUE(WriteFileText(root.file("ro"), Pattern(20)));
    ASSERT_EQ(0, chmod(root.file("ro").c_str(), 0444));
    EXPECT_EQ(0, FileEEPROM_Initialize(&e, "ro"));
    char buf[5];
    EXPECT_EQ(5, FileEEPROM_Read(&e, 3, buf, 5));
    EXPECT_EQ(Pattern(20).substr(3, 5), std::string(buf, 5));
    if (geteuid() != 0) {
        EXPECT_EQ(1, e.readOnly);
        EXPECT_EQ(-3, FileEEPROM_Write(&e, 0, "x", 1));
        EXPECT_EQ(Pattern(20), ReadFileText(root.file("ro")));
    }
}

namespace {
// In a child on a small card: appends 100-byte blocks until one is refused, then reopens
// and reads back everything acknowledged. 0 all there; 1 missing bytes; 2 nothing refused;
// 3 the file could not be made; 4 an unexpected result; 5 the size was raised for a refused
// write; 6 a zero-fill past the room was not refused.
int FillTheCardAndReadBack()
{
    FileEEPROM e {};
    if (FileEEPROM_Initialize(&e, "hardware.dat") != 1) return 3;
    const std::string block = Pattern(100);
    uint32_t acknowledged = 0;
    bool refused = false;
    for (uint32_t at = 0; at < 65536 && !refused; at += 100) {
        int r = FileEEPROM_Write(&e, at, block.data(), 100);
        if (r == 100) {
            acknowledged = at + 100;
        } else if (r == -3) {
            refused = true;
            if (e.size != acknowledged) return 5;
        } else {
            return 4;
        }
    }
    if (!refused) return 2;
    if (FileEEPROM_Format(&e, acknowledged, 65536) >= 0) return 6;
    FileEEPROM_Dispose(&e);
    if (FileEEPROM_Initialize(&e, "hardware.dat") != 0) return 3;
    std::string back(acknowledged, '\0');
    int got = FileEEPROM_Read(&e, 0, back.data(), acknowledged);
    FileEEPROM_Dispose(&e);
    if (got != (int)acknowledged) return 1;
    for (uint32_t at = 0; at < acknowledged; at += 100)
        if (back.compare(at, 100, block) != 0) return 1;
    return 0;
}
}  // namespace

// The flush is where a full card or a size limit shows; a write or zero-fill it refuses is
// reported, and what was reported written is in the file.
TEST_F(FileEEPROMTest, FullCardIsReportedAtTheFlush)
{
    if (SmallCard_ExpectBoth(4096, 16384, FillTheCardAndReadBack)) GTEST_SKIP() << "no right to mount a tmpfs here; the file-size limit passed";
}
