// Libs/Hardware/HWFS/HWFS.cpp
#include "Libs/Hardware/HWFS/HWFS.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

char g_HWFS_Buffer[HWFS_BUFFER_SIZE];

const char* const HWFS_Error_String[22] = {
    "OK", "General error", "Out of table", "No such file or directory", "Out of space", "Name too long",
    "Invalid mode", "Invalid path", "Invalid parent", "Out of memory", "IO write error", "IO read error",
    "Unknown block version", "Wrong sanity bytes", "File already open", "Invalid operation", "Invalid block type",
    "End of file", "Start of file", "Root not found", "Too many files", "Index out of range",
};

namespace {

constexpr const char* kTag = "HWFS";

int Fail(int code, int result = -1) {
    errno = code;
    return result;
}

uint16_t Get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) { p[0] = (uint8_t)(v >> 8), p[1] = (uint8_t)v; }
void Put32(uint8_t* p, uint32_t v) { p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v; }

// A data block as read: copied out of the memory's one block buffer, which the next read reuses.
struct DataBlock {
    uint8_t type;
    uint16_t next;
    uint8_t data[HWFS_DATA_SIZE];
};

// 0, -1 unreadable (11), -2 readable but not a data block (16).
int ReadData(HWFS* h, uint16_t n, DataBlock* out) {
    uint8_t* payload = nullptr;
    if (n == 0 || HardwareMemory_ReadBlock(h->memory, n, &payload) != 0) return -1;
    out->type = payload[0];
    out->next = Get16(payload + 1);
    memcpy(out->data, payload + 3, HWFS_DATA_SIZE);
    return out->type == HWFS_BLOCK_DATA ? 0 : -2;
}

int WriteData(HWFS* h, uint16_t n, const DataBlock& block) {
    uint8_t* payload = HardwareMemory_GetWriteBuffer(h->memory);
    payload[0] = HWFS_BLOCK_DATA;
    Put16(payload + 1, block.next);
    memcpy(payload + 3, block.data, HWFS_DATA_SIZE);
    return HardwareMemory_WriteBlock(h->memory, n) == 0 ? 0 : Fail(HWFS_Error_IOWrite);
}

HWFS_Handle* FileHandle(HWFS* h, int handle) {
    if (handle < 0 || handle >= HWFS_HANDLES || h->handles[handle].entry < 0) {
        Fail(handle < 0 || handle >= HWFS_HANDLES ? HWFS_Error_IndexOutOfRange : HWFS_Error_InvalidOperation);
        return nullptr;
    }
    return &h->handles[handle];
}

void FreeHandle(HWFS_Handle* handle) { *handle = {-1, 0, 0, 0}; }

void SetRoot(HWFS_Entry* root) {
    *root = {};
    root->kind = HWFS_Kind_Directory;
    strcpy(root->name, "/");
}

// Gives the entry an empty first data block, as a truncating open does.
int StartChain(HWFS* h, int entry) {
    uint16_t block = (uint16_t)HardwareMemory_GetFreeBlock(h->memory, 0);
    if (block == 0) return Fail(HWFS_Error_OutOfSpace);
    DataBlock empty{HWFS_BLOCK_DATA, 0, {}};
    if (WriteData(h, block, empty) != 0) return -1;
    h->table[entry].firstBlock = block;
    h->table[entry].size = 0;
    return HWFS_WriteTableIndex(h, entry) == 0 ? 0 : Fail(HWFS_Error_IOWrite);
}

// A chain longer than the store has blocks is a loop written by a damaged store.
uint32_t MaxChain(HWFS* h) { return h->memory->blockCount; }

// Readable data blocks of the chain from first; a damaged block ends it.
uint32_t ChainLength(HWFS* h, uint16_t first) {
    uint32_t n = 0;
    DataBlock b{};
    for (uint16_t block = first; block != 0 && n < MaxChain(h) && ReadData(h, block, &b) == 0; block = b.next) n++;
    return n;
}

// Frees at most limit blocks of the chain from first. A chain that breaks off at a damaged
// block frees what it can; the rest stays marked used until the next mount reclaims it.
void FreeChain(HWFS* h, uint16_t first, uint32_t limit) {
    uint16_t block = first;
    for (uint32_t i = 0; block != 0 && i < limit; i++) {
        DataBlock b{};
        uint16_t next = ReadData(h, block, &b) == 0 ? b.next : 0;
        HardwareMemory_ClearBlock(h->memory, block);
        block = next;
    }
}

// Blocks marked used that no file reaches are what a save cut short leaves behind (its new
// chain, or the old one not yet freed); without this every cut would cost the store blocks.
void ReclaimUnreached(HWFS* h) {
    const uint32_t count = h->memory->blockCount;
    auto* reached = (uint8_t*)WAllocator_Calloc((int32_t)count);
    if (!reached) {
        NLOG_WRN(kTag, "HWFS: no memory to look for unreached blocks");
        return;
    }
    for (uint32_t n = 0; n <= HWFS_TABLE_BLOCKS && n < count; n++) reached[n] = 1;
    for (const HWFS_Entry& e : h->table) {
        if (e.kind != HWFS_Kind_File) continue;
        uint16_t block = e.firstBlock;
        while (block != 0 && block < count && !reached[block]) {
            DataBlock b{};
            int r = ReadData(h, block, &b);
            if (r == -1) break;
            reached[block] = 1;  // also a used block of another type: kept, never guessed at
            if (r != 0) break;
            block = b.next;
        }
    }
    uint32_t freed = 0;
    for (uint32_t n = HWFS_TABLE_BLOCKS + 1; n < count; n++) {
        if (reached[n]) continue;
        const uint8_t* header = HardwareMemory_ReadBlockHeader(h->memory, n);
        if (!header || (header[2] & (HardwareMemory_FLAG_USED | HardwareMemory_FLAG_BAD)) != HardwareMemory_FLAG_USED)
            continue;
        if (HardwareMemory_ClearBlock(h->memory, n) == 0) freed++;
    }
    WAllocator_Free(reached);
    if (freed == 0) return;
    NLOG_WRN(kTag, "HWFS: %u blocks that no file reaches were freed", (unsigned)freed);
    HardwareMemory_Sync(h->memory);
}

}  // namespace

// ---- Start block and table ----

int HWFS_ReadStartBlock(HWFS* h) {
    uint8_t* payload = nullptr;
    if (HardwareMemory_ReadBlock(h->memory, 0, &payload) != 0) return Fail(HWFS_Error_General);
    h->version = payload[0];
    h->magic = Get32(payload + 1);
    if (h->version != HWFS_VERSION) return Fail(HWFS_Error_UnknownVersion);
    if (h->magic != HWFS_MAGIC) return Fail(HWFS_Error_WrongSanity);
    return 0;
}

int HWFS_WriteStartBlock(HWFS* h) {
    uint8_t* payload = HardwareMemory_GetWriteBuffer(h->memory);
    payload[0] = HWFS_VERSION;
    Put32(payload + 1, HWFS_MAGIC);
    if (HardwareMemory_WriteBlock(h->memory, 0) != 0) return Fail(HWFS_Error_IOWrite);
    h->version = HWFS_VERSION;
    h->magic = HWFS_MAGIC;
    return 0;
}

int HWFS_ReadTableBlock(HWFS* h, int k) {
    if (k < 0 || k >= HWFS_TABLE_BLOCKS) return Fail(HWFS_Error_IndexOutOfRange);
    uint8_t* payload = nullptr;
    if (HardwareMemory_ReadBlock(h->memory, (uint32_t)k + 1, &payload) != 0) return Fail(HWFS_Error_IORead);
    for (int i = 0; i < HWFS_ENTRIES_PER_BLOCK; i++) {
        const uint8_t* p = payload + i * HWFS_ENTRY_SIZE;
        HWFS_Entry& e = h->table[k * HWFS_ENTRIES_PER_BLOCK + i];
        e.kind = p[0] <= HWFS_Kind_File ? p[0] : (uint8_t)HWFS_Kind_Free;
        e.parent = Get16(p + 1);
        e.firstBlock = Get16(p + 3);
        memcpy(e.name, p + 5, HWFS_MAX_NAME);
        e.name[HWFS_MAX_NAME] = 0;
        e.size = Get32(p + 13);
        if (e.parent >= HWFS_ENTRIES) e.kind = HWFS_Kind_Free;  // no parent to hang it on
    }
    return 0;
}

int HWFS_WriteTableBlock(HWFS* h, int k) {
    if (k < 0 || k >= HWFS_TABLE_BLOCKS) return Fail(HWFS_Error_IndexOutOfRange);
    uint8_t* payload = HardwareMemory_GetWriteBuffer(h->memory);
    for (int i = 0; i < HWFS_ENTRIES_PER_BLOCK; i++) {
        uint8_t* p = payload + i * HWFS_ENTRY_SIZE;
        const HWFS_Entry& e = h->table[k * HWFS_ENTRIES_PER_BLOCK + i];
        p[0] = e.kind;
        Put16(p + 1, e.parent);
        Put16(p + 3, e.firstBlock);
        memcpy(p + 5, e.name, strnlen(e.name, HWFS_MAX_NAME));
        Put32(p + 13, e.size);
    }
    return HardwareMemory_WriteBlock(h->memory, (uint32_t)k + 1) == 0 ? 0 : Fail(HWFS_Error_IOWrite);
}

int HWFS_WriteTableIndex(HWFS* h, int entry) {
    if (entry < 0 || entry >= HWFS_ENTRIES) return Fail(HWFS_Error_IndexOutOfRange);
    return HWFS_WriteTableBlock(h, entry / HWFS_ENTRIES_PER_BLOCK);
}

int HWFS_LoadTableBlocks(HWFS* h) {
    memset(h->table, 0, sizeof(h->table));
    SetRoot(&h->table[0]);
    int result = 0;
    for (int k = 0; k < HWFS_TABLE_BLOCKS; k++) {
        if (HWFS_ReadTableBlock(h, k) == 0) continue;
        // A damaged table block loses its three entries; the root is kept whatever block 1 held.
        for (int i = 0; i < HWFS_ENTRIES_PER_BLOCK; i++) h->table[k * HWFS_ENTRIES_PER_BLOCK + i] = {};
        if (k == 0) SetRoot(&h->table[0]);
        NLOG_WRN(kTag, "HWFS: table block %d unreadable, its entries are lost", k + 1);
        if (HWFS_WriteTableBlock(h, k) != 0) result = -1;
    }
    if (h->table[0].kind != HWFS_Kind_Directory) {
        SetRoot(&h->table[0]);
        if (HWFS_WriteTableBlock(h, 0) != 0) result = -1;
    }
    return result;
}

// ---- Lifetime ----

int HWFS_Format(HWFS* h) {
    if (HardwareMemory_Format(h->memory) != 0) return Fail(HWFS_Error_IOWrite);
    if (HWFS_WriteStartBlock(h) != 0) return -1;
    memset(h->table, 0, sizeof(h->table));
    SetRoot(&h->table[0]);
    for (int k = 0; k < HWFS_TABLE_BLOCKS; k++)
        if (HWFS_WriteTableBlock(h, k) != 0) return -1;
    return HardwareMemory_Sync(h->memory) == 0 ? 0 : Fail(HWFS_Error_IOWrite);
}

int HWFS_Initialize(HWFS* h, HardwareMemory* memory) {
    memset(h, 0, sizeof(*h));
    h->memory = memory;
    for (HWFS_Handle& handle : h->handles) FreeHandle(&handle);
    if (HWFS_ReadStartBlock(h) != 0) {
        // A store never written (a new file reads as zeros) is formatted as a matter of course.
        const int why = errno;
        const uint8_t* header = HardwareMemory_ReadBlockHeader(memory, 0);
        if (header && header[0] == 0 && header[1] == 0 && header[2] == 0)
            NLOG_INF(kTag, "HWFS: a new store, formatting it");
        else
            NLOG_WRN(kTag, "HWFS: start block %s, formatting the store", HWFS_Error_String[why]);
        return HWFS_Format(h) == 0 ? 0 : -1;
    }
    HWFS_LoadTableBlocks(h);
    ReclaimUnreached(h);
    return 0;
}

int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out) {
    auto* h = (HWFS*)WAllocator_Alloc((int32_t)sizeof(HWFS));
    if (!h) return Fail(HWFS_Error_OutOfMemory);
    if (HWFS_Initialize(h, memory) != 0) {
        WAllocator_Free(h);
        return -1;
    }
    *out = h;
    return 0;
}

void HWFS_Dispose(HWFS* h) {
    if (h) h->memory = nullptr;
}

void HWFS_DisposePtr(HWFS** h) {
    if (!h || !*h) return;
    HWFS_Dispose(*h);
    WAllocator_Free(*h);
    *h = nullptr;
}

// ---- Table ----

int HWFS_Make(HWFS* h, int parent, const char* name, int directory) {
    if (parent < 0 || parent >= HWFS_ENTRIES) return Fail(HWFS_Error_InvalidParent, -1);
    if (!name || strlen(name) > HWFS_MAX_NAME) return Fail(HWFS_Error_NameTooLong, -2);
    for (int i = 0; i < HWFS_ENTRIES; i++) {
        HWFS_Entry& e = h->table[i];
        if (e.kind != HWFS_Kind_Free) continue;
        e.kind = directory ? HWFS_Kind_Directory : HWFS_Kind_File;
        e.parent = (uint16_t)parent;
        e.firstBlock = 0;
        snprintf(e.name, sizeof(e.name), "%s", name);
        HWFS_WriteTableIndex(h, i);
        return i;
    }
    return Fail(HWFS_Error_OutOfTable, -3);
}

int HWFS_TableFindName(HWFS* h, int parent, const char* name) {
    for (int i = 1; i < HWFS_ENTRIES; i++) {
        const HWFS_Entry& e = h->table[i];
        if (e.kind != HWFS_Kind_Free && e.parent == parent && strcmp(e.name, name) == 0) return i;
    }
    return Fail(HWFS_Error_NoSuchFile);
}

int HWFS_TableFindPath(HWFS* h, int start, const char* path, int create, int directory) {
    if (!path || !path[0]) return Fail(HWFS_Error_InvalidPath);
    int current = start;
    const char* p = path;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        const char* end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > HWFS_MAX_NAME) return Fail(HWFS_Error_NameTooLong);
        char name[HWFS_MAX_NAME + 1];
        memcpy(name, p, len);
        name[len] = 0;
        p += len;
        const char* rest = p;
        while (*rest == '/') rest++;
        bool last = *rest == 0;
        int found = HWFS_TableFindName(h, current, name);
        if (found < 0) {
            if (!create) return Fail(HWFS_Error_NoSuchFile);
            found = HWFS_Make(h, current, name, last ? directory : 1);
            if (found < 0) return -1;
        }
        current = found;
    }
    return current;
}

int HWFS_MakeDir(HWFS* h, const char* path) {
    return HWFS_TableFindPath(h, 0, path, 1, 1) >= 0 ? 0 : -1;
}

// ---- Blocks ----

int HWFS_AllocateBlock(HWFS* h, uint16_t block, uint16_t next) {
    DataBlock b{};
    if (ReadData(h, block, &b) != 0) memset(b.data, 0, sizeof(b.data));
    b.type = HWFS_BLOCK_DATA;
    b.next = next;
    if (WriteData(h, block, b) != 0) return -1;
    if (next != 0 && WriteData(h, next, DataBlock{HWFS_BLOCK_DATA, 0, {}}) != 0) return -1;
    return 0;
}

int HWFS_TruncateFileBlocks(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    if (!hd) return -1;
    FreeChain(h, h->table[hd->entry].firstBlock, MaxChain(h));
    h->table[hd->entry].firstBlock = 0;
    return 0;
}

uint16_t HWFS_GetBlockByIndex(HWFS* h, int handle, uint32_t k, int allocate) {
    HWFS_Handle* hd = FileHandle(h, handle);
    if (!hd) return 0;
    uint16_t block = h->table[hd->entry].firstBlock;
    if (block == 0) return (uint16_t)Fail(HWFS_Error_EndOfFile, 0);
    for (uint32_t i = 0; i < k; i++) {
        if (i >= MaxChain(h)) return (uint16_t)Fail(HWFS_Error_InvalidBlockType, 0);
        DataBlock b{};
        int r = ReadData(h, block, &b);
        if (r != 0) return (uint16_t)Fail(r == -1 ? HWFS_Error_IORead : HWFS_Error_InvalidBlockType, 0);
        if (b.next == 0) {
            if (!allocate) return (uint16_t)Fail(HWFS_Error_EndOfFile, 0);
            uint16_t fresh = (uint16_t)HardwareMemory_GetFreeBlock(h->memory, block);
            if (fresh == 0) return (uint16_t)Fail(HWFS_Error_OutOfSpace, 0);
            if (HWFS_AllocateBlock(h, block, fresh) != 0) return 0;
            b.next = fresh;
        }
        block = b.next;
    }
    return block;
}

uint32_t HWFS_GetBlockIndexByOffset(HWFS*, uint32_t offset) { return offset / HWFS_DATA_SIZE; }

// ---- Handles ----

int HWFS_Open(HWFS* h, const char* path, const char* mode) {
    if (!mode || !strpbrk(mode, "wrad")) return Fail(HWFS_Error_InvalidMode);
    const bool truncate = strchr(mode, 'w') != nullptr;
    const bool append = strchr(mode, 'a') != nullptr;
    const bool writable = truncate || append;
    const bool directory = strchr(mode, 'd') != nullptr;
    int entry = HWFS_TableFindPath(h, 0, path, 0, directory);
    if (entry < 0) {
        if (!writable || errno != HWFS_Error_NoSuchFile) return -1;
        entry = HWFS_TableFindPath(h, 0, path, 1, directory);
        if (entry < 0) return -1;
    }
    if (writable)
        for (const HWFS_Handle& other : h->handles)
            if (other.entry == entry && other.writable) return Fail(HWFS_Error_AlreadyOpen);
    int handle = -1;
    for (int i = HWFS_HANDLES - 1; i >= 0 && handle < 0; i--)
        if (h->handles[i].entry < 0) handle = i;
    if (handle < 0) return Fail(HWFS_Error_TooManyFiles);
    HWFS_Handle& hd = h->handles[handle];
    hd = {entry, (uint8_t)directory, (uint8_t)writable, 0};
    if (directory) return handle;
    HWFS_Entry& e = h->table[entry];
    int r = 0;
    if (truncate) {
        HWFS_TruncateFileBlocks(h, handle);
        r = StartChain(h, entry);
    } else if (append) {
        hd.offset = e.size;
        if (e.firstBlock == 0) r = StartChain(h, entry);
    }
    if (r != 0) {
        int code = errno;
        FreeHandle(&hd);
        return Fail(code);
    }
    return handle;
}

int HWFS_Close(HWFS* h, int handle) {
    if (handle < 0 || handle >= HWFS_HANDLES) return Fail(HWFS_Error_IndexOutOfRange);
    bool wrote = h->handles[handle].entry >= 0 && h->handles[handle].writable;
    FreeHandle(&h->handles[handle]);
    if (wrote && HardwareMemory_Sync(h->memory) != 0) return Fail(HWFS_Error_IOWrite);
    return 0;
}

int HWFS_Replace(HWFS* h, const char* path, const void* bytes, uint32_t length) {
    if (!bytes && length > 0) return Fail(HWFS_Error_InvalidOperation);
    int entry = HWFS_TableFindPath(h, 0, path, 0, 0);
    if (entry < 0) {
        if (errno != HWFS_Error_NoSuchFile) return -1;
        entry = HWFS_TableFindPath(h, 0, path, 1, 0);
        if (entry < 0) return -1;
    }
    if (entry >= HWFS_ENTRIES) return Fail(HWFS_Error_IndexOutOfRange);
    HWFS_Entry& e = h->table[entry];
    if (e.kind != HWFS_Kind_File) return Fail(HWFS_Error_InvalidOperation);
    for (const HWFS_Handle& other : h->handles)
        if (other.entry == entry && other.writable) return Fail(HWFS_Error_AlreadyOpen);
    const uint32_t count = length == 0 ? 1 : (length + HWFS_DATA_SIZE - 1) / HWFS_DATA_SIZE;
    if (count > MaxChain(h)) return Fail(HWFS_Error_OutOfSpace);
    // Counted before any block is taken: a damaged old chain may point at a free block, which
    // the new chain could take and which must then not be freed with the old one.
    const uint16_t oldFirst = e.firstBlock;
    const uint32_t oldSize = e.size;
    const uint32_t oldBlocks = ChainLength(h, oldFirst);

    // Back to front, so that every block is written once with its next already known. Nothing
    // reaches these blocks until the entry is switched to them.
    const auto* from = (const uint8_t*)bytes;
    uint16_t first = 0;
    for (uint32_t k = count; k-- > 0;) {
        uint16_t block = (uint16_t)HardwareMemory_GetFreeBlock(h->memory, 0);
        if (block == 0) {
            FreeChain(h, first, count);
            return Fail(HWFS_Error_OutOfSpace);
        }
        DataBlock b{HWFS_BLOCK_DATA, first, {}};
        const uint32_t at = k * HWFS_DATA_SIZE;
        const uint32_t left = length > at ? length - at : 0;
        if (left) memcpy(b.data, from + at, left < (uint32_t)HWFS_DATA_SIZE ? left : (uint32_t)HWFS_DATA_SIZE);
        if (WriteData(h, block, b) != 0) {
            HardwareMemory_ClearBlock(h->memory, block);
            FreeChain(h, first, count);
            return Fail(HWFS_Error_IOWrite);
        }
        first = block;
    }
    if (HardwareMemory_Sync(h->memory) != 0) {
        FreeChain(h, first, count);
        return Fail(HWFS_Error_IOWrite);
    }

    // One table block write switches the entry from the old chain to the new one.
    e.firstBlock = first;
    e.size = length;
    if (HWFS_WriteTableIndex(h, entry) != 0) {
        e.firstBlock = oldFirst;
        e.size = oldSize;
        // Put the old entry back; when even that fails, the store's table decides at the next
        // mount which chain is kept, and the other one is reclaimed there.
        if (HWFS_WriteTableIndex(h, entry) == 0) FreeChain(h, first, count);
        return Fail(HWFS_Error_IOWrite);
    }
    // Until the switch is synced a power cut may still bring back the old entry: its chain stays.
    if (HardwareMemory_Sync(h->memory) != 0) return Fail(HWFS_Error_IOWrite);
    FreeChain(h, oldFirst, oldBlocks);
    return 0;
}

int HWFS_Write(HWFS* h, int handle, const void* bytes, uint32_t length) {
    HWFS_Handle* hd = FileHandle(h, handle);
    if (!hd) return -1;
    if (!hd->writable || hd->directory) return Fail(HWFS_Error_InvalidOperation);
    if (length == 0) return 0;
    HWFS_Entry& e = h->table[hd->entry];
    if (e.firstBlock == 0 && StartChain(h, hd->entry) != 0) return -1;
    if (hd->offset + length > e.size) {
        e.size = hd->offset + length;
        if (HWFS_WriteTableIndex(h, hd->entry) != 0) return -1;
    }

    // Walk to the block that holds the offset, extending the chain where it ends early.
    uint16_t block = e.firstBlock;
    for (uint32_t i = 0, k = hd->offset / HWFS_DATA_SIZE; i < k; i++) {
        if (i >= MaxChain(h)) return Fail(HWFS_Error_InvalidBlockType);
        DataBlock b{};
        int r = ReadData(h, block, &b);
        if (r == -2) return Fail(HWFS_Error_InvalidBlockType);
        uint16_t next = r == 0 ? b.next : 0;
        if (next == 0) {
            next = (uint16_t)HardwareMemory_GetFreeBlock(h->memory, block);
            if (next == 0) return Fail(HWFS_Error_OutOfSpace);
            if (HWFS_AllocateBlock(h, block, next) != 0) return -1;
        }
        block = next;
    }

    const uint8_t* from = (const uint8_t*)bytes;
    uint32_t position = hd->offset % HWFS_DATA_SIZE;
    while (length > 0) {
        DataBlock b{};
        int r = ReadData(h, block, &b);
        if (r == -1) return Fail(HWFS_Error_IORead);
        if (r == -2) return Fail(HWFS_Error_InvalidBlockType);
        uint32_t n = HWFS_DATA_SIZE - position < length ? HWFS_DATA_SIZE - position : length;
        if (b.next == 0 && length > n) {
            uint16_t fresh = (uint16_t)HardwareMemory_GetFreeBlock(h->memory, block);
            if (fresh == 0) return Fail(HWFS_Error_OutOfSpace);
            if (WriteData(h, fresh, DataBlock{HWFS_BLOCK_DATA, 0, {}}) != 0) return -1;
            b.next = fresh;
        }
        memcpy(b.data + position, from, n);
        if (WriteData(h, block, b) != 0) return -1;
        hd->offset += n;
        from += n;
        length -= n;
        position = 0;
        block = b.next;
    }
    return 0;
}

int HWFS_Read(HWFS* h, int handle, void* bytes, uint32_t length) {
    HWFS_Handle* hd = FileHandle(h, handle);
    if (!hd) return -1;
    if (hd->writable || hd->directory) return Fail(HWFS_Error_InvalidOperation);
    const HWFS_Entry& e = h->table[hd->entry];
    if (hd->offset >= e.size) return Fail(HWFS_Error_EndOfFile);
    // Bytes past the size are left-overs of an earlier, longer content: never handed out.
    if (length > e.size - hd->offset) length = e.size - hd->offset;
    uint16_t block = e.firstBlock;
    for (uint32_t i = 0, k = hd->offset / HWFS_DATA_SIZE; i < k; i++) {
        DataBlock b{};
        int r = ReadData(h, block, &b);
        if (r == -1) return Fail(HWFS_Error_IORead);
        if (r == -2 || b.next == 0 || i >= MaxChain(h)) return Fail(HWFS_Error_InvalidBlockType);
        block = b.next;
    }
    uint8_t* to = (uint8_t*)bytes;
    uint32_t copied = 0, position = hd->offset % HWFS_DATA_SIZE;
    while (copied < length && block != 0) {
        DataBlock b{};
        int r = ReadData(h, block, &b);
        if (r == -1) return Fail(HWFS_Error_IORead);
        if (r == -2) return Fail(HWFS_Error_InvalidBlockType);
        uint32_t n = HWFS_DATA_SIZE - position < length - copied ? HWFS_DATA_SIZE - position : length - copied;
        memcpy(to + copied, b.data + position, n);
        copied += n;
        hd->offset += n;
        position = 0;
        block = b.next;
    }
    return (int)copied;
}

int HWFS_Seek(HWFS* h, int handle, int32_t delta) {
    HWFS_Handle* hd = FileHandle(h, handle);
    if (!hd) return -1;
    if (hd->directory) return Fail(HWFS_Error_InvalidOperation);
    int64_t target = (int64_t)hd->offset + delta;
    uint32_t size = h->table[hd->entry].size;
    if (target < 0) target = 0;
    if (target > size) {
        hd->offset = size;
        return Fail(HWFS_Error_EndOfFile);
    }
    hd->offset = (uint32_t)target;
    return 0;
}

int HWFS_Fill(HWFS* h, int handle, uint8_t byte, uint32_t count) {
    uint8_t chunk[HWFS_DATA_SIZE];
    memset(chunk, byte, sizeof(chunk));
    while (count > 0) {
        uint32_t n = count < (uint32_t)HWFS_DATA_SIZE ? count : (uint32_t)HWFS_DATA_SIZE;
        if (HWFS_Write(h, handle, chunk, n) != 0) return -1;
        count -= n;
    }
    return 0;
}

int HWFS_Delete(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    if (!hd) return -1;
    if (!hd->directory && !hd->writable) return Fail(HWFS_Error_InvalidOperation);
    int entry = hd->entry;
    if (entry == 0) return Fail(HWFS_Error_InvalidOperation);  // the root stays
    if (!hd->directory) HWFS_TruncateFileBlocks(h, handle);
    // The size goes too: an entry made later in this slot starts empty.
    h->table[entry] = {};
    int r = HWFS_WriteTableIndex(h, entry);
    int closed = HWFS_Close(h, handle);
    return r == 0 && closed == 0 ? 0 : Fail(HWFS_Error_IOWrite);
}

// ---- Accessors ----

uint32_t HWFS_GetSize(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    return hd ? h->table[hd->entry].size : 0;
}
uint32_t HWFS_GetOffset(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    return hd ? hd->offset : 0;
}
uint16_t HWFS_GetStartBlock(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    return hd ? h->table[hd->entry].firstBlock : 0;
}
const char* HWFS_GetName(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    snprintf(g_HWFS_Buffer, sizeof(g_HWFS_Buffer), "%s", hd ? h->table[hd->entry].name : "");
    return g_HWFS_Buffer;
}
const char* HWFS_GetPathFromTableIndex(HWFS* h, int entry) {
    int chain[HWFS_ENTRIES];
    int depth = 0;
    for (int e = entry; e > 0 && e < HWFS_ENTRIES && depth < HWFS_ENTRIES; e = h->table[e].parent) chain[depth++] = e;
    size_t at = 0;
    g_HWFS_Buffer[0] = 0;
    for (int i = depth - 1; i >= 0 && at < sizeof(g_HWFS_Buffer) - 1; i--) {
        int n = snprintf(g_HWFS_Buffer + at, sizeof(g_HWFS_Buffer) - at, "/%s", h->table[chain[i]].name);
        if (n < 0) break;
        at += (size_t)n;
    }
    if (depth == 0) strcpy(g_HWFS_Buffer, "/");
    return g_HWFS_Buffer;
}
const char* HWFS_GetPath(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    return HWFS_GetPathFromTableIndex(h, hd ? hd->entry : 0);
}
const char* HWFS_GetParentPath(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    return HWFS_GetPathFromTableIndex(h, hd ? h->table[hd->entry].parent : 0);
}
int HWFS_IsRoot(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    return hd && hd->entry == 0 ? 1 : 0;
}

static void ListBelow(HWFS* h, int entry, int depth) {
    if (depth > HWFS_ENTRIES) return;
    for (int i = 1; i < HWFS_ENTRIES; i++) {
        const HWFS_Entry& e = h->table[i];
        if (e.kind == HWFS_Kind_Free || e.parent != entry) continue;
        NLOG_INF(kTag, "%*s%s%s %u", depth * 2, "", e.name, e.kind == HWFS_Kind_Directory ? "/" : "", (unsigned)e.size);
        if (e.kind == HWFS_Kind_Directory) ListBelow(h, i, depth + 1);
    }
}
void HWFS_TableList(HWFS* h, int entry) { ListBelow(h, entry, 0); }
void HWFS_LS(HWFS* h, int handle) {
    HWFS_Handle* hd = FileHandle(h, handle);
    if (hd) HWFS_TableList(h, hd->entry);
}

// ---- Console ----

int HWFS_NewGUI(HWFS* h, HWFS_Console* console) {
    console->hwfs = h;
    console->file = -1;
    console->directory = HWFS_Open(h, "/", "d");
    return console->directory >= 0 ? 0 : Fail(HWFS_Error_RootNotFound);
}

int HWFS_GUI_ParseWords(char* line, char** words, int max) {
    int count = 0;
    char* p = line;
    while (*p && count < max) {
        while (*p == ' ') *p++ = 0;
        if (!*p) break;
        words[count++] = p;
        bool quoted = false;
        while (*p && (quoted || *p != ' ')) {
            if (*p == '"') quoted = !quoted;
            p++;
        }
    }
    return count;
}

int HWFS_GUI_RunCommand(HWFS_Console* c, const char* text) {
    char line[HWFS_BUFFER_SIZE];
    snprintf(line, sizeof(line), "%s", text ? text : "");
    char* w[4] = {};
    int n = HWFS_GUI_ParseWords(line, w, 4);
    if (n == 0) return -1;
    const char* cmd = w[0];
    if (!strcmp(cmd, "q") || !strcmp(cmd, "quit") || !strcmp(cmd, "exit")) return 1;
    HWFS* h = c->hwfs;
    char path[HWFS_BUFFER_SIZE];
    auto relative = [&](const char* name) {
        snprintf(path, sizeof(path), "%s/%s", HWFS_GetPath(h, c->directory), name ? name : "");
        return path;
    };
    int r = 0;
    if (!strcmp(cmd, "format")) r = HWFS_Format(h);
    else if (!strcmp(cmd, "ls")) HWFS_LS(h, c->directory);
    else if (!strcmp(cmd, "cd")) {
        const char* target = n < 2 ? "/" : !strcmp(w[1], "..") ? HWFS_GetParentPath(h, c->directory) : relative(w[1]);
        if (target != path) snprintf(path, sizeof(path), "%s", target);
        int d = HWFS_Open(h, path, "d");
        if (d >= 0) {
            HWFS_Close(h, c->directory);
            c->directory = d;
        } else r = -1;
    } else if (!strcmp(cmd, "mkdir") && n >= 2) r = HWFS_MakeDir(h, relative(w[1]));
    else if (!strcmp(cmd, "open") && n >= 3 && c->file < 0) {
        c->file = HWFS_Open(h, relative(w[1]), w[2]);
        r = c->file >= 0 ? 0 : -1;
    } else if (!strcmp(cmd, "write") && n >= 2) r = HWFS_Write(h, c->file, w[1], (uint32_t)strlen(w[1]));
    else if (!strcmp(cmd, "read") && n >= 2) {
        uint8_t bytes[HWFS_BUFFER_SIZE];
        uint32_t want = (uint32_t)strtoul(w[1], nullptr, 10);
        uint32_t size = HWFS_GetSize(h, c->file);
        want = want < size ? want : size;
        want = want < sizeof(bytes) ? want : (uint32_t)sizeof(bytes);
        int got = HWFS_Read(h, c->file, bytes, want);
        if (got < 0) r = -1;
        for (int i = 0; i < got; i++) snprintf(path + 2 * (i % 64), 3, "%02x", bytes[i]);
        if (got > 0) NLOG_INF(kTag, "%s", path);
    } else if (!strcmp(cmd, "seek") && n >= 2) r = HWFS_Seek(h, c->file, (int32_t)strtol(w[1], nullptr, 10));
    else if (!strcmp(cmd, "fill") && n >= 3)
        r = HWFS_Fill(h, c->file, (uint8_t)strtoul(w[1], nullptr, 0), (uint32_t)strtoul(w[2], nullptr, 10));
    else if (!strcmp(cmd, "delete")) {
        r = HWFS_Delete(h, c->file);
        c->file = -1;
    } else if (!strcmp(cmd, "close")) {
        r = HWFS_Close(h, c->file);
        c->file = -1;
    } else if (!strcmp(cmd, "free")) NLOG_INF(kTag, "%u free blocks", (unsigned)HardwareMemory_CountFreeBlocks(h->memory));
    else if (strcmp(cmd, "offset") && strcmp(cmd, "size") && strcmp(cmd, "block") && strcmp(cmd, "file") &&
             strcmp(cmd, "directory"))
        NLOG_ERR(kTag, "Unknown command \"%s\"", cmd);
    if (r != 0) NLOG_ERR(kTag, "error: %s", HWFS_Error_String[errno >= 0 && errno < 22 ? errno : 1]);
    return 0;
}
