// Libs/Communication/ComValue.h
// The tagged value of the whole system: message address fields, point values, stored sample types
// and configured ids. A fixed-size record copied by value; nothing here allocates or keeps state.
#pragma once
#include <cstdint>

struct Buffer;
struct uuid;
struct json_t;

enum ComValue_Type : uint8_t {
    ComValue_Type_NONE = 0,
    ComValue_Type_UI8 = 1,
    ComValue_Type_UI16 = 2,
    ComValue_Type_UI32 = 3,
    ComValue_Type_UI64 = 4,
    ComValue_Type_I8 = 5,
    ComValue_Type_I16 = 6,
    ComValue_Type_I32 = 7,
    ComValue_Type_I64 = 8,
    ComValue_Type_BOOL = 9,
    ComValue_Type_FLOAT = 10,
    ComValue_Type_DOUBLE = 11,
    ComValue_Type_STRING = 12,
    ComValue_Type_BUFFER = 13,
    ComValue_Type_UUID = 14,
    ComValue_Type_E48ID = 15,
    ComValue_Type_MAC = 16,
    ComValue_Type_IP = 17,
};

inline constexpr int ComValue_Type_COUNT = 18;
inline constexpr int ComValue_VALUE_SIZE = 129;       // bytes of the value area
inline constexpr int ComValue_MAX_STRING = 128;       // characters a STRING holds (129th byte: terminator)
inline constexpr int ComValue_MAX_WIRE_STRING = 127;  // characters a STRING carries on the wire
inline constexpr int ComValue_MAX_BUFFER = 129;       // bytes a BUFFER holds

extern const char* const ComValue_Type_PRI[ComValue_Type_COUNT];  // "NONE" .. "IP"
extern const int ComValue_Type_BitSize[ComValue_Type_COUNT];

// The value area: numbers in the machine's own representation at its start, texts with a NUL,
// raw bytes for BUFFER, UUID, E48ID, MAC and IP (IP first octet first).
union ComValue_Data {
    uint8_t UI8;
    uint16_t UI16;
    uint32_t UI32;
    uint64_t UI64;
    int8_t I8;
    int16_t I16;
    int32_t I32;
    int64_t I64;
    uint8_t BOOL;  // 1 true, 0 false
    float FLOAT;
    double DOUBLE;
    char STRING[ComValue_VALUE_SIZE];
    uint8_t BUFFER[ComValue_VALUE_SIZE];
    uint8_t UUID[16];
    uint8_t E48ID[6];
    uint8_t MAC[6];
    uint8_t IP[4];
    uint8_t raw[ComValue_VALUE_SIZE];
};

struct ComValue {
    uint8_t type;  // ComValue_Type; NONE means the field is absent
    uint8_t size;  // BUFFER: bytes held (<= 129); others: byte width, STRING length + 1
    ComValue_Data value;
};

// One shared scratch value (ComValue_QuickParse).
extern ComValue g_ComValue;

// Type and text. The text results live in the shared g_StringBuffer until its next use.
const char* ComValue_Type_ToString(uint8_t type);  // "UNKNOWN" above 17
uint8_t ComValue_Type_Parse(const char* name);     // exact name match; NONE when none
int ComValue_GetBitSize(uint8_t type);             // 0 for invalid types
int ComValue_GetSize(ComValue* v);  // bytes of the value (also stored as its size); 0 NONE/invalid
int ComValue_IsNumber(const ComValue* v);  // 1 UI8..I64, FLOAT, DOUBLE; 0 otherwise (BOOL too)
void ComValue_Clear(ComValue* v);
void ComValue_SetUInt8(ComValue* v, uint8_t n);
// 0; -1 text longer than 128 bytes without truncate (value unchanged), or a null text
int ComValue_SetString(ComValue* v, const char* text, uint8_t truncate);
const char* ComValue_ToString(const ComValue* v);     // "TYPE(value)"; "NULL()" for null
const char* ComValue_ToString_ex(const ComValue* v);  // the value text alone
// Characters consumed through the closing parenthesis (> 0; for STRING the last ")" of the text,
// which may hold ")" itself); on failure out is untouched:
// -1 null text, -2 no "(", -3 name empty or over 15, -4 unknown name, -5 no ")",
// -6..-28 number or BOOL text not read (no item / not all consumed per type),
// -29 BUFFER text not hexadecimal pairs, -30 UUID, -31/-32 E48ID, -33/-34 MAC, -35/-36 IP.
int ComValue_Parse(const char* text, ComValue* out);
int ComValue_ParseJSON(const json_t* object, const char* name, ComValue* out);  // -1 missing
int ComValue_ToUUID(const ComValue* v, uuid* out);  // 0; -1 out null; -2 not a UUID
void ComValue_Randomize(ComValue* v, uint8_t type);
const char* ComValue_RandomizeToString(uint8_t type);

// Comparison: 0 equal, 1 different. FLOAT differs from 0.01 up, DOUBLE from 0.0001 up; mixed
// FLOAT/DOUBLE use the left operand's tolerance; any other type pair differs.
int ComValue_Compare(const ComValue* a, const ComValue* b);
// 1 types differ; else 0 (a - b written into out's value area for numbers and BOOL; out's type
// is not set; nothing written for NONE and STRING..IP)
int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out);

// Conversions. From FLOAT or DOUBLE to an integer: truncated toward zero and reduced modulo 2^64
// (two's complement), then cut to the width; NaN and infinities give 0. Same on every target.
uint8_t ComValue_ToBool(const ComValue* v);
int32_t ComValue_ToInt32(const ComValue* v);
uint32_t ComValue_ToUInt32(const ComValue* v);
int64_t ComValue_ToInt64(const ComValue* v);
uint64_t ComValue_ToUInt64(const ComValue* v);
float ComValue_ToFloat(const ComValue* v);  // a true BOOL gives 1.0
double ComValue_ToDouble(const ComValue* v);
void ComValue_SetFloat(ComValue* v, float f, uint8_t force);    // force: becomes FLOAT
void ComValue_SetDouble(ComValue* v, double d, uint8_t force);  // force: becomes DOUBLE
// Converts source into the target's type: 0; -1 target NONE, BUFFER, UUID, E48ID, MAC, IP, invalid
int ComValue_SetSmart(ComValue* target, const ComValue* source);
void ComValue_Increment(ComValue* v, double step);  // in double, back into its own type
void ComValue_Decrement(ComValue* v, int step);
void ComValue_Multiply(ComValue* v, double factor);

// Raw form (time-series samples): no type byte, fixed width by type, big-endian. STRING moves the
// whole 129-byte value area, BUFFER its first 17 bytes (the rest reads back as zero), BOOL 1 byte.
int ComValue_RawSize(uint8_t type);  // bytes the raw form moves; -1 invalid type
// Byte count; -1 type above 17; -2 room/length below the bytes moved
int ComValue_WriteToBuffer(const ComValue* v, uint8_t* dst, int room);
int ComValue_ReadFromBuffer(ComValue* v, const uint8_t* src, int length);

// Wire payload alone for a value whose type is already set (the type byte was read elsewhere);
// results as Buffer_ReadComValue (Libs/Buffer.h).
int Buffer_LoadFromBuffer(Buffer* buffer, ComValue* v);

// Parses a literal text form into g_ComValue; null (and an ERR line) when it does not parse.
ComValue* ComValue_QuickParse(const char* text);
