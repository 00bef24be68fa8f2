// The "ramring" sink: the most recent formatted lines in a fixed 10240-byte ring, each record
// [u8 level][u16 length, low byte first][the line, no terminator]. When a line does not fit,
// the oldest records go.
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/NLog/NLog_Ring.h"

namespace {
enum { kRingSize = 10240, kHeader = NLogRing_HEADER };

uint8_t s_bytes[kRingSize];
NLogRing s_ring = {s_bytes, kRingSize, 0, 0, 0, 0};
uint32_t s_dropped;

void RamRing_Write(NLogSink*, const NLogEntry* e)
{
    char line[NLog_LINE_SIZE];
    uint32_t len = NLog_FormatLine(e, line, sizeof(line));
    if (len == 0) return;
    if (len > kRingSize - kHeader) {
        s_dropped++;
        return;
    }
    while (!NLogRing_Fits(&s_ring, len)) {
        if (!NLogRing_DropOldest(&s_ring)) {
            NLogRing_Reset(&s_ring);
            break;
        }
        s_dropped++;
        if (s_ring.count == 0) {
            NLogRing_Reset(&s_ring);
            break;
        }
    }
    NLogRing_Append(&s_ring, e->level, line, len);
}

NLogSink s_ramring = {"ramring", 0, RamRing_Write, nullptr, nullptr};
}  // namespace

void NLog_Sink_RamRing_Initialize(int32_t minimumLevel)
{
    NLogRing_Reset(&s_ring);
    s_dropped = 0;
    s_ramring.minimumLevel = minimumLevel;
    NLog_AddSink(&s_ramring);
}

uint32_t NLog_Sink_RamRing_Count() { return s_ring.count; }
uint32_t NLog_Sink_RamRing_DroppedCount() { return s_dropped; }

void NLog_Sink_RamRing_Dump(NLogSink* sink, int32_t minimumLevel)
{
    if (!sink || !sink->write) return;
    uint32_t pos = s_ring.tail;
    for (uint32_t i = 0; i < s_ring.count; i++) {
        int32_t level = NLogRing_At(&s_ring, pos);
        uint32_t len = NLogRing_RecordSize(&s_ring, pos) - kHeader;
        pos += kHeader;
        if (level >= minimumLevel) {
            char line[NLog_LINE_SIZE];
            uint32_t n = len < NLog_LINE_SIZE - 1 ? len : NLog_LINE_SIZE - 1;
            for (uint32_t k = 0; k < n; k++) line[k] = (char)NLogRing_At(&s_ring, pos + k);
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
