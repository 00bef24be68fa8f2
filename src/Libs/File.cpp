#include "Libs/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "Libs/Folder.h"
#include "Libs/Memory.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"
#include "Libs/WStackRun.h"

namespace {

using PathText = char[Folder_BUFFER_SIZE];

// Open flags of an fopen mode; -1 for a mode that is not one of r, r+, w, w+, a, a+ (each
// with or without "b").
int FlagsOfMode(const char* mode, bool* truncate)
{
    if (!mode) return -1;
    bool plus = strchr(mode, '+') != nullptr;
    for (const char* c = mode + 1; *c; ++c)
        if (*c != '+' && *c != 'b') return -1;
    *truncate = false;
    switch (mode[0]) {
    case 'r': return plus ? O_RDWR : O_RDONLY;
    case 'w': *truncate = true; return (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
    }
}

// Closes and reports whether everything buffered reached the file.
int CloseChecked(FILE* file)
{
    int flushed = fflush(file);
    int closed = fclose(file);
    return flushed == 0 && closed == 0 ? 0 : -1;
}

// Reads a whole file into a NUL-terminated text.
char* ReadText(const char* path, bool logOpenFailure)
{
    FILE* file = nullptr;
    if (!path || File_Open(&file, path, "rb") != 0) {
        if (logOpenFailure) NLOG_ERR("File", "Failed to open file: \"%s\"", path ? path : "(null)");
        return nullptr;
    }
    int size = File_GetSize(file);
    char* text = nullptr;
    if (size >= 0 && size < INT32_MAX) text = static_cast<char*>(WAllocator_Alloc(size + 1));
    if (text && size > 0 && File_ReadAll(file, text, size) != size) {
        WAllocator_Free(text);
        text = nullptr;
    }
    if (text) text[size] = 0;
    File_Close(file);
    return text;
}

}  // namespace

int File_Open(FILE** out, const char* path, const char* mode)
{
    PathText full;
    if (!out || !mode || Folder_ResolvePath(path, full, sizeof(full)) != 0) return -1;
    // Close-on-exec always: a stream must not outlive the restart by execv.
    char withCloexec[8];
    const char* flag = strchr(mode, 'e') ? "" : "e";
    if (snprintf(withCloexec, sizeof(withCloexec), "%s%s", mode, flag) >= static_cast<int>(sizeof(withCloexec))) return -1;
    WStackRun_GuardFilesystem("File_Open", full);
    FILE* file = fopen(full, withCloexec);
    if (!file) return -1;
    *out = file;
    return 0;
}

int File_OpenMode(FILE** out, const char* path, const char* mode, int permissions)
{
    PathText full;
    bool truncate = false;
    int flags = FlagsOfMode(mode, &truncate);
    if (!out || flags < 0 || Folder_ResolvePath(path, full, sizeof(full)) != 0) return -1;
    WStackRun_GuardFilesystem("File_Open", full);
    int fd = open(full, flags | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd < 0) return -1;
    // An existing file keeps its mode through open(2); set it before anything is written, and
    // only then cut the old content.
    if ((flags & O_CREAT) && fchmod(fd, static_cast<mode_t>(permissions)) != 0) {
        int err = errno;
        NLOG_ERR("File", "Could not set the mode of \"%s\": %s", path, strerror(err));
        close(fd);
        return -1;
    }
    if (truncate && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    FILE* file = fdopen(fd, mode);
    if (!file) {
        close(fd);
        return -1;
    }
    *out = file;
    return 0;
}

int File_Close(FILE* file)
{
    if (!file) return 1;
    return CloseChecked(file);
}

void File_SetPosition(FILE* file, int position)
{
    if (file) fseeko(file, static_cast<off_t>(position), SEEK_SET);
}

int File_GetSize(FILE* file)
{
    if (!file || fseeko(file, 0, SEEK_SET) != 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(file);
    fseeko(file, 0, SEEK_SET);
    if (end < 0 || end > INT_MAX) return -1;
    return static_cast<int>(end);
}

int File_Read(FILE* file, void* buffer, int length)
{
    if (!file || !buffer || length <= 0) return 0;
    size_t n = fread(buffer, 1, static_cast<size_t>(length), file);
    if (n == 0 && feof(file)) errno = File_ERRNO_END;
    return static_cast<int>(n);
}

int File_ReadAll(FILE* file, void* buffer, int max)
{
    if (!buffer) return 1;
    int size = File_GetSize(file);
    if (size < 0) return -1;
    int wanted = size < max ? size : max;
    int total = 0;
    auto* at = static_cast<uint8_t*>(buffer);
    while (total < wanted) {
        size_t n = fread(at + total, 1, static_cast<size_t>(wanted - total), file);
        if (n == 0) return -2;
        total += static_cast<int>(n);
    }
    return total;
}

int File_WriteAll(FILE* file, const void* bytes, int length)
{
    if (!file || length < 0 || (!bytes && length > 0)) return -1;
    const auto* at = static_cast<const uint8_t*>(bytes);
    int done = 0;
    while (done < length) {
        size_t n = fwrite(at + done, 1, static_cast<size_t>(length - done), file);
        if (n == 0) return -1;
        done += static_cast<int>(n);
    }
    return length;
}

int File_Sync(FILE* file)
{
    if (!file || fflush(file) != 0) return -1;
    return fsync(fileno(file)) == 0 ? 0 : -2;
}

uint8_t* File_ReadAllToHeap(const char* path, int maxSize, int* size)
{
    if (size) *size = 0;
    FILE* file = nullptr;
    if (!path || maxSize <= 0 || File_Open(&file, path, "rb") != 0) return nullptr;
    int length = File_GetSize(file);
    uint8_t* bytes = nullptr;
    if (length > 0 && length <= maxSize) bytes = static_cast<uint8_t*>(WAllocator_Alloc(length));
    if (bytes && File_ReadAll(file, bytes, length) != length) {
        WAllocator_Free(bytes);
        bytes = nullptr;
    }
    File_Close(file);
    if (bytes && size) *size = length;
    return bytes;
}

char* File_ReadPathToString(const char* path) { return ReadText(path, true); }
char* File_LoadString(const char* path) { return ReadText(path, false); }

int File_WriteStringToPath(const char* path, const char* text, int append)
{
    FILE* file = nullptr;
    if (!text || File_Open(&file, path, append == 1 ? "ab" : "wb") != 0) return -1;
    int length = static_cast<int>(strlen(text));
    int written = File_WriteAll(file, text, length);
    int closed = CloseChecked(file);
    return written == length && closed == 0 ? 0 : -2;
}

int File_WriteDurable(const char* path, const void* bytes, int length, int permissions)
{
    PathText target;
    PathText temp;
    if (!path || length < 0 || (!bytes && length > 0) || Folder_ResolvePath(path, target, sizeof(target)) != 0 ||
        snprintf(temp, sizeof(temp), "%s.tmp", target) >= static_cast<int>(sizeof(temp))) {
        NLOG_ERR("File", "Durable write refused: bad path \"%s\"", path ? path : "(null)");
        return -1;
    }
    FILE* file = nullptr;
    if (File_OpenMode(&file, temp, "wb", permissions) != 0) {
        int err = errno;
        NLOG_ERR("File", "Could not open \"%s\" for writing: %s", temp, strerror(err));
        return -2;
    }
    int result = 0;
    if (File_WriteAll(file, bytes, length) != length) {
        NLOG_ERR("File", "Short write to \"%s\"", temp);
        result = -3;
    } else if (File_Sync(file) != 0) {
        int err = errno;
        NLOG_ERR("File", "Could not sync \"%s\": %s", temp, strerror(err));
        result = -4;
    }
    if (CloseChecked(file) != 0 && result == 0) result = -4;
    if (result == 0 && File_Rename(temp, target) != 0) result = -5;
    if (result != 0) {
        File_Remove(temp);
        return result;
    }
    if (File_SyncFolderOf(target) != 0) {
        NLOG_ERR("File", "Could not sync the folder of \"%s\"", target);
        return -6;
    }
    return 0;
}

int File_SyncFolderOf(const char* path)
{
    PathText folder;
    if (Folder_ResolvePath(path, folder, sizeof(folder)) != 0) return -1;
    char* slash = strrchr(folder, '/');
    if (!slash)
        snprintf(folder, sizeof(folder), ".");
    else if (slash == folder)
        folder[1] = 0;
    else
        *slash = 0;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int synced = fsync(fd);
    close(fd);
    return synced == 0 ? 0 : -2;
}

int File_Exist(const char* path)
{
    PathText full;
    struct stat st;
    if (Folder_ResolvePath(path, full, sizeof(full)) != 0) return 0;
    return stat(full, &st) == 0 ? 1 : 0;
}

int File_Rename(const char* oldPath, const char* newPath)
{
    PathText from;
    PathText to;
    if (Folder_ResolvePath(oldPath, from, sizeof(from)) != 0 || Folder_ResolvePath(newPath, to, sizeof(to)) != 0) {
        NLOG_ERR("File", "Rename failed: %s", strerror(ENAMETOOLONG));
        return -1;
    }
    WStackRun_GuardFilesystem("File_Rename", from);
    if (rename(from, to) == 0) return 0;
    int err = errno;
    NLOG_ERR("File", "Rename failed: %s", strerror(err));
    return -1;
}

int File_Move(const char* oldPath, const char* newPath) { return File_Rename(oldPath, newPath); }

int File_MoveDurable(const char* oldPath, const char* newPath)
{
    PathText from;
    if (!oldPath || !newPath || Folder_ResolvePath(oldPath, from, sizeof(from)) != 0) return -1;
    int fd = open(from, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        NLOG_ERR("File", "Could not open \"%s\" to sync it: %s", from, strerror(err));
        return -1;
    }
    int synced = fsync(fd);
    int err = errno;
    close(fd);
    if (synced != 0) {
        NLOG_ERR("File", "Could not sync \"%s\": %s", from, strerror(err));
        return -1;
    }
    if (File_Rename(oldPath, newPath) != 0) return -2;
    if (File_SyncFolderOf(newPath) != 0) {
        NLOG_ERR("File", "Could not sync the folder of \"%s\"", newPath);
        return -3;
    }
    return 0;
}

int File_Remove(const char* path)
{
    PathText full;
    if (Folder_ResolvePath(path, full, sizeof(full)) != 0) return -1;
    WStackRun_GuardFilesystem("File_Remove", full);
    return remove(full) == 0 ? 0 : -1;
}

int File_Executable(const char* path)
{
    PathText full;
    if (Folder_ResolvePath(path, full, sizeof(full)) != 0) return -1;
    return chmod(full, 0700) == 0 ? 0 : -1;
}

int File_Copy(const char* source, const char* destination)
{
    PathText target;
    PathText backup;
    FILE* in = nullptr;
    if (File_Open(&in, source, "rb") != 0) return -1;
    if (Folder_ResolvePath(destination, target, sizeof(target)) != 0 ||
        snprintf(backup, sizeof(backup), "%s.tmp", target) >= static_cast<int>(sizeof(backup))) {
        File_Close(in);
        return -2;
    }
    // Only an existing destination is kept; an older backup is never moved over a
    // destination that did not exist before.
    bool hadDestination = File_Exist(target) == 1;
    if (hadDestination) File_Move(target, backup);
    FILE* out = nullptr;
    if (File_Open(&out, target, "wb") != 0) {
        File_Close(in);
        if (hadDestination) File_Move(backup, target);
        return -2;
    }
    int result = 0;
    int size = File_GetSize(in);
    if (size < 0) {
        NLOG_ERR("File", "Read from file \"%s\" failed! (%i)", source, size);
        result = -4;
    }
    uint8_t chunk[4096];
    for (int left = size; result == 0 && left > 0;) {
        int want = left < static_cast<int>(sizeof(chunk)) ? left : static_cast<int>(sizeof(chunk));
        int got = static_cast<int>(fread(chunk, 1, static_cast<size_t>(want), in));
        if (got <= 0) {
            NLOG_ERR("File", "Read from file \"%s\" failed! (%i)", source, got);
            result = -4;
        } else if (File_WriteAll(out, chunk, got) != got) {
            NLOG_ERR("File", "Write to file \"%s\" failed! (%i)", destination, 0);
            result = -3;
        } else {
            left -= got;
        }
    }
    File_Close(in);
    if (CloseChecked(out) != 0 && result == 0) {
        NLOG_ERR("File", "Write to file \"%s\" failed! (%i)", destination, -1);
        result = -3;
    }
    if (result != 0) {
        NLOG_ERR("File", "File_Copy failed, attempting to remove incomplete destination file: \"%s\"", destination);
        File_Remove(target);
        if (hadDestination) File_Move(backup, target);
    }
    return result;
}

namespace {

template <typename T, int (*Encode)(const T*, uint8_t*)>
int WriteValue(FILE* file, T value)
{
    uint8_t bytes[sizeof(T)];
    int n = Encode(&value, bytes);
    return File_WriteAll(file, bytes, n) == n ? n : -1;
}

template <typename T, int (*Decode)(const uint8_t*, T*)>
int ReadValue(FILE* file, T* value)
{
    uint8_t bytes[sizeof(T)];
    if (!file || !value || fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes)) return -1;
    return Decode(bytes, value);
}

}  // namespace

int File_WriteUInt8(FILE* f, uint8_t v) { return WriteValue<uint8_t, Memory_UInt8ToBuffer>(f, v); }
int File_WriteUInt16(FILE* f, uint16_t v) { return WriteValue<uint16_t, Memory_UInt16ToBuffer>(f, v); }
int File_WriteUInt32(FILE* f, uint32_t v) { return WriteValue<uint32_t, Memory_UInt32ToBuffer>(f, v); }
int File_WriteUInt64(FILE* f, uint64_t v) { return WriteValue<uint64_t, Memory_UInt64ToBuffer>(f, v); }
int File_WriteInt8(FILE* f, int8_t v) { return WriteValue<int8_t, Memory_Int8ToBuffer>(f, v); }
int File_WriteInt16(FILE* f, int16_t v) { return WriteValue<int16_t, Memory_Int16ToBuffer>(f, v); }
int File_WriteInt32(FILE* f, int32_t v) { return WriteValue<int32_t, Memory_Int32ToBuffer>(f, v); }
int File_WriteInt64(FILE* f, int64_t v) { return WriteValue<int64_t, Memory_Int64ToBuffer>(f, v); }
int File_WriteFloat(FILE* f, float v) { return WriteValue<float, Memory_Float32ToBuffer>(f, v); }
int File_WriteDouble(FILE* f, double v) { return WriteValue<double, Memory_Double64ToBuffer>(f, v); }
int File_ReadUInt8(FILE* f, uint8_t* v) { return ReadValue<uint8_t, Memory_ParseUInt8>(f, v); }
int File_ReadUInt16(FILE* f, uint16_t* v) { return ReadValue<uint16_t, Memory_ParseUInt16>(f, v); }
int File_ReadUInt32(FILE* f, uint32_t* v) { return ReadValue<uint32_t, Memory_ParseUInt32>(f, v); }
int File_ReadUInt64(FILE* f, uint64_t* v) { return ReadValue<uint64_t, Memory_ParseUInt64>(f, v); }
int File_ReadInt8(FILE* f, int8_t* v) { return ReadValue<int8_t, Memory_ParseInt8>(f, v); }
int File_ReadInt16(FILE* f, int16_t* v) { return ReadValue<int16_t, Memory_ParseInt16>(f, v); }
int File_ReadInt32(FILE* f, int32_t* v) { return ReadValue<int32_t, Memory_ParseInt32>(f, v); }
int File_ReadInt64(FILE* f, int64_t* v) { return ReadValue<int64_t, Memory_ParseInt64>(f, v); }
int File_ReadFloat(FILE* f, float* v) { return ReadValue<float, Memory_ParseFloat32>(f, v); }
int File_ReadDouble(FILE* f, double* v) { return ReadValue<double, Memory_ParseDouble64>(f, v); }

int File_WriteString(FILE* file, const char* text)
{
    if (!text) return -1;
    int n = static_cast<int>(strlen(text)) + 1;
    return File_WriteAll(file, text, n) == n ? n : -1;
}

int File_ReadString(FILE* file, char* buffer, int max)
{
    if (!file || !buffer || max <= 0) return -1;
    size_t n = fread(buffer, 1, static_cast<size_t>(max), file);
    buffer[n] = 0;
    return n > 0 ? static_cast<int>(n) : -1;
}
