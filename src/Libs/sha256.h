// Libs/sha256.h
// SHA-256 (FIPS 180-4) for session key confirmation and bundle hashes.
#pragma once
#include <cstdint>

#include <mbedtls/sha256.h>

enum { SHA256_DIGEST_SIZE = 32 };

typedef mbedtls_sha256_context sha256_hash_context;

int sha256_hash_init(sha256_hash_context* ctx);                                 // 0, -1 failed
int sha256_hash_update(sha256_hash_context* ctx, const void* bytes, uint32_t n);  // 0, -1 failed
int sha256_hash_final(sha256_hash_context* ctx, uint8_t out[SHA256_DIGEST_SIZE]);  // 0, -1; wiped
