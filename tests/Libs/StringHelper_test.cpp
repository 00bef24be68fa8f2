#include "Libs/StringHelper.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/LinkedList.h"
#include "Libs/WAllocator.h"

// UTF-8 forms of the Swedish letters.
#define AA "\xC3\x85"  // Å
#define AE "\xC3\x84"  // Ä
#define OE "\xC3\x96"  // Ö
#define aa "\xC3\xA5"  // å
#define ae "\xC3\xA4"  // ä
#define oe "\xC3\xB6"  // ö

TEST(StringHelper, StrncmpiFoldsSwedishCapitals)
{
    struct Case { const char* a; const char* b; int n; int sign; };
    constexpr Case kCases[] = {
        {AA "SA", aa "sa", 4, 0},
        {AE "PPLE", ae "pple", 6, 0},
        {"K" OE "K", "k" oe "k", 4, 0},
        {"owner@" AA "s.se", "OWNER@" aa "S.SE", 64, 0},  // shorter texts end at their NUL
        {"abc", "abd", 2, 0},
        {"abc", "abd", 3, -1},
        {"abc", "ab", 3, 1},
        {"x", "y", 0, 0},
        {"x", "y", -3, 0},
        {aa, ae, 2, 1},  // different letters stay different
        {"\x84", aa, 1, -1},  // a lone second byte is not a letter
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b << " n=" << c.n);
        int r = strncmpi(c.a, c.b, c.n);
        EXPECT_EQ(c.sign, (r > 0) - (r < 0));
    }
}

TEST(StringHelper, StrcmpiAndSuffix)
{
    EXPECT_LT(strcmpi("abc", "ABD"), 0);
    EXPECT_EQ(0, strcmpi("MainBus", "mainbus"));
    EXPECT_GT(strcmpi("abcd", "ABC"), 0);
    // Bytes above 0x7F are compared as they are, never as negative values.
    EXPECT_GT(strcmpi("\xF0", "a"), 0);
    EXPECT_EQ(1, strEndsWith("a.bundle", ".bundle"));
    EXPECT_EQ(0, strEndsWith("bundle", ".bundle"));
    EXPECT_EQ(1, strEndsWith("x", ""));
    char t[] = "MiXeD " AA;
    strToLower(t);
    EXPECT_STREQ("mixed " AA, t);
}

TEST(StringHelper, CaseFoldingCountsLetters)
{
    char a[] = oe "l";
    EXPECT_EQ(2, toUpperCase(a));
    EXPECT_STREQ(OE "L", a);
    char b[] = AA AE OE " Hej 1";
    EXPECT_EQ(4, toLowerCase(b));
    EXPECT_STREQ(aa ae oe " hej 1", b);
    char c[] = "\xC3";  // a lead byte at the end is left alone
    EXPECT_EQ(0, toLowerCase(c));
}

TEST(StringHelper, SplitAndTrimInPlace)
{
    char text[] = "a::b::::c";
    LinkedList list;
    LinkedList_Initialize(&list);
    EXPECT_EQ(4, strspl(text, "::", &list));
    const char* expect[] = {"a", "b", "", "c"};
    int i = 0;
    for (LinkedListNode* n = list.first; n; n = n->next, i++) {
        ASSERT_LT(i, 4);
        EXPECT_STREQ(expect[i], (char*)n->item);
    }
    LinkedList_Dispose(&list);

    char one[] = "single";
    LinkedList_Initialize(&list);
    EXPECT_EQ(1, strspl(one, ",", &list));
    EXPECT_STREQ("single", (char*)list.first->item);
    LinkedList_Dispose(&list);

    struct Case { const char* text; const char* pattern; const char* result; };
    constexpr Case kCases[] = {
        {"--a-b--", "-", "a-b"}, {"ababXab", "ab", "X"}, {"abab", "ab", ""},
        {"aba", "ab", "a"}, {"  x ", "", "  x "},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        std::string buf = c.text;
        EXPECT_EQ((int)strlen(c.result), strtrim(buf.data(), c.pattern));
        EXPECT_STREQ(c.result, buf.c_str());
    }
}

TEST(StringHelper, OwnedCopies)
{
    char* owned = strdup_("first");
    ASSERT_NE(nullptr, owned);
    strset(&owned, "second");
    EXPECT_STREQ("second", owned);
    strset(&owned, nullptr);
    EXPECT_STREQ("second", owned);
    WAllocator_Free(owned);
    EXPECT_EQ(nullptr, strdup_(nullptr));
}
