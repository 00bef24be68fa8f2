// Libs/MD5_File.cpp
// The file digests live apart from MD5.cpp, so that programs hashing only memory do not link
// the file layer.
#include <cstring>

#include "Libs/File.h"
#include "Libs/MD5.h"
#include "Libs/NLog/NLog.h"
#include "Libs/hex.h"

int MD5_ValidateFile(const char* path, const uint8_t expected[MD5_DIGEST_SIZE]) {
    uint8_t actual[MD5_DIGEST_SIZE];
    if (!expected || File_Hash(nullptr, path, actual) != 0) {
        NLOG_WRN("MD5", "MD5_ValidateFile: cannot hash \"%s\"", path ? path : "(null)");
        return MD5_VALIDATE_UNHASHABLE;
    }
    return memcmp(actual, expected, MD5_DIGEST_SIZE) == 0 ? 1 : 0;
}

const char* MD5_HashFileToString(const char* path) {
    uint8_t digest[MD5_DIGEST_SIZE];
    if (File_Hash(nullptr, path, digest) != 0) return nullptr;
    return hex_toString(digest, MD5_DIGEST_SIZE);
}

int MD5_CompareFiles(const char* pathA, const char* pathB) {
    uint8_t a[MD5_DIGEST_SIZE], b[MD5_DIGEST_SIZE];
    // An unreadable file never compares equal, not even to another unreadable one.
    if (File_Hash(nullptr, pathA, a) != 0 || File_Hash(nullptr, pathB, b) != 0) return -2;
    return memcmp(a, b, MD5_DIGEST_SIZE);
}
