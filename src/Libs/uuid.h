// Libs/uuid.h
// 128-bit identifiers of services, devices, points, series, keys, owners, bundles and blocks,
// kept as their 16 wire bytes together with their lower-case text so nobody formats them again.
#pragma once
#include <cstdint>

enum {
    uuid_SIZE = 16,       // raw bytes on the wire and in files
    uuid_TEXT_LENGTH = 36,  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
    uuid_TEXT_SIZE = 37,  // with the NUL
};

struct uuid {
    uint8_t bytes[uuid_SIZE];    // the identifier as it travels
    char text[uuid_TEXT_SIZE];   // lower-case 8-4-4-4-12 text, refreshed by every change of bytes;
                                 // the key of device files, series files and service folders
};

// Setting the bytes (each refreshes the text).
void uuid_Set(uuid* id, const uint8_t bytes[uuid_SIZE]);
void uuid_Copy(uuid* id, const uint8_t bytes[uuid_SIZE]);    // the same as uuid_Set
void uuid_SetData(uuid* id, const uint8_t* bytes, uint32_t n);  // min(n, 16) bytes over the start
void uuid_Clear(uuid* id);     // all zero, text "00000000-0000-0000-0000-000000000000"
void uuid_Generate(uuid* id);  // random version 4
// The 16 bytes of the MD5 of the text without its NUL, used as they are (no version or variant
// bits), so the same name always gives the same identifier.
void uuid_GenerateHash(uuid* id, const char* text);
// Name-based version 5: SHA-1 over the namespace bytes and then the name bytes.
// 0; -1 null record or namespace, negative n, or null name with n > 0; -2 the hash failed.
int uuid_GenerateV5(uuid* id, const uint8_t ns[uuid_SIZE], const void* name, int32_t n);

// Parsing: the first 36 characters must be the 8-4-4-4-12 form, hex digits of either case and
// hyphens at 8, 13, 18 and 23; a longer text (a destination "uuid.point") parses its start.
// On failure the record keeps its previous value.
int uuid_Parse(uuid* id, const char* text);     // 0 parsed, 1 failed
int uuid_tryParse(uuid* id, const char* text);  // 1 parsed, 0 failed
// 36 (characters used); -1 shorter than 36 characters or null; -2 a hyphen is missing;
// -3 a character that is not a hex digit.
int uuid_ParseL(uuid* id, const char* text);
int uuid_Validate(const char* text);  // 1 when the text is exactly a uuid (36 characters), else 0

// Reading.
uint8_t* uuid_GetData(uuid* id);
const uint8_t* uuid_GetData(const uuid* id);
void uuid_Export(const uuid* id, uint8_t out[uuid_SIZE]);
void uuid_Export(uint8_t out[uuid_SIZE], const uuid* id);  // the same, destination first
int uuid_IsEmpty(const uuid* id);                             // 1 when all 16 bytes are zero
int uuid_Compare(const uuid* id, const uint8_t other[uuid_SIZE]);  // memcmp: 0 equal

// Texts and checks on bare bytes.
void uuid_ToString(const uint8_t bytes[uuid_SIZE], char out[uuid_TEXT_SIZE]);  // hyphenated
void uuid_ToStringEx(const uint8_t bytes[uuid_SIZE], char out[2 * uuid_SIZE + 1]);  // 32 digits
int uuid_ValidateData(const uint8_t* bytes, int32_t n);  // 1 when n is 16 and not all zero
