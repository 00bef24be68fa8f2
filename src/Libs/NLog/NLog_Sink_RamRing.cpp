// The "ramring" sink: the most recent formatted lines in a fixed 10240-byte ring, each record
// [u8 level][u16 length, low byte first][the line, no terminator]. When a line does not fit,
// the oldest records go.
#include <cstring>

#include "Libs/NLog/NLog.h"

namespace {
enum { kRingSize = 10240, kHeader = 3 };

struct Ring {
    uint8_t bytes[kRingSize];
    uint32_t head;   // next write position
    uint32_t tail;   // oldest record
    uint32_t used;   // bytes held
    uint32_t count;  // records held
    uint32_t dropped;
};
Ring s_ring;

uint8_t At(uint32_t pos) { return s_ring.bytes[pos % kRingSize]; }

void Put(const void* src, uint32_t n)
{
    const uint8_t* p = (const uint8_t*)src;
    uint32_t first = kRingSize - s_ring.head < n ? kRingSize - s_ring.head : n;
    memcpy(s_ring.bytes + s_ring.head, p, first);
    memcpy(s_ring.bytes, p + first, n - first);
    s_ring.head = (s_ring.head + n) % kRingSize;
    s_ring.used += n;
}

void Reset() { s_ring.head = s_ring.tail = s_ring.used = s_ring.count = 0; }

void RamRing_Write(NLogSink*, const NLogEntry* e)
{
    char line[NLog_LINE_SIZE];
    uint32_t len = NLog_FormatLine(e, line, sizeof(line));
    if (len == 0) return;
    if (len > kRingSize - kHeader) {
        s_ring.dropped++;
        return;
    }
    while (len + kHeader > kRingSize - s_ring.used) {
        if (s_ring.count == 0 || s_ring.used < kHeader) {
            Reset();
            break;
        }
        uint32_t size = kHeader + (At(s_ring.tail + 1) | (uint32_t)At(s_ring.tail + 2) << 8);
        if (size > s_ring.used) size = s_ring.used;
        s_ring.tail = (s_ring.tail + size) % kRingSize;
        s_ring.used -= size;
        s_ring.count--;
        s_ring.dropped++;
        if (s_ring.count == 0) {
            Reset();
            break;
        }
    }
    const uint8_t header[kHeader] = {(uint8_t)e->level, (uint8_t)(len & 0xFF), (uint8_t)(len >> 8)};
    Put(header, kHeader);
    Put(line, len);
    s_ring.count++;
}

NLogSink s_ramring = {"ramring", 0, RamRing_Write, nullptr, nullptr};
}  // namespace

void NLog_Sink_RamRing_Initialize(int32_t minimumLevel)
{
    Reset();
    s_ring.dropped = 0;
    s_ramring.minimumLevel = minimumLevel;
    NLog_AddSink(&s_ramring);
}

uint32_t NLog_Sink_RamRing_Count() { return s_ring.count; }
uint32_t NLog_Sink_RamRing_DroppedCount() { return s_ring.dropped; }

void NLog_Sink_RamRing_Dump(NLogSink* sink, int32_t minimumLevel)
{
    if (!sink || !sink->write) return;
    uint32_t pos = s_ring.tail;
    for (uint32_t i = 0; i < s_ring.count; i++) {
        int32_t level = At(pos);
        uint32_t len = At(pos + 1) | (uint32_t)At(pos + 2) << 8;
        pos += kHeader;
        if (level >= minimumLevel) {
            char line[NLog_LINE_SIZE];
            uint32_t n = len < NLog_LINE_SIZE - 1 ? len : NLog_LINE_SIZE - 1;
            for (uint32_t k = 0; k < n; k++) line[k] = (char)At(pos + k);
            line[n] = 0;
            NLogEntry e {};
            e.level = level;
            e.message = line;
            e.messageLength = (uint16_t)n;
            sink->write(sink, &e);
        }
        pos = (pos + len) % kRingSize;
    }
}
