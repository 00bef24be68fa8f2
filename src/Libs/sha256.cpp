// Libs/sha256.cpp
#include "Libs/sha256.h"

int sha256_hash_init(sha256_hash_context* ctx) {
    if (!ctx) return -1;
    mbedtls_sha256_init(ctx);
    if (mbedtls_sha256_starts_ret(ctx, 0) != 0) {
        mbedtls_sha256_free(ctx);
        return -1;
    }
    return 0;
}

int sha256_hash_update(sha256_hash_context* ctx, const void* bytes, uint32_t n) {
    if (!ctx || (!bytes && n > 0)) return -1;
    if (n == 0) return 0;
    return mbedtls_sha256_update_ret(ctx, static_cast<const unsigned char*>(bytes), n) == 0 ? 0 : -1;
}

int sha256_hash_final(sha256_hash_context* ctx, uint8_t out[SHA256_DIGEST_SIZE]) {
    if (!ctx || !out) return -1;
    int rc = mbedtls_sha256_finish_ret(ctx, out);
    mbedtls_sha256_free(ctx);  // wipes the state
    return rc == 0 ? 0 : -1;
}
