// The "file" sink: lines collect in an 8192-byte buffer that goes to "N_cur.log" when it fills,
// when its oldest line has waited 30000 ms, and at once for ERR and FTL. An ERR or FTL line is
// also synced to the card, at most once a second: the sync of a burst comes when its second is
// up, from the next such line or from the work step. The file rotates to "N_prev.log" past 1 MiB. Lines that could not be written are counted and
// announced by a marker line in the file as soon as a write succeeds again.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Libs/Folder.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"

namespace {
enum : uint32_t {
    kBufferSize = 8192,
    kPathSize = 1024,
    kRotateAbove = 0xFFFFF,          // rotate once the file is larger than this
    kTruncateFrom = 2097152,         // a file that cannot rotate is cut from this size on
    kFlushAfterMs = 30000,
    kMarkerSize = 96,
    kSyncEveryMs = 1000,             // a burst of errors must not stall the loop on the card
};

struct FileSink {
    char buffer[kBufferSize];
    uint32_t used;
    uint64_t pendingSince;  // monotonic ms of the oldest unflushed line, 0 none
    FILE* file;             // opened on the first flush, kept open
    uint32_t size;          // of the current file
    uint32_t dropped;       // bytes of lines lost so far
    uint32_t reported;      // the part of dropped already announced in the file
    char currentPath[kPathSize];
    char previousPath[kPathSize];
    int pathsResolved;
    int inside;             // re-entry guard: a log call made while this sink writes is dropped
    uint64_t syncedAt;      // monotonic ms of the last fsync, 0 never
    int syncPending;        // an ERR or FTL line reached the file but not yet the card
};
FileSink s_file;

void CloseFile()
{
    if (s_file.file) fclose(s_file.file);
    s_file.file = nullptr;
}

// Nothing here logs: a log line from inside the sink would come straight back into it.
void Rotate()
{
    CloseFile();
    if (rename(s_file.currentPath, s_file.previousPath) != 0) {
        remove(s_file.previousPath);
        if (rename(s_file.currentPath, s_file.previousPath) != 0) {
            if (s_file.size < kTruncateFrom) return;  // keeps growing; the next flush tries again
            FILE* f = fopen(s_file.currentPath, "we");
            if (!f) return;
            fclose(f);
            s_file.dropped += s_file.size;
        }
    }
    s_file.size = 0;
}

int OpenCurrent()
{
    s_file.file = fopen(s_file.currentPath, "ae");
    if (!s_file.file) return -1;
    long end = fseek(s_file.file, 0, SEEK_END) == 0 ? ftell(s_file.file) : 0;
    s_file.size = end > 0 ? (uint32_t)end : 0;
    return 0;
}

void File_Flush(NLogSink*)
{
    if (s_file.used == 0) return;
    if (!s_file.file) {
        if (OpenCurrent() != 0) return;
        if (s_file.size > kRotateAbove) {
            Rotate();
            if (OpenCurrent() != 0) return;
        }
    }
    char marker[kMarkerSize];
    int markerLen = 0;
    uint32_t announcing = s_file.dropped;
    if (announcing > s_file.reported) {
        markerLen = snprintf(marker, sizeof(marker), "--- NLog: ~%u bytes of buffered log lines lost here ---\n",
                             (unsigned)(announcing - s_file.reported));
        if (markerLen < 0) markerLen = 0;
        if (markerLen >= (int)sizeof(marker)) markerLen = (int)sizeof(marker) - 1;
    }
    bool good = (markerLen == 0 || fwrite(marker, 1, (size_t)markerLen, s_file.file) == (size_t)markerLen) &&
                fwrite(s_file.buffer, 1, s_file.used, s_file.file) == s_file.used && fflush(s_file.file) == 0;
    if (good) {
        // Counted as announced only once the marker is really in the file.
        s_file.reported = announcing;
        s_file.size += (uint32_t)markerLen + s_file.used;
    } else {
        s_file.dropped += s_file.used;
        CloseFile();
    }
    s_file.used = 0;
    s_file.pendingSince = 0;
    if (good && s_file.size > kRotateAbove) Rotate();
}

void SyncNow(uint64_t now)
{
    // A stream closed by a failed write keeps its lines counted as dropped: nothing to sync.
    if (s_file.file) fsync(fileno(s_file.file));
    s_file.syncPending = 0;
    s_file.syncedAt = now ? now : 1;
}

void SyncIfDue(uint64_t now)
{
    if (s_file.syncPending && (s_file.syncedAt == 0 || now < s_file.syncedAt || now - s_file.syncedAt >= kSyncEveryMs))
        SyncNow(now);
}

// The flush slot: also called before the process exits or re-executes itself.
void File_FlushAndSync(NLogSink* sink)
{
    File_Flush(sink);
    if (s_file.syncPending) SyncNow(SystemMonotonicMS(nullptr));
}

void File_Write(NLogSink* sink, const NLogEntry* e)
{
    if (s_file.inside) return;
    s_file.inside = 1;
    char line[NLog_LINE_SIZE];
    const char* text;
    uint32_t len;
    if (!e->tag && e->message) {
        text = e->message;
        len = e->messageLength ? e->messageLength : (uint32_t)strlen(e->message);
    } else {
        len = NLog_FormatLine(e, line, sizeof(line));
        text = line;
    }
    if (len == 0) {
        s_file.inside = 0;
        return;
    }
    if (len > kBufferSize - 1) len = kBufferSize - 1;
    if (s_file.used + len + 1 > kBufferSize) {
        File_Flush(sink);
        if (s_file.used + len + 1 > kBufferSize) {
            // The file cannot be opened: the oldest lines make room for the new one.
            s_file.dropped += s_file.used;
            s_file.used = 0;
            s_file.pendingSince = 0;
        }
    }
    memcpy(s_file.buffer + s_file.used, text, len);
    s_file.used += len;
    if (text[len - 1] != '\n') s_file.buffer[s_file.used++] = '\n';
    if (s_file.pendingSince == 0 && s_file.used > 0)
        s_file.pendingSince = e->monotonic ? e->monotonic : SystemMonotonicMS(nullptr);
    if (e->level >= NLog_ERR) {
        File_Flush(sink);
        s_file.syncPending = 1;
        SyncIfDue(e->monotonic ? e->monotonic : SystemMonotonicMS(nullptr));
    } else if (e->monotonic != 0 && e->monotonic >= s_file.pendingSince &&
               e->monotonic - s_file.pendingSince >= kFlushAfterMs) {
        File_Flush(sink);
    }
    s_file.inside = 0;
}

NLogSink s_fileSink = {"file", 2, File_Write, File_FlushAndSync, nullptr};

void CopyResolved(const char* path, char* out)
{
    snprintf(out, kPathSize, "%s", Folder_GetFullPath(path));
}
}  // namespace

void NLog_Sink_File_Initialize(int32_t minimumLevel)
{
    s_fileSink.minimumLevel = minimumLevel;
    s_file.used = 0;
    s_file.pendingSince = 0;
    s_file.dropped = 0;
    s_file.reported = 0;
    s_file.syncedAt = 0;
    s_file.syncPending = 0;
    // A stream left open by an earlier start would be measured against the wrong file.
    CloseFile();
    s_file.size = 0;
    if (!s_file.pathsResolved) {
        CopyResolved("N_cur.log", s_file.currentPath);
        CopyResolved("N_prev.log", s_file.previousPath);
        s_file.pathsResolved = 1;
    }
    NLog_AddSink(&s_fileSink);
}

void NLog_Sink_File_Work(uint64_t now)
{
    SyncIfDue(now);
    if (s_file.used == 0 || s_file.pendingSince >= now || now - s_file.pendingSince < kFlushAfterMs) return;
    File_Flush(&s_fileSink);
    if (s_file.used > 0) s_file.pendingSince = now;
}

uint32_t NLog_Sink_File_DroppedCount() { return s_file.dropped; }
