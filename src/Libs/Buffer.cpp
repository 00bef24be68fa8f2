// Libs/Buffer.cpp
#include "Libs/Buffer.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Libs/MD5.h"
#include "Libs/Memory.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr uint32_t kMaxCapacity = INT32_MAX;  // the allocator takes signed sizes
constexpr uint32_t kFileChunk = 255;

uint32_t Room(const Buffer* b) { return b->capacity - b->length; }
uint32_t ReadOffset(const Buffer* b) { return static_cast<uint32_t>(b->readPtr - b->data); }

// Makes room for n more bytes at the write end: 0; -1 may not grow; -2 growth failed.
int EnsureRoom(Buffer* b, uint32_t n) {
    if (n <= Room(b)) return 0;
    if (!b->owned || !b->autoExpand) return -1;
    return Buffer_Expand(b, n) == 0 && n <= Room(b) ? 0 : -2;
}

void Advance(Buffer* b, uint32_t n) {
    b->writePtr += n;
    b->length += n;
    b->unread += n;
}

void Consume(Buffer* b, uint32_t n) {
    b->readPtr += n;
    b->unread -= n;
}

template <typename T>
int ReadValue(Buffer* b, T* out, int (*parse)(const uint8_t*, T*)) {
    if (b->unread < sizeof(T)) return 1;
    Consume(b, static_cast<uint32_t>(parse(b->readPtr, out)));
    return 0;
}

template <typename T>
int AddValue(Buffer* b, T value, int (*code)(const T*, uint8_t*)) {
    if (EnsureRoom(b, sizeof(T)) != 0) return -1;
    Advance(b, static_cast<uint32_t>(code(&value, b->writePtr)));
    return 0;
}

template <typename T>
int WriteValue(Buffer* b, uint32_t offset, T value, int (*code)(const T*, uint8_t*)) {
    if (Buffer_ValidateSize(b, offset, sizeof(T)) != 0) return -1;
    return code(&value, b->data + offset);
}

// The FILE* is closed on every path out of Buffer_ReadFromFile.
struct FileGuard {
    FILE* f;
    ~FileGuard() {
        if (f) fclose(f);
    }
    int Close() {
        int rc = fclose(f);
        f = nullptr;
        return rc;
    }
};

}  // namespace

// ---- Lifecycle ----

int Buffer_Allocate(Buffer* b, uint32_t size, uint8_t autoExpand) {
    void* data = size <= kMaxCapacity ? WAllocator_Alloc(static_cast<int32_t>(size)) : nullptr;
    if (!data) {
        NLOG_ERR("Buffer", "Buffer_Allocate: out of memory for %u bytes", size);
        return -1;
    }
    b->data = static_cast<uint8_t*>(data);
    b->capacity = size;
    b->writePtr = b->readPtr = b->data;
    b->length = b->unread = 0;
    b->owned = 1;
    b->autoExpand = autoExpand;
    b->expandSize = Buffer_DEFAULT_EXPAND;
    return 0;
}

int Buffer_Set(Buffer* b, void* memory, uint32_t capacity) {
    if (!memory) return -2;
    b->data = static_cast<uint8_t*>(memory);
    b->capacity = capacity;
    b->writePtr = b->readPtr = b->data;
    b->length = b->unread = 0;
    b->owned = 0;
    b->autoExpand = 0;
    b->expandSize = 0;
    return 0;
}

void Buffer_Reset(Buffer* b) {
    b->writePtr = b->readPtr = b->data;
    b->length = b->unread = 0;
}

void Buffer_ResetRead(Buffer* b) {
    b->readPtr = b->data;
    b->unread = b->length;
}

void Buffer_Free(Buffer* b) {
    if (b->owned) WAllocator_Free(b->data);
    // A wrapped buffer forgets the caller's memory too, so later writers cannot reach it.
    b->data = b->writePtr = b->readPtr = nullptr;
    b->capacity = b->length = b->unread = 0;
    b->owned = 0;
}

int Buffer_Expand(Buffer* b, uint32_t n) {
    if (!b->owned) return -2;
    uint32_t grow = n > b->expandSize ? n : b->expandSize;
    if (grow > kMaxCapacity - b->capacity) {
        NLOG_ERR("Buffer", "Buffer_Expand: %u + %u bytes is too large", b->capacity, grow);
        return -1;
    }
    uint32_t readOffset = ReadOffset(b);
    void* block = b->data;
    // The whole old block is carried over, not just the length: absolute writers may have
    // stored bytes beyond it (a header patched in before the body is counted).
    if (WAllocator_Realloc(&block, b->capacity, b->capacity + grow) != 0) {
        NLOG_ERR("Buffer", "Buffer_Expand: out of memory for %u bytes", b->capacity + grow);
        return -1;
    }
    b->data = static_cast<uint8_t*>(block);
    b->capacity += grow;
    b->writePtr = b->data + b->length;
    b->readPtr = b->data + readOffset;
    return 0;
}

int Buffer_ExpandTo(Buffer* b, uint32_t n) {
    if (b->capacity >= n) return 0;
    return Buffer_Expand(b, n - b->capacity);
}

void Buffer_SetExandSize(Buffer* b, uint32_t step) { b->expandSize = step; }

// ---- Readers ----

int Buffer_ReadUInt8(Buffer* b, uint8_t* out) { return ReadValue(b, out, Memory_ParseUInt8); }
int Buffer_ReadInt8(Buffer* b, int8_t* out) { return ReadValue(b, out, Memory_ParseInt8); }
int Buffer_ReadUInt16(Buffer* b, uint16_t* out) { return ReadValue(b, out, Memory_ParseUInt16); }
int Buffer_ReadInt16(Buffer* b, int16_t* out) { return ReadValue(b, out, Memory_ParseInt16); }
int Buffer_ReadUInt32(Buffer* b, uint32_t* out) { return ReadValue(b, out, Memory_ParseUInt32); }
int Buffer_ReadInt32(Buffer* b, int32_t* out) { return ReadValue(b, out, Memory_ParseInt32); }
int Buffer_ReadUInt64(Buffer* b, uint64_t* out) { return ReadValue(b, out, Memory_ParseUInt64); }
int Buffer_ReadInt64(Buffer* b, int64_t* out) { return ReadValue(b, out, Memory_ParseInt64); }
int Buffer_ReadFloat(Buffer* b, float* out) { return ReadValue(b, out, Memory_ParseFloat32); }
int Buffer_ReadDouble(Buffer* b, double* out) { return ReadValue(b, out, Memory_ParseDouble64); }

int Buffer_ReadBool(Buffer* b, uint8_t* out) {
    uint8_t v;
    if (Buffer_ReadUInt8(b, &v) != 0) return 1;
    *out = v == 1 ? 1 : 0;
    return 0;
}

uint32_t Buffer_ReadBuffer_Peek(Buffer* b, void* dst, uint32_t n) {
    uint32_t count = n < b->unread ? n : b->unread;
    if (count > 0) memcpy(dst, b->readPtr, count);
    return count;
}

uint32_t Buffer_ReadBuffer(Buffer* b, void* dst, uint32_t max) {
    uint32_t count = Buffer_ReadBuffer_Peek(b, dst, max);
    Consume(b, count);
    return count;
}

int Buffer_ReadString(Buffer* b, const char** out) {
    const void* nul = b->unread > 0 ? memchr(b->readPtr, '\0', b->unread) : nullptr;
    if (!nul) {
        Consume(b, b->unread);
        *out = nullptr;
        return 1;
    }
    *out = reinterpret_cast<const char*>(b->readPtr);
    Consume(b, static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - b->readPtr) + 1);
    return 0;
}

int Buffer_ReadString(Buffer* b, char** out) {
    const char* text = nullptr;
    int rc = Buffer_ReadString(b, &text);
    *out = const_cast<char*>(text);
    return rc;
}

int Buffer_ReadStringBuffer(Buffer* b, char* dst, uint32_t size) {
    if (!dst || size == 0) return -1;  // not even room for the terminator
    uint32_t i = 0;
    while (i < size - 1 && b->unread > 0) {
        char c = static_cast<char>(*b->readPtr);
        Consume(b, 1);
        dst[i++] = c;
        if (c == '\0') return 0;
    }
    // A NUL that lands exactly in the last place still counts as a whole text.
    if (i == size - 1 && b->unread > 0 && *b->readPtr == 0) {
        Consume(b, 1);
        dst[i] = '\0';
        return 0;
    }
    dst[i] = '\0';
    return 1;
}

int Buffer_ForwardRead(Buffer* b, uint32_t n) {
    if (n > b->unread) return 1;
    Consume(b, n);
    return 0;
}

int Buffer_ReverseRead(Buffer* b, uint32_t n) {
    uint32_t back = ReadOffset(b);
    if (n < back) back = n;
    b->readPtr -= back;
    b->unread += back;
    return 0;
}

uint8_t* Buffer_GetReadPtr(const Buffer* b) { return b->readPtr; }
uint32_t Buffer_GetReadAddress(const Buffer* b) { return ReadOffset(b); }

int Buffer_SetReadPtr(Buffer* b, const void* p) {
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    uintptr_t start = reinterpret_cast<uintptr_t>(b->data);
    if (!b->data || at < start) return -1;
    if (b->length == 0 && at > start) return -3;
    if (at > start + b->length) return -2;
    return Buffer_SetReadAddress(b, static_cast<uint32_t>(at - start));
}

int Buffer_SetReadAddress(Buffer* b, uint32_t offset) {
    // Past the written data the cursor would read bytes that were never written (or beyond
    // the block) and unread would wrap.
    if (offset > b->length) return -2;
    b->readPtr = b->data + offset;
    b->unread = b->length - offset;
    return 0;
}

uint8_t* Buffer_FindString(Buffer* b, const char* text) {
    if (!text) return nullptr;
    uint32_t n = static_cast<uint32_t>(strlen(text));
    if (b->unread < n) return nullptr;
    for (uint32_t i = 0; i <= b->unread - n; ++i) {
        if (memcmp(b->readPtr + i, text, n) == 0) {
            Consume(b, i);
            return b->readPtr;
        }
    }
    return nullptr;
}

// ---- Appending ----

int Buffer_AddUInt8(Buffer* b, uint8_t v) { return AddValue(b, v, Memory_UInt8ToBuffer); }
int Buffer_AddUChar(Buffer* b, unsigned char v) { return Buffer_AddUInt8(b, v); }
int Buffer_AddInt8(Buffer* b, int8_t v) { return AddValue(b, v, Memory_Int8ToBuffer); }
int Buffer_AddChar(Buffer* b, char v) { return Buffer_AddUInt8(b, static_cast<uint8_t>(v)); }
int Buffer_AddBool(Buffer* b, uint8_t v) { return Buffer_AddUInt8(b, v == 1 ? 1 : 0); }
int Buffer_AddUInt16(Buffer* b, uint16_t v) { return AddValue(b, v, Memory_UInt16ToBuffer); }
int Buffer_AddInt16(Buffer* b, int16_t v) { return AddValue(b, v, Memory_Int16ToBuffer); }
int Buffer_AddUInt32(Buffer* b, uint32_t v) { return AddValue(b, v, Memory_UInt32ToBuffer); }
int Buffer_AddInt32(Buffer* b, int32_t v) { return AddValue(b, v, Memory_Int32ToBuffer); }
int Buffer_AddUInt64(Buffer* b, uint64_t v) { return AddValue(b, v, Memory_UInt64ToBuffer); }
int Buffer_AddInt64(Buffer* b, int64_t v) { return AddValue(b, v, Memory_Int64ToBuffer); }
int Buffer_AddFloat(Buffer* b, float v) { return AddValue(b, v, Memory_Float32ToBuffer); }
int Buffer_AddDouble(Buffer* b, double v) { return AddValue(b, v, Memory_Double64ToBuffer); }

int Buffer_AddBuffer(Buffer* b, const void* bytes, uint32_t n) {
    if (n == 0) return 0;
    if (!bytes) return -1;
    int rc = EnsureRoom(b, n);
    if (rc != 0) return rc;
    memcpy(b->writePtr, bytes, n);
    Advance(b, n);
    return 0;
}

int Buffer_AddString(Buffer* b, const char* text) {
    if (!text) return -1;
    return Buffer_AddBuffer(b, text, static_cast<uint32_t>(strlen(text)) + 1);
}

int Buffer_AddBuffer_Debug(Buffer* b, const void* bytes, uint32_t n, const char*) {
    return Buffer_AddBuffer(b, bytes, n);
}

int Buffer_AddString_Debug(Buffer* b, const char* text, const char*) { return Buffer_AddString(b, text); }

int Buffer_Addsprintf(Buffer* b, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // Measure first: formatting into the room of a text that then does not fit would
    // overwrite bytes an absolute writer stored beyond the length.
    int len = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    int rc = len;
    if (len < 0) {
        rc = -1;
    } else if (static_cast<uint32_t>(len) >= Room(b)) {
        if (!b->owned || !b->autoExpand) rc = -2;
        else if (Buffer_Expand(b, static_cast<uint32_t>(len) + 1) != 0) rc = -3;
    }
    if (rc >= 0 && vsnprintf(reinterpret_cast<char*>(b->writePtr), static_cast<size_t>(len) + 1, format, again) != len)
        rc = -4;
    va_end(again);
    if (rc < 0) return rc;
    Advance(b, static_cast<uint32_t>(len));
    return len;
}

uint32_t Buffer_AddBufferFill(Buffer* b, const void* bytes, uint32_t n) {
    uint32_t count = n < Room(b) ? n : Room(b);
    if (count == 0 || !bytes) return 0;
    memcpy(b->writePtr, bytes, count);
    Advance(b, count);
    return count;
}

int Buffer_ForwardWrite(Buffer* b, uint32_t n) {
    if (n > Room(b)) return -1;  // also where length + n would wrap
    Advance(b, n);
    return 0;
}

int Buffer_ReverseWrite(Buffer* b, uint32_t n) {
    if (n > b->length) return -1;
    b->writePtr -= n;
    b->length -= n;
    // Dropping bytes that were already read pulls the cursor back to the new write end.
    if (n > b->unread) {
        b->readPtr = b->writePtr;
        b->unread = 0;
    } else {
        b->unread -= n;
    }
    return 0;
}

uint32_t Buffer_GetWriteAddress(const Buffer* b) { return b->length; }

int Buffer_PushDataForward(Buffer* b, uint32_t n) {
    if (n == 0) return 0;
    int rc = EnsureRoom(b, n);
    if (rc != 0) return rc;
    uint32_t readOffset = ReadOffset(b);
    memmove(b->data + n, b->data, b->length);
    memset(b->data, 0, n);
    Advance(b, n);
    b->readPtr = b->data + readOffset;
    return 0;
}

// ---- Absolute writers ----

int Buffer_ValidateSize(Buffer* b, uint32_t offset, uint32_t n) {
    uint64_t end = static_cast<uint64_t>(offset) + n;
    if (end <= b->capacity) return 0;
    if (!b->owned || !b->autoExpand || end > kMaxCapacity) return -1;
    return Buffer_Expand(b, static_cast<uint32_t>(end - b->capacity)) == 0 ? 0 : -1;
}

int Buffer_WriteBuffer(Buffer* b, uint32_t offset, const void* bytes, uint32_t n) {
    if ((!bytes && n > 0) || n > kMaxCapacity) return -1;
    if (Buffer_ValidateSize(b, offset, n) != 0) return -1;
    if (n > 0) memcpy(b->data + offset, bytes, n);
    return static_cast<int>(n);
}

int Buffer_WriteString(Buffer* b, uint32_t offset, const char* text) {
    if (!text) return -1;
    return Buffer_WriteBuffer(b, offset, text, static_cast<uint32_t>(strlen(text)) + 1);
}

int Buffer_WriteUInt8(Buffer* b, uint32_t offset, uint8_t v) { return WriteValue(b, offset, v, Memory_UInt8ToBuffer); }
int Buffer_WriteChar(Buffer* b, uint32_t offset, char v) { return Buffer_WriteUInt8(b, offset, static_cast<uint8_t>(v)); }
int Buffer_WriteUChar(Buffer* b, uint32_t offset, unsigned char v) { return Buffer_WriteUInt8(b, offset, v); }
int Buffer_WriteInt8(Buffer* b, uint32_t offset, int8_t v) { return WriteValue(b, offset, v, Memory_Int8ToBuffer); }
int Buffer_WriteBool(Buffer* b, uint32_t offset, uint8_t v) { return Buffer_WriteUInt8(b, offset, v == 1 ? 1 : 0); }
int Buffer_WriteUInt16(Buffer* b, uint32_t offset, uint16_t v) { return WriteValue(b, offset, v, Memory_UInt16ToBuffer); }
int Buffer_WriteInt16(Buffer* b, uint32_t offset, int16_t v) { return WriteValue(b, offset, v, Memory_Int16ToBuffer); }
int Buffer_WriteUInt32(Buffer* b, uint32_t offset, uint32_t v) { return WriteValue(b, offset, v, Memory_UInt32ToBuffer); }
int Buffer_WriteInt32(Buffer* b, uint32_t offset, int32_t v) { return WriteValue(b, offset, v, Memory_Int32ToBuffer); }
int Buffer_WriteUInt64(Buffer* b, uint32_t offset, uint64_t v) { return WriteValue(b, offset, v, Memory_UInt64ToBuffer); }
int Buffer_WriteInt64(Buffer* b, uint32_t offset, int64_t v) { return WriteValue(b, offset, v, Memory_Int64ToBuffer); }
int Buffer_WriteFloat(Buffer* b, uint32_t offset, float v) { return WriteValue(b, offset, v, Memory_Float32ToBuffer); }
int Buffer_WriteDouble(Buffer* b, uint32_t offset, double v) { return WriteValue(b, offset, v, Memory_Double64ToBuffer); }

// ---- Whole buffer ----

int Buffer_ReadFromFile(Buffer* b, const char* path) {
    // Read-only: the file only needs to be readable.
    FileGuard file{path ? fopen(path, "rbe") : nullptr};
    if (!file.f) {
        NLOG_WRN("Buffer", "Buffer_ReadFromFile: cannot open \"%s\"", path ? path : "(null)");
        return -1;
    }
    uint8_t chunk[kFileChunk];
    for (;;) {
        size_t got = fread(chunk, 1, sizeof chunk, file.f);
        if (got > 0 && Buffer_AddBuffer(b, chunk, static_cast<uint32_t>(got)) != 0) {
            NLOG_ERR("Buffer", "Buffer_ReadFromFile: \"%s\" does not fit", path);
            return -3;
        }
        if (got < sizeof chunk) break;
    }
    if (ferror(file.f)) {
        NLOG_ERR("Buffer", "Buffer_ReadFromFile: read error in \"%s\"", path);
        return -3;
    }
    return file.Close() == 0 ? 0 : -2;
}

int Buffer_EndsWith(const Buffer* b, const void* bytes, uint32_t n) {
    if (n > b->length || (!bytes && n > 0)) return 0;
    return n == 0 || memcmp(b->writePtr - n, bytes, n) == 0 ? 1 : 0;
}

int Buffer_GetHash(const Buffer* b, uint8_t out[16]) {
    MD5_Context ctx;
    if (MD5_Init(&ctx) != 0) return -1;
    if (MD5_Update(&ctx, b->data, b->length) != 0) {
        mbedtls_md5_free(&ctx);
        return -1;
    }
    return MD5_Final(out, &ctx);
}
