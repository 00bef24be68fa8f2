// Libs/FileEEPROM.h
// Random access to the bytes of one file, read like an erasable memory: bytes past the end
// read as zero and a write past the end fills the gap with zeros.
#pragma once
#include <cstdint>
#include <cstdio>

struct FileEEPROM {
    char* path;         // owned copy of the storage path; freed by Dispose
    FILE* file;         // open stream, null while closed
    int64_t size;       // tracked size: the end at open, raised by writes, set by Format, and
                        // measured again where a read or write reaches beyond it
    fpos_t position;    // set before every read, write and format
    uint8_t readOnly;   // the file could only be opened for reading; writes fail with -3
};

// Keeps a copy of the path and opens the file. 0 the file holds data, 1 new or empty,
// -1 out of memory, -2 the file cannot be opened.
int  FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path);
// Allocates and initialises a record; *out is set only on success. The result of Initialize,
// with -1 out of memory and -2 for any failure of Initialize.
int  FileEEPROM_InitializePtr(const char* path, FileEEPROM** out);
void FileEEPROM_Dispose(FileEEPROM* eeprom);     // Close, free the path (the record stays the caller's)
void FileEEPROM_DisposePtr(FileEEPROM** eeprom); // Dispose, free the record, null the pointer

// Opens for reading and writing, creating a missing file; a file that is only readable is
// opened for reading. 0 already open or holds data, 1 the size is 0, -1 cannot be opened (logged).
int  FileEEPROM_Open(FileEEPROM* eeprom);
// fflush, fclose; the file becomes null. 0, 1 not open, -1 the flush or close failed.
int  FileEEPROM_Close(FileEEPROM* eeprom);

// Zero-fills length bytes of buffer, then reads what the file holds there. The count read,
// -1 not open, -2 offset at or beyond the end, -3 more than ten empty reads in a row,
// -4 read error.
int  FileEEPROM_Read(FileEEPROM* eeprom, uint32_t offset, void* buffer, uint32_t length);
// Writes at offset, zero-filling only a gap beyond what the file really holds; fflush, no
// fsync (call FileEEPROM_Flush for that). The count written, -1 not open (logged), -2 the
// eleventh empty write, -3 write, flush or gap-fill error (also a read-only file): the bytes
// may be partly in the file, and the tracked size is not raised for them.
int  FileEEPROM_Write(FileEEPROM* eeprom, uint32_t offset, const void* bytes, uint32_t length);
// Writes length zeros from offset, then Flush, then sets the tracked size to offset + length
// (also when the file is longer). 0, -1 not open, -2 a write wrote nothing, -3 the flush or
// sync failed (the tracked size is kept).
int  FileEEPROM_Format(FileEEPROM* eeprom, uint32_t offset, uint32_t length);
// fflush and fsync. 0, 1 not open, -1 the flush failed (the buffered bytes are lost), -2 the
// sync failed.
int  FileEEPROM_Flush(FileEEPROM* eeprom);
void FileEEPROM_SetPosition(FileEEPROM* eeprom, uint32_t offset);  // seek when open
