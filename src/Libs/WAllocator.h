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
