// Libs/wrap_key.h
// The device wrap key: 32 random bytes from which the locks of the device's private keys are
// derived. Kept in "/etc/wrap.key" (never overwritten), or where that cannot be made, in the
// device-specific storage file "<device id>.key".
#pragma once
#include <cstdint>

enum { wrap_key_SIZE = 32 };

// 0 read; 1 no key file; -2 file not exactly 32 bytes; -3 cannot open; -4 short read (logged).
int wrap_key_read(const char* deviceIdText, uint8_t out[wrap_key_SIZE]);
// Durable and owner-only. 0 written; 1 "/etc/wrap.key" already exists (left alone);
// -1 neither file can be created; -2 short write.
int wrap_key_write(const char* deviceIdText, const uint8_t key[wrap_key_SIZE]);
// 0 an existing key was read into out; 1 new random bytes (not stored); -1 random source failed.
int wrap_key_generate(const char* deviceIdText, uint8_t out[wrap_key_SIZE]);
// The device-specific fallback file "<device id>.key" in g_StringBuffer.
const char* wrap_key_GetDevicePath(const char* deviceIdText);
