// Libs/NLog/NLog_Ring.h
// The byte ring the in-memory log sinks keep their lines in: records [u8 level][u16 length, low
// byte first][text, no terminator], oldest at tail, in bytes the sink owns.
#pragma once
#include <cstdint>
#include <cstring>

enum { NLogRing_HEADER = 3 };

struct NLogRing {
    uint8_t* bytes;
    uint32_t size;
    uint32_t head;   // next write position
    uint32_t tail;   // oldest record
    uint32_t used;   // bytes held
    uint32_t count;  // records held
};

inline uint8_t NLogRing_At(const NLogRing* r, uint32_t pos) { return r->bytes[pos % r->size]; }

// The size of the record at pos, header included, as its header says.
inline uint32_t NLogRing_RecordSize(const NLogRing* r, uint32_t pos)
{
    return NLogRing_HEADER + (NLogRing_At(r, pos + 1) | uint32_t(NLogRing_At(r, pos + 2)) << 8);
}

// A record of that text length fits without dropping any.
inline bool NLogRing_Fits(const NLogRing* r, uint32_t length) { return r->used + length + NLogRing_HEADER <= r->size; }

inline void NLogRing_Reset(NLogRing* r) { r->head = r->tail = r->used = r->count = 0; }

// Drops the oldest record: false (nothing dropped) when none is held or what is held cannot be
// a whole record. A damaged length drops no more than the bytes held.
inline bool NLogRing_DropOldest(NLogRing* r)
{
    if (r->count == 0 || r->used < NLogRing_HEADER) return false;
    uint32_t size = NLogRing_RecordSize(r, r->tail);
    if (size > r->used) size = r->used;
    r->tail = (r->tail + size) % r->size;
    r->used -= size;
    r->count--;
    return true;
}

// Appends a record; the caller made room (NLogRing_Fits).
inline void NLogRing_Append(NLogRing* r, int32_t level, const void* text, uint32_t length)
{
    const uint8_t header[NLogRing_HEADER] = {uint8_t(level), uint8_t(length & 0xFF), uint8_t(length >> 8)};
    auto put = [r](const void* src, uint32_t n) {
        const auto* p = static_cast<const uint8_t*>(src);
        uint32_t first = r->size - r->head < n ? r->size - r->head : n;
        memcpy(r->bytes + r->head, p, first);
        memcpy(r->bytes, p + first, n - first);
        r->head = (r->head + n) % r->size;
        r->used += n;
    };
    put(header, NLogRing_HEADER);
    put(text, length);
    r->count++;
}
