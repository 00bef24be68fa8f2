// Libs/UDP/DNSRecord.h
// The DNS message format as mDNS uses it: a writer of questions and records with name
// compression over a caller's buffer (DNS_Builder), and a reader of questions and records that
// checks every length against the message before reading (DNS_Reader). No allocation.
#pragma once
#include <cstdint>

enum {
    DNS_HEADER_SIZE = 12,
    DNS_MAX_NAME = 255,          // characters of a dotted name text
    DNS_NAME_ROOM = 256,         // its room with the NUL
    DNS_MAX_LABEL = 63,
    DNS_COMPRESSION_NAMES = 40,  // names a builder remembers for compression
    DNS_MAX_POINTERS = 16,       // compression pointers followed in one name
};

enum DNS_Type : uint16_t {
    DNS_Type_A = 1,
    DNS_Type_PTR = 12,
    DNS_Type_TXT = 16,
    DNS_Type_AAAA = 28,
    DNS_Type_SRV = 33,
    DNS_Type_NSEC = 47,
};
inline constexpr uint16_t DNS_Class_IN = 1;
inline constexpr uint16_t DNS_Class_FLUSH = 0x8000;  // cache-flush (records) or unicast-response (questions)

// Results of the builder and the reader.
enum {
    DNS_Error_Null = -1,      // a null argument (or, for the reader, no memory)
    DNS_Error_Room = -2,      // the buffer is full: the builder's overflow flag
    DNS_Error_LongLabel = -3, // a label longer than 63 characters
    DNS_Error_EmptyLabel = -4,
    DNS_Error_Range = -5,     // a value out of range
    DNS_Error_Malformed = -4, // the reader: a length or pointer outside the message
    DNS_Error_NotFound = -6,  // DNS_TXT_Find
};

struct DNS_Builder {
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t position;      // next byte to write
    // Offsets of the names (and their suffixes) written so far, for compression; each name is
    // read back from the buffer when compared.
    uint16_t names[DNS_COMPRESSION_NAMES];
    uint32_t nameCount;
    uint8_t overflow;       // set by the first write that did not fit; every later write fails
    uint16_t questions;
    uint16_t answers;
    uint16_t additionals;   // the authority count is always 0
};

// Capacity at least 12 (else -1); header with id, flags 0 (query) or 0x8400 (authoritative
// response) and zero counts.
int DNS_Builder_BeginQuery(DNS_Builder* b, uint8_t* buffer, uint32_t capacity, uint16_t id);
int DNS_Builder_BeginResponse(DNS_Builder* b, uint8_t* buffer, uint32_t capacity, uint16_t id);
// A dotted name (a trailing dot is allowed, "" is the root), compressed against the names
// written before: 0, or one of the errors above.
int DNS_Builder_WriteName(DNS_Builder* b, const char* name);
int DNS_AppendQuestion(DNS_Builder* b, const char* name, uint16_t type, uint16_t cls, uint8_t unicast);
// Records: additional 0 counts them as answers, else as additionals (the caller writes the
// answers first). 0 or an error; a failed record may leave bytes behind (Finish then fails too
// when it was for room).
int DNS_AppendPTR(DNS_Builder* b, const char* name, const char* target, uint32_t ttl, uint8_t additional);
int DNS_AppendSRV(DNS_Builder* b, const char* name, uint16_t priority, uint16_t weight, uint16_t port,
                  const char* target, uint32_t ttl, uint8_t additional);
int DNS_AppendTXT(DNS_Builder* b, const char* name, const char* const* strings, int count, uint32_t ttl,
                  uint8_t additional);
int DNS_AppendA(DNS_Builder* b, const char* name, const uint8_t address[4], uint32_t ttl, uint8_t additional);
int DNS_AppendAAAA(DNS_Builder* b, const char* name, const uint8_t address[16], uint32_t ttl, uint8_t additional);
int DNS_AppendNSEC(DNS_Builder* b, const char* name, const uint16_t* types, int count, uint32_t ttl,
                   uint8_t additional);
// Writes the counts into the header: the message length; -2 after an overflow; -1 null.
int DNS_Builder_Finish(DNS_Builder* b);

struct DNS_Reader {
    const uint8_t* data;
    uint32_t length;
    uint32_t position;
    uint16_t id;
    uint16_t questionCount, answerCount, authorityCount, additionalCount;
    uint16_t questionsRead;
    uint32_t recordsRead;
    uint8_t questionsSkipped;
};

struct DNS_Question {
    char name[DNS_NAME_ROOM];
    uint16_t type;
    uint16_t cls;      // without the top bit
    uint8_t unicast;   // the top bit of the class
};

struct DNS_Record {
    char name[DNS_NAME_ROOM];  // owner
    uint16_t type;
    uint16_t cls;              // without the top bit
    uint8_t cacheFlush;        // the top bit of the class
    uint32_t ttl;              // seconds
    uint8_t address[16];       // A: 4 bytes, AAAA: 16
    char target[DNS_NAME_ROOM];  // PTR and SRV
    uint16_t priority, weight, port;  // SRV
    const uint8_t* txt;        // TXT: the record data inside the message
    uint16_t txtLength;
};

// -1 null, -4 shorter than 12 bytes; else 0 with the header read, position 12.
int DNS_Query_Begin(DNS_Reader* r, const uint8_t* message, uint32_t length);
// 1 one question read, 0 none left, -4 malformed.
int DNS_Query_NextQuestion(DNS_Reader* r, DNS_Question* out);
// Answers, authorities and additionals as one sequence (questions skipped first): 1 one record,
// 0 none left, -4 malformed, -1 null.
int DNS_Reader_NextRecord(DNS_Reader* r, DNS_Record* out);
// The name at offset as dotted text in out: the bytes the name occupies at the offset; -1 bad
// arguments; -4 malformed (a pointer outside the message, more than 16 pointers, a reserved
// label kind, a label past the end) or too long for room.
int DNS_ParseName(const uint8_t* message, uint32_t length, uint32_t offset, char* out, uint32_t room);
// The first string "key=value" (key compared case-insensitively; "key" alone gives an empty
// value) of TXT data: 0 and the value; -1 null argument; -6 not found or malformed data.
int DNS_TXT_Find(const uint8_t* txt, uint32_t length, const char* key, const uint8_t** value, uint32_t* valueLength);
