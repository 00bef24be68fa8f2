#include "Libs/Communication/ComID.h"

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComValue.h"
#include "Libs/StringHelper.h"
#include "Libs/uuid.h"

char g_ComID_StringBuffer[37];

void ComID_Clear(ComID* id)
{
    if (id) memset(id, 0, sizeof *id);
}

void ComID_Set(ComID* dst, const ComID* src)
{
    if (!dst || !src) return;
    memcpy(dst->prefix, src->prefix, sizeof dst->prefix);
    dst->productCode = src->productCode;
    dst->classId = src->classId;
    dst->subtype = src->subtype;
    dst->reserved = src->reserved;
    dst->flag0 = src->flag0;
    dst->flag1 = src->flag1;
    dst->flag2 = src->flag2;
    memcpy(dst->hardware, src->hardware, sizeof dst->hardware);
}

void ComID_Copy(const ComID* src, ComID* dst)
{
    if (src && dst) *dst = *src;
}

void ComID_Pack(const ComID* id, uint8_t out[16])
{
    if (!id || !out) return;
    memcpy(out, id->prefix, 4);
    out[4] = (uint8_t)(id->productCode >> 8);
    out[5] = (uint8_t)id->productCode;
    out[6] = (uint8_t)id->classId;
    out[7] = (uint8_t)id->subtype;
    out[8] = 0;
    out[9] = (uint8_t)(id->flag0 | (id->flag1 << 1) | (id->flag2 << 2));
    memcpy(out + 10, id->hardware, 6);
}

int ComID_Unpack(const uint8_t packed[16], ComID* out)
{
    if (!packed || !out) return 0;
    if (packed[6] > ComID_MAX_CLASS || packed[7] > ComID_MAX_SUBTYPE) return 0;
    if (packed[6] == 0 && packed[7] != 0) return 0;
    if (packed[8] != 0 || packed[9] >= 8) return 0;
    ComID_Clear(out);
    memcpy(out->prefix, packed, 4);
    out->productCode = (uint16_t)((packed[4] << 8) | packed[5]);
    out->classId = packed[6];
    out->subtype = packed[7];
    out->flag0 = packed[9] & 1;
    out->flag1 = (packed[9] >> 1) & 1;
    out->flag2 = (packed[9] >> 2) & 1;
    memcpy(out->hardware, packed + 10, 6);
    return 1;
}

int ComID_Parse(const char* text, ComID* out)
{
    if (!text || !out || !uuid_Validate(text)) return 0;
    uuid id;
    if (uuid_Parse(&id, text) != 0) return 0;
    return ComID_Unpack(id.bytes, out);
}

const char* ComID_ToString(const ComID* id)
{
    uint8_t b[16] = {};
    ComID_Pack(id, b);
    uuid_ToString(b, g_ComID_StringBuffer);
    return g_ComID_StringBuffer;
}

const char* ComID_ToShortString(const ComID* id)
{
    uint8_t b[16] = {};
    ComID_Pack(id, b);
    snprintf(g_ComID_StringBuffer, sizeof g_ComID_StringBuffer, "%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[10], b[11], b[12], b[13], b[14], b[15]);
    return g_ComID_StringBuffer;
}

void ComID_ToUUID(const ComID* id, uuid* out)
{
    if (!id || !out) return;
    uint8_t b[16];
    ComID_Pack(id, b);
    uuid_SetData(out, b, sizeof b);
}

int ComID_ToComValue(const ComID* id, ComValue* out)
{
    snprintf(g_StringBuffer, StringBuffer_SIZE, "UUID(%s)", ComID_ToString(id));
    return ComValue_Parse(g_StringBuffer, out);
}

int ComID_FromComValue(ComID* out, const ComValue* v)
{
    if (!out || !v) return -1;
    if (v->type != ComValue_Type_UUID) return -2;
    return ComID_Unpack(v->value.UUID, out) ? 0 : -3;
}

int ComID_Compare(const ComID* a, const ComID* b)
{
    if (!a || !b) return 0;
    uint8_t pa[16], pb[16];
    ComID_Pack(a, pa);
    ComID_Pack(b, pb);
    return memcmp(pa, pb, 16) == 0 ? 1 : 0;
}

void ComID_Printf() {}
