// Libs/NLog/NLog.h
// The logging core: a message with a level and a tag (the module name) is stamped with both
// clocks and handed to a chain of sinks, each with its own minimum level.
#pragma once
#include <cstdarg>
#include <cstdint>

enum NLogLevel { NLog_TRC = 0, NLog_DBG = 1, NLog_INF = 2, NLog_WRN = 3, NLog_ERR = 4, NLog_FTL = 5 };

enum { NLog_MESSAGE_SIZE = 1024, NLog_LINE_SIZE = 1152 };

struct NLogEntry {
    uint64_t monotonic;       // SystemMonotonicMS at the call
    uint64_t wall;            // SystemTimeMS at the call (UTC ms since 1970)
    int32_t level;            // NLogLevel
    const char* tag;          // module name, or null
    const char* source;       // caller's source path, or null
    uint16_t line;            // caller's source line
    const char* message;      // the formatted message (shared buffer)
    uint16_t messageLength;
};

struct NLogSink;
typedef void (*NLogSink_Write)(NLogSink* sink, const NLogEntry* entry);
typedef void (*NLogSink_Flush)(NLogSink* sink);

struct NLogSink {
    const char* name;      // "stdout", "ramring", "file" or "vuzu"
    int32_t minimumLevel;  // entries below it are not passed on
    NLogSink_Write write;
    NLogSink_Flush flush;  // null when the sink buffers nothing
    NLogSink* next;
};

int  NLog_Initialize();              // 0 first call, 1 later calls (nothing changes)
void NLog_Shutdown();                // flush, unchain the sinks, forget tag levels
void NLog_AddSink(NLogSink* sink);   // appended; null or already chained is ignored
int  NLog_ShouldLog(int32_t level, const char* tag);
void NLog_Write(int32_t level, const char* tag, const char* source, int32_t line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void NLog_WriteV(int32_t level, const char* tag, const char* source, int32_t line, const char* format, va_list args);
void NLog_FlushAll();
uint32_t NLog_FormatLine(const NLogEntry* entry, char* buf, uint32_t size);  // characters written
const char* NLog_LevelName(int32_t level);  // "TRC".."FTL", "???" outside 0..5

void    NLog_SetGlobalLevel(int32_t level);
int32_t NLog_GetGlobalLevel();
void    NLog_SetTagLevel(const char* tag, int32_t level);  // at most 32 tags

// Local sinks.
void NLog_Sink_Stdout_Initialize(int32_t minimumLevel);
void NLog_Sink_RamRing_Initialize(int32_t minimumLevel);
void NLog_Sink_File_Initialize(int32_t minimumLevel);
void NLog_Sink_File_Work(uint64_t monotonicNow);  // every pass: flushes lines 30000 ms old
uint32_t NLog_Sink_File_DroppedCount();
uint32_t NLog_Sink_RamRing_Count();
uint32_t NLog_Sink_RamRing_DroppedCount();
void NLog_Sink_RamRing_Dump(NLogSink* sink, int32_t minimumLevel);

// A line about something a peer or a fault can repeat at will: the first is written, then at
// most one a period, which tells how many were left out since the last one.
struct NLog_Throttle {
    uint64_t nextMs;      // monotonic ms from which another line may be written
    uint32_t suppressed;  // lines left out since the last line written
};
enum { NLog_PEER_LINE_MS = 10000 };  // the period of a line each message of a peer can cause
// 1: write the line now, telling *leftOut (may be null) lines left out before it; 0: leave it
// out (it is counted). A clock that went back behind the last line written opens the throttle.
int NLog_Throttle_Allow(NLog_Throttle* throttle, uint64_t now, uint64_t periodMs, uint32_t* leftOut);
// The line through the throttle at the monotonic time now; a line written after some were left
// out ends in " (+N suppressed)". 1 written, 0 left out (or its level does not count).
int NLog_WriteThrottled(NLog_Throttle* throttle, uint64_t periodMs, int32_t level, const char* tag,
                        const char* source, int32_t line, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
// Once the period is up, the count of lines left out (the summary line to write now takes that
// period's place); else 0. Call it on every pass so that the count of a burst is not kept back.
uint32_t NLog_Throttle_Due(NLog_Throttle* throttle, uint64_t now, uint64_t periodMs);

// The guarded call every module makes: the arguments are formatted only when the level counts.
#define NLOG(level, tag, ...)                                                  \
    do {                                                                       \
        if (NLog_ShouldLog((level), (tag)))                                    \
            NLog_Write((level), (tag), __FILE__, __LINE__, __VA_ARGS__);       \
    } while (0)
#define NLOG_TRC(tag, ...) NLOG(NLog_TRC, tag, __VA_ARGS__)
#define NLOG_DBG(tag, ...) NLOG(NLog_DBG, tag, __VA_ARGS__)
#define NLOG_INF(tag, ...) NLOG(NLog_INF, tag, __VA_ARGS__)
#define NLOG_WRN(tag, ...) NLOG(NLog_WRN, tag, __VA_ARGS__)
#define NLOG_ERR(tag, ...) NLOG(NLog_ERR, tag, __VA_ARGS__)
#define NLOG_FTL(tag, ...) NLOG(NLog_FTL, tag, __VA_ARGS__)

// A line that a peer can cause with each message it sends: each call site has its own throttle
// (one cause, one count), at most one line every NLog_PEER_LINE_MS.
#define NLOG_PEER(level, tag, ...)                                                               \
    do {                                                                                         \
        static NLog_Throttle nlogPeerThrottle_;                                                  \
        NLog_WriteThrottled(&nlogPeerThrottle_, NLog_PEER_LINE_MS, (level), (tag), __FILE__, __LINE__, \
                            __VA_ARGS__);                                                        \
    } while (0)
#define NLOG_PEER_WRN(tag, ...) NLOG_PEER(NLog_WRN, tag, __VA_ARGS__)
#define NLOG_PEER_ERR(tag, ...) NLOG_PEER(NLog_ERR, tag, __VA_ARGS__)
