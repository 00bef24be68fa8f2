#include "Libs/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Folder.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/WAllocator.h"
#include "support/TestSupport.h"

namespace {

mode_t ModeOf(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
bool Exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The descriptors open in this process, with whether each is closed on exec.
std::vector<std::pair<int, bool>> OpenDescriptors()
{
    std::vector<std::pair<int, bool>> all;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return all;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd == dirfd(dir)) continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) all.push_back({fd, (flags & FD_CLOEXEC) != 0});
    }
    closedir(dir);
    return all;
}

}  // namespace

// The restart by execv keeps every descriptor that is not closed on exec: none of the stack's
// streams, block files, series files and folder iterators may be among them.
TEST(FileOpen, EveryDescriptorIsClosedOnExec)
{
    TempRoot root;
    std::set<int> before;
    for (const auto& [fd, cloexec] : OpenDescriptors()) before.insert(fd);

    FILE* streams[4] = {};
    ASSERT_EQ(0, File_Open(&streams[0], "a.txt", "w"));
    ASSERT_EQ(0, File_Open(&streams[1], "a.txt", "r+b"));
    ASSERT_EQ(0, File_Open(&streams[2], "a.txt", "ae"));
    ASSERT_EQ(0, File_OpenMode(&streams[3], "key", "wb", File_MODE_PRIVATE));
    FileEEPROM block {};
    ASSERT_EQ(1, FileEEPROM_Initialize(&block, "hardware.dat"));
    TimeSeries series {};
    ASSERT_EQ(1, TimeSeries_Initialize(&series, "00112233-4455-6677-8899-aabbccddeeff"));
    ASSERT_EQ(0, TimeSeries_Create(&series, 1000, 10, ComValue_Type_DOUBLE));
    Folder folder {};
    ASSERT_EQ(0, Folder_Open(&folder, "."));

    int opened = 0;
    for (const auto& [fd, cloexec] : OpenDescriptors()) {
        if (before.count(fd)) continue;
        opened++;
        EXPECT_TRUE(cloexec) << "descriptor " << fd << " survives an exec";
    }
    EXPECT_EQ(7, opened);

    Folder_Close(&folder);
    TimeSeries_Dispose(&series);
    FileEEPROM_Dispose(&block);
    for (FILE* f : streams) File_Close(f);
}

TEST(FileOpen, ModesAndOwnerOnlyFiles)
{
    TempRoot root;
    FILE* f = reinterpret_cast<FILE*>(0x1);
    EXPECT_EQ(-1, File_Open(&f, "missing", "rb"));
    EXPECT_EQ(reinterpret_cast<FILE*>(0x1), f);
    EXPECT_EQ(-1, File_Open(&f, nullptr, "rb"));

    // A new secret is created for the owner alone; an old one with a wider mode is narrowed
    // before anything is written to it.
    ASSERT_TRUE(WriteFileText(root.file("old.pwd"), "old secret"));
    ASSERT_EQ(0, chmod(root.file("old.pwd").c_str(), 0644));
    for (const char* name : {"new.pwd", "old.pwd"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(0, File_OpenMode(&f, name, "wb", File_MODE_PRIVATE));
        EXPECT_EQ(4, File_WriteAll(f, "pass", 4));
        File_Close(f);
        EXPECT_EQ(0600u, ModeOf(root.file(name)));
        EXPECT_EQ("pass", ReadFileText(root.file(name)));
    }
    ASSERT_EQ(0, File_OpenMode(&f, "old.pwd", "ab", File_MODE_PRIVATE));
    EXPECT_EQ(1, File_WriteAll(f, "!", 1));
    File_Close(f);
    EXPECT_EQ("pass!", ReadFileText(root.file("old.pwd")));
    ASSERT_EQ(0, File_OpenMode(&f, "old.pwd", "rb", File_MODE_PRIVATE));
    File_Close(f);
    EXPECT_EQ(-1, File_OpenMode(&f, "x", "wx", File_MODE_PRIVATE));
    EXPECT_EQ(-1, File_OpenMode(&f, "missing", "r", File_MODE_PRIVATE));
    EXPECT_FALSE(Exists(root.file("missing")));
}

TEST(FileRead, WholeFilesAndLimits)
{
    TempRoot root;
    ASSERT_TRUE(WriteFileText(root.file("empty"), ""));
    ASSERT_TRUE(WriteFileText(root.file("ten"), "0123456789"));
    struct Case { const char* path; int max; bool found; };
    const Case cases[] = {
        {"ten", 10, true}, {"ten", 100, true}, {"ten", 9, false}, {"empty", 10, false},
        {"missing", 10, false}, {"ten", 0, false}, {nullptr, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path ? c.path : "(null)") + " " + std::to_string(c.max));
        int size = 77;
        uint8_t* bytes = File_ReadAllToHeap(c.path, c.max, &size);
        EXPECT_EQ(c.found, bytes != nullptr);
        EXPECT_EQ(c.found ? 10 : 0, size);
        if (bytes) {
            EXPECT_EQ(0, memcmp(bytes, "0123456789", 10));
        }
        WAllocator_Free(bytes);
    }

    char* text = File_ReadPathToString("empty");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    WAllocator_Free(text);
    text = File_LoadString("ten");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("0123456789", text);
    WAllocator_Free(text);
    EXPECT_EQ(nullptr, File_ReadPathToString("missing"));

    FILE* f = nullptr;
    ASSERT_EQ(0, File_Open(&f, "ten", "rb"));
    EXPECT_EQ(10, File_GetSize(f));
    char buf[16] = {};
    EXPECT_EQ(4, File_ReadAll(f, buf, 4));
    EXPECT_EQ(1, File_ReadAll(f, nullptr, 4));
    EXPECT_EQ(10, File_ReadAll(f, buf, 16));
    errno = 0;
    EXPECT_EQ(0, File_Read(f, buf, 4));
    EXPECT_EQ(File_ERRNO_END, errno);
    File_SetPosition(f, 8);
    EXPECT_EQ(2, File_Read(f, buf, 4));
    File_Close(f);
    ASSERT_EQ(0, File_Open(&f, "empty", "rb"));
    EXPECT_EQ(0, File_ReadAll(f, buf, 4));
    File_Close(f);
}

TEST(FileRead, ReadOnlyFilesCanBeRead)
{
    TempRoot root;
    ASSERT_TRUE(WriteFileText(root.file("ro"), "content"));
    ASSERT_EQ(0, chmod(root.file("ro").c_str(), 0444));
    int size = 0;
    uint8_t* bytes = File_ReadAllToHeap("ro", 100, &size);
    EXPECT_EQ(7, size);
    WAllocator_Free(bytes);
    char* text = File_ReadPathToString("ro");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("content", text);
    WAllocator_Free(text);
    EXPECT_EQ(0, File_Copy("ro", "copy"));
    EXPECT_EQ("content", ReadFileText(root.file("copy")));
}

TEST(FileWrite, StringsAppendAndOverwrite)
{
    TempRoot root;
    EXPECT_EQ(0, File_WriteStringToPath("t.txt", "one", 0));
    EXPECT_EQ(0, File_WriteStringToPath("t.txt", "two", 1));
    EXPECT_EQ("onetwo", ReadFileText(root.file("t.txt")));
    EXPECT_EQ(0, File_WriteStringToPath("t.txt", "three", 2));
    EXPECT_EQ("three", ReadFileText(root.file("t.txt")));
    EXPECT_EQ(-1, File_WriteStringToPath("no/such/folder/t.txt", "x", 0));
}

TEST(FileWrite, DurableWriteReplacesWholeAndPrivate)
{
    TempRoot root;
    ASSERT_EQ(0, Folder_Create("etc/tulo"));
    ASSERT_TRUE(WriteFileText(root.file("etc/tulo/owner.trust"), "old record"));
    ASSERT_EQ(0, chmod(root.file("etc/tulo/owner.trust").c_str(), 0644));
    // A ".tmp" left by an earlier crash is simply overwritten.
    ASSERT_TRUE(WriteFileText(root.file("etc/tulo/owner.trust.tmp"), "half"));
    EXPECT_EQ(0, File_WriteDurable(root.file("etc/tulo/owner.trust").c_str(), "new", 3, File_MODE_PRIVATE));
    EXPECT_EQ("new", ReadFileText(root.file("etc/tulo/owner.trust")));
    EXPECT_EQ(0600u, ModeOf(root.file("etc/tulo/owner.trust")));
    EXPECT_FALSE(Exists(root.file("etc/tulo/owner.trust.tmp")));

    EXPECT_EQ(0, File_WriteDurable("plain.json", "{}", 2, File_MODE_PUBLIC));
    EXPECT_EQ(0644u, ModeOf(root.file("plain.json")));
    EXPECT_EQ(-2, File_WriteDurable("missing/x", "a", 1, File_MODE_PRIVATE));
    EXPECT_EQ(-1, File_WriteDurable(nullptr, "a", 1, File_MODE_PRIVATE));
    EXPECT_EQ(-1, File_WriteDurable(std::string(1021, 'p').c_str(), "a", 1, File_MODE_PRIVATE));
    // The target is a folder: the rename fails, the old content stays, no ".tmp" is left.
    ASSERT_EQ(0, Folder_Create("dir/inner"));
    EXPECT_EQ(-5, File_WriteDurable("dir", "a", 1, File_MODE_PRIVATE));
    EXPECT_FALSE(Exists(root.file("dir.tmp")));
    EXPECT_EQ(0, File_SyncFolderOf("plain.json"));
    EXPECT_EQ(0, File_SyncFolderOf(root.file("etc/tulo/owner.trust").c_str()));
    EXPECT_EQ(-1, File_SyncFolderOf("missing/x"));
}

TEST(FileNames, RenameMoveRemoveExist)
{
    TempRoot root;
    ASSERT_TRUE(WriteFileText(root.file("a"), "A"));
    EXPECT_EQ(1, File_Exist("a"));
    EXPECT_EQ(0, File_Rename("a", "b"));
    EXPECT_EQ(0, File_Exist("a"));
    EXPECT_EQ(-1, File_Rename("a", "c"));
    EXPECT_EQ(0, File_Move("b", root.file("c").c_str()));
    EXPECT_EQ("A", ReadFileText(root.file("c")));
    EXPECT_EQ(0, File_Executable("c"));
    EXPECT_EQ(0700u, ModeOf(root.file("c")));
    EXPECT_EQ(0, File_Remove("c"));
    EXPECT_EQ(-1, File_Remove("c"));
    EXPECT_EQ(0, File_Exist(nullptr));
}

TEST(FileCopy, KeepsTheOldDestinationAsBackup)
{
    TempRoot root;
    std::string big(20000, 0);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(WriteFileText(root.file("src"), big));
    ASSERT_TRUE(WriteFileText(root.file("dst"), "previous"));
    EXPECT_EQ(0, File_Copy("src", "dst"));
    EXPECT_EQ(big, ReadFileText(root.file("dst")));
    EXPECT_EQ("previous", ReadFileText(root.file("dst.tmp")));

    // A missing source changes nothing.
    EXPECT_EQ(-1, File_Copy("missing", "other"));
    EXPECT_FALSE(Exists(root.file("other")));
    EXPECT_EQ(big, ReadFileText(root.file("dst")));

    // An empty source copies; a stale backup is never taken for a destination that was not there.
    ASSERT_TRUE(WriteFileText(root.file("empty"), ""));
    ASSERT_TRUE(WriteFileText(root.file("fresh.tmp"), "stale"));
    EXPECT_EQ(0, File_Copy("empty", "fresh"));
    EXPECT_TRUE(Exists(root.file("fresh")));
    EXPECT_EQ("", ReadFileText(root.file("fresh")));
    EXPECT_EQ("stale", ReadFileText(root.file("fresh.tmp")));

    EXPECT_EQ(-2, File_Copy("src", "no/such/dst"));
}

TEST(FileValues, BigEndianRoundTrip)
{
    TempRoot root;
    FILE* f = nullptr;
    ASSERT_EQ(0, File_Open(&f, "v.bin", "w+b"));
    EXPECT_EQ(1, File_WriteUInt8(f, 0xA1));
    EXPECT_EQ(2, File_WriteUInt16(f, 0xB1B2));
    EXPECT_EQ(4, File_WriteUInt32(f, 0x11223344u));
    EXPECT_EQ(8, File_WriteUInt64(f, 0x0102030405060708ull));
    EXPECT_EQ(1, File_WriteInt8(f, -2));
    EXPECT_EQ(2, File_WriteInt16(f, -3));
    EXPECT_EQ(4, File_WriteInt32(f, -4));
    EXPECT_EQ(8, File_WriteInt64(f, -5));
    EXPECT_EQ(4, File_WriteFloat(f, 1.5f));
    EXPECT_EQ(8, File_WriteDouble(f, 1.0));
    EXPECT_EQ(4, File_WriteString(f, "abc"));
    File_Close(f);

    std::string bytes = ReadFileText(root.file("v.bin"));
    ASSERT_EQ(46u, bytes.size());
    EXPECT_EQ(0, memcmp(bytes.data(), "\xA1\xB1\xB2\x11\x22\x33\x44\x01\x02\x03\x04\x05\x06\x07\x08", 15));
    EXPECT_EQ(0, memcmp(bytes.data() + 34, "\x3F\xF0\0\0\0\0\0\0abc", 12));

    ASSERT_EQ(0, File_Open(&f, "v.bin", "rb"));
    uint8_t u8; uint16_t u16; uint32_t u32; uint64_t u64;
    int8_t i8; int16_t i16; int32_t i32; int64_t i64; float fl; double d;
    EXPECT_EQ(1, File_ReadUInt8(f, &u8));
    EXPECT_EQ(2, File_ReadUInt16(f, &u16));
    EXPECT_EQ(4, File_ReadUInt32(f, &u32));
    EXPECT_EQ(8, File_ReadUInt64(f, &u64));
    EXPECT_EQ(1, File_ReadInt8(f, &i8));
    EXPECT_EQ(2, File_ReadInt16(f, &i16));
    EXPECT_EQ(4, File_ReadInt32(f, &i32));
    EXPECT_EQ(8, File_ReadInt64(f, &i64));
    EXPECT_EQ(4, File_ReadFloat(f, &fl));
    EXPECT_EQ(8, File_ReadDouble(f, &d));
    EXPECT_EQ(0xA1, u8);
    EXPECT_EQ(0xB1B2, u16);
    EXPECT_EQ(0x11223344u, u32);
    EXPECT_EQ(0x0102030405060708ull, u64);
    EXPECT_EQ(-2, i8);
    EXPECT_EQ(-3, i16);
    EXPECT_EQ(-4, i32);
    EXPECT_EQ(-5, i64);
    EXPECT_EQ(1.5f, fl);
    EXPECT_EQ(1.0, d);
    char text[8];
    EXPECT_EQ(4, File_ReadString(f, text, 7));
    EXPECT_STREQ("abc", text);
    uint32_t untouched = 99;
    EXPECT_EQ(-1, File_ReadUInt32(f, &untouched));
    EXPECT_EQ(99u, untouched);
    EXPECT_EQ(-1, File_ReadString(f, text, 7));
    File_Close(f);
}
