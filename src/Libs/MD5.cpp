// Libs/MD5.cpp
#include "Libs/MD5.h"

#include "Libs/hex.h"

int MD5_Init(MD5_Context* ctx) {
    if (!ctx) return -1;
    mbedtls_md5_init(ctx);
    if (mbedtls_md5_starts_ret(ctx) != 0) {
        mbedtls_md5_free(ctx);
        return -1;
    }
    return 0;
}

int MD5_Update(MD5_Context* ctx, const void* bytes, uint32_t n) {
    if (!ctx || (!bytes && n > 0)) return -1;
    if (n == 0) return 0;
    return mbedtls_md5_update_ret(ctx, static_cast<const unsigned char*>(bytes), n) == 0 ? 0 : -1;
}

int MD5_Final(uint8_t out[MD5_DIGEST_SIZE], MD5_Context* ctx) {
    if (!ctx || !out) return -1;
    int rc = mbedtls_md5_finish_ret(ctx, out);
    mbedtls_md5_free(ctx);  // wipes the state
    return rc == 0 ? 0 : -1;
}

const char* MD5_HashToString(const void* bytes, uint32_t n) {
    MD5_Context ctx;
    uint8_t digest[MD5_DIGEST_SIZE];
    if (MD5_Init(&ctx) != 0) return nullptr;
    if (MD5_Update(&ctx, bytes, n) != 0) {
        mbedtls_md5_free(&ctx);
        return nullptr;
    }
    if (MD5_Final(digest, &ctx) != 0) return nullptr;
    return hex_toString(digest, MD5_DIGEST_SIZE);
}
