#include "Libs/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Base64, EncodeVectors)
{
    struct Case { const char* plain; const char* encoded; };
    constexpr Case kCases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.plain);
        int n = (int)strlen(c.plain);
        char out[16];
        memset(out, '#', sizeof(out));
        int len = base64_encode_s((const uint8_t*)c.plain, n, out, sizeof(out));
        EXPECT_EQ((int)strlen(c.encoded), len);
        EXPECT_EQ(base64_length(n), len);
        EXPECT_STREQ(c.encoded, out);
        uint8_t back[16] = {};
        EXPECT_EQ(n, base64_decode_s(out, len, back, sizeof(back)));
        EXPECT_EQ(0, memcmp(c.plain, back, n));
    }
}

TEST(Base64, EncodeNeedsRoomForTheNul)
{
    const uint8_t two[] = {'f', 'o'};
    char out[8];
    memset(out, '#', sizeof(out));
    EXPECT_EQ(-1, base64_encode_s(two, 2, out, 4));
    EXPECT_EQ('#', out[0]);  // nothing written
    EXPECT_EQ(4, base64_encode_s(two, 2, out, 5));
    EXPECT_EQ(4, base64_encode_w(two, 2, out));
}

TEST(Base64, DecodeStopsAtFillOrForeignCharacter)
{
    struct Case { const char* text; int outSize; int result; const char* bytes; };
    constexpr Case kCases[] = {
        {"Zm9v", 0, 3, "foo"},
        {"Zm8=", 0, 2, "fo"},
        {"Zm9vYm", 0, 4, "foob"},         // six characters, no fill
        {"Zm9vY", 0, 3, "foo"},           // a single leftover character gives nothing
        {"Zm 9v", 0, 1, "f"},             // white space ends the text
        {"Zm9v\nYmFy", 0, 3, "foo"},
        {"Zm9v", 2, -1, "fo"},            // no byte beyond the out size
        {"Zm9v", 3, 3, "foo"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        memset(out, '#', sizeof(out));
        EXPECT_EQ(c.result, base64_decode_s(c.text, (int)strlen(c.text), out, c.outSize));
        size_t n = strlen(c.bytes);
        EXPECT_EQ(0, memcmp(c.bytes, out, n));
        EXPECT_EQ('#', out[n]);
    }
    uint8_t out[4];
    EXPECT_EQ(1, base64_decode_w("Zm9v", 2, out));  // the text length bounds the walk
}

TEST(Base64, AlphabetAndUrlEscape)
{
    EXPECT_TRUE(base64_is_base64('+'));
    EXPECT_TRUE(base64_is_base64('z'));
    EXPECT_FALSE(base64_is_base64('='));
    EXPECT_FALSE(base64_is_base64('\xC3'));
    EXPECT_EQ(63, base64_findChar('/'));
    EXPECT_EQ(26, base64_findChar('a'));
    EXPECT_EQ(0, base64_findChar('-'));
    char a[16], b[16];
    EXPECT_STREQ("a-b.c_", base64_escape_url(a, "a+b/c="));
    EXPECT_STREQ("a+b/c=", base64_unescape_url(b, a));
}
