// Libs/Memory.h
// Fixed-width integer and float coders in both byte orders, and small byte-block helpers.
// Every coder returns the number of bytes it read or wrote; callers advance their cursor by it.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

// Big-endian (most significant byte first) coding of any integer width; the named functions
// below are this template at each width the formats use.
template <typename T>
constexpr int Memory_ToBE(T value, uint8_t* dst)
{
    using U = std::make_unsigned_t<T>;
    U u = (U)value;
    for (int i = (int)sizeof(T) - 1; i >= 0; i--) {
        dst[i] = (uint8_t)(u & 0xFF);
        if constexpr (sizeof(T) > 1) u >>= 8;
    }
    return (int)sizeof(T);
}
template <typename T>
constexpr int Memory_ToLE(T value, uint8_t* dst)
{
    using U = std::make_unsigned_t<T>;
    U u = (U)value;
    for (int i = 0; i < (int)sizeof(T); i++) {
        dst[i] = (uint8_t)(u & 0xFF);
        if constexpr (sizeof(T) > 1) u >>= 8;
    }
    return (int)sizeof(T);
}
template <typename T>
constexpr int Memory_FromBE(const uint8_t* src, T* out)
{
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (int i = 0; i < (int)sizeof(T); i++) {
        if constexpr (sizeof(T) > 1) u = (U)(u << 8);
        u = (U)(u | src[i]);
    }
    *out = (T)u;
    return (int)sizeof(T);
}
template <typename T>
constexpr int Memory_FromLE(const uint8_t* src, T* out)
{
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (int i = (int)sizeof(T) - 1; i >= 0; i--) {
        if constexpr (sizeof(T) > 1) u = (U)(u << 8);
        u = (U)(u | src[i]);
    }
    *out = (T)u;
    return (int)sizeof(T);
}

// Readers: (source bytes, out value) -> bytes read.
int Memory_ParseUInt8(const uint8_t* src, uint8_t* out);    // 1
int Memory_ParseInt8(const uint8_t* src, int8_t* out);      // 1
int Memory_ParseUInt16(const uint8_t* src, uint16_t* out);  // 2
int Memory_ParseInt16(const uint8_t* src, int16_t* out);    // 2
int Memory_ParseUInt32(const uint8_t* src, uint32_t* out);  // 4
int Memory_ParseInt32(const uint8_t* src, int32_t* out);    // 4
int Memory_ParseUInt64(const uint8_t* src, uint64_t* out);  // 8
int Memory_ParseInt64(const uint8_t* src, int64_t* out);    // 8
int Memory_ParseFloat32(const uint8_t* src, float* out);    // 4, IEEE-754 single, big-endian
int Memory_ParseDouble64(const uint8_t* src, double* out);  // 8, IEEE-754 double, big-endian
int Memory_ParseUInt16LE(const uint8_t* src, uint16_t* out);
int Memory_ParseInt16LE(const uint8_t* src, int16_t* out);
int Memory_ParseUInt32LE(const uint8_t* src, uint32_t* out);
int Memory_ParseInt32LE(const uint8_t* src, int32_t* out);
int Memory_ParseUInt64LE(const uint8_t* src, uint64_t* out);
int Memory_ParseInt64LE(const uint8_t* src, int64_t* out);

// Writers: (pointer to the value, destination bytes) -> bytes written.
int Memory_UInt8ToBuffer(const uint8_t* value, uint8_t* dst);    // 1
int Memory_Int8ToBuffer(const int8_t* value, uint8_t* dst);      // 1
int Memory_UInt16ToBuffer(const uint16_t* value, uint8_t* dst);  // 2
int Memory_Int16ToBuffer(const int16_t* value, uint8_t* dst);    // 2
int Memory_UInt24ToBuffer(const uint32_t* value, uint8_t* dst);  // 3, the low three bytes
int Memory_UInt32ToBuffer(const uint32_t* value, uint8_t* dst);  // 4
int Memory_Int32ToBuffer(const int32_t* value, uint8_t* dst);    // 4
int Memory_UInt64ToBuffer(const uint64_t* value, uint8_t* dst);  // 8
int Memory_Int64ToBuffer(const int64_t* value, uint8_t* dst);    // 8
int Memory_Float32ToBuffer(const float* value, uint8_t* dst);    // 4, big-endian bit pattern
int Memory_Double64ToBuffer(const double* value, uint8_t* dst);  // 8, big-endian bit pattern
int Memory_UInt16ToBufferLE(const uint16_t* value, uint8_t* dst);
int Memory_Int16ToBufferLE(const int16_t* value, uint8_t* dst);
int Memory_UInt24ToBufferLE(const uint32_t* value, uint8_t* dst);  // 3, the low three bytes
int Memory_UInt32ToBufferLE(const uint32_t* value, uint8_t* dst);
int Memory_Int32ToBufferLE(const int32_t* value, uint8_t* dst);
int Memory_UInt64ToBufferLE(const uint64_t* value, uint8_t* dst);
int Memory_Int64ToBufferLE(const int64_t* value, uint8_t* dst);

// Byte blocks.
int Memory_SetZero(void* dst, uint32_t length);                  // length
int Memory_Copy(void* dst, const void* src, uint32_t length);    // length
int Memory_Set(void* dst, uint8_t fill, uint32_t length);        // length
// Copies count bytes from src + srcOffset to dst + dstOffset; count.
int Memory_CopyS(void* dst, uint32_t dstOffset, const void* src, uint32_t srcOffset, uint32_t count);
int Memory_Find(const void* bytes, uint8_t value, uint32_t length);  // first index, -1 absent

// 0: the system describes its own data as big-endian, whatever the processor.
int isLittleEndian();
