#include "Libs/base64.h"

#include <array>
#include <cstddef>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character -> 6-bit value, -1 outside the alphabet.
constexpr std::array<int8_t, 256> kDecode = [] {
    std::array<int8_t, 256> t {};
    t.fill(-1);
    for (int i = 0; i < 64; i++) t[(uint8_t)kAlphabet[i]] = (int8_t)i;
    return t;
}();

int Encode(const uint8_t* bytes, int length, char* out)
{
    int o = 0, i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8 | bytes[i + 2];
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    int rest = length - i;
    if (rest > 0) {
        uint32_t v = (uint32_t)bytes[i] << 16 | (rest == 2 ? (uint32_t)bytes[i + 1] << 8 : 0);
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = 0;
    return o;
}
}  // namespace

int base64_length(int n) { return n <= 0 ? 0 : 4 * ((n + 2) / 3); }

int base64_encode_s(const uint8_t* bytes, int length, char* out, int outSize)
{
    if (!out || length < 0 || (!bytes && length)) return -1;
    int len = base64_length(length);
    if (outSize > 0 && len >= outSize) return -1;
    return Encode(bytes, length, out);
}

int base64_encode_w(const uint8_t* bytes, int length, char* out) { return base64_encode_s(bytes, length, out, 0); }

int base64_decode_s(const char* text, int textLength, uint8_t* out, int outSize)
{
    if (!text || !out) return -1;
    int written = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < textLength; i++) {
        int v = kDecode[(uint8_t)text[i]];
        if (v < 0) break;  // "=", white space, NUL or any other character ends the text
        acc = (acc << 6 | (uint32_t)v) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (outSize > 0 && written >= outSize) return -1;
            out[written++] = (uint8_t)(acc >> bits);
        }
    }
    return written;
}

int base64_decode_w(const char* text, int textLength, uint8_t* out) { return base64_decode_s(text, textLength, out, 0); }

int base64_is_base64(char c) { return kDecode[(uint8_t)c] >= 0; }

int base64_findChar(char c)
{
    int v = kDecode[(uint8_t)c];
    return v < 0 ? 0 : v;
}

namespace {
char* Translate(char* dst, const char* src, const char* from, const char* to)
{
    if (!dst || !src) return dst;
    size_t i = 0;
    for (; src[i]; i++) {
        char c = src[i];
        for (int k = 0; from[k]; k++)
            if (c == from[k]) {
                c = to[k];
                break;
            }
        dst[i] = c;
    }
    dst[i] = 0;
    return dst;
}
}  // namespace

char* base64_escape_url(char* dst, const char* src) { return Translate(dst, src, "+/=", "-._"); }
char* base64_unescape_url(char* dst, const char* src) { return Translate(dst, src, "-._", "+/="); }
