#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <jansson.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "Libs/JSON/jansson_extend.h"

TEST(WAllocator, ReallocIsGrowOnly)
{
    char* p = (char*)WAllocator_Alloc(8);
    ASSERT_NE(nullptr, p);
    memcpy(p, "abcdefg", 8);
    void* block = p;
    EXPECT_EQ(0, WAllocator_Realloc(&block, 8, 8));
    EXPECT_EQ(p, block);
    EXPECT_EQ(0, WAllocator_Realloc(&block, 8, 4));
    EXPECT_EQ(p, block);
    EXPECT_EQ(0, WAllocator_Realloc(&block, 8, 64));
    EXPECT_STREQ("abcdefg", (char*)block);
    WAllocator_Free(block);
    WAllocator_Free(nullptr);
}

TEST(WAllocator, ZipHooks)
{
    void* one = miniz_walloc(0);
    ASSERT_NE(nullptr, one);
    EXPECT_EQ(nullptr, miniz_walloc(0xFFFFFF01u));
    void* p = miniz_walloc(16);
    EXPECT_EQ(p, miniz_wrealloc(p, 16, 8));
    EXPECT_EQ(nullptr, miniz_wrealloc(p, 16, 0xFFFFFF01u));
    void* q = miniz_wrealloc(p, 16, 32);
    ASSERT_NE(nullptr, q);
    void* fresh = miniz_wrealloc(nullptr, 0, 10);
    ASSERT_NE(nullptr, fresh);
    miniz_wfree(fresh);
    miniz_wfree(q);
    miniz_wfree(one);
    miniz_wfree(nullptr);
    void* z = WAllocator_Calloc(0);
    EXPECT_NE(nullptr, z);
    WAllocator_Free(z);
}

// zlib's own buffers come from the allocator through the z_stream hooks.
TEST(WAllocator, ZlibStreamHooks)
{
    EXPECT_EQ(nullptr, WAllocator_ZAlloc(nullptr, 0x10000u, 0x10000u));  // items x size beyond 32 bits
    EXPECT_EQ(nullptr, WAllocator_ZAlloc(nullptr, 1, 0xFFFFFF01u));

    unsigned char text[4096];
    for (size_t i = 0; i < sizeof text; i++) text[i] = (unsigned char)("abcdefgh"[i % 8] + i / 512);
    unsigned char packed[8192];
    unsigned char back[sizeof text];
    z_stream z{};
    z.zalloc = WAllocator_ZAlloc;
    z.zfree = WAllocator_ZFree;
    ASSERT_EQ(Z_OK, deflateInit(&z, Z_BEST_COMPRESSION));
    z.next_in = text;
    z.avail_in = sizeof text;
    z.next_out = packed;
    z.avail_out = sizeof packed;
    ASSERT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    uLong packedSize = z.total_out;
    deflateEnd(&z);

    z = z_stream{};
    z.zalloc = WAllocator_ZAlloc;
    z.zfree = WAllocator_ZFree;
    ASSERT_EQ(Z_OK, inflateInit(&z));
    z.next_in = packed;
    z.avail_in = (uInt)packedSize;
    z.next_out = back;
    z.avail_out = sizeof back;
    ASSERT_EQ(Z_STREAM_END, inflate(&z, Z_FINISH));
    inflateEnd(&z);
    EXPECT_EQ(0, memcmp(text, back, sizeof text));
}

// Live bytes and the peak follow every block; a budget makes allocations fail once the heap
// would rise past it, nested budgets keep the tighter limit, and ending them lifts it again.
TEST(WAllocator, StatisticsAndBudgets)
{
    WAllocator_Stats s0, s;
    WAllocator_ResetPeak();
    WAllocator_GetStats(&s0);
    void* a = WAllocator_Alloc(1000);
    WAllocator_GetStats(&s);
    EXPECT_GE(s.inUse, s0.inUse + 1000);
    EXPECT_EQ(s0.blocks + 1, s.blocks);
    WAllocator_Free(a);
    WAllocator_GetStats(&s);
    EXPECT_EQ(s0.inUse, s.inUse);
    EXPECT_GE(s.peak, s0.inUse + 1000);

    uint64_t outer = WAllocator_BeginBudget(64 * 1024);
    void* fits = WAllocator_Alloc(16 * 1024);
    EXPECT_NE(nullptr, fits);
    uint64_t inner = WAllocator_BeginBudget(1024 * 1024);  // looser: the outer limit holds
    EXPECT_EQ(nullptr, WAllocator_Alloc(60 * 1024));
    WAllocator_EndBudget(inner);
    EXPECT_EQ(nullptr, WAllocator_Alloc(60 * 1024));
    WAllocator_Free(fits);
    EXPECT_NE(nullptr, fits = WAllocator_Alloc(60 * 1024)) << "freed bytes count again";
    WAllocator_Free(fits);

    // jansson through the allocator: a document over the budget fails cleanly.
    jansson_UseAllocator();
    std::string nested = "[";
    for (int i = 0; i < 4000; i++) nested += "[],";
    nested += "[]]";
    json_error_t error;
    EXPECT_EQ(nullptr, json_loads(nested.c_str(), 0, &error));
    WAllocator_EndBudget(outer);
    json_t* value = json_loads(nested.c_str(), 0, &error);
    ASSERT_NE(nullptr, value);
    json_decref(value);
    WAllocator_GetStats(&s);
    EXPECT_GE(s.refused, s0.refused + 3);
}

TEST(WAllocator, FailAfterFailsOneAllocationOnce)
{
    WAllocator_FailAfter(1);
    void* first = WAllocator_Alloc(8);
    void* second = WAllocator_Calloc(8);
    void* third = WAllocator_Alloc(8);
    WAllocator_FailAfter(-1);
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(nullptr, second);
    EXPECT_NE(nullptr, third);
    WAllocator_Free(first);
    WAllocator_Free(third);
}
