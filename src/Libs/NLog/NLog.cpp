#include "Libs/NLog/NLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/SystemTime.h"

namespace {
struct TagLevel {
    const char* tag;
    int32_t level;
};

struct NLogCore {
    int initialized;
    NLogSink* head;
    int32_t globalLevel;
    TagLevel tags[32];
    int tagCount;
    char message[NLog_MESSAGE_SIZE];
};
NLogCore s_log;

constexpr const char* kLevelNames[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL"};
}  // namespace

const char* NLog_LevelName(int32_t level)
{
    return level >= 0 && level <= 5 ? kLevelNames[level] : "???";
}

int NLog_Initialize()
{
    if (s_log.initialized) return 1;
    s_log.initialized = 1;
    s_log.head = nullptr;
    s_log.globalLevel = 0;
    s_log.tagCount = 0;
    return 0;
}

void NLog_Shutdown()
{
    NLog_FlushAll();
    NLogSink* s = s_log.head;
    while (s) {
        NLogSink* next = s->next;
        s->next = nullptr;
        s = next;
    }
    s_log.head = nullptr;
    s_log.tagCount = 0;
    s_log.initialized = 0;
}

void NLog_AddSink(NLogSink* sink)
{
    if (!sink) return;
    NLogSink** at = &s_log.head;
    while (*at) {
        if (*at == sink) return;
        at = &(*at)->next;
    }
    sink->next = nullptr;
    *at = sink;
}

int NLog_ShouldLog(int32_t level, const char* tag)
{
    if (tag) {
        for (int i = 0; i < s_log.tagCount; i++)
            if (s_log.tags[i].tag == tag) return level >= s_log.tags[i].level;
    }
    return level >= s_log.globalLevel;
}

void NLog_SetGlobalLevel(int32_t level) { s_log.globalLevel = level; }
int32_t NLog_GetGlobalLevel() { return s_log.globalLevel; }

void NLog_SetTagLevel(const char* tag, int32_t level)
{
    if (!tag) return;
    for (int i = 0; i < s_log.tagCount; i++) {
        if (s_log.tags[i].tag == tag || strcmp(s_log.tags[i].tag, tag) == 0) {
            s_log.tags[i].level = level;
            return;
        }
    }
    if (s_log.tagCount < 32) s_log.tags[s_log.tagCount++] = TagLevel{tag, level};
}

void NLog_WriteV(int32_t level, const char* tag, const char* source, int32_t line, const char* format, va_list args)
{
    if (!s_log.initialized) return;
    NLogEntry e {};
    SystemMonotonicMS(&e.monotonic);
    SystemTimeMS(&e.wall);
    e.level = level;
    e.tag = tag;
    e.source = source;
    e.line = (uint16_t)line;
    int n = format ? vsnprintf(s_log.message, sizeof(s_log.message), format, args) : -1;
    if (n < 0) {
        n = 0;
        s_log.message[0] = 0;
    } else if (n >= (int)sizeof(s_log.message)) {
        n = (int)sizeof(s_log.message) - 1;
    }
    e.message = s_log.message;
    e.messageLength = (uint16_t)n;
    for (NLogSink* s = s_log.head; s; s = s->next)
        if (s->minimumLevel <= level && s->write) s->write(s, &e);
}

void NLog_Write(int32_t level, const char* tag, const char* source, int32_t line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    NLog_WriteV(level, tag, source, line, format, args);
    va_end(args);
}

void NLog_FlushAll()
{
    for (NLogSink* s = s_log.head; s; s = s->next)
        if (s->flush) s->flush(s);
}

uint32_t NLog_FormatLine(const NLogEntry* entry, char* buf, uint32_t size)
{
    if (!buf || size == 0 || !entry) return 0;
    time_t secs = (time_t)(entry->wall / 1000);
    struct tm tmv {};
    const char* levelName = NLog_LevelName(entry->level);
    const char* message = entry->message ? entry->message : "";
    int n;
    if (gmtime_r(&secs, &tmv)) {
        n = snprintf(buf, size, "{%04d-%02d-%02d %02d:%02d:%02d.%03u}{%s}{%s} %s", tmv.tm_year + 1900,
                     tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                     (unsigned)(entry->wall % 1000), levelName, entry->tag ? entry->tag : "-", message);
    } else {
        n = snprintf(buf, size, "[%s][%s] %s", levelName, entry->tag ? entry->tag : "-", message);
    }
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    uint32_t len = (uint32_t)n >= size ? size - 1 : (uint32_t)n;
    if (entry->level >= NLog_WRN && entry->source && size - len >= 2) {
        int m = snprintf(buf + len, size - len, " (%s:%u)", entry->source, (unsigned)entry->line);
        if (m > 0) len = (uint32_t)m >= size - len ? size - 1 : len + (uint32_t)m;
    }
    return len;
}

int NLog_Throttle_Allow(NLog_Throttle* t, uint64_t now, uint64_t periodMs, uint32_t* leftOut)
{
    if (now < t->nextMs && now + periodMs >= t->nextMs) {
        t->suppressed++;
        return 0;
    }
    if (leftOut) *leftOut = t->suppressed;
    t->suppressed = 0;
    t->nextMs = now + periodMs;
    return 1;
}

int NLog_WriteThrottled(NLog_Throttle* t, uint64_t periodMs, int32_t level, const char* tag, const char* source,
                        int32_t line, const char* format, ...)
{
    if (!NLog_ShouldLog(level, tag)) return 0;
    uint32_t leftOut = 0;
    if (!NLog_Throttle_Allow(t, SystemMonotonicMS(nullptr), periodMs, &leftOut)) return 0;
    char message[NLog_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (leftOut) NLog_Write(level, tag, source, line, "%s (+%u suppressed)", message, (unsigned)leftOut);
    else NLog_Write(level, tag, source, line, "%s", message);
    return 1;
}

uint32_t NLog_Throttle_Due(NLog_Throttle* t, uint64_t now, uint64_t periodMs)
{
    if (t->suppressed == 0 || now < t->nextMs) return 0;
    uint32_t n = t->suppressed;
    t->suppressed = 0;
    t->nextMs = now + periodMs;
    return n;
}
