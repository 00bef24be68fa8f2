#include "Libs/MD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/hex.h"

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
