// tests/Libs/Hardware/HWFS/HWFS_test.cpp
#include "Libs/Hardware/HWFS/HWFS.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/FileEEPROM.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The block check as laid down: reflected CRC-16 (0x8408) from 0x0539, kept bits of 0x0539.
uint16_t Check(const uint8_t* bytes, size_t n) {
    uint16_t reg = 0x0539;
    for (size_t i = 0; i < n; i++) {
        reg ^= bytes[i];
        for (int k = 0; k < 8; k++) reg = (reg & 1) ? (uint16_t)((reg >> 1) ^ 0x8408) : (uint16_t)(reg >> 1);
    }
    return (uint16_t)(0x0539 & ~reg);
}

Bytes Block(uint8_t flags, const Bytes& payload, bool good = true) {
    Bytes b(64, 0);
    b[0] = 'J', b[1] = 'Q', b[2] = flags;
    std::copy(payload.begin(), payload.end(), b.begin() + 3);
    uint16_t c = Check(b.data(), 62);
    if (!good) c ^= 1;
    b[62] = (uint8_t)(c >> 8), b[63] = (uint8_t)c;
    return b;
}

class HWFSTest : public ::testing::Test {
protected:
    TempRoot root;
    FileEEPROM eeprom{};
    HardwareMemory memory{};
    HWFS fs{};
    int syncs = 0;
    bool failSync = false;

    void SetUp() override { Mount(); }
    void TearDown() override { FileEEPROM_Dispose(&eeprom); }
    void Mount() {
        FileEEPROM_Dispose(&eeprom);
        ASSERT_GE(FileEEPROM_Initialize(&eeprom, "hardware.dat"), 0);
        HardwareMemory_Initialize(&memory, this, HardwareMemory_STORE_SIZE, Read, Write);
        memory.sync = Sync;
        ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));
    }
    static int Read(void* u, uint32_t o, uint8_t* b, uint32_t n) {
        return HardwareMemory_FileRead(&((HWFSTest*)u)->eeprom, o, b, n);
    }
    static int Write(void* u, uint32_t o, uint8_t* b, uint32_t n) {
        return HardwareMemory_FileWrite(&((HWFSTest*)u)->eeprom, o, b, n);
    }
    static int Sync(void* u) {
        auto* t = (HWFSTest*)u;
        t->syncs++;
        return t->failSync ? -1 : HardwareMemory_FileSync(&t->eeprom);
    }
    Bytes RawBlock(uint32_t n) {
        Bytes b(64);
        FileEEPROM_Read(&eeprom, n * 64, b.data(), 64);
        return b;
    }
    void PutRaw(uint32_t n, const Bytes& b) { ASSERT_EQ(64, FileEEPROM_Write(&eeprom, n * 64, b.data(), 64)); }
    void WriteFile(const char* path, const std::string& text, const char* mode = "w") {
        int h = HWFS_Open(&fs, path, mode);
        ASSERT_GE(h, 0) << path << " errno " << errno;
        ASSERT_EQ(0, HWFS_Write(&fs, h, text.data(), (uint32_t)text.size()));
        ASSERT_EQ(0, HWFS_Close(&fs, h));
    }
    std::string ReadFile(const char* path) {
        int h = HWFS_Open(&fs, path, "r");
        if (h < 0) return "<missing>";
        char buf[512];
        int n = HWFS_Read(&fs, h, buf, sizeof(buf));
        HWFS_Close(&fs, h);
        return n < 0 ? "<error>" : std::string(buf, (size_t)n);
    }
};

TEST_F(HWFSTest, AnAllZeroStoreIsFormattedAtMount) {
    EXPECT_EQ(Block(0x60, {1, 'T', 'U', 'L', 'O'}), RawBlock(0));
    Bytes table(59, 0);  // entry 0: directory, parent 0, no block, "/", size 0
    table[0] = 1, table[5] = '/';
    EXPECT_EQ(Block(0x60, table), RawBlock(1));
    for (uint32_t n = 2; n <= 42; n++) EXPECT_EQ(Block(0x60, {}), RawBlock(n)) << n;
    for (uint32_t n : {43u, 200u, 511u}) EXPECT_EQ(Block(0x40, {}), RawBlock(n)) << n;
    EXPECT_EQ(511u - 42u, HardwareMemory_CountFreeBlocks(&memory));
}

TEST_F(HWFSTest, FilesAreChainsOf56ByteBlocks) {
    uint32_t free0 = HardwareMemory_CountFreeBlocks(&memory);
    WriteFile("/one", std::string(56, 'a'));
    EXPECT_EQ(free0 - 1, HardwareMemory_CountFreeBlocks(&memory));
    WriteFile("/two", std::string(57, 'b'));
    EXPECT_EQ(free0 - 3, HardwareMemory_CountFreeBlocks(&memory));
    EXPECT_EQ(std::string(57, 'b'), ReadFile("two"));

    // A file's data block, byte for byte: type 3, next, data.
    int h = HWFS_Open(&fs, "/one", "r");
    uint16_t first = HWFS_GetStartBlock(&fs, h);
    HWFS_Close(&fs, h);
    Bytes payload = {3, 0, 0};
    payload.insert(payload.end(), 56, 'a');
    EXPECT_EQ(Block(0x60, payload), RawBlock(first));

    WriteFile("/two", "xyz", "a");
    EXPECT_EQ(std::string(57, 'b') + "xyz", ReadFile("/two"));
    WriteFile("/two", "short");  // w truncates and frees the old chain
    EXPECT_EQ("short", ReadFile("/two"));
    EXPECT_EQ(free0 - 2, HardwareMemory_CountFreeBlocks(&memory));

    std::string big(1000, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
    WriteFile("/PIO/big", big);
    Mount();  // what was written is what a fresh mount reads
    EXPECT_EQ(std::string(big.data(), 512), ReadFile("/PIO/big"));
    h = HWFS_Open(&fs, "/PIO/big", "r");
    ASSERT_EQ(0, HWFS_Seek(&fs, h, 990));
    char tail[32];
    EXPECT_EQ(10, HWFS_Read(&fs, h, tail, sizeof(tail)));
    EXPECT_EQ(0, memcmp(tail, big.data() + 990, 10));
    EXPECT_EQ(-1, HWFS_Read(&fs, h, tail, 1));
    EXPECT_EQ(HWFS_Error_EndOfFile, errno);
    EXPECT_EQ(-1, HWFS_Seek(&fs, h, 5));
    EXPECT_EQ(1000u, HWFS_GetOffset(&fs, h));
    HWFS_Close(&fs, h);
}

TEST_F(HWFSTest, ADeletedFileLeavesNothingBehind) {
    uint32_t free0 = HardwareMemory_CountFreeBlocks(&memory);
    WriteFile("/PIO/0.pio", std::string(100, 'x'));
    int h = HWFS_Open(&fs, "/PIO/0.pio", "a");
    ASSERT_EQ(0, HWFS_Delete(&fs, h));
    EXPECT_EQ(free0, HardwareMemory_CountFreeBlocks(&memory));  // "/PIO" is an entry, not a block
    EXPECT_EQ("<missing>", ReadFile("/PIO/0.pio"));
    // The freed entry is taken again: it starts empty, the old size does not revive old bytes.
    WriteFile("/PIO/1.pio", "abc", "a");
    EXPECT_EQ("abc", ReadFile("/PIO/1.pio"));
    Mount();
    EXPECT_EQ("abc", ReadFile("/PIO/1.pio"));
    EXPECT_EQ("<missing>", ReadFile("/PIO/0.pio"));
    h = HWFS_Open(&fs, "/PIO/1.pio", "r");
    EXPECT_EQ(-1, HWFS_Delete(&fs, h));
    EXPECT_EQ(HWFS_Error_InvalidOperation, errno);
    HWFS_Close(&fs, h);
}

// A replace writes the new chain before the entry points at it and frees the old one after:
// content of any size comes back whole, also over a file written through a truncating open,
// and the store's free blocks do not wane over many replaces.
TEST_F(HWFSTest, AReplaceSwitchesWholeContentsAndKeepsTheBlockCount) {
    WriteFile("/PIO/3.pio", std::string(114, 'o'));  // as a save before this store knew replaces
    const uint32_t free0 = HardwareMemory_CountFreeBlocks(&memory);
    struct Case { size_t size; uint32_t blocks; };
    constexpr Case kCases[] = {{114, 3}, {0, 1}, {1, 1}, {56, 1}, {57, 2}, {112, 2}, {113, 3}, {32, 1}, {114, 3}};
    int round = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.size);
        std::string text(c.size, 0);
        for (size_t i = 0; i < c.size; i++) text[i] = (char)('a' + (i + round) % 26);
        round++;
        ASSERT_EQ(0, HWFS_Replace(&fs, "/PIO/3.pio", text.data(), (uint32_t)c.size)) << errno;
        EXPECT_EQ(free0 + 3 - c.blocks, HardwareMemory_CountFreeBlocks(&memory));
        EXPECT_EQ(c.size ? text : "<error>", ReadFile("/PIO/3.pio"));
        Mount();
        EXPECT_EQ(c.size ? text : "<error>", ReadFile("/PIO/3.pio"));
        EXPECT_EQ(free0 + 3 - c.blocks, HardwareMemory_CountFreeBlocks(&memory));
    }
    // A missing file is made with its folder.
    ASSERT_EQ(0, HWFS_Replace(&fs, "/new/device", "record", 6));
    EXPECT_EQ("record", ReadFile("/new/device"));
}

TEST_F(HWFSTest, AReplaceThatCannotBeDoneKeepsTheOldContent) {
    WriteFile("/device", "old record");
    const uint32_t free0 = HardwareMemory_CountFreeBlocks(&memory);
    int w = HWFS_Open(&fs, "/device", "a");
    EXPECT_EQ(-1, HWFS_Replace(&fs, "/device", "new", 3));
    EXPECT_EQ(HWFS_Error_AlreadyOpen, errno);
    HWFS_Close(&fs, w);
    ASSERT_EQ(0, HWFS_MakeDir(&fs, "/PIO"));
    EXPECT_EQ(-1, HWFS_Replace(&fs, "/PIO", "new", 3));
    EXPECT_EQ(HWFS_Error_InvalidOperation, errno);
    EXPECT_EQ(-1, HWFS_Replace(&fs, "/toolongname", "new", 3));
    EXPECT_EQ(HWFS_Error_NameTooLong, errno);

    // More than the free blocks hold: the blocks taken so far are given back.
    std::string huge((free0 + 1) * 56, 'h');
    EXPECT_EQ(-1, HWFS_Replace(&fs, "/device", huge.data(), (uint32_t)huge.size()));
    EXPECT_EQ(HWFS_Error_OutOfSpace, errno);
    EXPECT_EQ(free0, HardwareMemory_CountFreeBlocks(&memory));
    EXPECT_EQ("old record", ReadFile("/device"));

    // A failed sync before the switch leaves the entry on the old chain.
    failSync = true;
    EXPECT_EQ(-1, HWFS_Replace(&fs, "/device", "new", 3));
    EXPECT_EQ(HWFS_Error_IOWrite, errno);
    failSync = false;
    EXPECT_EQ("old record", ReadFile("/device"));
    EXPECT_EQ(free0, HardwareMemory_CountFreeBlocks(&memory));
    Mount();
    EXPECT_EQ("old record", ReadFile("/device"));
}

// What a cut save leaves marked used (a new chain not yet switched to, an old one not yet
// freed) is freed at the next mount; blocks that a file reaches stay as they are.
TEST_F(HWFSTest, MountFreesUsedBlocksThatNoFileReaches) {
    WriteFile("/device", std::string(100, 'd'));
    const uint32_t free0 = HardwareMemory_CountFreeBlocks(&memory);
    Bytes orphan = {3, 0, 0};
    orphan.insert(orphan.end(), 56, 'x');
    PutRaw(300, Block(0x60, orphan));
    orphan[1] = 1, orphan[2] = 0x2C;  // a chain 301 -> 300
    PutRaw(301, Block(0x60, orphan));
    PutRaw(302, Block(0x70, {}));     // bad stays bad
    EXPECT_EQ(free0 - 3, HardwareMemory_CountFreeBlocks(&memory));
    Mount();
    EXPECT_EQ(free0 - 1, HardwareMemory_CountFreeBlocks(&memory));
    EXPECT_EQ(Block(0x40, {}), RawBlock(300));
    EXPECT_EQ(Block(0x40, {}), RawBlock(301));
    EXPECT_EQ(Block(0x70, {}), RawBlock(302));
    EXPECT_EQ(std::string(100, 'd'), ReadFile("/device"));
}

TEST_F(HWFSTest, HandlesAndPathsFollowTheirLimits) {
    int w = HWFS_Open(&fs, "device", "w");
    ASSERT_GE(w, 0);
    EXPECT_EQ(15, w);  // the highest free handle
    EXPECT_EQ(-1, HWFS_Open(&fs, "device", "w"));
    EXPECT_EQ(HWFS_Error_AlreadyOpen, errno);
    int r = HWFS_Open(&fs, "device", "r");
    EXPECT_GE(r, 0);
    std::vector<int> open;
    for (int i = 0; i < 14; i++) open.push_back(HWFS_Open(&fs, "/", "d"));
    for (int o : open) EXPECT_GE(o, 0);
    EXPECT_EQ(-1, HWFS_Open(&fs, "/", "d"));
    EXPECT_EQ(HWFS_Error_TooManyFiles, errno);
    for (int o : open) HWFS_Close(&fs, o);
    HWFS_Close(&fs, r);
    HWFS_Close(&fs, w);
    EXPECT_EQ(-1, HWFS_Close(&fs, 16));
    EXPECT_EQ(HWFS_Error_IndexOutOfRange, errno);

    struct Case { const char* path; const char* mode; int error; };
    const Case cases[] = {
        {"/PIO/123456789", "w", HWFS_Error_NameTooLong}, {"/nothing", "r", HWFS_Error_NoSuchFile},
        {"", "r", HWFS_Error_InvalidPath},  {"/x", "+", HWFS_Error_InvalidMode},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(-1, HWFS_Open(&fs, c.path, c.mode)) << c.path;
        EXPECT_EQ(c.error, errno) << c.path;
    }
    WriteFile("/PIO/12345678", "eight");
    EXPECT_EQ("eight", ReadFile("PIO//12345678"));
    EXPECT_STREQ("/PIO/12345678", HWFS_GetPathFromTableIndex(&fs, HWFS_TableFindPath(&fs, 0, "/PIO/12345678", 0, 0)));
    EXPECT_STREQ("/", HWFS_GetPathFromTableIndex(&fs, 0));

    int made = 0;
    for (int i = 0; i < 200 && made >= 0; i++) made = HWFS_Make(&fs, 0, ("e" + std::to_string(i)).c_str(), 0);
    EXPECT_EQ(-3, made);
    EXPECT_EQ(HWFS_Error_OutOfTable, errno);
    int used = 0;
    for (const HWFS_Entry& e : fs.table) used += e.kind != HWFS_Kind_Free;
    EXPECT_EQ(126, used);
    EXPECT_EQ(-2, HWFS_Make(&fs, 0, "123456789", 0));
    EXPECT_EQ(-1, HWFS_Make(&fs, -1, "x", 0));
}

TEST_F(HWFSTest, DamagedBlocksAreToldApart) {
    struct Case { const char* what; Bytes block; int result; };
    Bytes wrongMagic = Block(0x60, {3});
    wrongMagic[1] = 'X';
    uint16_t c = Check(wrongMagic.data(), 62);
    wrongMagic[62] = (uint8_t)(c >> 8), wrongMagic[63] = (uint8_t)c;
    const Case cases[] = {
        {"used", Block(0x60, {3}), 0},        {"bad", Block(0x70, {3}), -8},
        {"free", Block(0x40, {3}), -7},       {"not formatted", Block(0x80, {3}), -4},
        {"check", Block(0x60, {3}, false), -3}, {"magic", wrongMagic, -5},
        {"all zero", Bytes(64, 0), -3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PutRaw(300, k.block);
        EXPECT_EQ(k.result, HardwareMemory_ReadBlock(&memory, 300, nullptr));
    }
    EXPECT_EQ(-6, HardwareMemory_ReadBlock(&memory, 512, nullptr));
    // An all-zero block is free: neither used nor bad.
    EXPECT_EQ(300u, HardwareMemory_GetFreeBlock(&memory, 300));
    PutRaw(300, Block(0x70, {}));
    EXPECT_EQ(301u, HardwareMemory_GetFreeBlock(&memory, 300));
    EXPECT_EQ(43u, HardwareMemory_GetFreeBlock(&memory, 512));
}

TEST_F(HWFSTest, ADamagedTableBlockLosesOnlyItsEntriesAndAForeignStartFormats) {
    WriteFile("/a", "A");   // entry 1, table block 1
    for (int i = 2; i <= 3; i++) WriteFile(("/f" + std::to_string(i)).c_str(), "x");
    WriteFile("/kept", "K");  // entry 4, table block 2
    Bytes damaged = RawBlock(1);
    damaged[20] ^= 0xFF;
    PutRaw(1, damaged);
    Mount();
    EXPECT_EQ("<missing>", ReadFile("/a"));
    EXPECT_EQ("K", ReadFile("/kept"));
    EXPECT_EQ(Block(0x60, {1, 'T', 'U', 'L', 'O'}), RawBlock(0));

    // magic "TXLO" with a check that matches
    PutRaw(0, Block(0x60, {1, 'T', 'X', 'L', 'O'}));
    Mount();
    EXPECT_EQ("<missing>", ReadFile("/kept"));
    EXPECT_EQ(Block(0x60, {1, 'T', 'U', 'L', 'O'}), RawBlock(0));
}

TEST_F(HWFSTest, ClosingAWrittenFileSyncsAndReportsAFailedSync) {
    syncs = 0;
    WriteFile("/device", "record");
    EXPECT_EQ(1, syncs);
    int r = HWFS_Open(&fs, "/device", "r");
    HWFS_Close(&fs, r);
    EXPECT_EQ(1, syncs);  // a read-only handle has nothing to make durable
    failSync = true;
    int w = HWFS_Open(&fs, "/device", "w");
    ASSERT_EQ(0, HWFS_Write(&fs, w, "x", 1));
    EXPECT_EQ(-1, HWFS_Close(&fs, w));
    EXPECT_EQ(HWFS_Error_IOWrite, errno);
}

TEST_F(HWFSTest, RunningOutOfBlocksFailsTheWriteAndKeepsWhatWasWritten) {
    int h = HWFS_Open(&fs, "/fill", "w");
    int result = 0;
    for (int i = 0; i < 600 && result == 0; i++) result = HWFS_Fill(&fs, h, 0xAB, 56);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(HWFS_Error_OutOfSpace, errno);
    HWFS_Close(&fs, h);
    EXPECT_EQ(0u, HardwareMemory_GetFreeBlock(&memory, 0));
    EXPECT_EQ(-1, HWFS_Open(&fs, "/other", "w"));
    EXPECT_EQ(HWFS_Error_OutOfSpace, errno);
}

TEST_F(HWFSTest, ConsoleRunsItsCommands) {
    HWFS_Console console{};
    ASSERT_EQ(0, HWFS_NewGUI(&fs, &console));
    for (const char* line : {"mkdir cfg", "cd cfg", "open note w", "write hello", "close", "ls", "free", "bogus"})
        EXPECT_EQ(0, HWFS_GUI_RunCommand(&console, line)) << line;
    EXPECT_EQ("hello", ReadFile("/cfg/note"));
    EXPECT_EQ(-1, HWFS_GUI_RunCommand(&console, "   "));
    EXPECT_EQ(1, HWFS_GUI_RunCommand(&console, "quit"));
    char line[] = "open \"a b\" w";
    char* words[4];
    ASSERT_EQ(3, HWFS_GUI_ParseWords(line, words, 4));
    EXPECT_STREQ("\"a b\"", words[1]);
}

}  // namespace
