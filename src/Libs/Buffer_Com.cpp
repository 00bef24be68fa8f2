// The wire form of tagged values and device ids: one type byte, then the payload.
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComValue.h"

namespace {

int AddPayload(Buffer* b, const ComValue* v)
{
    const ComValue_Data& x = v->value;
    switch (v->type) {
    case ComValue_Type_NONE:
    case ComValue_Type_IP: return 0;  // an IP travels as its type byte alone
    case ComValue_Type_UI8:
    case ComValue_Type_I8: return Buffer_AddUInt8(b, x.UI8);
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return Buffer_AddUInt16(b, x.UI16);
    case ComValue_Type_UI32:
    case ComValue_Type_I32: return Buffer_AddUInt32(b, x.UI32);
    case ComValue_Type_UI64:
    case ComValue_Type_I64: return Buffer_AddUInt64(b, x.UI64);
    case ComValue_Type_BOOL: return Buffer_AddUInt8(b, x.BOOL == 1 ? 1 : 0);
    case ComValue_Type_FLOAT: return Buffer_AddFloat(b, x.FLOAT);
    case ComValue_Type_DOUBLE: return Buffer_AddDouble(b, x.DOUBLE);
    case ComValue_Type_STRING: {
        size_t n = strnlen(x.STRING, ComValue_MAX_WIRE_STRING);
        if (n && Buffer_AddBuffer(b, x.STRING, (uint32_t)n) != 0) return -1;
        return Buffer_AddUInt8(b, 0);
    }
    case ComValue_Type_BUFFER: {
        uint8_t n = v->size > ComValue_MAX_BUFFER ? (uint8_t)ComValue_MAX_BUFFER : v->size;
        if (Buffer_AddUInt8(b, n) != 0) return -1;
        return n ? (Buffer_AddBuffer(b, x.BUFFER, n) ? -1 : 0) : 0;
    }
    case ComValue_Type_UUID: return Buffer_AddBuffer(b, x.UUID, 16) ? -1 : 0;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return Buffer_AddBuffer(b, x.MAC, 6) ? -1 : 0;
    default: return -1;
    }
}

// Reads a fixed number of raw bytes: 0, or -1 when fewer remain.
int ReadBytes(Buffer* b, void* dst, uint32_t n)
{
    if (b->unread < n) return -1;
    Buffer_ReadBuffer(b, dst, n);
    return 0;
}

int ReadString(Buffer* b, ComValue* v)
{
    memset(v->value.raw, 0, sizeof v->value.raw);
    // At most 128 characters, then one byte more as the terminator whatever it holds: a peer
    // that sends 128 characters and no NUL loses only that byte, as every reader agrees.
    uint32_t scan = b->unread < ComValue_MAX_STRING ? b->unread : ComValue_MAX_STRING;
    const uint8_t* p = Buffer_GetReadPtr(b);
    const void* nul = scan ? memchr(p, 0, scan) : nullptr;
    uint32_t n = nul ? (uint32_t)((const uint8_t*)nul - p) : scan;
    if (b->unread < n + 1) {
        v->size = 0;
        return -1;
    }
    memcpy(v->value.STRING, p, n);
    Buffer_ForwardRead(b, n + 1);
    v->size = (uint8_t)(n + 1);
    return 0;
}

int ReadPayload(Buffer* b, ComValue* v)
{
    ComValue_Data& x = v->value;
    v->size = (uint8_t)(ComValue_GetBitSize(v->type) / 8);
    switch (v->type) {
    case ComValue_Type_NONE:
    case ComValue_Type_IP: return 0;
    case ComValue_Type_UI8: return Buffer_ReadUInt8(b, &x.UI8);
    case ComValue_Type_I8: return Buffer_ReadInt8(b, &x.I8);
    case ComValue_Type_UI16: return Buffer_ReadUInt16(b, &x.UI16);
    case ComValue_Type_I16: return Buffer_ReadInt16(b, &x.I16);
    case ComValue_Type_UI32: return Buffer_ReadUInt32(b, &x.UI32);
    case ComValue_Type_I32: return Buffer_ReadInt32(b, &x.I32);
    case ComValue_Type_UI64: return Buffer_ReadUInt64(b, &x.UI64);
    case ComValue_Type_I64: return Buffer_ReadInt64(b, &x.I64);
    case ComValue_Type_FLOAT: return Buffer_ReadFloat(b, &x.FLOAT);
    case ComValue_Type_DOUBLE: return Buffer_ReadDouble(b, &x.DOUBLE);
    case ComValue_Type_BOOL: {
        uint8_t byte = 0;
        if (Buffer_ReadUInt8(b, &byte)) return -1;
        x.BOOL = byte ? 1 : 0;
        v->size = 1;
        return 0;
    }
    case ComValue_Type_STRING: return ReadString(b, v);
    case ComValue_Type_BUFFER: {
        uint8_t n = 0;
        if (Buffer_ReadUInt8(b, &n)) return -1;
        v->size = n;
        if (n > ComValue_MAX_BUFFER) return 1;
        return ReadBytes(b, x.BUFFER, n);
    }
    case ComValue_Type_UUID: return ReadBytes(b, x.UUID, 16);
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return ReadBytes(b, x.MAC, 6);
    default: return -3;
    }
}

}  // namespace

int Buffer_AddComValue(Buffer* b, const ComValue* value)
{
    if (!b || !value || value->type >= ComValue_Type_COUNT) return -1;
    const uint32_t before = b->length;
    if (Buffer_AddUInt8(b, value->type) != 0) return -1;
    if (AddPayload(b, value) != 0) {
        // Leave no half value behind: a later writer would otherwise append after it.
        Buffer_ReverseWrite(b, b->length - before);
        return -1;
    }
    return 0;
}

int Buffer_ReadComValue(Buffer* b, ComValue* out)
{
    if (!b || !out) return -1;
    if (b->unread == 0) return -2;
    ComValue_Clear(out);
    Buffer_ReadUInt8(b, &out->type);
    if (out->type >= ComValue_Type_COUNT) return -3;
    return ReadPayload(b, out);
}

int Buffer_LoadFromBuffer(Buffer* b, ComValue* v)
{
    if (!b || !v) return -1;
    if (v->type >= ComValue_Type_COUNT) return -3;
    memset(&v->value, 0, sizeof v->value);
    return ReadPayload(b, v);
}

int Buffer_AddComID(Buffer* b, const ComID* id)
{
    if (!id) return -1;
    uint8_t packed[ComID_PACKED_SIZE];
    ComID_Pack(id, packed);
    return Buffer_AddBuffer(b, packed, sizeof packed);
}

int Buffer_ReadComID(Buffer* b, ComID* out)
{
    if (b->unread < ComID_PACKED_SIZE) return -1;
    uint8_t packed[ComID_PACKED_SIZE];
    if (Buffer_ReadBuffer(b, packed, sizeof packed) != sizeof packed) return -2;
    return ComID_Unpack(packed, out) == 1 ? 0 : -3;
}
