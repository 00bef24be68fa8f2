// Libs/TimeSeries/TimeSeries.h
// A fixed-interval series of samples of one ComValue type in one file "TS/<uuid>.ts": a header,
// then groups of 8 slots each followed by a presence byte and a second flag byte. The slot of a
// time is computed from the time alone; every written sample reaches the disk before the call
// returns. Shared series are opened through TimeSeriesRegistry, never directly.
// At most TimeSeries_OPEN_FILES series files hold a descriptor at once, whatever the number of
// series: the least recently used one is closed (everything in it is synced already) and opened
// again by its next read or write.
#pragma once
#include <cstdint>

#include "Libs/uuid.h"

struct ComValue;
struct FileEEPROM;

enum {
    TimeSeries_VERSION = 3,
    TimeSeries_HEADER_SIZE = 68,     // version 3
    TimeSeries_HEADER_SIZE_V2 = 52,  // versions 0 to 2: no ring fields, always linear
    TimeSeries_UNIT_SIZE = 8,        // unit text in the header, NUL-padded
    TimeSeries_GROUP_SLOTS = 8,
    TimeSeries_STRING_SLOT = 128,    // bytes of a STRING sample
    TimeSeries_BUFFER_SLOT = 17,     // bytes of a BUFFER sample (read back with size 17)
    TimeSeries_READ_CACHE = 4096,    // bytes of the file block that reads are served from
    TimeSeries_OPEN_FILES = 32,      // series files open at once
};

// A sample more than this many bytes past the end of a linear file is refused: a clock that
// jumped years ahead must not zero-fill gigabytes of SD card inside one pass. (A one-minute
// DOUBLE series may skip about 15 years, a one-second one about 3 months.)
constexpr uint64_t TimeSeries_MAX_GAP_BYTES = 64ull * 1024 * 1024;
// No sample time, start or end lies at or beyond this horizon (2200-01-01 00:00 UTC), so that
// no slot, group or offset arithmetic can overflow; files stay below 4 GiB.
constexpr uint64_t TimeSeries_TIME_HORIZON_MS = 7258118400000ull;

enum TimeSeriesSetResult {
    TimeSeriesSetResult_written = 0,
    TimeSeriesSetResult_sameValue = 1,     // the slot already held an equal value: nothing written
    TimeSeriesSetResult_alreadySet = 2,    // without force the first sample of a slot wins
    TimeSeriesSetResult_typeMismatch = -1,
    TimeSeriesSetResult_badType = -2,
    TimeSeriesSetResult_timeOrHeader = -3,  // before start, outside the ring, beyond the horizon,
                                            // series not created, or the ring's header not written
    TimeSeriesSetResult_writeError = -4,
};

enum TimeSeriesGetResult {
    TimeSeriesGetResult_found = 0,
    TimeSeriesGetResult_budgetUsed = 1,     // *time is where to resume with a new budget
    TimeSeriesGetResult_badType = -1,       // also: the series has no interval (not created)
    TimeSeriesGetResult_outsideWindow = -2,
    TimeSeriesGetResult_missing = -3,
    TimeSeriesGetResult_beforeStart = -4,
};

struct TimeSeries {
    struct uuid id;          // the series uuid, with its lower-case text
    char* path;              // "TS/<uuid text>.ts", owned
    // Header fields, as stored in the file.
    uint8_t version;
    uint8_t headerUuid[uuid_SIZE];  // the header's own copy (not compared with the name)
    uint64_t start;          // time of slot 0; for a ring the start of its oldest group
    uint64_t end;            // exclusive end of the last group written
    uint64_t interval;       // ms; 0 until the series is created
    uint64_t capacity;       // ring capacity in samples, a multiple of 8; 0 = linear
    uint64_t ringStartGroup; // groups the start has moved on since the ring began
    uint8_t valueType;       // ComValue_Type code
    char unit[TimeSeries_UNIT_SIZE + 1];
    uint16_t crc;
    uint32_t headerSize;     // 68, or 52 for a file of version 2 or older
    FileEEPROM* file;        // null while the series has no file (a reader of a missing series);
                             // its stream is closed while the series is cold (see below)
    int fd;                  // the file's descriptor for the signal-time flush, -1 when none
    uint64_t lastUse;        // when the file was last used, on the module's own use count
    // The block of the file that reads are served from, so that a run of samples costs one
    // system call per block; every write through the record updates or drops it (it stays true
    // to the file because the registry keeps one record per file).
    uint8_t* cache;          // TimeSeries_READ_CACHE bytes (WAllocator), null until the first
                             // GetValue; freed when the file is closed
    uint32_t cacheOffset;    // file offset of the block
    uint32_t cacheLength;    // bytes of the file it holds, 0 = none
};

// Where a time lives in the file (TimeSeries_Calculate). Offsets are 64-bit and checked
// against the file-size limit before any read or write.
struct TimeSeriesPosition {
    uint64_t slot;            // k: slots after start
    uint64_t slotTime;        // start + k x interval
    uint64_t groupOffset;     // file offset of the group
    uint64_t sampleOffset;    // the slot's bytes (for BOOL the group's shared byte)
    uint64_t presenceOffset;  // presence byte; the second flag byte follows it
    uint8_t bit;              // 1 << (k mod 8)
};

// Opening. Creates the folder "TS", parses the uuid and opens the file when it exists; a missing
// file is not created here (TimeSeries_Create does that), so a reader never leaves files behind.
// 0 an existing file whose header was read and verified; 1 no file or an empty one (all header
// fields zero; the caller must TimeSeries_Create it); -1 the folder cannot be made; -2 no memory;
// -3 the file cannot be opened; -4 the header is missing, damaged, too short, of a version
// above 3 or with fields no series can have (ReadHeader -4): the file is kept aside as
// "<path>.<ms>.damaged" (logged) and nothing is deleted;
// -6 the uuid text does not parse. A header torn by an interrupted write is completed from its
// companion "<path>.head" (written before every header) when that one is sound.
int TimeSeries_Initialize(TimeSeries* ts, const char* uuidText);
// Allocates and initialises. 0 or 1 as above; -1 no memory; -2 any failure of Initialize.
int TimeSeries_InitializePtr(const char* uuidText, TimeSeries** out);

// A new empty linear series: start (0 = now) aligned down to the interval, end = start, the
// file cut to its header. 0; -1 the file cannot be written; -2 interval 0 or start beyond the
// horizon; -3 a value type above 17.
int TimeSeries_Create(TimeSeries* ts, uint64_t start, uint64_t interval, uint8_t valueType);
// Keeps the first 8 bytes of the unit and writes the header: WriteHeader's result.
int TimeSeries_SetUnit(TimeSeries* ts, const char* unit);
// Makes the series an empty ring of capacity samples (rounded up to a multiple of 8) starting
// now. -1 interval 0, or a capacity of 0 or one whose file would not stay below 4 GiB;
// -2 the file cannot be written; else WriteHeader's result.
int TimeSeries_SetCircular(TimeSeries* ts, uint64_t capacity);
// Header at offset 0 (68 bytes, 52 for older versions), then fflush and fsync. For a linear
// series the end is recomputed from the file size first. 0; -1 serialisation failed or the
// series has no file; -2 the write was short.
int TimeSeries_WriteHeader(TimeSeries* ts);
// 0; -1 short file; -2 version above 3; -3 CRC mismatch (logged "crc error: %u != %u"); -4 a
// field that Create or SetCircular would have refused (interval 0 or at the horizon, start at
// the horizon, a value type above 17, a ring whose capacity is no multiple of 8, does not fit
// a file or whose start group lies before the time 0), logged.
int TimeSeries_ReadHeader(TimeSeries* ts);

// Position of time t. 0; -1 t before start; -2 outside the ring's window; -3 no interval,
// t beyond the horizon, or an offset past the file-size limit.
int TimeSeries_Calculate(const TimeSeries* ts, uint64_t t, TimeSeriesPosition* pos);

// Writes value at *time (null or 0 = now; out: the slot's time on 0, 1 and 2). Without force
// a slot already set is left alone (alreadySet); with force it is replaced unless equal
// (sameValue). A DOUBLE value goes into a FLOAT series and back, converted. TimeSeriesSetResult.
int TimeSeries_SetValue(TimeSeries* ts, uint64_t* time, const ComValue* value, int force);
// The write step of SetValue at a computed position: the sample and the cleared second flag
// bit, fflush and fsync, then the presence bit, fflush and fsync, so that an interrupted write
// leaves the slot absent or holding its old sample. A group whose flags are not in the file
// yet is written in one piece from the sample (or the file's end within the group) through its
// flags, so that no zero-filled gap costs a sync of its own. 0 written, 1 sameValue,
// -4 writeError (any failed or short write, flush or sync).
int TimeSeries_WriteValue(TimeSeries* ts, const TimeSeriesPosition* pos, const ComValue* value);

// Reads the sample at *time (in: where to read; out: the slot's time, or where to resume).
// searchBack steps back over missing slots, from the last slot written at most; maxSteps 0 =
// no limit; *steps (may be null) = slots read. out may be null. TimeSeriesGetResult.
int TimeSeries_GetValueBudgeted(TimeSeries* ts, uint64_t* time, ComValue* out, int searchBack,
                                uint32_t maxSteps, int* steps);
int TimeSeries_GetValue(TimeSeries* ts, uint64_t* time, ComValue* out, int searchBack);

// End of the data: a ring's stored end; for a linear series the exclusive end of the last
// complete group in the file.
uint64_t TimeSeries_GetEndTime(TimeSeries* ts);
// The monotonic time at which the wall clock reaches the next slot boundary after it, on the
// grid of start and interval (also when the wall clock stands before the start): monotonicNow
// + (start + (floor((wall - start) / interval) + 1) x interval - wall). monotonicNow itself for
// a series without interval.
uint64_t TimeSeries_GetNextMonTime(TimeSeries* ts, uint64_t monotonicNow);
// The wall-clock time of that boundary for the wall time given (wall itself for a series
// without interval; capped at the horizon).
uint64_t TimeSeries_GetNextSlotTime(TimeSeries* ts, uint64_t wall);

// fflush and fsync; null allowed. 0 (also for a file closed while cold: it was synced before),
// 1 no series or no file, -1 the flush failed, -2 the sync failed.
int TimeSeries_Sync(TimeSeries* ts);
// Removes the ".ts" file and then its metadata file. 0; -1 the series file was not removed
// (logged "TimeSeries Failed to remove file %s").
int TimeSeries_Delete(TimeSeries* ts);
void TimeSeries_Dispose(TimeSeries* ts);      // sync, close, free the path
void TimeSeries_DisposePtr(TimeSeries** ts);  // Dispose, free the record, null the pointer
int TimeSeries_Print(TimeSeries* ts);  // logs the header; the type's bit size (ERR for a bad type)

// For a signal handler only: fsync of every series file open in the process, from a fixed
// table of descriptors (async-signal-safe; walks no list and touches no stdio stream).
void TimeSeries_SyncAllDescriptors();
// Series files holding a descriptor now (at most TimeSeries_OPEN_FILES).
int TimeSeries_OpenFiles();
