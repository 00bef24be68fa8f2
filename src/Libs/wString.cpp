#include "Libs/wString.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/StringHelper.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/base64.h"

namespace {
// A read or write that moves nothing is retried; this many in a row is a failure.
constexpr int kMaxIdleTries = 12;

// Moves `left` bytes with step(left) -> bytes moved, within `seconds` of monotonic time (0: 5).
// 0 done, -3 too many steps that moved nothing (in the call, or in a row when inARow), -4 the
// time limit was reached.
template <typename Step>
int TimedTransfer(size_t left, int seconds, bool inARow, Step step)
{
    uint32_t start = SystemMonotonic();
    uint32_t limit = seconds > 0 ? (uint32_t)seconds : (uint32_t)wString_DEFAULT_SECONDS;
    int idle = 0;
    while (left > 0) {
        if (SystemMonotonic() - start >= limit) return -4;
        size_t n = step(left);
        if (n == 0) {
            if (++idle >= kMaxIdleTries) return -3;
            continue;
        }
        if (inARow) idle = 0;
        left -= n;
    }
    return 0;
}
}  // namespace

int wString_Initialize(wString* s, uint32_t size)
{
    if (!s) return -1;
    // The growth step divides in every later growth: a size of 0 would fault there.
    if (size == 0) return -2;
    if (size >= 0x7FFFFFFF) return -1;
    char* text = (char*)WAllocator_Calloc((int32_t)size + 1);
    if (!text) return -1;
    s->text = text;
    s->capacity = size;
    s->growthStep = size;
    s->length = 0;
    return 0;
}

void wString_Dispose(wString* s)
{
    if (!s) return;
    WAllocator_Free(s->text);
    s->text = nullptr;
    s->capacity = 0;
    s->length = 0;
}

int wString_ExtendBuffer(wString* s, uint32_t n)
{
    if (!s || s->growthStep == 0) return -1;
    if (s->text && (uint64_t)s->capacity - s->length >= (uint64_t)n + 2) return 0;
    uint64_t step = s->growthStep;
    uint64_t growth = n < step ? step : step * (n / step + 1);
    uint64_t total = (uint64_t)s->capacity + growth + 1;
    if (total >= 0x7FFFFFFF) return -1;
    char* text = (char*)WAllocator_Calloc((int32_t)total);
    if (!text) return -1;
    if (s->text && s->length) memcpy(text, s->text, s->length);
    WAllocator_Free(s->text);
    s->text = text;
    s->capacity += (uint32_t)growth;
    return 0;
}

int wString_Append(wString* s, const void* bytes, uint32_t n)
{
    if (!s || !bytes) return 0;
    if (n == 0) {
        size_t len = strlen((const char*)bytes);
        if (len >= 0x7FFFFFFF) return -1;
        n = (uint32_t)len;
    }
    // Bytes taken from the text itself (a Concat with itself) move with the text when it grows.
    const char* src = (const char*)bytes;
    bool own = s->text && src >= s->text && src <= s->text + s->capacity;
    size_t offset = own ? (size_t)(src - s->text) : 0;
    if (wString_ExtendBuffer(s, n) != 0) return -1;
    if (own) src = s->text + offset;
    memmove(s->text + s->length, src, n);
    s->length += n;
    s->text[s->length] = 0;
    return 0;
}

int wString_Put(wString* s, const char* text) { return wString_Append(s, text, 0); }

int wString_Set(wString* s, const char* text)
{
    if (!s || !text) return 0;
    wString_Clear(s);
    return wString_Put(s, text);
}

int wString_SetBuffer(wString* s, const void* bytes, uint32_t n)
{
    if (!s || !bytes) return 0;
    wString_Clear(s);
    return n ? wString_Append(s, bytes, n) : 0;
}

int wString_Concat(wString* s, const wString* other)
{
    if (!s || !other || !other->text || other->length == 0) return 0;
    return wString_Append(s, other->text, other->length);
}

void wString_Clear(wString* s)
{
    if (!s) return;
    if (s->text) memset(s->text, 0, (size_t)s->capacity + 1);
    s->length = 0;
}

int wString_sprintf(wString* s, const char* format, ...)
{
    if (!s || !format) return -2;
    if (!s->text && wString_ExtendBuffer(s, 0) != 0) return -1;
    uint32_t bound = s->capacity - s->length >= 1 ? s->capacity - s->length - 1 : 0;
    va_list args, again;
    va_start(args, format);
    // A va_list is used up by one formatting; the second attempt needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(s->text + s->length, bound, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        s->text[s->length] = 0;
        return -2;
    }
    if ((uint32_t)n >= bound) {
        if (wString_ExtendBuffer(s, (uint32_t)n) != 0) {
            va_end(again);
            s->text[s->length] = 0;
            return -1;
        }
        bound = s->capacity - s->length - 1;
        int m = vsnprintf(s->text + s->length, bound, format, again);
        if (m != n || (uint32_t)m >= bound) {
            va_end(again);
            s->text[s->length] = 0;
            return -2;
        }
    }
    va_end(again);
    s->length += (uint32_t)n;
    s->text[s->length] = 0;
    return 0;
}

void wString_TrimStart(wString* s, uint32_t n)
{
    if (!s || !s->text) return;
    uint32_t m = n < s->length ? n : s->length;
    memmove(s->text, s->text + m, s->length - m);
    memset(s->text + s->length - m, 0, m);
    s->length -= m;
}

void wString_TrimEnd(wString* s, uint32_t n)
{
    if (!s || !s->text) return;
    uint32_t m = n < s->length ? n : s->length;
    memset(s->text + s->length - m, 0, m);
    s->length -= m;
}

int wString_FindChar(const wString* s, char c)
{
    if (!s || !s->text) return -1;
    for (uint32_t i = 0; i < s->length; i++)
        if (s->text[i] == c) return (int)i;
    return -1;
}

int wString_Compare(const wString* s, const char* text)
{
    return strcmp(s && s->text ? s->text : "", text ? text : "");
}

int wString_CaseCompare(const wString* s, const char* text)
{
    if (!text) return 0;
    const char* mine = s && s->text ? s->text : "";
    size_t n = strlen(text);
    for (size_t i = 0; i < n; i++) {
        // mine ends at its NUL, which differs from every character of text
        if (tolower((unsigned char)mine[i]) != tolower((unsigned char)text[i])) return (int)i + 1;
        if (!mine[i]) return (int)i + 1;
    }
    return 0;
}

int wString_Contains(const wString* s, const char* text)
{
    if (!s || !s->text || !text) return 0;
    return strstr(s->text, text) != nullptr;
}

int wString_StartsWith(const wString* s, const char* text)
{
    if (!s || !s->text || !text) return 0;
    size_t n = strlen(text);
    return n <= s->length && memcmp(s->text, text, n) == 0;
}

int wString_EndsWith(const wString* s, const char* text)
{
    if (!s || !s->text || !text) return 0;
    size_t n = strlen(text);
    return n <= s->length && memcmp(s->text + s->length - n, text, n) == 0;
}

int wString_ReplaceChar(wString* s, char from, char to, int count)
{
    if (!s || !s->text) return count == 0 ? 0 : -1;
    if (count == 0) {
        int replaced = 0;
        for (uint32_t i = 0; i < s->length; i++)
            if (s->text[i] == from) {
                s->text[i] = to;
                replaced++;
            }
        return replaced;
    }
    if (count < 0) {
        for (uint32_t i = s->length; i-- > 0;)
            if (s->text[i] == from) {
                s->text[i] = to;
                return (int)i;
            }
        return -1;
    }
    int seen = 0;
    for (uint32_t i = 0; i < s->length; i++)
        if (s->text[i] == from && ++seen == count) {
            s->text[i] = to;
            return (int)i;
        }
    return -1;
}

int wString_AppendAsBase64(wString* s, const uint8_t* bytes, uint32_t n)
{
    if (!s || !bytes || n == 0) return 0;
    if (n >= 0x5FFFFFFF) return -1;
    int len = base64_length((int)n);
    if (wString_ExtendBuffer(s, (uint32_t)len) != 0) return -1;
    base64_encode_s(bytes, (int)n, s->text + s->length, (int)(s->capacity - s->length + 1));
    s->length += (uint32_t)len;
    return 0;
}

int wString_AppendBase64(wString* s, const char* text, uint32_t n)
{
    if (!s || !text || n == 0) return 0;
    if (n >= 0x7FFFFFFF) return -1;
    uint32_t most = n / 4 * 3 + 2;
    if (wString_ExtendBuffer(s, most) != 0) return -1;
    int got = base64_decode_s(text, (int)n, (uint8_t*)s->text + s->length, (int)most);
    if (got < 0) return -1;
    s->length += (uint32_t)got;
    s->text[s->length] = 0;
    return 0;
}

int wString_ToJSONSafe(wString* s)
{
    if (!s || !s->text) return 0;
    auto escaped = [](char c) -> char {
        switch (c) {
            case '\b': return 'b';
            case '\t': return 't';
            case '\n': return 'n';
            case '\f': return 'f';
            case '\r': return 'r';
            case '"': return '"';
            case '/': return '/';
            case '\\': return '\\';
            default: return 0;
        }
    };
    uint32_t extra = 0;
    for (uint32_t i = 0; i < s->length; i++)
        if (escaped(s->text[i])) extra++;
    if (extra == 0) return 0;
    if (wString_ExtendBuffer(s, extra) != 0) return -1;
    // Widen from the end so that no character is overwritten before it is moved.
    uint32_t j = s->length + extra;
    s->text[j] = 0;
    for (uint32_t i = s->length; i-- > 0;) {
        char e = escaped(s->text[i]);
        if (e) {
            s->text[--j] = e;
            s->text[--j] = '\\';
        } else {
            s->text[--j] = s->text[i];
        }
    }
    s->length += extra;
    return 0;
}

int wString_RemoveJSONUnsafe(wString* s)
{
    if (!s || !s->text) return 0;
    // The bytes of the UTF-8 forms of the degree sign and of Å Ä Ö å ä ö.
    auto kept = [](uint8_t b) {
        if (b >= 0x20 && b <= 0x7E) return b != '"' && b != '\\' && b != '^' && b != '`';
        switch (b) {
            case 0xC2: case 0xB0: case 0xC3: case 0x84: case 0x85: case 0x96:
            case 0xA4: case 0xA5: case 0xB6: return true;
            default: return false;
        }
    };
    uint32_t j = 0;
    for (uint32_t i = 0; i < s->length; i++)
        if (kept((uint8_t)s->text[i])) s->text[j++] = s->text[i];
    uint32_t removed = s->length - j;
    memset(s->text + j, 0, removed);
    s->length = j;
    return (int)removed;
}

int wString_toLower(wString* s) { return s && s->text ? toLowerCase(s->text) : 0; }
int wString_toUpper(wString* s) { return s && s->text ? toUpperCase(s->text) : 0; }

namespace {
int WriteTimed(const wString* s, const char* path, int seconds, const char* mode)
{
    FILE* f = nullptr;
    if (!s || File_Open(&f, path, mode) != 0) return -2;
    const char* p = s->text ? s->text : "";
    size_t total = s->text ? s->length : 0;
    int result = TimedTransfer(total, seconds, false, [&](size_t left) {
        size_t n = fwrite(p, 1, left, f);
        if (n == 0) clearerr(f);
        p += n;
        return n;
    });
    // The bytes are on the device only once the stream's buffer went out: a failing flush
    // (a full card) is a failed write, not a saved file.
    if (fflush(f) != 0 && result == 0) result = -3;
    File_Close(f);
    return result;
}
}  // namespace

int wString_SaveToFile(const wString* s, const char* path, int seconds)
{
    return WriteTimed(s, path, seconds, "w+b");
}

int wString_AppendToFile(const wString* s, const char* path, int seconds)
{
    return WriteTimed(s, path, seconds, "a+b");
}

int wString_ReadFromFile(wString* s, const char* path, int seconds)
{
    FILE* f = nullptr;
    // Reading only: a file that may be read but not written (a read-only card, a running
    // program) is read all the same.
    if (!s || File_Open(&f, path, "rb") != 0) return -1;
    int size = File_GetSize(f);
    if (size <= 0) {
        File_Close(f);
        return size == 0 ? -2 : -3;
    }
    if (wString_ExtendBuffer(s, (uint32_t)size - 1) != 0) {
        File_Close(f);
        return -2;
    }
    int result = TimedTransfer((size_t)size, seconds, true, [&](size_t left) {
        size_t n = fread(s->text + s->length, 1, left, f);
        if (n == 0) clearerr(f);
        s->length += (uint32_t)n;
        s->text[s->length] = 0;
        return n;
    });
    File_Close(f);
    return result;
}

namespace {
// "folder/name" into a local buffer: the storage path operations resolve it again.
int JoinPath(char* out, size_t size, const char* folder, const char* name)
{
    if (!folder || !name) return -1;
    int n = snprintf(out, size, "%s/%s", folder, name);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}
}  // namespace

int wString_SaveToFilename(const wString* s, const char* folder, const char* name, int seconds)
{
    char path[1024];
    if (JoinPath(path, sizeof(path), folder, name) != 0) return -2;
    return wString_SaveToFile(s, path, seconds);
}

int wString_ReadFromFilename(wString* s, const char* folder, const char* name, int seconds)
{
    char path[1024];
    if (JoinPath(path, sizeof(path), folder, name) != 0) return -1;
    return wString_ReadFromFile(s, path, seconds);
}
