#include "Libs/hex.h"

#include "Libs/StringHelper.h"

namespace {
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The walk shared by the parsers. limit 0: the text runs to its NUL; otherwise no character at
// or beyond limit is read. Both digits of a pair must be hex: "0G" is refused, not read as 0x00.
int ParseWalk(const char* text, uint32_t limit, uint8_t* out, int max, bool skipDash, int* consumed)
{
    if (!text || !out) return -1;
    uint32_t i = 0;
    int stored = 0;
    while (stored < max && (limit == 0 || i < limit) && text[i]) {
        if (text[i] == ':' || (skipDash && text[i] == '-')) {
            i++;
            continue;
        }
        if ((limit != 0 && i + 1 >= limit) || !text[i + 1]) break;  // a lone last character
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        out[stored++] = (uint8_t)(hi << 4 | lo);
        i += 2;
    }
    if (consumed) *consumed = (int)i;
    return stored;
}

uint32_t EvenLimit(int textLength) { return textLength >= 2 ? (uint32_t)textLength & ~1u : 0; }
}  // namespace

char* hex_toString(const uint8_t* bytes, uint32_t length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    if (2ull * length + 1 > StringBuffer_SIZE || (!bytes && length)) return nullptr;
    for (uint32_t i = 0; i < length; i++) {
        g_StringBuffer[2 * i] = kDigits[bytes[i] >> 4];
        g_StringBuffer[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    g_StringBuffer[2 * length] = 0;
    return g_StringBuffer;
}

int hex_parse_string(const char* text, uint8_t* out, int max, int* consumed)
{
    return ParseWalk(text, 0, out, max, false, consumed);
}

int hex_parse(const char* text, int textLength, uint8_t* out, int max)
{
    return ParseWalk(text, EvenLimit(textLength), out, max, false, nullptr);
}

int hex_parse_ex(const char* text, int textLength, uint8_t* out, int max)
{
    return ParseWalk(text, EvenLimit(textLength), out, max, true, nullptr);
}
