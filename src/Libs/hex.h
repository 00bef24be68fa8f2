// Libs/hex.h
// Hexadecimal text of byte blocks. The text result lives in g_StringBuffer (Libs/StringHelper.h)
// and is overwritten by the next user of that buffer.
#pragma once
#include <cstdint>

// Two lower-case digits per byte; null when 2 x length + 1 exceeds 4096 (at most 2047 bytes).
char* hex_toString(const uint8_t* bytes, uint32_t length);

// Reads pairs of hex digits (a ":" between pairs is skipped; a lone last character is
// ignored) until max bytes are stored. Returns the byte count, or -1 at a pair that is not
// two hex digits; *consumed (may be null) receives the characters walked, untouched on -1.
int hex_parse_string(const char* text, uint8_t* out, int max, int* consumed);
// As hex_parse_string; a textLength of 2 or more also stops at that length rounded down to
// even (0 or 1: the text runs to its NUL). Byte count or -1.
int hex_parse(const char* text, int textLength, uint8_t* out, int max);
// As hex_parse, also skipping "-" (uuid texts). Byte count or -1.
int hex_parse_ex(const char* text, int textLength, uint8_t* out, int max);
