#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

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
