// Libs/Bundles/BundleZip.h
// The bundle archive reader: entries of a zip file read into bounded heap blocks, never onto
// disk, so that an entry name cannot place anything and a stated size cannot be exceeded.
#pragma once
#include <cstddef>
#include <cstdint>

struct BundleZipMemory {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t at;
};

struct BundleZip {
    void* zip;              // unzFile; null when closed
    BundleZipMemory memory; // the archive's bytes for BundleZip_OpenMemory
};

// 0 open; -1 cannot be opened or is no zip archive.
int  BundleZip_Open(BundleZip* archive, const char* path);
// The same over bytes the caller keeps until BundleZip_Close.
int  BundleZip_OpenMemory(BundleZip* archive, const uint8_t* bytes, size_t size);
void BundleZip_Close(BundleZip* archive);

// What BundleZip_CheckEntries refused with -16, for its report.
enum BundleZipOver { BundleZipOver_count = 0, BundleZipOver_entry = 1, BundleZipOver_total = 2 };
struct BundleZipRefusal {
    uint8_t over;        // BundleZipOver
    char name[128];      // the entry that passed a bound (cut), "" for the count
    uint64_t amount;     // entries, the entry's stated bytes, or the bytes of all so far
    uint64_t bound;      // the bound it passed
};

// Checks every entry before anything is inflated: at most maxEntries, each name safe
// (Bundles_IsSafeEntryName), each stated size within limitOf(name), all together within
// maxTotal. 0; -16 a size or count over its bound (described in *why when not null); -17 an
// unsafe name; -2 unreadable directory.
int BundleZip_CheckEntries(BundleZip* archive, uint32_t maxEntries, uint64_t maxTotal,
                           uint64_t (*limitOf)(const char* name), BundleZipRefusal* why = nullptr);

// The named entry in a new WAllocator block (with a NUL after the bytes, not counted).
// 0; 1 no such entry; -1 over max (stated or inflated); -2 inflate or CRC failure; -3 no memory.
int BundleZip_Extract(BundleZip* archive, const char* name, uint32_t max, uint8_t** out, uint32_t* length);

// Walks the entries in archive order; fn gets each name and whether it is a folder and
// returns 0 to go on. 0, or fn's non-zero result; -2 unreadable directory.
int BundleZip_ForEach(BundleZip* archive, int (*fn)(void* user, const char* name, int isFolder), void* user);
