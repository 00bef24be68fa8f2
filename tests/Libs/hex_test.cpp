#include "Libs/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/StringHelper.h"

TEST(Hex, ToStringRoundTripsThroughParse)
{
    const uint8_t bytes[] = {0x00, 0x01, 0xAB, 0xFF, 0x7F};
    const char* text = hex_toString(bytes, sizeof(bytes));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("0001abff7f", text);
    EXPECT_EQ(g_StringBuffer, text);
    std::string copy = text;
    uint8_t back[8] = {};
    int consumed = -1;
    EXPECT_EQ(5, hex_parse_string(copy.c_str(), back, 8, &consumed));
    EXPECT_EQ(10, consumed);
    EXPECT_EQ(0, memcmp(bytes, back, 5));
    EXPECT_EQ(5, hex_parse(copy.c_str(), (int)copy.size(), back, 8));
    EXPECT_STREQ("", hex_toString(bytes, 0));
}

TEST(Hex, ToStringLimitIs2047Bytes)
{
    std::vector<uint8_t> bytes(2048, 0x5A);
    const char* text = hex_toString(bytes.data(), 2047);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(4094u, strlen(text));
    EXPECT_EQ(nullptr, hex_toString(bytes.data(), 2048));
}

TEST(Hex, ParseStringTable)
{
    struct Case { const char* text; int max; int result; int consumed; std::vector<uint8_t> bytes; };
    const Case kCases[] = {
        {"01:ab:FF", 8, 3, 8, {0x01, 0xAB, 0xFF}},
        {"0102", 1, 1, 2, {0x01}},
        {"010", 8, 1, 2, {0x01}},        // a lone last character is ignored
        {"0G", 8, -1, -1, {}},            // both characters must be hex digits
        {"G0", 8, -1, -1, {}},
        {"01 2", 8, -1, -1, {}},
        {"0x12", 8, -1, -1, {}},          // no prefix, no sign, no blank
        {"+1", 8, -1, -1, {}},
        {"", 8, 0, 0, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        uint8_t out[8] = {};
        int consumed = -1;
        EXPECT_EQ(c.result, hex_parse_string(c.text, out, c.max, &consumed));
        EXPECT_EQ(c.consumed, consumed);  // untouched on -1
        if (c.result > 0) {
            EXPECT_EQ(c.bytes, std::vector<uint8_t>(out, out + c.result));
        }
    }
}

TEST(Hex, ParseStopsAtEvenLengthAndExSkipsDashes)
{
    uint8_t out[16] = {};
    EXPECT_EQ(1, hex_parse("aabbcc", 3, out, 16));  // 3 rounds down to 2
    EXPECT_EQ(3, hex_parse("aabbcc", 0, out, 16));  // 0: up to the NUL
    EXPECT_EQ(-1, hex_parse("aa-bb", 0, out, 16));
    EXPECT_EQ(2, hex_parse_ex("aa-bb", 0, out, 16));
    EXPECT_EQ(0xBB, out[1]);
    // A length limit is never read past, even without a NUL inside it.
    const char unterminated[4] = {'1', '2', '3', '4'};
    EXPECT_EQ(2, hex_parse(unterminated, 4, out, 16));
    EXPECT_EQ(0x34, out[1]);
}
