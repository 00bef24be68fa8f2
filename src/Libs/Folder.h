// Libs/Folder.h
// Storage paths and folders: every path the controller touches is resolved here, folders are
// created with their parents, walked with an iterator and removed recursively.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

enum {
    Folder_BUFFER_SIZE = 1024,  // g_FolderBuffer; resolved paths are cut at 1023 characters
    Folder_MAX_PATH = 4095,     // the iterator's folder path and an item's full path
    Folder_MAX_NAME = 255,      // one entry name
};

// The result of every Folder_GetFullPath call, overwritten by the next call anywhere (also by
// calls made inside this module and File). Copy it when two resolved paths are needed at once.
extern char g_FolderBuffer[Folder_BUFFER_SIZE];

// Directory iterator, owned by the caller (usually on the stack).
struct Folder {
    char path[Folder_MAX_PATH + 1];  // the opened folder's resolved path
    int hasNext;                     // nonzero while the iterator stands on an entry
    void* dir;                       // DIR* of the open folder, null when closed
    void* entry;                     // struct dirent* of the current entry, null when none
};

// One entry, filled by Folder_ReadItem. "." and ".." are delivered like every other entry.
struct FolderItem {
    char fullPath[Folder_MAX_PATH + 1];  // folder path, "/", entry name
    char name[Folder_MAX_NAME + 1];      // the entry name
    char extension[Folder_MAX_NAME + 1]; // after the name's last dot, "" without a dot
    int isDirectory;                     // from stat: a symbolic link to a folder counts
    int isRegularFile;                   // from stat
    int isSymbolicLink;                  // the entry itself is a link (lstat); a dangling link
                                         // is delivered with both flags above 0
    struct stat status;                  // stat of the entry (lstat for a dangling link)
    // For callers:
    uint8_t directory;                   // the same as isDirectory
    // The path to hand back to the storage-path operations of Folder and File. It is the
    // full path as it stands: relative for a folder opened by a relative path, absolute for
    // one opened by an absolute path, so it names the entry whatever the working directory.
    char relativePath[Folder_MAX_PATH + 1];
};

// Paths.
// Resolves a storage path into g_FolderBuffer and returns the buffer. A relative path stays
// relative to the working directory (the storage root is empty; nothing here changes
// directory). An absolute path is used as it stands: a caller naming a platform path
// ("/etc/tulo/certs") passes Platform_Path("/etc/tulo/certs") (Libs/Linux/Platform.h).
// Runs of "/" collapse to one (a trailing "/" stays); the result is cut at 1023 characters.
// A null path returns the buffer unchanged. g_FolderBuffer itself may be passed in.
char* Folder_GetFullPath(const char* path);
// The same resolution into the caller's buffer, refusing a path that would be cut (an
// operation on a cut path would act on another file). 0, -1 null path or too long.
int Folder_ResolvePath(const char* path, char* out, size_t size);
// The collapsing step of Folder_GetFullPath, applied to g_FolderBuffer in place.
char* Folder_RemoveDoubleSlashes();

// The one check for a name that came from outside (a peer, the cloud, a document) before it
// becomes part of a path: 1 when it is a plain file name (not empty, not ".", at most 255
// characters, no "..", "/" or "\\" anywhere), else 0. A caller whose name is a uuid uses the
// canonical text of the parsed uuid instead (uuid_ToString of uuid_Parse, Libs/uuid.h) or
// this check; never the text as received.
int Folder_IsSafeName(const char* name);

// Creation. Folders are made with mode 0777 (less the umask) and every missing parent.
// 0 created, 1 already existed, -1 null, empty or longer than 1023 characters, or a mkdir
// failed (logged).
int Folder_Create(const char* path);
// As Folder_Create, but the last folder is for the owner alone (0700), for folders that hold
// keys, passwords or the trust record; an existing last folder is set to 0700 too. Parents
// are made as by Folder_Create. 0 created, 1 already existed (now 0700), -1 as Folder_Create,
// -2 the existing folder's mode could not be set.
int Folder_CreatePrivate(const char* path);
// Folder_Create for every prefix ending before a "/" (from the second character) and for the
// whole path. 0, -1 the resolved path is empty or 2048 characters or more.
int Folder_CreateRecursive(const char* path);

// Iteration: open; while Folder_HasNext: Folder_ReadItem (skip the entry on failure), act,
// Folder_Next; Folder_Close.
int  Folder_Open(Folder* folder, const char* path);  // 0 on the first entry, -1 null/empty path or cannot open
int  Folder_HasNext(const Folder* folder);          // the has-next flag
// 0, -1 no current entry, path or name too long, stat failed.
int  Folder_ReadItem(Folder* folder, FolderItem* item);
int  Folder_Next(Folder* folder);                   // 0 (has-next cleared after the last), -1 not on an entry
void Folder_Close(Folder* folder);                  // null allowed; the record is cleared

// Queries.
int Folder_Exists(const char* path);   // 1 the folder can be opened, else 0
int Folder_isEmpty(const char* path);  // 1 nothing but "." and ".." (also when it cannot be opened), else 0

// Removal. A symbolic link inside the tree is removed itself; what it points at is never
// entered or touched.
// Removes everything inside the folder, not the folder itself. 0 (also when the folder cannot
// be opened), -1 a sub-folder was not removed, -2 a file was not removed.
int Folder_RemoveAll(const char* path);
// Folder_RemoveAll, then the folder itself; a path that is a symbolic link loses only the
// link. 0, -1 the contents were not removed (logged), -2 the folder's own removal failed.
int Folder_Remove(const char* path);

// Copy and move.
// Creates the destination and copies every file (File_Copy) and sub-folder into it. 0, or the
// first failure: -1 destination not created, -2 source not opened, -3 a file copy failed,
// -4 a sub-folder copy failed.
int Folder_Copy(const char* source, const char* destination);
// rename(2) of the two paths as given (not resolved). 0 or -1.
int Folder_Move(const char* oldPath, const char* newPath);
int Folder_Rename(const char* oldPath, const char* newPath);  // the same as Folder_Move
