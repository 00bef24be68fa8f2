#include "Libs/MD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/hex.h"
#include "support/TestSupport.h"

namespace {

std::string Digest(const void* bytes, uint32_t n, uint32_t piece) {
    MD5_Context ctx;
    uint8_t out[MD5_DIGEST_SIZE];
    EXPECT_EQ(0, MD5_Init(&ctx));
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (uint32_t done = 0; done < n; done += piece)
        EXPECT_EQ(0, MD5_Update(&ctx, p + done, n - done < piece ? n - done : piece));
    EXPECT_EQ(0, MD5_Final(out, &ctx));
    return hex_toString(out, sizeof out);
}

}  // namespace

TEST(MD5, PublishedVectorsInOneAndManyPieces) {
    struct Case { std::string text; const char* md5; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t n = static_cast<uint32_t>(c.text.size());
        EXPECT_STREQ(c.md5, MD5_HashToString(c.text.data(), n));
        EXPECT_EQ(c.md5, Digest(c.text.data(), n, 1));
        EXPECT_EQ(c.md5, Digest(c.text.data(), n, 63));  // pieces across block borders
    }
}

TEST(MD5, FinalWipesTheContext) {
    MD5_Context ctx;
    uint8_t out[MD5_DIGEST_SIZE];
    ASSERT_EQ(0, MD5_Init(&ctx));
    ASSERT_EQ(0, MD5_Update(&ctx, "abc", 3));
    ASSERT_EQ(0, MD5_Final(out, &ctx));
    MD5_Context zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, memcmp(&zero, &ctx, sizeof ctx));
    EXPECT_EQ(-1, MD5_Update(&ctx, nullptr, 1));
}

TEST(MD5, FilesMatchOnlyWhenTheirDigestEquals) {
    TempRoot root;
    ASSERT_TRUE(WriteFileText(root.file("a.txt"), "abc"));
    ASSERT_TRUE(WriteFileText(root.file("b.txt"), "abc"));
    ASSERT_TRUE(WriteFileText(root.file("c.txt"), "abd"));
    ASSERT_TRUE(WriteFileText(root.file("empty.txt"), ""));
    uint8_t abc[MD5_DIGEST_SIZE];
    ASSERT_EQ(16, hex_parse_string("900150983cd24fb0d6963f7d28e17f72", abc, 16, nullptr));

    struct Case { const char* path; int result; };
    const Case cases[] = {{"a.txt", 1}, {"c.txt", 0}, {"empty.txt", 0}, {"missing.txt", MD5_VALIDATE_UNHASHABLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.result, MD5_ValidateFile(c.path, abc));
    }
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", MD5_HashFileToString("a.txt"));
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", MD5_HashFileToString("empty.txt"));
    EXPECT_EQ(nullptr, MD5_HashFileToString("missing.txt"));
    EXPECT_EQ(0, MD5_CompareFiles("a.txt", "b.txt"));
    EXPECT_NE(0, MD5_CompareFiles("a.txt", "c.txt"));
    EXPECT_NE(0, MD5_CompareFiles("missing.txt", "missing.txt"));
}
