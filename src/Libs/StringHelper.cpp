#include "Libs/StringHelper.h"

#include <cctype>
#include <cstring>

#include "Libs/LinkedList.h"
#include "Libs/WAllocator.h"

char g_StringBuffer[StringBuffer_SIZE];

namespace {
// Character classification of the platform takes an unsigned char value: a plain char above
// 0x7F (every UTF-8 continuation byte) would be negative and undefined there.
inline int Lower(char c) { return tolower((unsigned char)c); }
inline int Upper(char c) { return toupper((unsigned char)c); }

// The UTF-8 second bytes of Å Ä Ö (after 0xC3) and of å ä ö: capital + 0x20 = small.
struct Letter {
    uint8_t capital, small;
};
constexpr Letter kLetters[] = {{0x85, 0xA5}, {0x84, 0xA4}, {0x96, 0xB6}};
constexpr uint8_t kLead = 0xC3;

int FoldCase(char* text, bool toLower)
{
    if (!text) return 0;
    int changed = 0;
    for (size_t i = 0; text[i];) {
        if ((uint8_t)text[i] == kLead && text[i + 1]) {
            uint8_t second = (uint8_t)text[i + 1];
            bool matched = false;
            for (const Letter& l : kLetters) {
                if (second == (toLower ? l.capital : l.small)) {
                    text[i + 1] = (char)(toLower ? l.small : l.capital);
                    matched = true;
                    break;
                }
            }
            if (matched) {
                changed++;
                i += 2;
                continue;
            }
        }
        char folded = (char)(toLower ? Lower(text[i]) : Upper(text[i]));
        if (folded != text[i]) {
            text[i] = folded;
            changed++;
        }
        i++;
    }
    return changed;
}

// One byte of strncmpi: a capital's second byte after the lead byte becomes the small one's.
inline int FoldByte(uint8_t previousFolded, char c)
{
    uint8_t b = (uint8_t)c;
    if (previousFolded == kLead && (b == 0x84 || b == 0x85 || b == 0x96)) return b + 0x20;
    return Lower(c);
}
}  // namespace

void strToLower(char* text)
{
    if (!text) return;
    for (; *text; text++) *text = (char)Lower(*text);
}

int strcmpi(const char* a, const char* b)
{
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (;; a++, b++) {
        int la = Lower(*a), lb = Lower(*b);
        if (la != lb || *a == 0) return la - lb;
    }
}

int strncmpi(const char* a, const char* b, int n)
{
    if (n <= 0) return 0;
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    int fa = 0, fb = 0;
    for (int i = 0; i < n; i++) {
        fa = FoldByte(i ? (uint8_t)fa : 0, a[i]);
        fb = FoldByte(i ? (uint8_t)fb : 0, b[i]);
        if (fa == 0 || fa != fb) break;
    }
    return fa - fb;
}

int strEndsWith(const char* text, const char* suffix)
{
    if (!text || !suffix) return 0;
    size_t t = strlen(text), s = strlen(suffix);
    return s <= t && memcmp(text + t - s, suffix, s) == 0;
}

char* strdup_(const char* text)
{
    if (!text) return nullptr;
    size_t n = strlen(text);
    if (n >= 0x7FFFFFFF) return nullptr;
    char* copy = (char*)WAllocator_Alloc((int32_t)n + 1);
    if (copy) memcpy(copy, text, n + 1);
    return copy;
}

void strset(char** owned, const char* text)
{
    if (!owned || !text) return;
    char* copy = strdup_(text);
    if (!copy) return;
    WAllocator_Free(*owned);
    *owned = copy;
}

int strspl(char* text, const char* separator, LinkedList* list)
{
    if (!text || !separator || !list) return -1;
    size_t sepLen = strlen(separator);
    int count = 0;
    char* piece = text;
    for (;;) {
        char* at = sepLen ? strstr(piece, separator) : nullptr;
        if (at) *at = 0;
        if (LinkedList_AddLast(list, piece) != 0) return -1;
        count++;
        if (!at) return count;
        piece = at + sepLen;
    }
}

int strtrim(char* text, const char* pattern)
{
    if (!text) return 0;
    size_t len = strlen(text);
    size_t p = pattern ? strlen(pattern) : 0;
    if (p == 0) return (int)len;
    size_t start = 0;
    while (len - start >= p && memcmp(text + start, pattern, p) == 0) start += p;
    size_t end = len;
    while (end - start >= p && memcmp(text + end - p, pattern, p) == 0) end -= p;
    memmove(text, text + start, end - start);
    text[end - start] = 0;
    return (int)(end - start);
}

int toLowerCase(char* text) { return FoldCase(text, true); }
int toUpperCase(char* text) { return FoldCase(text, false); }
