#include "Libs/Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WStackRun.h"

char g_FolderBuffer[Folder_BUFFER_SIZE];

namespace {

// The storage root: empty, so relative paths stay relative to the working directory.
constexpr const char kStorageRoot[] = "";

// Deep enough for every tree the controller keeps; a deeper one (or a loop) is refused.
constexpr int kMaxDepth = 64;

int MakeFolder(const char* path, mode_t mode)
{
    char full[Folder_BUFFER_SIZE];
    if (Folder_ResolvePath(path, full, sizeof(full)) != 0) return -1;
    WStackRun_GuardFilesystem("Folder_Create", full);
    if (mkdir(full, mode) == 0) return 0;
    if (errno == EEXIST) return 1;
    int err = errno;
    NLOG_ERR("Folder", "mkdir(%s) failed: %i", full, err);
    return -1;
}

// Collapses every run of "/" to one, in place.
char* CollapseSlashes(char* text)
{
    char* out = text;
    for (const char* in = text; *in; ++in) {
        if (*in == '/' && in[1] == '/') continue;
        *out++ = *in;
    }
    *out = 0;
    return text;
}

// Creates every parent of path (each prefix ending at a "/" or "\\"), then path itself with
// the given mode.
int CreateWithParents(const char* path, mode_t mode)
{
    if (!path) return -1;
    size_t n = strlen(path);
    if (n < 1 || n > Folder_BUFFER_SIZE - 1) return -1;
    char copy[Folder_BUFFER_SIZE];
    memcpy(copy, path, n + 1);
    for (size_t i = 1; i < n; ++i) {
        if (copy[i] != '/' && copy[i] != '\\') continue;
        char keep = copy[i];
        copy[i] = 0;
        int r = MakeFolder(copy, 0777);
        copy[i] = keep;
        if (r < 0) return -1;
    }
    return MakeFolder(copy, mode);
}

// Opens the iterator on an already resolved path; noFollow refuses a path that is a link.
int OpenResolved(Folder* folder, const char* resolved, bool noFollow)
{
    memset(folder, 0, sizeof(*folder));
    size_t n = strlen(resolved);
    if (n == 0 || n > Folder_MAX_PATH) return -1;
    DIR* dir = nullptr;
    if (noFollow) {
        int fd = open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        dir = fdopendir(fd);
        if (!dir) close(fd);
    } else {
        dir = opendir(resolved);
    }
    if (!dir) return -1;
    memcpy(folder->path, resolved, n + 1);
    folder->dir = dir;
    folder->hasNext = 1;
    folder->entry = readdir(dir);
    if (!folder->entry) folder->hasNext = 0;
    return 0;
}

bool IsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

int RemoveTree(const char* resolved, int depth);

// Removes what the folder holds. Sub-folders are entered only where they are real folders,
// never through a link, so nothing outside the tree is touched.
int RemoveContents(const char* resolved, int depth, bool noFollow)
{
    Folder folder;
    if (OpenResolved(&folder, resolved, noFollow) != 0) return 0;
    int result = 0;
    FolderItem item;
    while (Folder_HasNext(&folder)) {
        if (Folder_ReadItem(&folder, &item) == 0 && !IsDotEntry(item.name)) {
            if (item.isDirectory && !item.isSymbolicLink) {
                if (RemoveTree(item.fullPath, depth + 1) != 0) {
                    result = -1;
                    break;
                }
            } else if (File_Remove(item.relativePath) != 0) {
                result = -2;
                break;
            }
        }
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    return result;
}

// Removes a sub-folder met inside a tree (an already resolved path): its contents, then itself.
int RemoveTree(const char* resolved, int depth)
{
    if (depth > kMaxDepth) {
        NLOG_ERR("Folder", "Folder %s lies deeper than %i levels; not removed", resolved, kMaxDepth);
        return -1;
    }
    int r = RemoveContents(resolved, depth, true);
    if (r != 0) {
        NLOG_ERR("Folder", "Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", resolved, r);
        return -1;
    }
    return rmdir(resolved) == 0 ? 0 : -2;
}

int CopyTree(const char* source, const char* destination, int depth)
{
    if (depth > kMaxDepth) return -4;
    if (Folder_Create(destination) < 0) return -1;
    Folder folder;
    char resolved[Folder_BUFFER_SIZE];
    if (Folder_ResolvePath(source, resolved, sizeof(resolved)) != 0) return -2;
    if (OpenResolved(&folder, resolved, depth > 0) != 0) return -2;
    int result = 0;
    FolderItem item;
    char target[Folder_BUFFER_SIZE];
    while (result == 0 && Folder_HasNext(&folder)) {
        if (Folder_ReadItem(&folder, &item) == 0 && !IsDotEntry(item.name)) {
            int n = snprintf(target, sizeof(target), "%s/%s", destination, item.name);
            if (n < 0 || (size_t)n >= sizeof(target)) {
                result = -3;
            } else if (item.isSymbolicLink) {
                // A link could lead out of the tree; it is not copied.
            } else if (item.isDirectory) {
                if (CopyTree(item.relativePath, target, depth + 1) != 0) result = -4;
            } else if (File_Copy(item.relativePath, target) != 0) {
                result = -3;
            }
        }
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    return result;
}

}  // namespace

char* Folder_RemoveDoubleSlashes() { return CollapseSlashes(g_FolderBuffer); }

char* Folder_GetFullPath(const char* path)
{
    if (!path) return g_FolderBuffer;
    uintptr_t at = reinterpret_cast<uintptr_t>(path);
    uintptr_t begin = reinterpret_cast<uintptr_t>(g_FolderBuffer);
    if (at >= begin && at < begin + sizeof(g_FolderBuffer)) {
        // Already in the buffer (all of it or a tail of it): resolve in place.
        if (path != g_FolderBuffer) memmove(g_FolderBuffer, path, strlen(path) + 1);
        if (g_FolderBuffer[0] != '/' && kStorageRoot[0]) {
            char copy[Folder_BUFFER_SIZE];
            memcpy(copy, g_FolderBuffer, sizeof(copy));
            snprintf(g_FolderBuffer, sizeof(g_FolderBuffer), "%s%s", kStorageRoot, copy);
        }
    } else if (path[0] != '/') {
        snprintf(g_FolderBuffer, sizeof(g_FolderBuffer), "%s%s", kStorageRoot, path);
    } else {
        snprintf(g_FolderBuffer, sizeof(g_FolderBuffer), "%s", path);
    }
    return Folder_RemoveDoubleSlashes();
}

int Folder_ResolvePath(const char* path, char* out, size_t size)
{
    if (!path || !out || size == 0) return -1;
    const char* root = path[0] == '/' ? "" : kStorageRoot;
    size_t n = strlen(root) + strlen(path);
    if (n >= size || n >= Folder_BUFFER_SIZE) {
        out[0] = 0;
        return -1;
    }
    if (out != path) snprintf(out, size, "%s%s", root, path);
    CollapseSlashes(out);
    return 0;
}

int Folder_IsSafeName(const char* name)
{
    if (!name || !*name) return 0;
    size_t n = strnlen(name, Folder_MAX_NAME + 1);
    if (n > Folder_MAX_NAME) return 0;
    if (strcmp(name, ".") == 0) return 0;
    if (strstr(name, "..") || strchr(name, '/') || strchr(name, '\\')) return 0;
    return 1;
}

int Folder_Create(const char* path) { return CreateWithParents(path, 0777); }

int Folder_CreatePrivate(const char* path)
{
    int r = CreateWithParents(path, 0700);
    if (r != 1) return r;
    // It was there already: make sure nobody but the owner reads what it will hold.
    char full[Folder_BUFFER_SIZE];
    struct stat st;
    if (Folder_ResolvePath(path, full, sizeof(full)) != 0 || lstat(full, &st) != 0 || !S_ISDIR(st.st_mode) ||
        chmod(full, 0700) != 0) {
        int err = errno;
        NLOG_ERR("Folder", "Could not make %s private: %i", path, err);
        return -2;
    }
    return 1;
}

int Folder_CreateRecursive(const char* path)
{
    if (!path) return -1;
    char copy[Folder_BUFFER_SIZE];
    snprintf(copy, sizeof(copy), "%s", Folder_GetFullPath(path));
    size_t n = strlen(copy);
    if (n == 0 || n >= 2048) return -1;
    for (size_t i = 1; i < n; ++i) {
        if (copy[i] != '/') continue;
        copy[i] = 0;
        Folder_Create(copy);
        copy[i] = '/';
    }
    Folder_Create(copy);
    return 0;
}

int Folder_Open(Folder* folder, const char* path)
{
    if (!folder) return -1;
    char resolved[Folder_BUFFER_SIZE];
    if (!path || !*path || Folder_ResolvePath(path, resolved, sizeof(resolved)) != 0) {
        memset(folder, 0, sizeof(*folder));
        return -1;
    }
    return OpenResolved(folder, resolved, false);
}

int Folder_HasNext(const Folder* folder) { return folder ? folder->hasNext : 0; }

int Folder_ReadItem(Folder* folder, FolderItem* item)
{
    if (!folder || !item || !folder->hasNext || !folder->entry) return -1;
    const char* name = static_cast<struct dirent*>(folder->entry)->d_name;
    size_t pathLength = strlen(folder->path);
    size_t nameLength = strlen(name);
    if (pathLength + nameLength + 1 >= Folder_MAX_PATH + 1 || nameLength > Folder_MAX_NAME) return -1;
    memcpy(item->fullPath, folder->path, pathLength);
    item->fullPath[pathLength] = '/';
    memcpy(item->fullPath + pathLength + 1, name, nameLength + 1);
    memcpy(item->name, name, nameLength + 1);
    const char* dot = strrchr(name, '.');
    snprintf(item->extension, sizeof(item->extension), "%s", dot ? dot + 1 : "");

    if (lstat(item->fullPath, &item->status) != 0) return -1;
    item->isSymbolicLink = S_ISLNK(item->status.st_mode) ? 1 : 0;
    if (item->isSymbolicLink) {
        struct stat target;
        if (stat(item->fullPath, &target) == 0) item->status = target;
    }
    item->isDirectory = S_ISDIR(item->status.st_mode) ? 1 : 0;
    item->isRegularFile = S_ISREG(item->status.st_mode) ? 1 : 0;
    item->directory = static_cast<uint8_t>(item->isDirectory);
    memcpy(item->relativePath, item->fullPath, pathLength + nameLength + 2);
    return 0;
}

int Folder_Next(Folder* folder)
{
    if (!folder || !folder->hasNext || !folder->dir) return -1;
    folder->entry = readdir(static_cast<DIR*>(folder->dir));
    if (!folder->entry) folder->hasNext = 0;
    return 0;
}

void Folder_Close(Folder* folder)
{
    if (!folder) return;
    if (folder->dir) closedir(static_cast<DIR*>(folder->dir));
    memset(folder, 0, sizeof(*folder));
}

int Folder_Exists(const char* path)
{
    Folder folder;
    if (Folder_Open(&folder, path) != 0) return 0;
    Folder_Close(&folder);
    return 1;
}

int Folder_isEmpty(const char* path)
{
    Folder folder;
    if (Folder_Open(&folder, path) != 0) return 1;
    int empty = 1;
    while (empty && Folder_HasNext(&folder)) {
        if (!IsDotEntry(static_cast<struct dirent*>(folder.entry)->d_name)) empty = 0;
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    return empty;
}

int Folder_RemoveAll(const char* path)
{
    char resolved[Folder_BUFFER_SIZE];
    if (!path || !*path || Folder_ResolvePath(path, resolved, sizeof(resolved)) != 0) return 0;
    return RemoveContents(resolved, 0, false);
}

int Folder_Remove(const char* path)
{
    char resolved[Folder_BUFFER_SIZE];
    if (!path || !*path || Folder_ResolvePath(path, resolved, sizeof(resolved)) != 0) return -2;
    struct stat st;
    if (lstat(resolved, &st) == 0 && S_ISLNK(st.st_mode)) return unlink(resolved) == 0 ? 0 : -2;
    int r = RemoveContents(resolved, 0, false);
    if (r != 0) {
        NLOG_ERR("Folder", "Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", path, r);
        return -1;
    }
    return remove(resolved) == 0 ? 0 : -2;
}

int Folder_Copy(const char* source, const char* destination)
{
    if (!source || !*source || !destination || !*destination) return -2;
    return CopyTree(source, destination, 0);
}

int Folder_Move(const char* oldPath, const char* newPath)
{
    if (!oldPath || !newPath) return -1;
    return rename(oldPath, newPath) == 0 ? 0 : -1;
}

int Folder_Rename(const char* oldPath, const char* newPath) { return Folder_Move(oldPath, newPath); }
