// Libs/wString.h
// The growable text: STRING values of the logic engine, paths, host names, log lines under
// construction and the contents of small text files. It grows in multiples of its growth step,
// never shrinks, and is always NUL-terminated at length. Memory comes from WAllocator.
#pragma once
#include <cstdint>

struct wString {
    char* text;           // capacity + 1 bytes, zero-filled when allocated; null after Dispose
    uint32_t capacity;    // characters the text holds besides its NUL
    uint32_t growthStep;  // the size given to wString_Initialize; every growth adds a multiple
    uint32_t length;      // characters in the text
};

enum { wString_DEFAULT_SECONDS = 5 };

// Lifetime.
int  wString_Initialize(wString* s, uint32_t size);  // 0, -1 out of memory, -2 size 0
void wString_Dispose(wString* s);                     // frees the text; the record stays

// Content. Growth failures leave the text unchanged.
int  wString_Append(wString* s, const void* bytes, uint32_t n);  // n 0: a NUL-terminated text; 0, -1 no memory
int  wString_Put(wString* s, const char* text);                  // 0, -1 no memory
int  wString_Set(wString* s, const char* text);                  // null keeps the content; 0, -1 no memory
int  wString_SetBuffer(wString* s, const void* bytes, uint32_t n);  // replaces; 0, -1 no memory
int  wString_Concat(wString* s, const wString* other);           // 0, -1 no memory
void wString_Clear(wString* s);                                  // zero-fills; capacity kept
int  wString_sprintf(wString* s, const char* format, ...)         // 0, -1 no memory, -2 format error
    __attribute__((format(printf, 2, 3)));
int  wString_ExtendBuffer(wString* s, uint32_t n);                // room for n more; 0, -1 no memory
void wString_TrimStart(wString* s, uint32_t n);                   // drops min(n, length) leading
void wString_TrimEnd(wString* s, uint32_t n);                     // drops min(n, length) trailing

// Queries.
int wString_FindChar(const wString* s, char c);            // first index, -1 absent
int wString_Compare(const wString* s, const char* text);    // strcmp
// First strlen(text) characters ignoring case: 0 equal, else the 1-based position of the
// first difference.
int wString_CaseCompare(const wString* s, const char* text);
int wString_Contains(const wString* s, const char* text);    // 1 or 0
int wString_StartsWith(const wString* s, const char* text);  // 1 or 0
int wString_EndsWith(const wString* s, const char* text);    // 1 or 0

// Edits.
// count 0: replaces every occurrence and returns how many; n > 0: the n-th occurrence, its
// index or -1; negative: the last occurrence, its index or -1.
int wString_ReplaceChar(wString* s, char from, char to, int count);
int wString_AppendAsBase64(wString* s, const uint8_t* bytes, uint32_t n);  // 0, -1 no memory
int wString_AppendBase64(wString* s, const char* text, uint32_t n);        // decoded bytes; 0, -1 no memory
// Escapes backspace, tab, line feed, form feed, carriage return, '"', '/' and '\'; 0, -1 no memory.
int wString_ToJSONSafe(wString* s);
// Keeps printable ASCII except '"', '\', '^' and '`', and the bytes of the UTF-8 forms of °,
// Å, Ä, Ö, å, ä and ö (each byte judged alone); the number of bytes removed.
int wString_RemoveJSONUnsafe(wString* s);
int wString_toLower(wString* s);  // letters changed
int wString_toUpper(wString* s);  // letters changed

// Files: storage paths, a time limit in monotonic seconds (0: 5).
// Saving and appending: 0, -2 cannot open, -3 writing failed, -4 time limit reached.
int wString_SaveToFile(const wString* s, const char* path, int seconds);
int wString_AppendToFile(const wString* s, const char* path, int seconds);
// Appends the whole file: 0, -1 cannot open, -2 empty file or no memory, -3 reading failed,
// -4 time limit reached.
int wString_ReadFromFile(wString* s, const char* path, int seconds);
// The same with the path "folder/name".
int wString_SaveToFilename(const wString* s, const char* folder, const char* name, int seconds);
int wString_ReadFromFilename(wString* s, const char* folder, const char* name, int seconds);
