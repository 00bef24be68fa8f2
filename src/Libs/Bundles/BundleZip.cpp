#include "Libs/Bundles/BundleZip.h"

#include <minizip/unzip.h>

#include <cstdio>
#include <cstring>

#include "Libs/Bundles/Bundles.h"
#include "Libs/WAllocator.h"

namespace {

constexpr int kMaxName = 1024;

// The archive is opened close-on-exec, as every descriptor of the program.
voidpf OpenCloexec(voidpf, const void* filename, int mode)
{
    if (!filename || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    return fopen(static_cast<const char*>(filename), "rbe");
}

unzFile Zip(BundleZip* a) { return static_cast<unzFile>(a->zip); }

// The reader's file operations over a block of memory.
voidpf MemoryOpen(voidpf opaque, const void*, int mode)
{
    return (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ ? opaque : nullptr;
}
uLong MemoryRead(voidpf, voidpf stream, void* buf, uLong size)
{
    auto* m = static_cast<BundleZipMemory*>(stream);
    uint64_t left = m->size - m->at;
    uLong n = size < left ? size : uLong(left);
    memcpy(buf, m->bytes + m->at, n);
    m->at += n;
    return n;
}
uLong MemoryWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T MemoryTell(voidpf, voidpf stream) { return static_cast<BundleZipMemory*>(stream)->at; }
long MemorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* m = static_cast<BundleZipMemory*>(stream);
    uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->at : m->size;
    if (offset > m->size || base > m->size - offset) return -1;
    m->at = base + offset;
    return 0;
}
int MemoryClose(voidpf, voidpf) { return 0; }
int MemoryError(voidpf, voidpf) { return 0; }

// The current entry's name and stated size; -17 a name that does not fit, -2 unreadable.
int CurrentInfo(unzFile z, char (&name)[kMaxName], unz_file_info64* info)
{
    if (unzGetCurrentFileInfo64(z, info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) return -2;
    if (info->size_filename >= sizeof name) return Bundles_ERR_ENTRY_NAME;
    name[info->size_filename] = 0;
    return 0;
}

}  // namespace

int BundleZip_Open(BundleZip* archive, const char* path)
{
    archive->zip = nullptr;
    if (!path) return -1;
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    io.zopen64_file = OpenCloexec;
    archive->zip = unzOpen2_64(path, &io);
    return archive->zip ? 0 : -1;
}

int BundleZip_OpenMemory(BundleZip* archive, const uint8_t* bytes, size_t size)
{
    archive->zip = nullptr;
    archive->memory = {bytes, size, 0};
    if (!bytes) return -1;
    zlib_filefunc64_def io = {MemoryOpen, MemoryRead, MemoryWrite, MemoryTell, MemorySeek, MemoryClose, MemoryError,
                              &archive->memory};
    archive->zip = unzOpen2_64("memory", &io);
    return archive->zip ? 0 : -1;
}

void BundleZip_Close(BundleZip* archive)
{
    if (archive && archive->zip) unzClose(Zip(archive));
    if (archive) archive->zip = nullptr;
}

namespace {
int Refuse(BundleZipRefusal* why, uint8_t over, const char* name, uint64_t amount, uint64_t bound)
{
    if (why) {
        why->over = over;
        snprintf(why->name, sizeof why->name, "%.*s", int(sizeof why->name - 1), name);  // a long name is cut
        why->amount = amount;
        why->bound = bound;
    }
    return Bundles_ERR_ENTRY_SIZE;
}
}  // namespace

int BundleZip_CheckEntries(BundleZip* archive, uint32_t maxEntries, uint64_t maxTotal,
                           uint64_t (*limitOf)(const char* name), BundleZipRefusal* why)
{
    unzFile z = Zip(archive);
    unz_global_info64 global;
    if (unzGetGlobalInfo64(z, &global) != UNZ_OK) return -2;
    if (global.number_entry > maxEntries) return Refuse(why, BundleZipOver_count, "", global.number_entry, maxEntries);
    uint64_t total = 0;
    uint32_t count = 0;
    for (int r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
        char name[kMaxName];
        unz_file_info64 info;
        int c = CurrentInfo(z, name, &info);
        if (c != 0) return c;
        // The directory's count may lie; the walk is what is read.
        if (++count > maxEntries) return Refuse(why, BundleZipOver_count, "", count, maxEntries);
        if (!Bundles_IsSafeEntryName(name)) return Bundles_ERR_ENTRY_NAME;
        const uint64_t limit = limitOf(name);
        if (info.uncompressed_size > limit) return Refuse(why, BundleZipOver_entry, name, info.uncompressed_size, limit);
        total += info.uncompressed_size;
        if (total > maxTotal) return Refuse(why, BundleZipOver_total, name, total, maxTotal);
    }
    return 0;
}

int BundleZip_Extract(BundleZip* archive, const char* name, uint32_t max, uint8_t** out, uint32_t* length)
{
    *out = nullptr;
    *length = 0;
    unzFile z = Zip(archive);
    if (unzLocateFile(z, name, 1) != UNZ_OK) return 1;
    char entryName[kMaxName];
    unz_file_info64 info;
    if (CurrentInfo(z, entryName, &info) != 0) return -2;
    if (info.uncompressed_size > max) return -1;
    uint32_t stated = uint32_t(info.uncompressed_size);
    auto* buffer = static_cast<uint8_t*>(WAllocator_Alloc(int32_t(stated + 1)));
    if (!buffer) return -3;
    if (unzOpenCurrentFile(z) != UNZ_OK) {
        WAllocator_Free(buffer);
        return -2;
    }
    uint32_t got = 0;
    int result = 0;
    while (got < stated) {
        int n = unzReadCurrentFile(z, buffer + got, stated - got);
        if (n <= 0) {
            result = -2;
            break;
        }
        got += uint32_t(n);
    }
    // An entry that inflates to more than it stated is refused as too large, not cut.
    uint8_t extra;
    if (result == 0 && unzReadCurrentFile(z, &extra, 1) != 0) result = -1;
    if (unzCloseCurrentFile(z) != UNZ_OK && result == 0) result = -2;
    if (result != 0) {
        WAllocator_Free(buffer);
        return result;
    }
    buffer[stated] = 0;
    *out = buffer;
    *length = stated;
    return 0;
}

int BundleZip_ForEach(BundleZip* archive, int (*fn)(void* user, const char* name, int isFolder), void* user)
{
    unzFile z = Zip(archive);
    for (int r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
        char name[kMaxName];
        unz_file_info64 info;
        if (CurrentInfo(z, name, &info) != 0) continue;
        size_t n = strlen(name);
        // fn may extract entries, which moves the reader: the walk goes on from here.
        unz64_file_pos here;
        if (unzGetFilePos64(z, &here) != UNZ_OK) return -2;
        int result = fn(user, name, n > 0 && name[n - 1] == '/');
        if (result != 0) return result;
        if (unzGoToFilePos64(z, &here) != UNZ_OK) return -2;
    }
    return 0;
}
