// Libs/StringHelper.h
// Helpers on plain NUL-terminated texts: case-insensitive comparison that also folds the
// Swedish letters Å, Ä and Ö (UTF-8), suffix test, copies in allocator memory, splitting and
// trimming in place; and the shared text buffer of the formatting helpers.
#pragma once
#include <cstdint>

struct LinkedList;

enum { StringBuffer_SIZE = 4096 };

// The shared result buffer of hex and digest texts, value texts and path building. Whatever a
// caller keeps there is overwritten by the next helper that uses it; copy it first.
extern char g_StringBuffer[StringBuffer_SIZE];

void strToLower(char* text);  // ASCII letters only, in place
// Byte by byte after tolower until they differ or a ends: lowered a byte - lowered b byte.
int strcmpi(const char* a, const char* b);
// At most n bytes, folding ASCII case and Å/Ä/Ö to å/ä/ö; 0 when n <= 0, else the difference of
// the folded bytes where the walk stopped.
int strncmpi(const char* a, const char* b, int n);
int strEndsWith(const char* text, const char* suffix);  // 1 or 0

char* strdup_(const char* text);  // copy in WAllocator memory; null when out of memory or null
// Replaces *owned by a copy of text and frees the old one; nothing happens with a null
// argument or when out of memory.
void strset(char** owned, const char* text);

// Cuts text in place at every separator (its first byte becomes a NUL) and appends a pointer
// to each piece to list. The piece count; -1 a null argument or out of memory.
int strspl(char* text, const char* separator, LinkedList* list);
// Removes every leading and trailing repetition of pattern in place; the new length.
int strtrim(char* text, const char* pattern);

// Fold in place, Å Ä Ö and å ä ö included; the number of letters changed.
int toLowerCase(char* text);
int toUpperCase(char* text);
