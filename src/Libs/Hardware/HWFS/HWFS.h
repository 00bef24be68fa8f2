// Libs/Hardware/HWFS/HWFS.h
// The small file system of the board configuration store: a start block, a table of 126
// entries in 42 blocks, and files as chains of data blocks of 56 bytes, with directories, paths
// of names of at most 8 characters, and 16 handles. Failures leave their HWFS_Error in errno.
#pragma once
#include <cstdint>

#include "Libs/Hardware/HWFS/HardwareMemory.h"

enum {
    HWFS_VERSION = 1,
    HWFS_MAGIC = 0x54554C4F,  // "TULO"
    HWFS_TABLE_BLOCKS = 42,
    HWFS_ENTRIES_PER_BLOCK = 3,
    HWFS_ENTRY_SIZE = 17,
    HWFS_ENTRIES = HWFS_TABLE_BLOCKS * HWFS_ENTRIES_PER_BLOCK,  // 126
    HWFS_MAX_NAME = 8,
    HWFS_HANDLES = 16,
    HWFS_DATA_SIZE = 56,       // file bytes per data block
    HWFS_BLOCK_DATA = 3,       // block type of a data block
    HWFS_BUFFER_SIZE = 257,
};

enum HWFS_Kind : uint8_t { HWFS_Kind_Free = 0, HWFS_Kind_Directory = 1, HWFS_Kind_File = 2 };

enum HWFS_Error {
    HWFS_Error_OK = 0, HWFS_Error_General = 1, HWFS_Error_OutOfTable = 2, HWFS_Error_NoSuchFile = 3,
    HWFS_Error_OutOfSpace = 4, HWFS_Error_NameTooLong = 5, HWFS_Error_InvalidMode = 6, HWFS_Error_InvalidPath = 7,
    HWFS_Error_InvalidParent = 8, HWFS_Error_OutOfMemory = 9, HWFS_Error_IOWrite = 10, HWFS_Error_IORead = 11,
    HWFS_Error_UnknownVersion = 12, HWFS_Error_WrongSanity = 13, HWFS_Error_AlreadyOpen = 14,
    HWFS_Error_InvalidOperation = 15, HWFS_Error_InvalidBlockType = 16, HWFS_Error_EndOfFile = 17,
    HWFS_Error_StartOfFile = 18, HWFS_Error_RootNotFound = 19, HWFS_Error_TooManyFiles = 20,
    HWFS_Error_IndexOutOfRange = 21,
};
extern const char* const HWFS_Error_String[22];

struct HWFS_Entry {
    uint8_t kind;        // HWFS_Kind
    uint16_t parent;     // the root is its own parent
    uint16_t firstBlock; // 0 = none
    char name[HWFS_MAX_NAME + 1];
    uint32_t size;       // bytes
};

struct HWFS_Handle {
    int32_t entry;       // -1 free
    uint8_t directory;
    uint8_t writable;
    uint32_t offset;
};

struct HWFS {
    HardwareMemory* memory;
    uint8_t version;
    uint32_t magic;
    HWFS_Entry table[HWFS_ENTRIES];  // entry 0: the root "/"
    HWFS_Handle handles[HWFS_HANDLES];
};

extern char g_HWFS_Buffer[HWFS_BUFFER_SIZE];  // result text of the path and name operations

// Mounts: reads the start block and the table; formats a store whose start block is unreadable
// or foreign; frees blocks marked used that no file reaches. 0, -1 the format failed.
int  HWFS_Initialize(HWFS* hwfs, HardwareMemory* memory);
int  HWFS_InitializePtr(HardwareMemory* memory, HWFS** out);  // 0, -1
void HWFS_Dispose(HWFS* hwfs);
void HWFS_DisposePtr(HWFS** hwfs);
int  HWFS_Format(HWFS* hwfs);  // 0, -1 (10)

// Mode letters: r read, w write (truncating), a append, d directory. The handle, or -1.
int HWFS_Open(HWFS* hwfs, const char* path, const char* mode);
// Frees the handle; a writable one is synced first so that what was written survives a power
// cut. 0, -1 (21 handle out of range, 10 the sync failed; the handle is freed all the same).
int HWFS_Close(HWFS* hwfs, int handle);
int HWFS_Read(HWFS* hwfs, int handle, void* bytes, uint32_t length);         // bytes copied, -1
int HWFS_Write(HWFS* hwfs, int handle, const void* bytes, uint32_t length);  // 0, -1
int HWFS_Seek(HWFS* hwfs, int handle, int32_t delta);                       // 0, -1
int HWFS_Fill(HWFS* hwfs, int handle, uint8_t byte, uint32_t count);        // 0, -1
// Frees the file's blocks, clears its entry (size included) and closes the handle. 0, -1.
int HWFS_Delete(HWFS* hwfs, int handle);
// Replaces the whole content of the file at path (made when missing, with its folders) so that
// a cut at any moment leaves either the old content or the new one, whole: the new chain is
// written and synced first, one table block write then switches the entry to it, and only then
// is the old chain freed. Blocks a cut leaves unreached are freed at the next mount. 0, -1
// (4 out of space, 10 a write or sync failed, 14 a writable handle is open on the file, 15 the
// path is a directory, or the errors of the path); on -1 the old content stays, but for a
// failed last sync, after which either content may be found.
int HWFS_Replace(HWFS* hwfs, const char* path, const void* bytes, uint32_t length);
int HWFS_MakeDir(HWFS* hwfs, const char* path);  // 0, -1

// The entry index, -1 parent negative (8), -2 name too long (5), -3 table full (2).
int HWFS_Make(HWFS* hwfs, int parent, const char* name, int directory);
int HWFS_TableFindPath(HWFS* hwfs, int start, const char* path, int create, int directory);  // entry, -1
int HWFS_TableFindName(HWFS* hwfs, int parent, const char* name);  // entry, -1

uint32_t    HWFS_GetSize(HWFS* hwfs, int handle);
uint32_t    HWFS_GetOffset(HWFS* hwfs, int handle);
uint16_t    HWFS_GetStartBlock(HWFS* hwfs, int handle);
const char* HWFS_GetName(HWFS* hwfs, int handle);
const char* HWFS_GetPath(HWFS* hwfs, int handle);
const char* HWFS_GetParentPath(HWFS* hwfs, int handle);
int         HWFS_IsRoot(HWFS* hwfs, int handle);
const char* HWFS_GetPathFromTableIndex(HWFS* hwfs, int entry);
void HWFS_LS(HWFS* hwfs, int handle);          // logs the tree below the handle's entry
void HWFS_TableList(HWFS* hwfs, int entry);

// Block-level steps, exposed for the console and the tests.
int      HWFS_AllocateBlock(HWFS* hwfs, uint16_t block, uint16_t next);  // 0, -1 (10)
int      HWFS_TruncateFileBlocks(HWFS* hwfs, int handle);               // 0
uint16_t HWFS_GetBlockByIndex(HWFS* hwfs, int handle, uint32_t k, int allocate);  // block, 0
uint32_t HWFS_GetBlockIndexByOffset(HWFS* hwfs, uint32_t offset);
int HWFS_ReadStartBlock(HWFS* hwfs);
int HWFS_WriteStartBlock(HWFS* hwfs);
int HWFS_ReadTableBlock(HWFS* hwfs, int k);
int HWFS_WriteTableBlock(HWFS* hwfs, int k);
int HWFS_WriteTableIndex(HWFS* hwfs, int entry);
int HWFS_LoadTableBlocks(HWFS* hwfs);

// A command console over the store, which nothing in the controller starts.
struct HWFS_Console {
    HWFS* hwfs;
    int directory;  // handle of the current directory
    int file;       // handle of the open file, -1 none
};
int HWFS_NewGUI(HWFS* hwfs, HWFS_Console* console);  // 0, -1 (19)
// Splits at spaces outside double quotes (quotes kept); the word count (at most max).
int HWFS_GUI_ParseWords(char* line, char** words, int max);
// 1 for "q", "quit", "exit"; -1 empty line; else 0.
int HWFS_GUI_RunCommand(HWFS_Console* console, const char* line);
