#include "Libs/wString.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Libs/SystemTime.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

namespace {
struct Text {
    wString s {};
    explicit Text(uint32_t size) { EXPECT_EQ(0, wString_Initialize(&s, size)); }
    ~Text() { wString_Dispose(&s); }
};
}  // namespace

TEST(wString, ZeroSizeIsRefused)
{
    wString s {};
    EXPECT_EQ(-2, wString_Initialize(&s, 0));
    EXPECT_EQ(nullptr, s.text);
}

TEST(wString, GrowsInMultiplesOfItsStep)
{
    struct Case { uint32_t step; uint32_t startLength; uint32_t append; uint32_t capacity; };
    constexpr Case kCases[] = {
        {8, 0, 6, 8},     // 8 - 0 >= 6 + 2: no growth
        {8, 6, 1, 16},    // one more character grows by one step
        {16, 10, 10, 32},
        {16, 0, 40, 64},  // step x (40 / 16 + 1)
        {1, 0, 5, 7},     // step 1: (5 / 1 + 1) more
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << " +" << c.append);
        Text t(c.step);
        std::string head(c.startLength, 'a'), tail(c.append, 'b');
        if (!head.empty()) {
            ASSERT_EQ(0, wString_Append(&t.s, head.data(), (uint32_t)head.size()));
        }
        ASSERT_EQ(0, wString_Append(&t.s, tail.data(), (uint32_t)tail.size()));
        EXPECT_EQ(c.capacity, t.s.capacity);
        EXPECT_EQ(c.step, t.s.growthStep);
        EXPECT_EQ(head + tail, std::string(t.s.text));
        EXPECT_EQ(c.startLength + c.append, t.s.length);
    }
}

TEST(wString, SprintfGrowsAndFormatsAgain)
{
    Text t(8);
    std::string hundred(100, 'x');
    ASSERT_EQ(0, wString_sprintf(&t.s, "%s", hundred.c_str()));
    EXPECT_EQ(112u, t.s.capacity);
    EXPECT_EQ(100u, t.s.length);
    EXPECT_EQ(hundred, t.s.text);
    // Several arguments of different kinds survive the second formatting pass.
    Text u(4);
    ASSERT_EQ(0, wString_sprintf(&u.s, "%d-%s-%.1f-%c", 12345, "abcdefghij", 2.5, 'z'));
    EXPECT_STREQ("12345-abcdefghij-2.5-z", u.s.text);
    ASSERT_EQ(0, wString_sprintf(&u.s, "/%u", 7u));
    EXPECT_STREQ("12345-abcdefghij-2.5-z/7", u.s.text);
    EXPECT_EQ(strlen(u.s.text), u.s.length);
}

TEST(wString, AppendOfItsOwnTextSurvivesGrowth)
{
    Text t(4);
    wString_Put(&t.s, "abc");
    ASSERT_EQ(0, wString_Concat(&t.s, &t.s));
    EXPECT_STREQ("abcabc", t.s.text);
    ASSERT_EQ(0, wString_Append(&t.s, t.s.text + 1, 2));
    EXPECT_STREQ("abcabcbc", t.s.text);
}

TEST(wString, SetAndClear)
{
    Text t(4);
    wString_Set(&t.s, "hello");
    EXPECT_EQ(0, wString_Set(&t.s, nullptr));
    EXPECT_STREQ("hello", t.s.text);
    EXPECT_EQ(0, wString_Set(&t.s, ""));
    EXPECT_STREQ("", t.s.text);
    EXPECT_EQ(0u, t.s.length);
    EXPECT_EQ(0, wString_Append(&t.s, nullptr, 3));
    uint32_t cap = t.s.capacity;
    wString_Clear(&t.s);
    EXPECT_EQ(cap, t.s.capacity);
}

TEST(wString, QueriesAndEdits)
{
    Text t(8);
    wString_Put(&t.s, "a/b/c");
    EXPECT_EQ(1, wString_FindChar(&t.s, '/'));
    EXPECT_EQ(-1, wString_FindChar(&t.s, 'x'));
    EXPECT_EQ(1, wString_Contains(&t.s, "b/c"));
    EXPECT_EQ(1, wString_StartsWith(&t.s, "a/"));
    EXPECT_EQ(1, wString_EndsWith(&t.s, "/c"));
    EXPECT_EQ(0, wString_EndsWith(&t.s, "a/b/c/"));
    EXPECT_EQ(0, wString_CaseCompare(&t.s, "A/B"));
    EXPECT_EQ(3, wString_CaseCompare(&t.s, "A/X"));
    EXPECT_EQ(6, wString_CaseCompare(&t.s, "a/b/c/d"));  // the text ends first

    EXPECT_EQ(3, wString_ReplaceChar(&t.s, '/', '.', -1));
    EXPECT_EQ(1, wString_ReplaceChar(&t.s, '/', '_', 1));
    EXPECT_EQ(-1, wString_ReplaceChar(&t.s, '/', '_', 1));
    EXPECT_STREQ("a_b.c", t.s.text);
    EXPECT_EQ(1, wString_ReplaceChar(&t.s, '.', '/', 0));

    wString_TrimStart(&t.s, 2);
    EXPECT_STREQ("b/c", t.s.text);
    wString_TrimEnd(&t.s, 10);
    EXPECT_STREQ("", t.s.text);
    EXPECT_EQ(0u, t.s.length);
}

TEST(wString, JsonEscapingAndFiltering)
{
    Text t(4);
    wString_Put(&t.s, "a\"b\\c/\n\t");
    ASSERT_EQ(0, wString_ToJSONSafe(&t.s));
    EXPECT_STREQ("a\\\"b\\\\c\\/\\n\\t", t.s.text);
    EXPECT_EQ(strlen(t.s.text), t.s.length);

    Text u(4);
    wString_Put(&u.s, "22\xC2\xB0" "C \"x\" ^`\x01 \xC3\x85\xE2");
    EXPECT_EQ(6, wString_RemoveJSONUnsafe(&u.s));
    EXPECT_STREQ("22\xC2\xB0" "C x  \xC3\x85", u.s.text);
}

TEST(wString, Base64BothWays)
{
    Text t(4);
    const uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    ASSERT_EQ(0, wString_AppendAsBase64(&t.s, bytes, 6));
    EXPECT_STREQ("Zm9vYmFy", t.s.text);
    Text u(2);
    ASSERT_EQ(0, wString_AppendBase64(&u.s, t.s.text, t.s.length));
    EXPECT_STREQ("foobar", u.s.text);
    EXPECT_EQ(6u, u.s.length);
    Text v(2);
    wString_Put(&v.s, "x");
    wString_Concat(&v.s, &u.s);
    EXPECT_STREQ("xfoobar", v.s.text);
    EXPECT_EQ(1, wString_toUpper(&v.s) > 0);
    EXPECT_STREQ("XFOOBAR", v.s.text);
}

class wStringFile : public DrivenClockTest {
protected:
    TempRoot root;
};

TEST_F(wStringFile, SaveAppendAndReadBack)
{
    Text t(8);
    wString_Put(&t.s, "line one\n");
    ASSERT_EQ(0, wString_SaveToFile(&t.s, "a.txt", 0));
    ASSERT_EQ(0, wString_AppendToFile(&t.s, "a.txt", 1));
    EXPECT_EQ("line one\nline one\n", ReadFileText(root.file("a.txt")));
    ASSERT_EQ(0, wString_SaveToFile(&t.s, "a.txt", 0));  // replaces
    EXPECT_EQ("line one\n", ReadFileText(root.file("a.txt")));

    Text r(4);
    ASSERT_EQ(0, wString_ReadFromFile(&r.s, "a.txt", 0));
    EXPECT_STREQ("line one\n", r.s.text);
    EXPECT_EQ(9u, r.s.length);

    ASSERT_EQ(0, mkdir("dir", 0755));
    ASSERT_EQ(0, wString_SaveToFilename(&t.s, "dir", "b.txt", 0));
    Text q(4);
    wString_Put(&q.s, ">");
    ASSERT_EQ(0, wString_ReadFromFilename(&q.s, "dir", "b.txt", 0));  // appends to the content
    EXPECT_STREQ(">line one\n", q.s.text);
}

// The limit counts monotonic seconds from the start of the call: a clock that stands still (or a
// wall clock stepped far back meanwhile) never cuts a save or read short.
TEST_F(wStringFile, TimeLimitFollowsTheMonotonicClock)
{
    std::string big(200000, 'z');
    Text t(16);
    ASSERT_EQ(0, wString_Append(&t.s, big.data(), (uint32_t)big.size()));
    SystemClock_SetWall(1000);
    ASSERT_EQ(0, wString_SaveToFile(&t.s, "big.txt", 1));
    SystemClock_Advance(60000);
    Text r(16);
    ASSERT_EQ(0, wString_ReadFromFile(&r.s, "big.txt", 1));
    EXPECT_EQ(big.size(), r.s.length);
    EXPECT_EQ(big, std::string(r.s.text, r.s.length));
}

TEST_F(wStringFile, Failures)
{
    Text t(8);
    wString_Put(&t.s, "x");
    EXPECT_EQ(-2, wString_SaveToFile(&t.s, "missing/a.txt", 0));
    EXPECT_EQ(-2, wString_AppendToFile(&t.s, "missing/a.txt", 0));

    ASSERT_TRUE(WriteFileText(root.file("empty.txt"), ""));
    EXPECT_EQ(-2, wString_ReadFromFile(&t.s, "empty.txt", 0));
    EXPECT_STREQ("x", t.s.text);
    EXPECT_EQ(8u, t.s.capacity);
    EXPECT_EQ(-1, wString_ReadFromFile(&t.s, "nothing.txt", 0));

    // A full card: the text fits the stream's buffer, and the flush fails. That is no save.
    ASSERT_EQ(0, symlink("/dev/full", "full.txt"));
    EXPECT_EQ(-3, wString_SaveToFile(&t.s, "full.txt", 0));
    EXPECT_EQ(-3, wString_AppendToFile(&t.s, "full.txt", 0));
}

// A file that may be read but not written: the running test program itself (the system refuses
// to open a running program for writing, root or not).
TEST_F(wStringFile, ReadsAFileThatIsOnlyReadable)
{
    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    if (Emulator()) snprintf(self, sizeof(self), "%s", Emulator());  // the program the system runs
    ASSERT_EQ(nullptr, fopen(self, "r+b"));
    struct stat st {};
    ASSERT_EQ(0, stat(self, &st));
    Text r(4096);
    ASSERT_EQ(0, wString_ReadFromFile(&r.s, self, 0));
    EXPECT_EQ((uint32_t)st.st_size, r.s.length);
    EXPECT_EQ(0, memcmp(r.s.text, "\x7F" "ELF", 4));
}
