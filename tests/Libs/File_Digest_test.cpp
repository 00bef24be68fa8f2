#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "Libs/File.h"
#include "Libs/hex.h"
#include "support/TestSupport.h"

namespace {

std::string HexOf(const uint8_t digest[16]) { return hex_toString(digest, 16); }

}  // namespace

TEST(FileHash, DigestsOfFilesAcrossChunkSizes)
{
    TempRoot root;
    std::string spread(20000, 0);
    for (size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<char>(i * 7);
    struct Case { const char* name; std::string content; const char* md5; };
    const Case cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"chunk", std::string(8192, 'a'), "221994040b14294bdf7fbc128e66633c"},
        {"spread", spread, "d93b4c4b5dc0d4b8c7161813687a1e67"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFileText(root.file(c.name), c.content));
        uint8_t digest[16] = {};
        ASSERT_EQ(0, File_Hash(nullptr, c.name, digest));
        EXPECT_EQ(c.md5, HexOf(digest));
    }
}

TEST(FileHash, GivenStreamKeepsItsPositionAndErrors)
{
    TempRoot root;
    ASSERT_TRUE(WriteFileText(root.file("abc"), "abc"));
    FILE* f = nullptr;
    ASSERT_EQ(0, File_Open(&f, "abc", "rb"));
    File_SetPosition(f, 2);
    uint8_t digest[16];
    ASSERT_EQ(0, File_Hash(f, nullptr, digest));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", HexOf(digest));
    EXPECT_EQ(2, ftell(f));

    uint8_t expected[16];
    memcpy(expected, digest, 16);
    EXPECT_EQ(0, File_Validate(f, expected));
    EXPECT_EQ(0, File_Validate(f, "900150983cd24fb0d6963f7d28e17f72"));
    expected[15] ^= 1;
    EXPECT_EQ(1, File_Validate(f, expected));
    EXPECT_EQ(1, File_Validate(f, "d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(1, File_Validate(f, "not hex"));
    File_Close(f);

    EXPECT_EQ(-1, File_Hash(nullptr, nullptr, digest));
    EXPECT_EQ(-2, File_Hash(nullptr, "missing", digest));
    EXPECT_EQ(-1, File_Validate(nullptr, expected));
    // A folder opens as a stream but cannot be read: a read error, not the digest of nothing.
    ASSERT_EQ(0, mkdir(root.file("dir").c_str(), 0777));
    EXPECT_EQ(-5, File_Hash(nullptr, "dir", digest));
}
