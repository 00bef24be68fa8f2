// Libs/Communication/ComKeyRecord.h
// What the public- and private-key records share: the record frame (version, body length,
// body, crc16 check), the bounded body reader and the owner-only durable key files.
#pragma once
#include <cstdint>
#include <cstring>
#include <new>

#include "Libs/Buffer.h"

enum {
    ComKeyRecord_FRAME = 5,      // version, u16 body length, u16 check
    ComKeyRecord_FILE_ROOM = 4096,
};

// Checks the frame of a record at bytes (available length L) and points body at its n body
// bytes: 0; -1 L < 5; -2 version 0 or above 3; -3 n + 5 > L; -4 check mismatch.
int ComKeyRecord_OpenFrame(const uint8_t* bytes, uint32_t length, uint16_t seed, uint8_t* version,
                           Buffer* body);
// Writes version, body length and check around a body already written at out + 3.
void ComKeyRecord_CloseFrame(uint8_t* out, uint8_t version, uint16_t bodyLength, uint16_t seed);
// Mail of at most 64 bytes into mail (emptied first): 0; 1 longer (skipped, mail empty);
// -1 runs past the body.
int ComKeyRecord_ReadMail(Buffer* body, char* mail);

// Writes a mail of at most 64 bytes as ReadMail reads it: u8 length, the bytes.
void ComKeyRecord_AddMail(Buffer* body, const char* mail);

// Size index of a key or signature of bits bits: ComKey_Size_1024, ComKey_Size_2048, or
// ComKey_Size_None for any other size.
uint8_t ComKeyRecord_SizeIndex(uint16_t bits);

// "/etc/tulo/certs/<uuid><extension>" (platform-resolved) in g_StringBuffer.
const char* ComKeyRecord_GetPath(const char* uuidText, const char* extension);
// path into file (Platform_MAX_PATH bytes), or the record's own file when path is null:
// 0; -1 it does not fit (file is empty: a cut name would be another file).
int ComKeyRecord_FilePath(char* file, const char* path, const char* uuidText, const char* extension);

// The heap form of a record's Initialize (the record has a heap flag that Dispose reads):
// Initialize's 1 or 0 with *out set; -1 no memory; -2 Initialize failed (record freed).
template <class Record>
int ComKeyRecord_InitializePtr(int (*initialize)(Record*, const char*, uint8_t), void (*dispose)(Record*),
                               const char* uuidText, uint8_t expectedType, Record** out)
{
    if (!out)
        return -1;
    *out = nullptr;
    Record* record = new (std::nothrow) Record;
    if (!record)
        return -1;
    int r = initialize(record, uuidText, expectedType);
    record->heap = 1;
    if (r < 0) {
        dispose(record);
        return -2;
    }
    *out = record;
    return r;
}

// A record read from a Buffer's unread bytes, which are then passed by the bytes it used:
// 0; -1 parse error (nothing passed); -2 no buffer.
template <class Record>
int ComKeyRecord_FromBuffer(int (*fromBytes)(Record*, const uint8_t*, uint32_t*), Record* record, Buffer* buffer)
{
    if (!buffer)
        return -2;
    uint32_t n = buffer->unread;
    if (fromBytes(record, Buffer_GetReadPtr(buffer), &n) < 0)
        return -1;
    Buffer_ForwardRead(buffer, n);
    return 0;
}

// MD5 of a serialised record: 0, -1.
int ComKeyRecord_Hash(const uint8_t* bytes, uint32_t length, uint8_t out[16]);

// A whole key file: 0 (*size set); -1 cannot open; -2 empty; -4 short read or over room.
int ComKeyRecord_ReadFile(const char* path, uint8_t* out, int room, int* size);
// ".tmp", fsync, rename, mode 0600, so a power cut leaves the old or the new record.
// 0; -1 cannot create; -3 write error; -4 short write.
int ComKeyRecord_WriteFile(const char* path, const uint8_t* bytes, int length);

// The two uses of a whole serialised record. Its bytes are wiped afterwards: a private record's
// hold its key. SaveToFile: WriteFile's result, or -2 cannot serialise. GetHash: 0; -1 no out
// or cannot serialise (out zeroed).
template <class Record>
int ComKeyRecord_SaveToFile(int (*toBytes)(Record*, uint8_t*, uint32_t*), Record* record, const char* file)
{
    uint8_t bytes[ComKeyRecord_FILE_ROOM];
    uint32_t n = sizeof bytes;
    int r = toBytes(record, bytes, &n) < 0 ? -2 : ComKeyRecord_WriteFile(file, bytes, (int)n);
    explicit_bzero(bytes, sizeof bytes);
    return r;
}

template <class Record>
int ComKeyRecord_GetHash(int (*toBytes)(Record*, uint8_t*, uint32_t*), Record* record, uint8_t out[16])
{
    if (!out)
        return -1;
    memset(out, 0, 16);
    uint8_t bytes[ComKeyRecord_FILE_ROOM];
    uint32_t n = sizeof bytes;
    int r = toBytes(record, bytes, &n) < 0 ? -1 : ComKeyRecord_Hash(bytes, n, out);
    explicit_bzero(bytes, sizeof bytes);
    return r;
}
