#include "Libs/Memory.h"

#include <bit>

int Memory_ParseUInt8(const uint8_t* src, uint8_t* out) { return Memory_FromBE(src, out); }
int Memory_ParseInt8(const uint8_t* src, int8_t* out) { return Memory_FromBE(src, out); }
int Memory_ParseUInt16(const uint8_t* src, uint16_t* out) { return Memory_FromBE(src, out); }
int Memory_ParseInt16(const uint8_t* src, int16_t* out) { return Memory_FromBE(src, out); }
int Memory_ParseUInt32(const uint8_t* src, uint32_t* out) { return Memory_FromBE(src, out); }
int Memory_ParseInt32(const uint8_t* src, int32_t* out) { return Memory_FromBE(src, out); }
int Memory_ParseUInt64(const uint8_t* src, uint64_t* out) { return Memory_FromBE(src, out); }
int Memory_ParseInt64(const uint8_t* src, int64_t* out) { return Memory_FromBE(src, out); }
int Memory_ParseUInt16LE(const uint8_t* src, uint16_t* out) { return Memory_FromLE(src, out); }
int Memory_ParseInt16LE(const uint8_t* src, int16_t* out) { return Memory_FromLE(src, out); }
int Memory_ParseUInt32LE(const uint8_t* src, uint32_t* out) { return Memory_FromLE(src, out); }
int Memory_ParseInt32LE(const uint8_t* src, int32_t* out) { return Memory_FromLE(src, out); }
int Memory_ParseUInt64LE(const uint8_t* src, uint64_t* out) { return Memory_FromLE(src, out); }
int Memory_ParseInt64LE(const uint8_t* src, int64_t* out) { return Memory_FromLE(src, out); }

int Memory_ParseFloat32(const uint8_t* src, float* out)
{
    uint32_t bits;
    int n = Memory_FromBE(src, &bits);
    *out = std::bit_cast<float>(bits);
    return n;
}

int Memory_ParseDouble64(const uint8_t* src, double* out)
{
    uint64_t bits;
    int n = Memory_FromBE(src, &bits);
    *out = std::bit_cast<double>(bits);
    return n;
}

int Memory_UInt8ToBuffer(const uint8_t* value, uint8_t* dst) { return Memory_ToBE(*value, dst); }
int Memory_Int8ToBuffer(const int8_t* value, uint8_t* dst) { return Memory_ToBE(*value, dst); }
int Memory_UInt16ToBuffer(const uint16_t* value, uint8_t* dst) { return Memory_ToBE(*value, dst); }
int Memory_Int16ToBuffer(const int16_t* value, uint8_t* dst) { return Memory_ToBE(*value, dst); }
int Memory_UInt32ToBuffer(const uint32_t* value, uint8_t* dst) { return Memory_ToBE(*value, dst); }
int Memory_Int32ToBuffer(const int32_t* value, uint8_t* dst) { return Memory_ToBE(*value, dst); }
int Memory_UInt64ToBuffer(const uint64_t* value, uint8_t* dst) { return Memory_ToBE(*value, dst); }
int Memory_Int64ToBuffer(const int64_t* value, uint8_t* dst) { return Memory_ToBE(*value, dst); }
int Memory_UInt16ToBufferLE(const uint16_t* value, uint8_t* dst) { return Memory_ToLE(*value, dst); }
int Memory_Int16ToBufferLE(const int16_t* value, uint8_t* dst) { return Memory_ToLE(*value, dst); }
int Memory_UInt32ToBufferLE(const uint32_t* value, uint8_t* dst) { return Memory_ToLE(*value, dst); }
int Memory_Int32ToBufferLE(const int32_t* value, uint8_t* dst) { return Memory_ToLE(*value, dst); }
int Memory_UInt64ToBufferLE(const uint64_t* value, uint8_t* dst) { return Memory_ToLE(*value, dst); }
int Memory_Int64ToBufferLE(const int64_t* value, uint8_t* dst) { return Memory_ToLE(*value, dst); }

int Memory_UInt24ToBuffer(const uint32_t* value, uint8_t* dst)
{
    dst[0] = (uint8_t)(*value >> 16);
    dst[1] = (uint8_t)(*value >> 8);
    dst[2] = (uint8_t)*value;
    return 3;
}

int Memory_UInt24ToBufferLE(const uint32_t* value, uint8_t* dst)
{
    dst[0] = (uint8_t)*value;
    dst[1] = (uint8_t)(*value >> 8);
    dst[2] = (uint8_t)(*value >> 16);
    return 3;
}

int Memory_Float32ToBuffer(const float* value, uint8_t* dst)
{
    return Memory_ToBE(std::bit_cast<uint32_t>(*value), dst);
}

int Memory_Double64ToBuffer(const double* value, uint8_t* dst)
{
    return Memory_ToBE(std::bit_cast<uint64_t>(*value), dst);
}

int Memory_SetZero(void* dst, uint32_t length)
{
    if (length) memset(dst, 0, length);
    return (int)length;
}

int Memory_Copy(void* dst, const void* src, uint32_t length)
{
    if (length) memmove(dst, src, length);
    return (int)length;
}

int Memory_Set(void* dst, uint8_t fill, uint32_t length)
{
    if (length) memset(dst, fill, length);
    return (int)length;
}

int Memory_CopyS(void* dst, uint32_t dstOffset, const void* src, uint32_t srcOffset, uint32_t count)
{
    if (count) memmove((uint8_t*)dst + dstOffset, (const uint8_t*)src + srcOffset, count);
    return (int)count;
}

int Memory_Find(const void* bytes, uint8_t value, uint32_t length)
{
    const uint8_t* p = (const uint8_t*)bytes;
    for (uint32_t i = 0; i < length; i++)
        if (p[i] == value) return (int)i;
    return -1;
}

int isLittleEndian() { return 0; }
