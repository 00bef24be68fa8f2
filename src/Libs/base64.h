// Libs/base64.h
// Base64 of RFC 4648 (standard alphabet, "=" fill) and its URL-safe escape.
#pragma once
#include <cstdint>

int base64_length(int n);  // 4 x ceil(n / 3), without the NUL

// NUL-terminated encoding into out; its length, or -1 (nothing written) when outSize is
// positive and the encoding with its NUL does not fit. outSize 0 or less: unchecked.
int base64_encode_s(const uint8_t* bytes, int length, char* out, int outSize);
int base64_encode_w(const uint8_t* bytes, int length, char* out);  // unchecked
// Decodes until textLength characters, the first "=" or the first character outside the
// alphabet (white space ends it). Byte count, or -1 when outSize is positive and the next byte
// would not fit (nothing is written beyond outSize). outSize 0 or less: unchecked.
int base64_decode_s(const char* text, int textLength, uint8_t* out, int outSize);
int base64_decode_w(const char* text, int textLength, uint8_t* out);  // unchecked

int base64_is_base64(char c);  // nonzero for a letter, digit, "+" or "/"
int base64_findChar(char c);   // index 0-63 in the alphabet, 0 when not in it

// Copy src to dst with "+" -> "-", "/" -> ".", "=" -> "_" (and back); return dst.
char* base64_escape_url(char* dst, const char* src);
char* base64_unescape_url(char* dst, const char* src);
