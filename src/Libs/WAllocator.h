// Libs/WAllocator.h
// The program-wide allocator: every record, text, container and JSON value comes from here,
// C++'s own operator new and delete included, and so do the zip library's buffers.
#pragma once
#include <cstddef>
#include <cstdint>

void* WAllocator_Alloc(int32_t size);     // not zeroed; null when out of memory or size < 0
void* WAllocator_Calloc(int32_t size);    // as Alloc, zeroed
void  WAllocator_Free(void* block);       // null is allowed
// Grow-only: 0 with *block unchanged when current >= newSize; 0 with *block replaced by a
// copy of its first `current` bytes otherwise; -1 out of memory (*block still valid).
int   WAllocator_Realloc(void** block, uint32_t current, uint32_t newSize);

// What the allocator holds, counted in the heap's own block sizes (so a little above what
// callers asked for). Blocks of the crypto libraries, which use the platform heap, are not in it.
struct WAllocator_Stats {
    uint64_t inUse;    // bytes of live blocks
    uint64_t peak;     // highest inUse since start or the last WAllocator_ResetPeak
    uint32_t blocks;   // live blocks
    uint32_t refused;  // allocations refused by a budget, ever
};
void WAllocator_GetStats(WAllocator_Stats* out);
void WAllocator_ResetPeak();  // peak = inUse

// A budget for one bounded piece of work (parsing one message): until it ends, an allocation
// that would lift inUse more than `bytes` above its level at the start fails as out of memory.
// Budgets nest (the tighter limit holds); end them in reverse order with the returned token.
uint64_t WAllocator_BeginBudget(uint32_t bytes);
void     WAllocator_EndBudget(uint64_t token);

// Test seam: the allocation after `skip` more successful ones fails, once; negative turns it
// off (the default). C++'s throwing new is left alone, since its failure ends the process.
void  WAllocator_FailAfter(int32_t skip);

// The same services straight on the platform's heap (no caller in the controller).
void* wAlloc(size_t size);
void* wRealloc(void* block, size_t size);
void* wCalloc(size_t count, size_t size);
void  wFree(void* block);

// Zip-library hooks: sizes of 0xFFFFFF01 and more are refused, 0 is taken as 1, and blocks
// never shrink.
void* miniz_walloc(uint32_t size);
void  miniz_wfree(void* block);
void* miniz_wrealloc(void* block, uint32_t oldSize, uint32_t newSize);
// The same for zlib's z_stream (zalloc/zfree slots).
void* WAllocator_ZAlloc(void* opaque, unsigned items, unsigned size);
void  WAllocator_ZFree(void* opaque, void* block);
