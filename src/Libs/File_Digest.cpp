// The digest operations of File live apart, so that only programs that hash files link MD5.
#include <sys/types.h>

#include <cstring>

#include "Libs/File.h"
#include "Libs/MD5.h"
#include "Libs/hex.h"

int File_Hash(FILE* file, const char* path, uint8_t out[16])
{
    if (!out || (!file && !path)) return -1;
    bool opened = false;
    if (!file) {
        if (File_Open(&file, path, "rb") != 0) return -2;
        opened = true;
    }
    off_t position = opened ? 0 : ftello(file);
    if (position < 0) position = 0;
    auto finish = [&](int result) {
        if (opened)
            fclose(file);
        else
            fseeko(file, position, SEEK_SET);
        return result;
    };
    if (fseeko(file, 0, SEEK_SET) != 0) return finish(-3);
    MD5_Context ctx;
    MD5_Init(&ctx);
    static uint8_t chunk[8192];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof(chunk), file);
        if (n > 0) MD5_Update(&ctx, chunk, static_cast<uint32_t>(n));
        if (n < sizeof(chunk)) {
            if (ferror(file)) {
                uint8_t discard[16];
                MD5_Final(discard, &ctx);
                clearerr(file);
                return finish(-5);
            }
            break;
        }
    }
    MD5_Final(out, &ctx);
    clearerr(file);
    return finish(0);
}

int File_Validate(FILE* file, const uint8_t expected[16])
{
    uint8_t actual[16];
    if (!file || !expected || File_Hash(file, nullptr, actual) != 0) return -1;
    return memcmp(actual, expected, sizeof(actual)) == 0 ? 0 : 1;
}

int File_Validate(FILE* file, const char* expectedHex)
{
    uint8_t expected[16];
    if (!expectedHex) return -1;
    if (strlen(expectedHex) != 32 || hex_parse(expectedHex, 32, expected, 16) != 16) {
        uint8_t actual[16];
        return file && File_Hash(file, nullptr, actual) == 0 ? 1 : -1;
    }
    return File_Validate(file, expected);
}
