#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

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
