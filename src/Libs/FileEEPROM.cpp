#include "Libs/FileEEPROM.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Libs/Folder.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StringHelper.h"
#include "Libs/WAllocator.h"
#include "Libs/WStackRun.h"

namespace {

constexpr int kMaxEmptyTries = 10;  // empty reads or writes in a row that count as retries
constexpr uint32_t kZeroChunk = 64;

int Seek(FileEEPROM* e, uint64_t offset)
{
    if (fseeko(e->file, static_cast<off_t>(offset), SEEK_SET) != 0) return -1;
    fgetpos(e->file, &e->position);
    return 0;
}

// What the file really holds now; the tracked size may lag behind it after a Format or
// another writer. -1 when it cannot be measured.
int64_t MeasuredSize(FileEEPROM* e)
{
    struct stat st;
    fflush(e->file);
    if (fstat(fileno(e->file), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

FILE* OpenStream(const char* full, uint8_t* readOnly)
{
    *readOnly = 0;
    FILE* file = fopen(full, "r+be");
    if (file) return file;
    if (errno == ENOENT) {
        // Created without truncation, so a file that appears meanwhile keeps its bytes.
        int fd = open(full, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        file = fdopen(fd, "r+b");
        if (!file) close(fd);
        return file;
    }
    if (errno == EACCES || errno == EROFS || errno == EPERM) {
        file = fopen(full, "rbe");
        if (file) *readOnly = 1;
    }
    return file;
}

}  // namespace

int FileEEPROM_Initialize(FileEEPROM* e, const char* path)
{
    if (!e) return -1;
    memset(e, 0, sizeof(*e));
    if (!path) return -2;
    e->path = strdup_(path);
    if (!e->path) return -1;
    int r = FileEEPROM_Open(e);
    if (r < 0) {
        WAllocator_Free(e->path);
        e->path = nullptr;
        return -2;
    }
    return r;
}

int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out)
{
    if (!out) return -2;
    auto* e = static_cast<FileEEPROM*>(WAllocator_Calloc(sizeof(FileEEPROM)));
    if (!e) return -1;
    int r = FileEEPROM_Initialize(e, path);
    if (r < 0) {
        FileEEPROM_Dispose(e);
        WAllocator_Free(e);
        return r == -1 ? -1 : -2;
    }
    *out = e;
    return r;
}

void FileEEPROM_Dispose(FileEEPROM* e)
{
    if (!e) return;
    FileEEPROM_Close(e);
    WAllocator_Free(e->path);
    e->path = nullptr;
}

void FileEEPROM_DisposePtr(FileEEPROM** e)
{
    if (!e || !*e) return;
    FileEEPROM_Dispose(*e);
    WAllocator_Free(*e);
    *e = nullptr;
}

int FileEEPROM_Open(FileEEPROM* e)
{
    if (!e) return -1;
    if (e->file) return 0;
    char full[Folder_BUFFER_SIZE];
    if (Folder_ResolvePath(e->path, full, sizeof(full)) != 0) {
        NLOG_ERR("FileEEPROM", "Failed to open %s", e->path ? e->path : "(null)");
        return -1;
    }
    WStackRun_GuardFilesystem("File_Open", full);
    FILE* file = OpenStream(full, &e->readOnly);
    if (!file) {
        NLOG_ERR("FileEEPROM", "Failed to open %s", full);
        return -1;
    }
    e->file = file;
    e->size = 0;
    if (fseeko(file, 0, SEEK_END) == 0) {
        off_t end = ftello(file);
        if (end > 0) e->size = static_cast<int64_t>(end);
    }
    Seek(e, 0);
    return e->size == 0 ? 1 : 0;
}

int FileEEPROM_Close(FileEEPROM* e)
{
    if (!e || !e->file) return 1;
    int flushed = fflush(e->file);
    int closed = fclose(e->file);
    e->file = nullptr;
    return flushed == 0 && closed == 0 ? 0 : -1;
}

int FileEEPROM_Read(FileEEPROM* e, uint32_t offset, void* buffer, uint32_t length)
{
    if (!e || !e->file) return -1;
    if (!buffer) return length == 0 ? 0 : -4;
    memset(buffer, 0, length);
    if (static_cast<int64_t>(offset) >= e->size) {
        int64_t measured = MeasuredSize(e);
        if (measured < 0) return -2;
        e->size = measured;
        if (static_cast<int64_t>(offset) >= e->size) return -2;
    }
    if (e->size < (int64_t(1) << 32) && static_cast<int64_t>(offset) + length > e->size)
        length = static_cast<uint32_t>(e->size - offset);
    if (Seek(e, offset) != 0) return -4;
    auto* at = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    int empty = 0;
    while (done < length) {
        size_t n = fread(at + done, 1, length - done, e->file);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            empty = 0;
            continue;
        }
        if (ferror(e->file)) {
            clearerr(e->file);
            return -4;
        }
        if (feof(e->file)) {
            clearerr(e->file);
            break;
        }
        if (++empty > kMaxEmptyTries) return -3;
    }
    return static_cast<int>(done);
}

int FileEEPROM_Write(FileEEPROM* e, uint32_t offset, const void* bytes, uint32_t length)
{
    if (!e || !e->file) {
        NLOG_ERR("FileEEPROM", "FileEEPROM_Write failed: File not opened!");
        return -1;
    }
    if (e->readOnly || (!bytes && length > 0)) {
        NLOG_ERR("FileEEPROM", "FileEEPROM_Write failed: %s is read-only", e->path);
        return -3;
    }
    if (e->size < static_cast<int64_t>(offset)) {
        // The tracked size may stand below what the file holds (after a Format of its head):
        // only the real gap is zero-filled, never bytes the file already has.
        int64_t measured = MeasuredSize(e);
        if (measured > e->size) e->size = measured;
        if (e->size < static_cast<int64_t>(offset)) {
            int r = FileEEPROM_Format(e, static_cast<uint32_t>(e->size), offset - static_cast<uint32_t>(e->size));
            if (r != 0) return -3;
            e->size = offset;
        }
    }
    if (Seek(e, offset) != 0) return -3;
    const auto* at = static_cast<const uint8_t*>(bytes);
    uint32_t done = 0;
    int empty = 0;
    while (done < length) {
        size_t n = fwrite(at + done, 1, length - done, e->file);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (ferror(e->file)) {
            clearerr(e->file);
            return -3;
        }
        if (++empty > kMaxEmptyTries) return -2;
    }
    // fwrite only filled the stream's buffer; a full card or a size limit shows at the flush,
    // after which the C library has dropped the buffer: those bytes are not in the file.
    if (fflush(e->file) != 0) {
        clearerr(e->file);
        return -3;
    }
    if (static_cast<int64_t>(offset) + done > e->size) e->size = static_cast<int64_t>(offset) + done;
    return static_cast<int>(done);
}

int FileEEPROM_Format(FileEEPROM* e, uint32_t offset, uint32_t length)
{
    if (!e || !e->file) return -1;
    if (e->readOnly) return -2;
    if (Seek(e, offset) != 0) return -2;
    static const uint8_t zeros[kZeroChunk] = {};
    for (uint32_t left = length; left > 0;) {
        uint32_t n = left < kZeroChunk ? left : kZeroChunk;
        size_t written = fwrite(zeros, 1, n, e->file);
        if (written == 0) {
            clearerr(e->file);
            return -2;
        }
        left -= static_cast<uint32_t>(written);
    }
    if (FileEEPROM_Flush(e) != 0) return -3;
    e->size = static_cast<int64_t>(offset) + length;
    return 0;
}

int FileEEPROM_Flush(FileEEPROM* e)
{
    if (!e || !e->file) return 1;
    if (fflush(e->file) != 0) {
        clearerr(e->file);
        return -1;
    }
    return fsync(fileno(e->file)) == 0 ? 0 : -2;
}

void FileEEPROM_SetPosition(FileEEPROM* e, uint32_t offset)
{
    if (e && e->file) Seek(e, offset);
}
