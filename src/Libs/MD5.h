// Libs/MD5.h
// MD5 (RFC 1321) for file checks, the central data hash, name-based identifiers and digest
// authentication of web requests. Not for secrets.
#pragma once
#include <cstdint>

#include <mbedtls/md5.h>

enum {
    MD5_DIGEST_SIZE = 16,
    MD5_VALIDATE_UNHASHABLE = 255,  // MD5_ValidateFile: the file could not be read
};

typedef mbedtls_md5_context MD5_Context;

int MD5_Init(MD5_Context* ctx);                                 // 0, -1 failed
int MD5_Update(MD5_Context* ctx, const void* bytes, uint32_t n);  // 0, -1 failed
int MD5_Final(uint8_t out[MD5_DIGEST_SIZE], MD5_Context* ctx);  // 0, -1 failed; ctx is wiped

// 32 lower-case hex digits in the shared g_StringBuffer (valid until its next use); null when
// hashing failed.
const char* MD5_HashToString(const void* bytes, uint32_t n);

// Files (path as given to File_Hash).
// 1 the file's MD5 equals expected; 0 it differs; MD5_VALIDATE_UNHASHABLE (255) the file cannot
// be hashed. Only 1 is a match: test for == 1, never for non-zero.
int MD5_ValidateFile(const char* path, const uint8_t expected[MD5_DIGEST_SIZE]);
const char* MD5_HashFileToString(const char* path);  // in g_StringBuffer; null when unhashable
// memcmp of the two files' MD5s: 0 equal; non-zero when they differ or either cannot be hashed.
int MD5_CompareFiles(const char* pathA, const char* pathB);
