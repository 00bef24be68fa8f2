// Libs/uuid.cpp
#include "Libs/uuid.h"

#include <cstring>

#include <mbedtls/sha1.h>
#include <uuid/uuid.h>

#include "Libs/MD5.h"
#include "Libs/hex.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr bool IsHyphenAt(int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

void Refresh(uuid* id) { uuid_ToString(id->bytes, id->text); }

// Reads the 8-4-4-4-12 form from the first 36 characters of text into bytes; the ParseL codes.
int ReadText(const char* text, uint8_t bytes[uuid_SIZE]) {
    if (!text || strnlen(text, uuid_TEXT_LENGTH) < uuid_TEXT_LENGTH) return -1;
    for (int i = 0; i < uuid_TEXT_LENGTH; ++i)
        if (IsHyphenAt(i) != (text[i] == '-')) return IsHyphenAt(i) ? -2 : -3;
    // The hyphens stand where they belong, so the digits between them pair up.
    if (hex_parse_ex(text, uuid_TEXT_LENGTH, bytes, uuid_SIZE) != uuid_SIZE) return -3;
    return uuid_TEXT_LENGTH;
}

}  // namespace

void uuid_ToString(const uint8_t bytes[uuid_SIZE], char out[uuid_TEXT_SIZE]) {
    int o = 0;
    for (int i = 0; i < uuid_SIZE; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = kDigits[bytes[i] >> 4];
        out[o++] = kDigits[bytes[i] & 0x0F];
    }
    out[o] = '\0';
}

void uuid_ToStringEx(const uint8_t bytes[uuid_SIZE], char out[2 * uuid_SIZE + 1]) {
    for (int i = 0; i < uuid_SIZE; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * uuid_SIZE] = '\0';
}

void uuid_Set(uuid* id, const uint8_t bytes[uuid_SIZE]) {
    memmove(id->bytes, bytes, uuid_SIZE);
    Refresh(id);
}

void uuid_Copy(uuid* id, const uint8_t bytes[uuid_SIZE]) { uuid_Set(id, bytes); }

void uuid_SetData(uuid* id, const uint8_t* bytes, uint32_t n) {
    if (bytes && n > 0) memmove(id->bytes, bytes, n < uint32_t(uuid_SIZE) ? n : uint32_t(uuid_SIZE));
    Refresh(id);
}

void uuid_Clear(uuid* id) {
    memset(id->bytes, 0, uuid_SIZE);
    Refresh(id);
}

void uuid_Generate(uuid* id) {
    uuid_generate_random(id->bytes);
    Refresh(id);
}

void uuid_GenerateHash(uuid* id, const char* text) {
    MD5_Context ctx;
    uint8_t digest[MD5_DIGEST_SIZE] = {};
    if (MD5_Init(&ctx) == 0) {
        MD5_Update(&ctx, text, text ? static_cast<uint32_t>(strlen(text)) : 0);
        MD5_Final(digest, &ctx);
    }
    uuid_Set(id, digest);
}

int uuid_GenerateV5(uuid* id, const uint8_t ns[uuid_SIZE], const void* name, int32_t n) {
    if (!id || !ns || n < 0 || (!name && n > 0)) return -1;
    mbedtls_sha1_context ctx;
    uint8_t digest[20];
    mbedtls_sha1_init(&ctx);
    int rc = mbedtls_sha1_starts_ret(&ctx);
    if (rc == 0) rc = mbedtls_sha1_update_ret(&ctx, ns, uuid_SIZE);
    if (rc == 0 && n > 0) rc = mbedtls_sha1_update_ret(&ctx, static_cast<const unsigned char*>(name), n);
    if (rc == 0) rc = mbedtls_sha1_finish_ret(&ctx, digest);
    mbedtls_sha1_free(&ctx);
    if (rc != 0) return -2;
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    uuid_Set(id, digest);
    return 0;
}

int uuid_ParseL(uuid* id, const char* text) {
    if (!id) return -1;
    uint8_t bytes[uuid_SIZE];
    int rc = ReadText(text, bytes);
    if (rc < 0) return rc;
    uuid_Set(id, bytes);
    return rc;
}

int uuid_Parse(uuid* id, const char* text) { return uuid_ParseL(id, text) == uuid_TEXT_LENGTH ? 0 : 1; }

int uuid_tryParse(uuid* id, const char* text) { return uuid_Parse(id, text) == 0 ? 1 : 0; }

int uuid_Validate(const char* text) {
    uint8_t bytes[uuid_SIZE];
    return ReadText(text, bytes) == uuid_TEXT_LENGTH && text[uuid_TEXT_LENGTH] == '\0' ? 1 : 0;
}

uint8_t* uuid_GetData(uuid* id) { return id->bytes; }
const uint8_t* uuid_GetData(const uuid* id) { return id->bytes; }

void uuid_Export(const uuid* id, uint8_t out[uuid_SIZE]) { memmove(out, id->bytes, uuid_SIZE); }
void uuid_Export(uint8_t out[uuid_SIZE], const uuid* id) { uuid_Export(id, out); }

int uuid_IsEmpty(const uuid* id) {
    for (uint8_t b : id->bytes)
        if (b != 0) return 0;
    return 1;
}

int uuid_Compare(const uuid* id, const uint8_t other[uuid_SIZE]) { return memcmp(id->bytes, other, uuid_SIZE); }

int uuid_ValidateData(const uint8_t* bytes, int32_t n) {
    if (!bytes || n != uuid_SIZE) return 0;
    for (int i = 0; i < uuid_SIZE; ++i)
        if (bytes[i] != 0) return 1;
    return 0;
}
