#include "Libs/TimeSeries/TimeSeries.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Folder.h"
#include "Libs/Memory.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {
constexpr const char* kTag = "TimeSeries";
constexpr const char* kFolder = "TS";
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;  // block-file offsets are 32-bit
constexpr int kScratch = 136;                     // room for the 129-byte raw STRING and BUFFER forms
constexpr uint32_t kMaxGroupBytes = 1024 + 2;     // a STRING group

// Descriptors of every open series file, for the flush from a signal handler. A slot holds
// fd + 1 (0 = free); it is filled after the file is opened and cleared before it is closed, so
// the handler never meets a descriptor that is closed or already reused.
constexpr int kMaxDescriptors = 1024;
volatile sig_atomic_t s_descriptors[kMaxDescriptors];
bool s_tableFullLogged = false;

void TrackDescriptor(int fd)
{
    if (fd < 0) return;
    for (int i = 0; i < kMaxDescriptors; i++) {
        if (s_descriptors[i] == 0) {
            s_descriptors[i] = fd + 1;
            return;
        }
    }
    if (!s_tableFullLogged) {
        s_tableFullLogged = true;
        NLOG_WRN(kTag, "More than %d series open: the signal-time flush misses some (each sample is synced anyway)", kMaxDescriptors);
    }
}

void UntrackDescriptor(int fd)
{
    if (fd < 0) return;
    for (int i = 0; i < kMaxDescriptors; i++) {
        if (s_descriptors[i] == fd + 1) {
            s_descriptors[i] = 0;
            return;
        }
    }
}

bool ValidType(uint8_t type) { return type < ComValue_Type_COUNT; }
uint64_t BitSize(uint8_t type) { return ValidType(type) ? (uint64_t)ComValue_Type_BitSize[type] : 0; }
// Bytes of one group: 8 samples of b bits are b bytes, then the presence and second flag bytes.
uint64_t GroupBytes(uint8_t type) { return BitSize(type) + 2; }
// Bytes one slot occupies (BOOL slots share one byte).
uint32_t SlotBytes(uint8_t type) { return type == ComValue_Type_BOOL ? 1u : (uint32_t)(BitSize(type) / 8); }

char* JoinPath(const char* a, const char* b)
{
    size_t n = strlen(a) + strlen(b) + 1;
    char* p = (char*)WAllocator_Alloc((int32_t)n);
    if (p) snprintf(p, n, "%s%s", a, b);
    return p;
}

// The companion that holds the header being written, so that a torn header is completed
// from it on the next open.
void HeadPath(const TimeSeries* ts, char* out, size_t size) { snprintf(out, size, "%s.head", ts->path); }

// The series files holding a descriptor, in no order; each record knows when it was last used.
TimeSeries* s_open[TimeSeries_OPEN_FILES];
int s_openCount = 0;
uint64_t s_useCount = 0;
bool s_openFailureLogged = false;  // one report per run of failed opens

void Remember(TimeSeries* ts)
{
    ts->lastUse = ++s_useCount;
    if (s_openCount < TimeSeries_OPEN_FILES) s_open[s_openCount++] = ts;
}

void Forget(const TimeSeries* ts)
{
    for (int i = 0; i < s_openCount; i++) {
        if (s_open[i] != ts) continue;
        s_open[i] = s_open[--s_openCount];
        s_open[s_openCount] = nullptr;
        return;
    }
}

// Closes the stream of a cold series and keeps its record (path and tracked size): every write
// was flushed and synced before it returned, so nothing waits in the stream. The read cache is
// dropped with it, so that cold series hold no memory beyond their records.
void Park(TimeSeries* ts)
{
    Forget(ts);
    WAllocator_Free(ts->cache);
    ts->cache = nullptr;
    ts->cacheLength = 0;
    if (!ts->file || !ts->file->file) return;
    UntrackDescriptor(ts->fd);
    ts->fd = -1;
    // A close that fails after the syncs loses nothing: the bytes are on the card already.
    FileEEPROM_Close(ts->file);
}

// Room for one more open file: the least recently used ones are closed.
void MakeRoom()
{
    while (s_openCount >= TimeSeries_OPEN_FILES) {
        int oldest = 0;
        for (int i = 1; i < s_openCount; i++)
            if (s_open[i]->lastUse < s_open[oldest]->lastUse) oldest = i;
        Park(s_open[oldest]);
    }
}

void ParkAll(const TimeSeries* except)
{
    for (int i = s_openCount - 1; i >= 0; i--)
        if (s_open[i] != except) Park(s_open[i]);
}

// Runs an open of ts's file (first open or reopen) within the bound. When it fails while other
// series files are open, the process may be out of descriptors: those are closed and the open
// is tried once more. Reported once until the cache is full again.
template <class Open>
int OpenWithin(TimeSeries* ts, Open open)
{
    MakeRoom();
    int rc = open();
    if (rc < 0 && rc != -1 && s_openCount > 0) {
        const int others = s_openCount;
        ParkAll(ts);
        rc = open();
        if (!s_openFailureLogged) {
            s_openFailureLogged = true;
            NLOG_WRN(kTag, "Opening %s failed with %d series files open; they were closed, and the open %s",
                     ts->path, others, rc < 0 ? "failed again" : "succeeded");
        }
    }
    if (rc < 0) return rc;
    ts->fd = fileno(ts->file->file);
    TrackDescriptor(ts->fd);
    Remember(ts);
    // Descriptors are plentiful again once the cache is full: a later shortage is news.
    if (s_openCount == TimeSeries_OPEN_FILES) s_openFailureLogged = false;
    return rc;
}

// True when the series has a file and its stream is open, opening it again after it went cold.
bool FileOpen(TimeSeries* ts)
{
    if (!ts->file) return false;
    if (ts->file->file) {
        ts->lastUse = ++s_useCount;
        return true;
    }
    return OpenWithin(ts, [ts] { return FileEEPROM_Open(ts->file) < 0 ? -2 : 0; }) >= 0;
}

int OpenFile(TimeSeries* ts)
{
    int rc = OpenWithin(ts, [ts] { return FileEEPROM_InitializePtr(ts->path, &ts->file); });
    if (rc < 0) ts->file = nullptr;
    return rc;
}

void CloseFile(TimeSeries* ts)
{
    Forget(ts);
    WAllocator_Free(ts->cache);
    ts->cache = nullptr;
    ts->cacheLength = 0;
    if (!ts->file) return;
    UntrackDescriptor(ts->fd);
    ts->fd = -1;
    if (ts->file->file) File_Sync(ts->file->file);
    FileEEPROM_DisposePtr(&ts->file);
}

bool CacheHolds(const TimeSeries* ts, uint64_t offset, uint32_t n)
{
    return ts->cacheLength > 0 && offset >= ts->cacheOffset && offset + n <= (uint64_t)ts->cacheOffset + ts->cacheLength;
}

// Loads the block that holds offset .. offset + n (n is at most one group), aligned to the
// block size unless the bytes straddle a block boundary. Every write goes through the same
// stream and is flushed before it returns, so the descriptor sees what the record wrote.
bool FillCache(TimeSeries* ts, uint64_t offset, uint32_t n)
{
    if (!ts->cache) ts->cache = (uint8_t*)WAllocator_Alloc(TimeSeries_READ_CACHE);
    if (!ts->cache) return false;
    uint64_t at = offset - offset % TimeSeries_READ_CACHE;
    if (offset + n > at + TimeSeries_READ_CACHE) at = offset;
    ts->cacheLength = 0;
    ssize_t got;
    do {
        got = pread(fileno(ts->file->file), ts->cache, TimeSeries_READ_CACHE, (off_t)at);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    ts->cacheOffset = (uint32_t)at;
    ts->cacheLength = (uint32_t)got;
    return true;
}

// The bytes at offset, zero-filled past the end of the file: n when all of them are in the
// file, else what FileEEPROM_Read answers (a shorter count or a negative result). The cached
// block serves them when it holds them; fill loads it first (the readers do: a writer's one
// read per sample is not worth a block of memory for every series being logged).
int ReadAt(TimeSeries* ts, uint64_t offset, void* bytes, uint32_t n, bool fill = false)
{
    if (!FileOpen(ts) || offset + n > kMaxFileSize) return -1;
    if (n > 0 && n <= TimeSeries_READ_CACHE &&
        (CacheHolds(ts, offset, n) || (fill && FillCache(ts, offset, n) && CacheHolds(ts, offset, n)))) {
        memcpy(bytes, ts->cache + (offset - ts->cacheOffset), n);
        return (int)n;
    }
    return FileEEPROM_Read(ts->file, (uint32_t)offset, bytes, n);
}

// Writes n bytes (flushed, not synced) and keeps the read cache true to the file: the bytes
// are copied in where they overlap it, and a failed write or a gap inside its block drops it.
bool WriteAt(TimeSeries* ts, uint64_t offset, const void* bytes, uint32_t n)
{
    if (!FileOpen(ts) || offset + n > kMaxFileSize) return false;
    const bool written = FileEEPROM_Write(ts->file, (uint32_t)offset, bytes, n) == (int)n;
    const uint64_t begin = ts->cacheOffset;
    const uint64_t held = begin + ts->cacheLength;
    if (ts->cacheLength == 0 || offset + n <= begin || offset >= begin + TimeSeries_READ_CACHE) return written;
    if (!written || offset > held) {
        ts->cacheLength = 0;
        return written;
    }
    const uint64_t from = offset > begin ? offset : begin;
    const uint64_t to = offset + n < begin + TimeSeries_READ_CACHE ? offset + n : begin + TimeSeries_READ_CACHE;
    memcpy(ts->cache + (from - begin), (const uint8_t*)bytes + (from - offset), (size_t)(to - from));
    if (to > held) ts->cacheLength = (uint32_t)(to - begin);
    return true;
}

// Writes n bytes and syncs them; false on any failure or short write.
bool WriteSynced(TimeSeries* ts, uint64_t offset, const void* bytes, uint32_t n)
{
    return WriteAt(ts, offset, bytes, n) && File_Sync(ts->file->file) == 0;
}

// The tracked size, kept while the file is cold: only this record writes the file.
uint64_t FileSize(const TimeSeries* ts) { return ts->file && ts->file->size > 0 ? (uint64_t)ts->file->size : 0; }

// A ring's groups all fit in one block file, as SetCircular makes them; a capacity read from
// the card that passes it describes no ring this program wrote.
bool RingFitsAFile(const TimeSeries* ts)
{
    return ts->capacity / TimeSeries_GROUP_SLOTS <= (kMaxFileSize - ts->headerSize) / GroupBytes(ts->valueType);
}

uint32_t HeaderSizeOf(uint8_t version) { return version >= 3 ? TimeSeries_HEADER_SIZE : TimeSeries_HEADER_SIZE_V2; }

// The version a header is written with: a new record (version 0, 68-byte header) becomes 3;
// a file read in an older version keeps it, since its groups begin right after its 52 bytes.
uint8_t WrittenVersion(const TimeSeries* ts)
{
    if (ts->version == 0 && ts->headerSize != TimeSeries_HEADER_SIZE_V2) return TimeSeries_VERSION;
    return ts->version;
}

// Serialises the header fields into h (68 or 52 bytes) and stores the CRC in the record.
uint32_t Encode(TimeSeries* ts, uint8_t* h)
{
    uint8_t version = WrittenVersion(ts);
    uint32_t size = HeaderSizeOf(version);
    memset(h, 0, TimeSeries_HEADER_SIZE);
    h[0] = version;
    memcpy(h + 1, ts->headerUuid, uuid_SIZE);
    uint32_t at = 17;
    at += Memory_UInt64ToBuffer(&ts->start, h + at);
    at += Memory_UInt64ToBuffer(&ts->end, h + at);
    at += Memory_UInt64ToBuffer(&ts->interval, h + at);
    if (version >= 3) {
        at += Memory_UInt64ToBuffer(&ts->capacity, h + at);
        at += Memory_UInt64ToBuffer(&ts->ringStartGroup, h + at);
    }
    h[at++] = ts->valueType;
    memcpy(h + at, ts->unit, TimeSeries_UNIT_SIZE);  // NUL-padded in memory
    at += TimeSeries_UNIT_SIZE;
    ts->crc = crc16(0xFFFF, h + 1, at - 1);
    at += Memory_UInt16ToBuffer(&ts->crc, h + at);
    return at == size ? size : 0;
}

// Checks and decodes a header image of n bytes into the record's header fields.
// 0; -1 short; -2 version above 3; -3 CRC mismatch; -4 a field out of range (both logged when
// log is set).
int Decode(TimeSeries* ts, const uint8_t* h, uint32_t n, bool log)
{
    if (n < 1) return -1;
    uint8_t version = h[0];
    if (version > TimeSeries_VERSION) return -2;
    uint32_t size = HeaderSizeOf(version);
    if (n < size) return -1;
    uint16_t stored = 0;
    Memory_ParseUInt16(h + size - 2, &stored);
    uint16_t computed = crc16(0xFFFF, h + 1, size - 3);
    if (computed != stored) {
        if (log) NLOG_ERR(kTag, "crc error: %u != %u", (unsigned)computed, (unsigned)stored);
        return -3;
    }
    ts->version = version;
    memcpy(ts->headerUuid, h + 1, uuid_SIZE);
    uint32_t at = 17;
    at += Memory_ParseUInt64(h + at, &ts->start);
    at += Memory_ParseUInt64(h + at, &ts->end);
    at += Memory_ParseUInt64(h + at, &ts->interval);
    ts->capacity = 0;
    ts->ringStartGroup = 0;
    if (version >= 3) {
        at += Memory_ParseUInt64(h + at, &ts->capacity);
        at += Memory_ParseUInt64(h + at, &ts->ringStartGroup);
    }
    ts->valueType = h[at++];
    memset(ts->unit, 0, sizeof(ts->unit));
    memcpy(ts->unit, h + at, TimeSeries_UNIT_SIZE);
    ts->crc = stored;
    ts->headerSize = size;
    // A sound check does not make sound fields: refuse what Create and SetCircular refuse, so
    // that no step over slots or groups can wrap.
    const char* bad = nullptr;
    if (ts->interval == 0 || ts->interval >= TimeSeries_TIME_HORIZON_MS) bad = "interval";
    else if (ts->start >= TimeSeries_TIME_HORIZON_MS) bad = "start";
    else if (!ValidType(ts->valueType)) bad = "value type";
    else if (ts->capacity != 0 && (ts->capacity % TimeSeries_GROUP_SLOTS != 0 || !RingFitsAFile(ts)))
        bad = "ring capacity";
    else if (ts->capacity != 0 && ts->ringStartGroup > ts->start / (TimeSeries_GROUP_SLOTS * ts->interval))
        bad = "ring start group";
    if (bad) {
        if (log) NLOG_ERR(kTag, "header field out of range: %s", bad);
        return -4;
    }
    return 0;
}

void ClearHeader(TimeSeries* ts)
{
    ts->version = 0;
    memset(ts->headerUuid, 0, sizeof(ts->headerUuid));
    ts->start = ts->end = ts->interval = ts->capacity = ts->ringStartGroup = 0;
    ts->valueType = 0;
    memset(ts->unit, 0, sizeof(ts->unit));
    ts->crc = 0;
    ts->headerSize = TimeSeries_HEADER_SIZE;
}

// A sound header image from the companion file, or 0 bytes.
uint32_t ReadCompanion(TimeSeries* ts, uint8_t* h)
{
    char head[Folder_BUFFER_SIZE];
    HeadPath(ts, head, sizeof(head));
    if (!File_Exist(head)) return 0;
    FILE* f = nullptr;
    if (File_Open(&f, head, "rb") != 0) return 0;
    int n = File_ReadAll(f, h, TimeSeries_HEADER_SIZE);
    File_Close(f);
    if (n <= 0) return 0;
    TimeSeries probe {};
    if (Decode(&probe, h, (uint32_t)n, false) != 0) return 0;
    return probe.headerSize;
}

void RemoveCompanion(TimeSeries* ts)
{
    char head[Folder_BUFFER_SIZE];
    HeadPath(ts, head, sizeof(head));
    if (File_Exist(head)) File_Remove(head);
}

// The file is never deleted for a bad header: years of samples may follow it. It is moved
// aside under a new name, and the next open starts a new series in its place.
void KeepAside(TimeSeries* ts, int why)
{
    CloseFile(ts);
    char aside[Folder_BUFFER_SIZE];
    snprintf(aside, sizeof(aside), "%s.%llu.damaged", ts->path, (unsigned long long)SystemTimeMS(nullptr));
    if (File_Rename(ts->path, aside) == 0)
        NLOG_ERR(kTag, "Header of %s unusable (%d): file kept as %s", ts->path, why, aside);
    else
        NLOG_ERR(kTag, "Header of %s unusable (%d) and the file could not be moved aside", ts->path, why);
}

// Restores the header from its companion: the write it guards was interrupted.
bool CompleteFromCompanion(TimeSeries* ts)
{
    uint8_t h[TimeSeries_HEADER_SIZE];
    uint32_t n = ReadCompanion(ts, h);
    if (n == 0) return false;
    if (!WriteSynced(ts, 0, h, n)) return false;
    if (TimeSeries_ReadHeader(ts) != 0) return false;
    NLOG_WRN(kTag, "Header of %s completed from its companion", ts->path);
    RemoveCompanion(ts);
    return true;
}

// Cuts the file to nothing (creating it when missing); the caller writes the header.
int CutFile(TimeSeries* ts)
{
    if (Folder_Create(kFolder) < 0) return -1;
    CloseFile(ts);
    FILE* f = nullptr;
    if (File_Open(&f, ts->path, "wb") != 0 || File_Close(f) != 0) return -1;
    return OpenFile(ts) < 0 ? -1 : 0;
}

// Full-width product and sum without wrapping, capped at the horizon.
uint64_t CappedAdd(uint64_t base, uint64_t count, uint64_t unit)
{
    uint64_t v = 0;
    if (__builtin_mul_overflow(count, unit, &v) || __builtin_add_overflow(base, v, &v)) return TimeSeries_TIME_HORIZON_MS;
    return v >= TimeSeries_TIME_HORIZON_MS ? TimeSeries_TIME_HORIZON_MS : v;
}

int ReturnSet(int rc, uint64_t* time, uint64_t slotTime)
{
    if (rc >= 0 && time) *time = slotTime;
    return rc;
}
}  // namespace

int TimeSeries_Initialize(TimeSeries* ts, const char* uuidText)
{
    if (!ts) return -2;
    memset(ts, 0, sizeof(*ts));
    ts->fd = -1;
    ClearHeader(ts);
    if (!uuidText || uuid_Parse(&ts->id, uuidText) != 0) return -6;
    if (Folder_Create(kFolder) < 0) return -1;
    char name[64];
    snprintf(name, sizeof(name), "/%s.ts", ts->id.text);
    ts->path = JoinPath(kFolder, name);
    if (!ts->path) return -2;
    // A missing file stays missing until the series is created.
    if (!File_Exist(ts->path)) return 1;
    int rc = OpenFile(ts);
    if (rc == -1) return -2;
    if (rc < 0) return -3;
    if (rc == 1) {
        // Empty: new, unless the header write that follows the cut was interrupted.
        if (CompleteFromCompanion(ts)) return 0;
        return 1;
    }
    int header = TimeSeries_ReadHeader(ts);
    if (header == 0) return 0;
    if (CompleteFromCompanion(ts)) return 0;
    KeepAside(ts, header);
    ClearHeader(ts);
    return -4;
}

int TimeSeries_InitializePtr(const char* uuidText, TimeSeries** out)
{
    if (!out) return -2;
    TimeSeries* ts = (TimeSeries*)WAllocator_Calloc((int32_t)sizeof(TimeSeries));
    if (!ts) return -1;
    int rc = TimeSeries_Initialize(ts, uuidText);
    if (rc < 0) {
        TimeSeries_Dispose(ts);
        WAllocator_Free(ts);
        return rc == -2 ? -1 : -2;
    }
    *out = ts;
    return rc;
}

int TimeSeries_Create(TimeSeries* ts, uint64_t start, uint64_t interval, uint8_t valueType)
{
    if (!ts || !ts->path) return -1;
    if (interval == 0 || interval >= TimeSeries_TIME_HORIZON_MS) return -2;
    if (!ValidType(valueType)) return -3;
    if (start == 0) start = SystemTimeMS(nullptr);
    if (start >= TimeSeries_TIME_HORIZON_MS) return -2;
    ClearHeader(ts);
    ts->version = TimeSeries_VERSION;
    memcpy(ts->headerUuid, ts->id.bytes, uuid_SIZE);
    ts->start = ts->end = start / interval * interval;
    ts->interval = interval;
    ts->valueType = valueType;
    if (CutFile(ts) != 0) return -1;
    return TimeSeries_WriteHeader(ts) == 0 ? 0 : -1;
}

int TimeSeries_SetUnit(TimeSeries* ts, const char* unit)
{
    if (!ts) return -1;
    memset(ts->unit, 0, sizeof(ts->unit));
    if (unit) strncpy(ts->unit, unit, TimeSeries_UNIT_SIZE);
    return TimeSeries_WriteHeader(ts);
}

int TimeSeries_SetCircular(TimeSeries* ts, uint64_t capacity)
{
    if (!ts || ts->interval == 0 || capacity == 0 || !ValidType(ts->valueType)) return -1;
    if (capacity > kMaxFileSize) return -1;
    capacity = (capacity + 7) / 8 * 8;
    if (TimeSeries_HEADER_SIZE + capacity / 8 * GroupBytes(ts->valueType) > kMaxFileSize) return -1;
    uint64_t now = SystemTimeMS(nullptr);
    if (now >= TimeSeries_TIME_HORIZON_MS) return -1;
    ts->capacity = capacity;
    ts->start = ts->end = now / ts->interval * ts->interval;
    ts->ringStartGroup = 0;
    ts->version = TimeSeries_VERSION;
    ts->headerSize = TimeSeries_HEADER_SIZE;
    if (CutFile(ts) != 0) return -2;
    return TimeSeries_WriteHeader(ts);
}

int TimeSeries_WriteHeader(TimeSeries* ts)
{
    if (!ts || !FileOpen(ts)) return -1;
    if (ts->capacity == 0) ts->end = TimeSeries_GetEndTime(ts);
    uint8_t h[TimeSeries_HEADER_SIZE];
    uint32_t n = Encode(ts, h);
    if (n == 0 || n != HeaderSizeOf(WrittenVersion(ts))) return -1;
    ts->version = WrittenVersion(ts);
    ts->headerSize = n;
    // The companion first: a header torn by a power loss is completed from it on the next
    // open, instead of the series being lost for a bad check.
    char head[Folder_BUFFER_SIZE];
    HeadPath(ts, head, sizeof(head));
    FILE* f = nullptr;
    bool companion = File_Open(&f, head, "wb") == 0;
    if (companion) {
        companion = File_WriteAll(f, h, (int)n) == (int)n && File_Sync(f) == 0;
        companion = File_Close(f) == 0 && companion && File_SyncFolderOf(head) == 0;
    }
    if (!companion) NLOG_WRN(kTag, "Header companion of %s not written", ts->path);
    if (!WriteSynced(ts, 0, h, n)) return -2;
    RemoveCompanion(ts);
    return 0;
}

int TimeSeries_ReadHeader(TimeSeries* ts)
{
    if (!ts || !FileOpen(ts)) return -1;
    uint8_t h[TimeSeries_HEADER_SIZE];
    int n = FileEEPROM_Read(ts->file, 0, h, 1);
    if (n < 1) return -1;
    if (h[0] > TimeSeries_VERSION) return -2;
    uint32_t size = HeaderSizeOf(h[0]);
    n = FileEEPROM_Read(ts->file, 0, h, size);
    if (n < (int)size) return -1;
    int rc = Decode(ts, h, (uint32_t)n, true);
    if (rc != 0) return rc;
    if (ts->capacity == 0) ts->end = TimeSeries_GetEndTime(ts);
    return 0;
}

int TimeSeries_Calculate(const TimeSeries* ts, uint64_t t, TimeSeriesPosition* pos)
{
    if (!ts || !pos || ts->interval == 0 || !ValidType(ts->valueType)) return -3;
    if (t >= TimeSeries_TIME_HORIZON_MS) return -3;
    if (t < ts->start) return -1;
    uint64_t k = (t - ts->start) / ts->interval;
    uint64_t group = k / TimeSeries_GROUP_SLOTS;
    if (ts->capacity != 0) {
        uint64_t groups = ts->capacity / TimeSeries_GROUP_SLOTS;
        if (groups == 0 || !RingFitsAFile(ts)) return -3;
        if (group >= groups) return -2;
        group = (group + ts->ringStartGroup) % groups;
    }
    // t and start lie below the horizon, so group x groupBytes stays far below 2^64.
    const uint64_t groupBytes = GroupBytes(ts->valueType);
    uint64_t groupOffset = ts->headerSize + group * groupBytes;
    if (groupOffset + groupBytes > kMaxFileSize) return -3;
    uint64_t slot = k % TimeSeries_GROUP_SLOTS;
    pos->slot = k;
    pos->slotTime = ts->start + k * ts->interval;
    pos->groupOffset = groupOffset;
    pos->sampleOffset = ts->valueType == ComValue_Type_BOOL ? groupOffset : groupOffset + slot * SlotBytes(ts->valueType);
    pos->presenceOffset = groupOffset + BitSize(ts->valueType);
    pos->bit = (uint8_t)(1u << slot);
    return 0;
}

namespace {
// Moves a ring on so that the group of t is in use: groups taken (again) into use lose their
// flags, the oldest groups drop out of the window. 0, or -3 when the header cannot be written
// or its fields describe no usable ring.
int MoveRing(TimeSeries* ts, uint64_t t)
{
    // An interval read from the card may be so long that eight of them wrap to nothing.
    if (ts->interval >= TimeSeries_TIME_HORIZON_MS) return -3;
    const uint64_t span = TimeSeries_GROUP_SLOTS * ts->interval;  // G
    const uint64_t groups = ts->capacity / TimeSeries_GROUP_SLOTS;  // C
    if (groups == 0 || ts->ringStartGroup > ts->start / span) return -3;
    // The groups a long jump takes into use are walked one by one: with a capacity of 2^60
    // that walk would never end.
    if (!RingFitsAFile(ts)) return -3;
    const uint64_t base = ts->start - ts->ringStartGroup * span;
    const uint64_t n = (t - base) / span;
    const uint64_t e = ts->end > base ? (ts->end - base) / span : 0;
    if (n < e) return 0;
    uint64_t first = e;
    if (n + 1 - e > groups) first = n + 1 - groups;
    const uint64_t groupBytes = GroupBytes(ts->valueType);
    const uint64_t flagsAt = BitSize(ts->valueType);
    const uint8_t zero[2] = {0, 0};
    bool cleared = false;
    for (uint64_t g = first; g <= n; g++) {
        if (g < groups) continue;  // never used: nothing to forget
        uint64_t offset = ts->headerSize + (g % groups) * groupBytes + flagsAt;
        // Only groups the file already holds carry flags; the rest read as absent anyway.
        if (offset >= FileSize(ts)) continue;
        if (!WriteAt(ts, offset, zero, 2)) return -3;
        cleared = true;
    }
    // One sync for all of them, before the header that makes the move count.
    if (cleared && File_Sync(ts->file->file) != 0) return -3;
    if (n - ts->ringStartGroup >= groups) ts->ringStartGroup = n + 1 - groups;
    ts->start = base + ts->ringStartGroup * span;
    ts->end = base + (n + 1) * span;
    return TimeSeries_WriteHeader(ts) == 0 ? 0 : -3;
}

bool SlotImageEqual(TimeSeries* ts, const TimeSeriesPosition* pos, const uint8_t* image, uint32_t n)
{
    uint8_t stored[kScratch] = {};
    if (ReadAt(ts, pos->sampleOffset, stored, n) != (int)n) return false;
    return memcmp(stored, image, n) == 0;
}

// Decodes the sample at pos into out. false when its bytes cannot be read or decoded.
bool ReadSample(TimeSeries* ts, const TimeSeriesPosition* pos, ComValue* out, bool fill = false)
{
    const uint8_t type = ts->valueType;
    const uint32_t n = SlotBytes(type);
    uint8_t bytes[kScratch];
    // STRING and BUFFER decode 129 bytes from a shorter slot: the rest reads as zeros.
    if (type == ComValue_Type_STRING || type == ComValue_Type_BUFFER) memset(bytes + n, 0, sizeof(bytes) - n);
    if (n > 0 && ReadAt(ts, pos->sampleOffset, bytes, n, fill) != (int)n) return false;
    ComValue_Clear(out);
    out->type = type;
    if (type == ComValue_Type_BOOL) {
        out->value.BOOL = (bytes[0] & pos->bit) ? 1 : 0;
        out->size = 1;
        return true;
    }
    if (ComValue_ReadFromBuffer(out, bytes, kScratch) < 0) return false;
    // The slot keeps the first 17 bytes of a BUFFER and not its size: it reads back as those
    // 17 bytes rather than as an empty buffer hiding them.
    if (type == ComValue_Type_BUFFER) out->size = TimeSeries_BUFFER_SLOT;
    return true;
}
}  // namespace

int TimeSeries_WriteValue(TimeSeries* ts, const TimeSeriesPosition* pos, const ComValue* value)
{
    if (!ts || !pos || !value || !FileOpen(ts)) return TimeSeriesSetResult_writeError;
    const uint8_t type = ts->valueType;
    const uint32_t n = SlotBytes(type);
    uint8_t flags[2] = {0, 0};
    const bool readable = ReadAt(ts, pos->presenceOffset, flags, 2) == 2;
    const bool holds = readable && (flags[0] & pos->bit);

    uint8_t image[kScratch] = {};
    if (type == ComValue_Type_BOOL) {
        uint8_t shared = 0;
        if (readable && flags[0] != 0 && ReadAt(ts, pos->sampleOffset, &shared, 1) != 1) shared = 0;
        if (holds && ((shared & pos->bit) != 0) == (value->value.BOOL == 1)) return TimeSeriesSetResult_sameValue;
        image[0] = value->value.BOOL == 1 ? (uint8_t)(shared | pos->bit) : (uint8_t)(shared & ~pos->bit);
    } else {
        if (ComValue_WriteToBuffer(value, image, kScratch) < 0) return TimeSeriesSetResult_writeError;
        if (holds) {
            if (type == ComValue_Type_BUFFER) {
                if (SlotImageEqual(ts, pos, image, n)) return TimeSeriesSetResult_sameValue;
            } else {
                ComValue stored;
                if (ReadSample(ts, pos, &stored) && ComValue_Compare(&stored, value) == 0)
                    return TimeSeriesSetResult_sameValue;
            }
        }
    }
    // Sample and second flag byte, synced, then the presence bit: an interrupted write leaves
    // the slot absent or holding its old sample. Nothing orders the first two among
    // themselves, so they share one sync.
    const uint8_t oldPresence = readable ? flags[0] : 0;
    const uint8_t second = (uint8_t)((readable ? flags[1] : 0) & ~pos->bit);
    const uint64_t flagsEnd = pos->presenceOffset + 2;
    if (readable) {
        if (n > 0 && !WriteAt(ts, pos->sampleOffset, image, n)) return TimeSeriesSetResult_writeError;
        if (!WriteAt(ts, pos->presenceOffset + 1, &second, 1)) return TimeSeriesSetResult_writeError;
    } else {
        // The group's flags are not in the file yet: one piece from the sample (from the file's
        // end when that lies before it in this group) through the flags, with the bytes the
        // file already holds written back as they are.
        const uint64_t size = FileSize(ts);
        // Flags the file holds but that could not be read: never written over blind.
        if (size >= flagsEnd) return TimeSeriesSetResult_writeError;
        uint64_t from = pos->sampleOffset;
        if (size < from && size >= pos->groupOffset) from = size;
        uint8_t piece[kMaxGroupBytes] = {};
        const uint32_t length = (uint32_t)(flagsEnd - from);
        if (length > sizeof(piece)) return TimeSeriesSetResult_writeError;
        ReadAt(ts, from, piece, length);
        memcpy(piece + (pos->sampleOffset - from), image, n);
        piece[length - 2] = oldPresence;
        piece[length - 1] = second;
        if (!WriteAt(ts, from, piece, length)) return TimeSeriesSetResult_writeError;
    }
    if (File_Sync(ts->file->file) != 0) return TimeSeriesSetResult_writeError;
    const uint8_t presence = (uint8_t)(oldPresence | pos->bit);
    if (!WriteSynced(ts, pos->presenceOffset, &presence, 1)) return TimeSeriesSetResult_writeError;
    return TimeSeriesSetResult_written;
}

int TimeSeries_SetValue(TimeSeries* ts, uint64_t* time, const ComValue* value, int force)
{
    if (!ts || !value) return TimeSeriesSetResult_badType;
    if (!ValidType(value->type) || !ValidType(ts->valueType)) return TimeSeriesSetResult_badType;
    if (ts->interval == 0 || !FileOpen(ts)) return TimeSeriesSetResult_timeOrHeader;  // not created
    ComValue converted;
    const ComValue* v = value;
    if (value->type != ts->valueType) {
        if (value->type == ComValue_Type_DOUBLE && ts->valueType == ComValue_Type_FLOAT) {
            ComValue_Clear(&converted);
            ComValue_SetFloat(&converted, (float)value->value.DOUBLE, 1);
            converted.size = 4;
        } else if (value->type == ComValue_Type_FLOAT && ts->valueType == ComValue_Type_DOUBLE) {
            ComValue_Clear(&converted);
            ComValue_SetDouble(&converted, (double)value->value.FLOAT, 1);
            converted.size = 8;
        } else {
            return TimeSeriesSetResult_typeMismatch;
        }
        v = &converted;
    }
    uint64_t t = time && *time ? *time : SystemTimeMS(nullptr);
    if (t >= TimeSeries_TIME_HORIZON_MS) {
        NLOG_WRN(kTag, "%s: sample time %llu beyond the horizon refused", ts->id.text, (unsigned long long)t);
        return TimeSeriesSetResult_timeOrHeader;
    }
    if (ts->capacity != 0) {
        if (t < ts->start) return TimeSeriesSetResult_timeOrHeader;
        if (MoveRing(ts, t) != 0) return TimeSeriesSetResult_timeOrHeader;
    }
    TimeSeriesPosition pos;
    if (TimeSeries_Calculate(ts, t, &pos) != 0) return TimeSeriesSetResult_timeOrHeader;
    if (ts->capacity == 0) {
        uint64_t size = FileSize(ts);
        if (pos.groupOffset > size && pos.groupOffset - size > TimeSeries_MAX_GAP_BYTES) {
            NLOG_WRN(kTag, "%s: sample at %llu refused: it lies %llu bytes past the end of the file",
                     ts->id.text, (unsigned long long)t, (unsigned long long)(pos.groupOffset - size));
            return TimeSeriesSetResult_timeOrHeader;
        }
    }
    if (!force) {
        uint8_t flags[2];
        if (ReadAt(ts, pos.presenceOffset, flags, 2) == 2 && (flags[0] & pos.bit))
            return ReturnSet(TimeSeriesSetResult_alreadySet, time, pos.slotTime);
    }
    return ReturnSet(TimeSeries_WriteValue(ts, &pos, v), time, pos.slotTime);
}

int TimeSeries_GetValueBudgeted(TimeSeries* ts, uint64_t* time, ComValue* out, int searchBack,
                                uint32_t maxSteps, int* steps)
{
    int taken = 0;
    if (steps) *steps = 0;
    if (!ts || !time || !ValidType(ts->valueType) || ts->interval == 0) return TimeSeriesGetResult_badType;
    uint64_t t = *time;
    if (searchBack) {
        // Start from the last slot written at most: a search from far beyond the end would
        // step over every empty slot up to it.
        uint64_t end = TimeSeries_GetEndTime(ts);
        if (t >= end) {
            if (ts->capacity != 0 && ts->start >= end) {
                // An empty ring: its window is read as it stands.
            } else if (end >= ts->start + ts->interval) {
                t = end - ts->interval;
            } else {
                return TimeSeriesGetResult_beforeStart;
            }
        }
    }
    for (;;) {
        if (t < ts->start) {
            if (steps) *steps = taken;
            return TimeSeriesGetResult_beforeStart;
        }
        if (maxSteps > 0 && (uint32_t)taken >= maxSteps) {
            *time = t;
            if (steps) *steps = taken;
            return TimeSeriesGetResult_budgetUsed;
        }
        TimeSeriesPosition pos;
        int rc = TimeSeries_Calculate(ts, t, &pos);
        if (rc != 0) {
            if (steps) *steps = taken;
            return rc == -2 ? TimeSeriesGetResult_outsideWindow : TimeSeriesGetResult_missing;
        }
        taken++;
        uint8_t presence = 0;
        bool present = ReadAt(ts, pos.presenceOffset, &presence, 1, true) == 1 && (presence & pos.bit);
        if (!present) {
            if (searchBack && t >= ts->start + ts->interval) {
                t -= ts->interval;
                continue;
            }
            if (steps) *steps = taken;
            return searchBack ? TimeSeriesGetResult_beforeStart : TimeSeriesGetResult_missing;
        }
        if (steps) *steps = taken;
        // Decoded in place: a slot whose presence byte is in the file has its sample bytes
        // there too, so this fails only for a value that does not decode (out then cleared).
        if (out && !ReadSample(ts, &pos, out, true)) {
            ComValue_Clear(out);
            return TimeSeriesGetResult_missing;
        }
        *time = pos.slotTime;
        return TimeSeriesGetResult_found;
    }
}

int TimeSeries_GetValue(TimeSeries* ts, uint64_t* time, ComValue* out, int searchBack)
{
    return TimeSeries_GetValueBudgeted(ts, time, out, searchBack, 0, nullptr);
}

uint64_t TimeSeries_GetEndTime(TimeSeries* ts)
{
    if (!ts) return 0;
    if (ts->capacity != 0) return ts->end;
    if (ts->interval == 0 || !ValidType(ts->valueType)) return ts->start;
    uint64_t size = FileSize(ts);
    if (size <= ts->headerSize) return ts->start;
    uint64_t groups = (size - ts->headerSize) / GroupBytes(ts->valueType);
    return CappedAdd(ts->start, groups * TimeSeries_GROUP_SLOTS, ts->interval);
}

uint64_t TimeSeries_GetNextSlotTime(TimeSeries* ts, uint64_t wall)
{
    if (!ts || ts->interval == 0) return wall;
    // The first slot boundary of the series' grid after the wall clock, also before the start:
    // a clock set back before the start must not wait out the whole distance to it.
    if (wall >= ts->start) return CappedAdd(ts->start, (wall - ts->start) / ts->interval + 1, ts->interval);
    return ts->start - (ts->start - wall - 1) / ts->interval * ts->interval;
}

uint64_t TimeSeries_GetNextMonTime(TimeSeries* ts, uint64_t monotonicNow)
{
    if (!ts || ts->interval == 0) return monotonicNow;
    uint64_t wall = SystemTimeMS(nullptr);
    uint64_t next = TimeSeries_GetNextSlotTime(ts, wall);
    return next > wall ? monotonicNow + (next - wall) : monotonicNow;
}

int TimeSeries_Sync(TimeSeries* ts)
{
    if (!ts || !ts->file) return 1;
    if (!ts->file->file) return 0;  // cold: synced when last written
    return File_Sync(ts->file->file);
}

int TimeSeries_Delete(TimeSeries* ts)
{
    if (!ts || !ts->path) return -1;
    CloseFile(ts);
    RemoveCompanion(ts);
    if (File_Exist(ts->path) && File_Remove(ts->path) != 0) {
        NLOG_ERR(kTag, "TimeSeries Failed to remove file %s", ts->path);
        return -1;
    }
    ClearHeader(ts);
    TimeSeriesMeta_Delete(ts->id.text);
    return 0;
}

void TimeSeries_Dispose(TimeSeries* ts)
{
    if (!ts) return;
    CloseFile(ts);
    WAllocator_Free(ts->path);
    ts->path = nullptr;
}

void TimeSeries_DisposePtr(TimeSeries** ts)
{
    if (!ts || !*ts) return;
    TimeSeries_Dispose(*ts);
    WAllocator_Free(*ts);
    *ts = nullptr;
}

int TimeSeries_Print(TimeSeries* ts)
{
    if (!ts) return 0;
    if (!ValidType(ts->valueType)) {
        NLOG_ERR(kTag, "type: UNKNOWN!");
        return 0;
    }
    NLOG_INF(kTag, "%s: version %u start %llu end %llu interval %llu capacity %llu ring start %llu type %s unit \"%s\"",
             ts->id.text, (unsigned)ts->version, (unsigned long long)ts->start,
             (unsigned long long)TimeSeries_GetEndTime(ts), (unsigned long long)ts->interval,
             (unsigned long long)ts->capacity, (unsigned long long)ts->ringStartGroup,
             ComValue_Type_ToString(ts->valueType), ts->unit);
    return ComValue_GetBitSize(ts->valueType);
}

int TimeSeries_OpenFiles() { return s_openCount; }

void TimeSeries_SyncAllDescriptors()
{
    for (int i = 0; i < kMaxDescriptors; i++) {
        int fd = (int)s_descriptors[i] - 1;
        if (fd >= 0) fsync(fd);
    }
}
