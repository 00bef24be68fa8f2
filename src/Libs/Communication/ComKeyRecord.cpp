// Libs/Communication/ComKeyRecord.cpp
#include "Libs/Communication/ComKeyRecord.h"

#include <cerrno>
#include <cstring>

#include <cstdio>

#include "Libs/Encryption/ComKey.h"
#include "Libs/File.h"
#include "Libs/Linux/Platform.h"
#include "Libs/MD5.h"
#include "Libs/StringHelper.h"
#include "Libs/crc.h"

static const char* const kCertFolder = "/etc/tulo/certs";

int ComKeyRecord_OpenFrame(const uint8_t* bytes, uint32_t length, uint16_t seed, uint8_t* version,
                           Buffer* body)
{
    if (!bytes || length < ComKeyRecord_FRAME)
        return -1;
    if (bytes[0] == 0 || bytes[0] > 3)
        return -2;
    uint16_t n = (uint16_t)(bytes[1] << 8 | bytes[2]);
    if ((uint32_t)n + ComKeyRecord_FRAME > length)
        return -3;
    uint16_t check = (uint16_t)(bytes[3 + n] << 8 | bytes[4 + n]);
    if (crc16(seed, bytes + 3, n) != check)
        return -4;
    *version = bytes[0];
    Buffer_Set(body, const_cast<uint8_t*>(bytes + 3), n);
    Buffer_ForwardWrite(body, n);
    return 0;
}

void ComKeyRecord_CloseFrame(uint8_t* out, uint8_t version, uint16_t bodyLength, uint16_t seed)
{
    out[0] = version;
    out[1] = (uint8_t)(bodyLength >> 8);
    out[2] = (uint8_t)bodyLength;
    uint16_t check = crc16(seed, out + 3, bodyLength);
    out[3 + bodyLength] = (uint8_t)(check >> 8);
    out[4 + bodyLength] = (uint8_t)check;
}

int ComKeyRecord_ReadMail(Buffer* body, char* mail)
{
    mail[0] = 0;
    uint8_t m = 0;
    if (Buffer_ReadUInt8(body, &m) != 0 || body->unread < m)
        return -1;
    if (m > 64) {
        Buffer_ForwardRead(body, m);
        return 1;
    }
    Buffer_ReadBuffer(body, mail, m);
    mail[m] = 0;
    return 0;
}

void ComKeyRecord_AddMail(Buffer* body, const char* mail)
{
    uint8_t m = (uint8_t)strlen(mail);
    Buffer_AddUInt8(body, m);
    Buffer_AddBuffer(body, mail, m);
}

uint8_t ComKeyRecord_SizeIndex(uint16_t bits)
{
    return bits == 1024 ? ComKey_Size_1024 : bits == 2048 ? ComKey_Size_2048 : ComKey_Size_None;
}

const char* ComKeyRecord_GetPath(const char* uuidText, const char* extension)
{
    snprintf(g_StringBuffer, sizeof g_StringBuffer, "%s/%s%s", Platform_Path(kCertFolder),
             uuidText ? uuidText : "", extension);
    return g_StringBuffer;
}

int ComKeyRecord_FilePath(char* file, const char* path, const char* uuidText, const char* extension)
{
    int n = snprintf(file, Platform_MAX_PATH, "%s", path ? path : ComKeyRecord_GetPath(uuidText, extension));
    if (n >= 0 && n < Platform_MAX_PATH)
        return 0;
    file[0] = '\0';
    return -1;
}

int ComKeyRecord_ReadFile(const char* path, uint8_t* out, int room, int* size)
{
    *size = 0;
    FILE* file = nullptr;
    if (!path || File_Open(&file, path, "rb") != 0)
        return -1;
    int total = File_GetSize(file);
    int result = 0;
    if (total == 0)
        result = -2;
    else if (total < 0 || total > room || File_Read(file, out, total) != total)
        result = -4;
    else
        *size = total;
    File_Close(file);
    return result;
}

int ComKeyRecord_WriteFile(const char* path, const uint8_t* bytes, int length)
{
    int r = File_WriteDurable(path, bytes, length, File_MODE_PRIVATE);
    switch (r) {
    case 0:
    case -6:  // in place; only the folder entry may not have reached the flash yet
        return 0;
    case -3:
        return -4;
    case -4:
    case -5:
        return -3;
    default:
        return -1;
    }
}

int ComKeyRecord_Hash(const uint8_t* bytes, uint32_t length, uint8_t out[16])
{
    MD5_Context ctx;
    if (MD5_Init(&ctx) != 0 || MD5_Update(&ctx, bytes, length) != 0 || MD5_Final(out, &ctx) != 0)
        return -1;
    return 0;
}
