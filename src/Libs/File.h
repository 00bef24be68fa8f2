// Libs/File.h
// Thin operations on stdio streams from which the file formats are built: open, size, whole
// reads, write-all, rename, remove, copy, MD5 of a file, big-endian typed values, and the
// owner-only and durable writes for secrets. Every path is a storage path (Folder_GetFullPath).
#pragma once
#include <cstdint>
#include <cstdio>

enum {
    File_ERRNO_END = -7,  // errno after File_Read met the end of the file
    File_MODE_PRIVATE = 0600,
    File_MODE_PUBLIC = 0644,
};

// Streams.
// fopen mode (opened close-on-exec whether or not it says "e"); 0 (out set) or -1 (out untouched).
int  File_Open(FILE** out, const char* path, const char* mode);
// As File_Open, but a file that the mode creates gets the given permission bits (File_MODE_PRIVATE
// for keys, passwords and the trust record); a file that the mode truncates or appends to is
// set to them as well. Modes "r", "r+", "w", "w+", "a", "a+", each with or without "b".
// 0 (out set) or -1 (out untouched).
int  File_OpenMode(FILE** out, const char* path, const char* mode, int permissions);
int  File_Close(FILE* file);  // fflush, fclose: 0, 1 null, -1 the flush or close failed
void File_SetPosition(FILE* file, int position);      // absolute position
int  File_GetSize(FILE* file);                        // the size, position left at 0; -1 cannot be told
// fread of up to length bytes; the count. Nothing read at the end of the file sets errno to
// File_ERRNO_END, so a caller tells the end of a file from a failure.
int  File_Read(FILE* file, void* buffer, int length);
// Rewinds and reads min(size, max) bytes: the count read, 0 empty file, 1 no buffer,
// -1 size cannot be measured, -2 read error.
int  File_ReadAll(FILE* file, void* buffer, int max);
// fwrite until everything is written: length, or -1 as soon as a write writes nothing.
int  File_WriteAll(FILE* file, const void* bytes, int length);
// fflush, then fsync of the stream's descriptor. 0, -1 flush failed, -2 sync failed.
int  File_Sync(FILE* file);

// Whole files by path.
// A file of 1 to maxSize bytes in a new WAllocator_Alloc block (the caller frees it) with
// *size set; null (and *size 0) when the path is null, maxSize is 0, the file is missing,
// empty or larger than maxSize, memory runs out or the read comes up short.
uint8_t* File_ReadAllToHeap(const char* path, int maxSize, int* size);
// The whole file as a new NUL-terminated WAllocator_Alloc text ("" for an empty file); null
// on failure. File_ReadPathToString logs a file that cannot be opened, File_LoadString not.
char* File_ReadPathToString(const char* path);
char* File_LoadString(const char* path);
// append 1 appends, anything else overwrites. 0, -1 open failed, -2 short write.
int   File_WriteStringToPath(const char* path, const char* text, int append);
// The durable write: bytes go to path + ".tmp" (created with the permission bits), which is
// flushed and synced, renamed over the target, and the target's folder is synced. A crash
// leaves either the old or the new content. 0, -1 null or too long a path, -2 the ".tmp"
// file cannot be created, -3 short write, -4 flush or sync failed, -5 rename failed (the
// ".tmp" file is removed on -3..-5), -6 the content is in place but its folder could not be
// synced. Every failure is logged.
int   File_WriteDurable(const char* path, const void* bytes, int length, int permissions);
// fsync of the folder that holds path (for a path without "/", the working directory), so
// that a rename into it survives a power loss. 0, -1 cannot open, -2 sync failed.
int   File_SyncFolderOf(const char* path);

// Names.
int File_Exist(const char* path);                          // 1 the path exists, else 0
int File_Rename(const char* oldPath, const char* newPath); // 0, or -1 (logged)
int File_Move(const char* oldPath, const char* newPath);   // the same as File_Rename
// A finished file moved over newPath so that a power loss leaves the old or the new file whole:
// the file is synced, renamed, and newPath's folder synced. 0; -1 the file cannot be opened or
// synced; -2 the rename failed; -3 the file is in place but its folder could not be synced.
int File_MoveDurable(const char* oldPath, const char* newPath);
int File_Remove(const char* path);                         // 0 or -1
int File_Executable(const char* path);                     // chmod 0700; 0 or -1
// Copies the file; the previous destination is kept as destination + ".tmp". A failed copy
// leaves the destination as it was. 0, -1 source cannot be opened, -2 destination cannot be
// opened, -3 write failed, -4 read failed.
int File_Copy(const char* source, const char* destination);

// Digests.
// MD5 of the whole file, from the given stream (its position is kept) or else from path.
// 0, -1 neither stream nor path, -2 open failed, -3 seek failed, -5 read error.
int File_Hash(FILE* file, const char* path, uint8_t out[16]);
// Compares the stream's MD5 with 16 bytes, or with their hexadecimal text: 0 equal,
// 1 different (also a text that is not 32 hexadecimal digits), -1 cannot be hashed.
int File_Validate(FILE* file, const uint8_t expected[16]);
int File_Validate(FILE* file, const char* expectedHex);

// Big-endian typed values. Writers: the byte count, or -1. Readers: the byte count, or -1
// when fewer bytes could be read (out unchanged).
int File_WriteUInt8(FILE* file, uint8_t value);
int File_WriteUInt16(FILE* file, uint16_t value);
int File_WriteUInt32(FILE* file, uint32_t value);
int File_WriteUInt64(FILE* file, uint64_t value);
int File_WriteInt8(FILE* file, int8_t value);
int File_WriteInt16(FILE* file, int16_t value);
int File_WriteInt32(FILE* file, int32_t value);
int File_WriteInt64(FILE* file, int64_t value);
int File_WriteFloat(FILE* file, float value);
int File_WriteDouble(FILE* file, double value);
int File_ReadUInt8(FILE* file, uint8_t* value);
int File_ReadUInt16(FILE* file, uint16_t* value);
int File_ReadUInt32(FILE* file, uint32_t* value);
int File_ReadUInt64(FILE* file, uint64_t* value);
int File_ReadInt8(FILE* file, int8_t* value);
int File_ReadInt16(FILE* file, int16_t* value);
int File_ReadInt32(FILE* file, int32_t* value);
int File_ReadInt64(FILE* file, int64_t* value);
int File_ReadFloat(FILE* file, float* value);
int File_ReadDouble(FILE* file, double* value);
// The text with its NUL: length + 1, or -1.
int File_WriteString(FILE* file, const char* text);
// Up to max bytes and a NUL after them (the buffer holds max + 1): the count, or -1 when
// nothing was read or no buffer was given.
int File_ReadString(FILE* file, char* buffer, int max);
