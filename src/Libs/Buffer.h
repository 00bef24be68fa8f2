// Libs/Buffer.h
// The byte container of every message, frame, packet and file image: bytes with a write end and
// a read cursor. Either owned (Buffer_Allocate, growing when allowed) or wrapping caller memory
// at a fixed capacity (Buffer_Set). Multi-byte values are big-endian.
//
// Invariants: readPtr + unread == writePtr == data + length; length <= capacity. Only an owned
// buffer changes its data pointer, and growth moves writePtr and readPtr with it, so a pointer
// taken into the data (Buffer_GetReadPtr) is stale after any write that grew the buffer.
#pragma once
#include <cstdint>

struct ComValue;  // Libs/Communication/ComValue.h
struct ComID;     // Libs/Communication/ComID.h

enum { Buffer_DEFAULT_EXPAND = 64 };  // least growth of an allocated buffer

struct Buffer {
    uint8_t* data;        // owned bytes, or the caller's memory
    uint32_t capacity;    // bytes data can hold
    uint8_t* writePtr;    // data + length
    uint8_t* readPtr;     // the read cursor
    uint32_t length;      // bytes written so far
    uint32_t unread;      // bytes from readPtr to writePtr
    uint8_t owned;        // 1: allocated here, may be freed and reallocated
    uint8_t autoExpand;   // 1: appending and absolute writers may grow an owned buffer
    uint32_t expandSize;  // least bytes a growth adds: 64 allocated, 0 wrapped
};

// Lifecycle.
int  Buffer_Allocate(Buffer* b, uint32_t size, uint8_t autoExpand);  // empty, owned; 0, -1 no memory
int  Buffer_Set(Buffer* b, void* memory, uint32_t capacity);  // wraps memory, fixed; 0, -2 null memory
void Buffer_Reset(Buffer* b);      // empty: length 0, cursor at the start
void Buffer_ResetRead(Buffer* b);  // cursor back to the start, everything written unread again
void Buffer_Free(Buffer* b);       // frees owned data; capacity and length 0, pointers null
// Grows an owned buffer by max(expandSize, n), keeping every byte of the old block.
// 0; -1 out of memory (buffer unchanged); -2 not owned.
int  Buffer_Expand(Buffer* b, uint32_t n);
int  Buffer_ExpandTo(Buffer* b, uint32_t n);  // capacity >= n afterwards; results as Buffer_Expand
void Buffer_SetExandSize(Buffer* b, uint32_t step);

// Readers: 0, or 1 when fewer bytes than needed are unread (cursor and value untouched).
int Buffer_ReadUInt8(Buffer* b, uint8_t* out);
int Buffer_ReadInt8(Buffer* b, int8_t* out);
int Buffer_ReadBool(Buffer* b, uint8_t* out);  // 1 when the byte is 1, else 0
int Buffer_ReadUInt16(Buffer* b, uint16_t* out);
int Buffer_ReadInt16(Buffer* b, int16_t* out);
int Buffer_ReadUInt32(Buffer* b, uint32_t* out);
int Buffer_ReadInt32(Buffer* b, int32_t* out);
int Buffer_ReadUInt64(Buffer* b, uint64_t* out);
int Buffer_ReadInt64(Buffer* b, int64_t* out);
int Buffer_ReadFloat(Buffer* b, float* out);
int Buffer_ReadDouble(Buffer* b, double* out);

uint32_t Buffer_ReadBuffer(Buffer* b, void* dst, uint32_t max);     // copies min(unread, max); the count
uint32_t Buffer_ReadBuffer_Peek(Buffer* b, void* dst, uint32_t n);  // the same without advancing
// Points *out at the NUL-terminated text at the cursor and skips it: 0. When no NUL follows,
// every unread byte is consumed, *out is null and the result is 1.
int Buffer_ReadString(Buffer* b, const char** out);
int Buffer_ReadString(Buffer* b, char** out);
// Copies up to and including a NUL, at most size - 1 characters, always terminated:
// 0 the NUL was copied; 1 the data ran out or size - 1 characters were copied; -1 size is 0.
int Buffer_ReadStringBuffer(Buffer* b, char* dst, uint32_t size);
int Buffer_ForwardRead(Buffer* b, uint32_t n);  // skips n: 0, or 1 (nothing moves) when short
int Buffer_ReverseRead(Buffer* b, uint32_t n);  // back n bytes, at most to the start; 0
uint8_t* Buffer_GetReadPtr(const Buffer* b);
uint32_t Buffer_GetReadAddress(const Buffer* b);  // cursor offset from the start
// 0; -1 before the start; -2 beyond the write end; -3 empty buffer and pointer past its start.
// The cursor stays on failure.
int Buffer_SetReadPtr(Buffer* b, const void* p);
int Buffer_SetReadAddress(Buffer* b, uint32_t offset);  // 0; -2 beyond the written data (stays)
// Searches the unread bytes for the text (without its NUL); on a match the cursor moves to it
// and the match is returned, else null and nothing moves.
uint8_t* Buffer_FindString(Buffer* b, const char* text);

// Appending: 0, or -1 when the bytes do not fit and cannot be made to fit (buffer unchanged).
// An owned autoExpand buffer grows by at least its expandSize when short.
int Buffer_AddUInt8(Buffer* b, uint8_t v);
int Buffer_AddUChar(Buffer* b, unsigned char v);
int Buffer_AddInt8(Buffer* b, int8_t v);
int Buffer_AddChar(Buffer* b, char v);
int Buffer_AddBool(Buffer* b, uint8_t v);  // the byte 1 when v is 1, else 0
int Buffer_AddUInt16(Buffer* b, uint16_t v);
int Buffer_AddInt16(Buffer* b, int16_t v);
int Buffer_AddUInt32(Buffer* b, uint32_t v);
int Buffer_AddInt32(Buffer* b, int32_t v);
int Buffer_AddUInt64(Buffer* b, uint64_t v);
int Buffer_AddInt64(Buffer* b, int64_t v);
int Buffer_AddFloat(Buffer* b, float v);
int Buffer_AddDouble(Buffer* b, double v);

// 0; -1 full and not growable; -2 growth failed.
int Buffer_AddBuffer(Buffer* b, const void* bytes, uint32_t n);
int Buffer_AddString(Buffer* b, const char* text);  // with its NUL
int Buffer_AddBuffer_Debug(Buffer* b, const void* bytes, uint32_t n, const char* note);
int Buffer_AddString_Debug(Buffer* b, const char* text, const char* note);
// Appends the formatted text; a NUL follows it in the data but is not counted in length.
// The text length; -1 formatting error; -2 does not fit and not growable; -3 growth failed;
// -4 formatting after growth failed. Nothing changes on failure.
int Buffer_Addsprintf(Buffer* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
uint32_t Buffer_AddBufferFill(Buffer* b, const void* bytes, uint32_t n);  // what fits, no growth
// Counts n bytes the caller stored at writePtr: 0, -1 when length + n exceeds capacity.
int Buffer_ForwardWrite(Buffer* b, uint32_t n);
int Buffer_ReverseWrite(Buffer* b, uint32_t n);  // drops the last n: 0, -1 fewer were written
uint32_t Buffer_GetWriteAddress(const Buffer* b);  // = length
// Inserts n zero bytes at the start; the cursor keeps its offset.
// 0; -1 does not fit and not growable; -2 growth failed.
int Buffer_PushDataForward(Buffer* b, uint32_t n);

// Absolute writers: store at an offset from the start without changing length.
// 0 when offset + n <= capacity, else grows an owned autoExpand buffer; -1 when it cannot.
int Buffer_ValidateSize(Buffer* b, uint32_t offset, uint32_t n);
int Buffer_WriteBuffer(Buffer* b, uint32_t offset, const void* bytes, uint32_t n);  // n or -1
// Each returns the bytes stored, or -1.
int Buffer_WriteString(Buffer* b, uint32_t offset, const char* text);  // with its NUL
int Buffer_WriteChar(Buffer* b, uint32_t offset, char v);
int Buffer_WriteUChar(Buffer* b, uint32_t offset, unsigned char v);
int Buffer_WriteUInt8(Buffer* b, uint32_t offset, uint8_t v);
int Buffer_WriteInt8(Buffer* b, uint32_t offset, int8_t v);
int Buffer_WriteBool(Buffer* b, uint32_t offset, uint8_t v);  // the byte 1 when v is 1, else 0
int Buffer_WriteUInt16(Buffer* b, uint32_t offset, uint16_t v);
int Buffer_WriteInt16(Buffer* b, uint32_t offset, int16_t v);
int Buffer_WriteUInt32(Buffer* b, uint32_t offset, uint32_t v);
int Buffer_WriteInt32(Buffer* b, uint32_t offset, int32_t v);
int Buffer_WriteUInt64(Buffer* b, uint32_t offset, uint64_t v);
int Buffer_WriteInt64(Buffer* b, uint32_t offset, int64_t v);
int Buffer_WriteFloat(Buffer* b, uint32_t offset, float v);
int Buffer_WriteDouble(Buffer* b, uint32_t offset, double v);

// Whole buffer.
// Appends the whole file (path used as given): 0; -1 open failed; -2 close failed;
// -3 a read or an append failed. The file is always closed.
int Buffer_ReadFromFile(Buffer* b, const char* path);
int Buffer_EndsWith(const Buffer* b, const void* bytes, uint32_t n);  // 1 the last n written bytes equal
int Buffer_GetHash(const Buffer* b, uint8_t out[16]);  // MD5 of the written bytes: 0, -1 failed

// Tagged values and identities in their wire form (implemented with ComValue, Buffer_Com.cpp).
int Buffer_AddComValue(Buffer* b, const ComValue* value);  // 0; -1 the buffer cannot take the bytes
// 0; -2 nothing left to read; -3 type byte above 17; -1 or 1 payload missing or bad.
int Buffer_ReadComValue(Buffer* b, ComValue* out);
int Buffer_AddComID(Buffer* b, const ComID* id);  // the append's result
// 0; -1 fewer than 16 bytes unread; -2 reading them failed; -3 not a valid packed form.
int Buffer_ReadComID(Buffer* b, ComID* out);
