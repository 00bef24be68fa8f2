#include "Libs/UDP/DNSRecord.h"

#include <strings.h>

#include <cstring>

namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

int Put(DNS_Builder* b, const void* bytes, uint32_t n)
{
    if (b->overflow || b->capacity - b->position < n) {
        b->overflow = 1;
        return DNS_Error_Room;
    }
    memcpy(b->buffer + b->position, bytes, n);
    b->position += n;
    return 0;
}

int Put16(DNS_Builder* b, uint16_t v)
{
    uint8_t p[2] = {uint8_t(v >> 8), uint8_t(v)};
    return Put(b, p, 2);
}

int Put32(DNS_Builder* b, uint32_t v)
{
    uint8_t p[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return Put(b, p, 4);
}

int Begin(DNS_Builder* b, uint8_t* buffer, uint32_t capacity, uint16_t id, uint16_t flags)
{
    if (!b || !buffer || capacity < DNS_HEADER_SIZE) return DNS_Error_Null;
    memset(b, 0, sizeof *b);
    b->buffer = buffer;
    b->capacity = capacity;
    uint8_t header[DNS_HEADER_SIZE] = {uint8_t(id >> 8), uint8_t(id), uint8_t(flags >> 8), uint8_t(flags)};
    return Put(b, header, sizeof header);
}

// An earlier name (or suffix) equal to text, case-insensitively: its offset, else -1.
int FindWritten(const DNS_Builder* b, const char* text)
{
    char earlier[DNS_NAME_ROOM];
    for (uint32_t i = 0; i < b->nameCount; i++) {
        if (DNS_ParseName(b->buffer, b->position, b->names[i], earlier, sizeof earlier) > 0 &&
            strcasecmp(earlier, text) == 0)
            return b->names[i];
    }
    return -1;
}

// Checks every label of a name before anything is written: 0 or an error.
int CheckName(const char* name, size_t n)
{
    if (n > DNS_MAX_NAME) return DNS_Error_Range;
    size_t start = 0;
    for (size_t i = 0; i <= n; i++) {
        if (i < n && name[i] != '.') continue;
        size_t label = i - start;
        if (label == 0) return DNS_Error_EmptyLabel;
        if (label > DNS_MAX_LABEL) return DNS_Error_LongLabel;
        start = i + 1;
    }
    return 0;
}

// Type, class, TTL and a data length filled in by EndRecord.
int BeginRecord(DNS_Builder* b, const char* name, uint16_t type, uint16_t cls, uint32_t ttl, uint32_t* lengthAt)
{
    if (!b || !name) return DNS_Error_Null;
    int r = DNS_Builder_WriteName(b, name);
    if (r == 0) r = Put16(b, type);
    if (r == 0) r = Put16(b, cls);
    if (r == 0) r = Put32(b, ttl);
    *lengthAt = b->position;
    if (r == 0) r = Put16(b, 0);
    return r;
}

int EndRecord(DNS_Builder* b, uint32_t lengthAt, uint8_t additional)
{
    if (b->overflow) return DNS_Error_Room;
    uint32_t n = b->position - lengthAt - 2;
    if (n > 0xFFFF) return DNS_Error_Range;
    b->buffer[lengthAt] = uint8_t(n >> 8);
    b->buffer[lengthAt + 1] = uint8_t(n);
    if (additional) b->additionals++;
    else b->answers++;
    return 0;
}

}  // namespace

int DNS_Builder_BeginQuery(DNS_Builder* b, uint8_t* buffer, uint32_t capacity, uint16_t id)
{
    return Begin(b, buffer, capacity, id, 0);
}

int DNS_Builder_BeginResponse(DNS_Builder* b, uint8_t* buffer, uint32_t capacity, uint16_t id)
{
    return Begin(b, buffer, capacity, id, 0x8400);
}

int DNS_Builder_WriteName(DNS_Builder* b, const char* name)
{
    if (!b || !name) return DNS_Error_Null;
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.') n--;
    if (n > 0) {
        int r = CheckName(name, n);
        if (r != 0) return r;
    }
    char text[DNS_NAME_ROOM];
    memcpy(text, name, n);
    text[n] = 0;
    const char* suffix = text;
    while (*suffix) {
        int earlier = FindWritten(b, suffix);
        if (earlier >= 0) return Put16(b, uint16_t(0xC000 | earlier));
        if (b->position < 0x4000 && b->nameCount < DNS_COMPRESSION_NAMES) b->names[b->nameCount++] = uint16_t(b->position);
        const char* dot = strchr(suffix, '.');
        size_t label = dot ? size_t(dot - suffix) : strlen(suffix);
        uint8_t length = uint8_t(label);
        int r = Put(b, &length, 1);
        if (r == 0) r = Put(b, suffix, uint32_t(label));
        if (r != 0) return r;  // the overflow flag fails every later write
        suffix = dot ? dot + 1 : suffix + label;
    }
    uint8_t end = 0;
    return Put(b, &end, 1);
}

int DNS_AppendQuestion(DNS_Builder* b, const char* name, uint16_t type, uint16_t cls, uint8_t unicast)
{
    if (!b || !name) return DNS_Error_Null;
    int r = DNS_Builder_WriteName(b, name);
    if (r == 0) r = Put16(b, type);
    if (r == 0) r = Put16(b, unicast ? uint16_t(cls | DNS_Class_FLUSH) : cls);
    if (r == 0) b->questions++;
    return r;
}

int DNS_AppendPTR(DNS_Builder* b, const char* name, const char* target, uint32_t ttl, uint8_t additional)
{
    if (!target) return DNS_Error_Null;
    uint32_t at = 0;
    int r = BeginRecord(b, name, DNS_Type_PTR, DNS_Class_IN, ttl, &at);
    if (r == 0) r = DNS_Builder_WriteName(b, target);
    return r ? r : EndRecord(b, at, additional);
}

int DNS_AppendSRV(DNS_Builder* b, const char* name, uint16_t priority, uint16_t weight, uint16_t port,
                  const char* target, uint32_t ttl, uint8_t additional)
{
    if (!target) return DNS_Error_Null;
    uint32_t at = 0;
    int r = BeginRecord(b, name, DNS_Type_SRV, DNS_Class_FLUSH | DNS_Class_IN, ttl, &at);
    if (r == 0) r = Put16(b, priority);
    if (r == 0) r = Put16(b, weight);
    if (r == 0) r = Put16(b, port);
    if (r == 0) r = DNS_Builder_WriteName(b, target);
    return r ? r : EndRecord(b, at, additional);
}

int DNS_AppendTXT(DNS_Builder* b, const char* name, const char* const* strings, int count, uint32_t ttl,
                  uint8_t additional)
{
    if (count < 0 || (count > 0 && !strings)) return DNS_Error_Null;
    for (int i = 0; i < count; i++) {
        if (!strings[i]) return DNS_Error_Null;
        if (strlen(strings[i]) > 255) return DNS_Error_Range;
    }
    uint32_t at = 0;
    int r = BeginRecord(b, name, DNS_Type_TXT, DNS_Class_FLUSH | DNS_Class_IN, ttl, &at);
    if (r == 0 && count == 0) {
        uint8_t empty = 0;
        r = Put(b, &empty, 1);
    }
    for (int i = 0; r == 0 && i < count; i++) {
        uint8_t n = uint8_t(strlen(strings[i]));
        r = Put(b, &n, 1);
        if (r == 0) r = Put(b, strings[i], n);
    }
    return r ? r : EndRecord(b, at, additional);
}

namespace {

int AppendAddress(DNS_Builder* b, const char* name, uint16_t type, const uint8_t* address, uint32_t n, uint32_t ttl,
                  uint8_t additional)
{
    if (!address) return DNS_Error_Null;
    uint32_t at = 0;
    int r = BeginRecord(b, name, type, DNS_Class_FLUSH | DNS_Class_IN, ttl, &at);
    if (r == 0) r = Put(b, address, n);
    return r ? r : EndRecord(b, at, additional);
}

}  // namespace

int DNS_AppendA(DNS_Builder* b, const char* name, const uint8_t address[4], uint32_t ttl, uint8_t additional)
{
    return AppendAddress(b, name, DNS_Type_A, address, 4, ttl, additional);
}

int DNS_AppendAAAA(DNS_Builder* b, const char* name, const uint8_t address[16], uint32_t ttl, uint8_t additional)
{
    return AppendAddress(b, name, DNS_Type_AAAA, address, 16, ttl, additional);
}

int DNS_AppendNSEC(DNS_Builder* b, const char* name, const uint16_t* types, int count, uint32_t ttl,
                   uint8_t additional)
{
    if (count < 0 || (count > 0 && !types)) return DNS_Error_Null;
    uint8_t bitmap[32] = {};
    int bytes = 0;
    for (int i = 0; i < count; i++) {
        if (types[i] > 255) return DNS_Error_Range;
        bitmap[types[i] / 8] |= uint8_t(0x80 >> (types[i] % 8));
        if (types[i] / 8 + 1 > bytes) bytes = types[i] / 8 + 1;
    }
    uint32_t at = 0;
    int r = BeginRecord(b, name, DNS_Type_NSEC, DNS_Class_FLUSH | DNS_Class_IN, ttl, &at);
    if (r == 0) r = DNS_Builder_WriteName(b, name);
    if (r == 0 && count > 0) {
        uint8_t window[2] = {0, uint8_t(bytes)};
        r = Put(b, window, 2);
        if (r == 0) r = Put(b, bitmap, uint32_t(bytes));
    }
    return r ? r : EndRecord(b, at, additional);
}

int DNS_Builder_Finish(DNS_Builder* b)
{
    if (!b || !b->buffer) return DNS_Error_Null;
    if (b->overflow) return DNS_Error_Room;
    uint8_t* h = b->buffer;
    h[4] = uint8_t(b->questions >> 8);
    h[5] = uint8_t(b->questions);
    h[6] = uint8_t(b->answers >> 8);
    h[7] = uint8_t(b->answers);
    h[8] = h[9] = 0;
    h[10] = uint8_t(b->additionals >> 8);
    h[11] = uint8_t(b->additionals);
    return int(b->position);
}

int DNS_ParseName(const uint8_t* message, uint32_t length, uint32_t offset, char* out, uint32_t room)
{
    if (!message || !out || room == 0 || offset >= length) return DNS_Error_Null;
    uint32_t p = offset;
    int used = -1;  // bytes at the offset, known once the first pointer (or the end) is met
    uint32_t n = 0;
    int pointers = 0;
    out[0] = 0;
    for (;;) {
        if (p >= length) return DNS_Error_Malformed;
        uint8_t b = message[p];
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= length || ++pointers > DNS_MAX_POINTERS) return DNS_Error_Malformed;
            uint32_t target = uint32_t((b & 0x3F) << 8) | message[p + 1];
            if (target >= length) return DNS_Error_Malformed;
            if (used < 0) used = int(p + 2 - offset);
            p = target;
            continue;
        }
        if (b >= 64) return DNS_Error_Malformed;
        if (b == 0) {
            if (used < 0) used = int(p + 1 - offset);
            return used;
        }
        if (p + 1 + b > length) return DNS_Error_Malformed;
        uint32_t need = n + (n ? 1 : 0) + b;
        if (need + 1 > room) return DNS_Error_Malformed;
        if (n) out[n++] = '.';
        memcpy(out + n, message + p + 1, b);
        n += b;
        out[n] = 0;
        p += 1u + b;
    }
}

int DNS_Query_Begin(DNS_Reader* r, const uint8_t* message, uint32_t length)
{
    if (!r || !message) return DNS_Error_Null;
    if (length < DNS_HEADER_SIZE) return DNS_Error_Malformed;
    memset(r, 0, sizeof *r);
    r->data = message;
    r->length = length;
    r->position = DNS_HEADER_SIZE;
    r->id = Get16(message);
    r->questionCount = Get16(message + 4);
    r->answerCount = Get16(message + 6);
    r->authorityCount = Get16(message + 8);
    r->additionalCount = Get16(message + 10);
    return 0;
}

namespace {

// The name at the reader's position into out (or a scratch room), the position moved past it.
int ReadNameAt(DNS_Reader* r, char* out)
{
    if (r->position >= r->length) return DNS_Error_Malformed;
    int n = DNS_ParseName(r->data, r->length, r->position, out, DNS_NAME_ROOM);
    if (n < 0) return DNS_Error_Malformed;
    r->position += uint32_t(n);
    return 0;
}

int ReadQuestion(DNS_Reader* r, DNS_Question* q)
{
    if (ReadNameAt(r, q->name) != 0 || r->length - r->position < 4) return DNS_Error_Malformed;
    q->type = Get16(r->data + r->position);
    uint16_t cls = Get16(r->data + r->position + 2);
    q->cls = cls & 0x7FFF;
    q->unicast = (cls & DNS_Class_FLUSH) ? 1 : 0;
    r->position += 4;
    r->questionsRead++;
    return 1;
}

}  // namespace

int DNS_Query_NextQuestion(DNS_Reader* r, DNS_Question* out)
{
    if (!r || !out || !r->data) return DNS_Error_Null;
    if (r->questionsSkipped || r->questionsRead >= r->questionCount) return 0;
    return ReadQuestion(r, out);
}

int DNS_Reader_NextRecord(DNS_Reader* r, DNS_Record* out)
{
    if (!r || !out || !r->data) return DNS_Error_Null;
    if (!r->questionsSkipped) {
        DNS_Question q;
        while (r->questionsRead < r->questionCount)
            if (ReadQuestion(r, &q) != 1) return DNS_Error_Malformed;
        r->questionsSkipped = 1;
    }
    uint32_t total = uint32_t(r->answerCount) + r->authorityCount + r->additionalCount;
    if (r->recordsRead >= total) return 0;
    memset(out, 0, sizeof *out);
    if (ReadNameAt(r, out->name) != 0 || r->length - r->position < 10) return DNS_Error_Malformed;
    const uint8_t* p = r->data + r->position;
    out->type = Get16(p);
    uint16_t cls = Get16(p + 2);
    out->cls = cls & 0x7FFF;
    out->cacheFlush = (cls & DNS_Class_FLUSH) ? 1 : 0;
    out->ttl = Get32(p + 4);
    uint16_t dataLength = Get16(p + 8);
    r->position += 10;
    if (r->length - r->position < dataLength) return DNS_Error_Malformed;
    uint32_t data = r->position;
    const uint8_t* d = r->data + data;
    switch (out->type) {
    case DNS_Type_A:
        if (dataLength < 4) return DNS_Error_Malformed;
        memcpy(out->address, d, 4);
        break;
    case DNS_Type_AAAA:
        if (dataLength < 16) return DNS_Error_Malformed;
        memcpy(out->address, d, 16);
        break;
    case DNS_Type_PTR:
        if (dataLength == 0 || DNS_ParseName(r->data, r->length, data, out->target, DNS_NAME_ROOM) < 0)
            return DNS_Error_Malformed;
        break;
    case DNS_Type_SRV:
        if (dataLength < 6) return DNS_Error_Malformed;
        out->priority = Get16(d);
        out->weight = Get16(d + 2);
        out->port = Get16(d + 4);
        if (dataLength == 6 || DNS_ParseName(r->data, r->length, data + 6, out->target, DNS_NAME_ROOM) < 0)
            return DNS_Error_Malformed;
        break;
    case DNS_Type_TXT:
        out->txt = d;
        out->txtLength = dataLength;
        break;
    default: break;
    }
    r->position = data + dataLength;
    r->recordsRead++;
    return 1;
}

int DNS_TXT_Find(const uint8_t* txt, uint32_t length, const char* key, const uint8_t** value, uint32_t* valueLength)
{
    if (!txt || !key || !value || !valueLength) return DNS_Error_Null;
    size_t k = strlen(key);
    uint32_t p = 0;
    while (p < length) {
        uint32_t n = txt[p];
        if (length - p - 1 < n) return DNS_Error_NotFound;
        const uint8_t* s = txt + p + 1;
        if (n >= k && k > 0 && strncasecmp((const char*)s, key, k) == 0) {
            if (n == k) {
                *value = s + n;
                *valueLength = 0;
                return 0;
            }
            if (s[k] == '=') {
                *value = s + k + 1;
                *valueLength = n - uint32_t(k) - 1;
                return 0;
            }
        }
        p += 1 + n;
    }
    return DNS_Error_NotFound;
}
