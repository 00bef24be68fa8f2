#include "Libs/WAllocator.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
WAllocator_Stats s_stats;
constexpr uint64_t kNoLimit = UINT64_MAX;
uint64_t s_limit = kNoLimit;  // the running budget's ceiling for inUse
int32_t s_failAfter = -1;     // WAllocator_FailAfter
}  // namespace

void WAllocator_FailAfter(int32_t skip) { s_failAfter = skip; }

static void* Allocate(int32_t size)
{
    if (size < 0) return nullptr;
    size_t n = size == 0 ? 1 : (size_t)size;
    if (s_limit != kNoLimit && s_stats.inUse + n > s_limit) {
        s_stats.refused++;
        return nullptr;
    }
    void* p = malloc(n);
    if (!p) return nullptr;
    s_stats.inUse += malloc_usable_size(p);
    s_stats.blocks++;
    if (s_stats.inUse > s_stats.peak) s_stats.peak = s_stats.inUse;
    return p;
}

void* WAllocator_Alloc(int32_t size)
{
    if (s_failAfter >= 0 && s_failAfter-- == 0) return nullptr;
    return Allocate(size);
}

void* WAllocator_Calloc(int32_t size)
{
    void* p = WAllocator_Alloc(size);
    if (p) memset(p, 0, (size_t)size);
    return p;
}

void WAllocator_Free(void* block)
{
    if (!block) return;
    // A block from elsewhere handed in by mistake must not wrap the counters.
    uint64_t n = malloc_usable_size(block);
    s_stats.inUse = s_stats.inUse > n ? s_stats.inUse - n : 0;
    if (s_stats.blocks) s_stats.blocks--;
    free(block);
}

void WAllocator_GetStats(WAllocator_Stats* out)
{
    if (out) *out = s_stats;
}

void WAllocator_ResetPeak() { s_stats.peak = s_stats.inUse; }

uint64_t WAllocator_BeginBudget(uint32_t bytes)
{
    uint64_t previous = s_limit;
    uint64_t limit = s_stats.inUse + bytes;
    if (limit < s_limit) s_limit = limit;
    return previous;
}

void WAllocator_EndBudget(uint64_t token) { s_limit = token; }

int WAllocator_Realloc(void** block, uint32_t current, uint32_t newSize)
{
    if (current >= newSize) return 0;
    if (newSize > 0x7FFFFFFFu) return -1;
    void* p = WAllocator_Alloc((int32_t)newSize);
    if (!p) return -1;
    if (*block && current) memcpy(p, *block, current);
    WAllocator_Free(*block);
    *block = p;
    return 0;
}

void* wAlloc(size_t size) { return malloc(size); }
void* wRealloc(void* block, size_t size) { return realloc(block, size); }
void* wCalloc(size_t count, size_t size)
{
    if (size && count > 0x7FFFFFFFu / size) return nullptr;
    return WAllocator_Calloc((int32_t)(count * size));
}
void wFree(void* block) { free(block); }

static constexpr uint32_t kMinizLimit = 0xFFFFFF01u;

void* miniz_walloc(uint32_t size)
{
    if (size >= kMinizLimit) return nullptr;
    if (size == 0) size = 1;
    if (size > 0x7FFFFFFFu) return nullptr;
    return WAllocator_Alloc((int32_t)size);
}

void miniz_wfree(void* block)
{
    if (block) WAllocator_Free(block);
}

void* miniz_wrealloc(void* block, uint32_t oldSize, uint32_t newSize)
{
    if (oldSize >= kMinizLimit || newSize >= kMinizLimit) return nullptr;
    if (!block) return miniz_walloc(newSize);
    if (newSize == 0) newSize = 1;
    if (newSize <= oldSize) return block;
    if (WAllocator_Realloc(&block, oldSize, newSize) != 0) return nullptr;
    return block;
}

void* WAllocator_ZAlloc(void*, unsigned items, unsigned size)
{
    uint64_t total = (uint64_t)items * size;
    if (total >= kMinizLimit) return nullptr;
    return miniz_walloc((uint32_t)total);
}

void WAllocator_ZFree(void*, void* block) { miniz_wfree(block); }

// C++'s own allocations go through the same allocator. The controller is built without
// exceptions, so a failed throwing new ends the process with a message instead of throwing.
static void* CxxAlloc(size_t size)
{
    if (size > 0x7FFFFFFFu) return nullptr;
    return WAllocator_Alloc((int32_t)size);
}

static void* CxxAllocOrDie(size_t size)
{
    void* p = size > 0x7FFFFFFFu ? nullptr : Allocate((int32_t)size);
    if (!p) {
        fputs("out of memory\n", stderr);
        abort();
    }
    return p;
}

void* operator new(size_t size) { return CxxAllocOrDie(size); }
void* operator new[](size_t size) { return CxxAllocOrDie(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CxxAlloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CxxAlloc(size); }
void operator delete(void* p) noexcept { WAllocator_Free(p); }
void operator delete[](void* p) noexcept { WAllocator_Free(p); }
void operator delete(void* p, size_t) noexcept { WAllocator_Free(p); }
void operator delete[](void* p, size_t) noexcept { WAllocator_Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { WAllocator_Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { WAllocator_Free(p); }
