// Libs/Communication/ComID.h
// The structured 16-byte identity of a controller or device, shown and sent as a uuid.
#pragma once
#include <cstdint>

struct ComValue;
struct uuid;

enum {
    ComID_PACKED_SIZE = 16,
    ComID_MAX_CLASS = 9,     // class is below 10
    ComID_MAX_SUBTYPE = 17,  // and 0 whenever class is 0
};

struct ComID {
    uint8_t prefix[4];      // the first four bytes of the product's device-type uuid
    uint16_t productCode;
    uint32_t classId;       // below 10
    uint32_t subtype;       // at most 17; 0 when classId is 0
    uint8_t reserved;       // always 0
    uint8_t flag0 : 1;
    uint8_t flag1 : 1;
    uint8_t flag2 : 1;
    uint8_t : 5;
    uint8_t hardware[6];    // the unit's Ethernet MAC address for the controller
};

// Shared result text of ComID_ToString and ComID_ToShortString, valid until the next call.
extern char g_ComID_StringBuffer[37];

void ComID_Clear(ComID* id);
void ComID_Set(ComID* dst, const ComID* src);   // nothing when either is null
void ComID_Copy(const ComID* src, ComID* dst);  // note the order; nothing when either is null
void ComID_Pack(const ComID* id, uint8_t out[16]);  // nothing for a null id
// Packed layout: 0-3 prefix, 4-5 product code big-endian, 6 class, 7 subtype, 8 zero,
// 9 flags (bits 0-2), 10-15 hardware address.
int ComID_Unpack(const uint8_t packed[16], ComID* out);  // 1 valid, 0 invalid (out may be partly set)
int ComID_Parse(const char* text, ComID* out);  // 1 a valid 36-character uuid form; 0 otherwise
const char* ComID_ToString(const ComID* id);       // 36-character uuid text
const char* ComID_ToShortString(const ComID* id);  // "%08x-%012x" of bytes 0-3 and 10-15
void ComID_ToUUID(const ComID* id, uuid* out);     // nothing when either is null
int ComID_ToComValue(const ComID* id, ComValue* out);  // ComValue_Parse result (> 0 on success)
// 0; -1 a null argument; -2 value not UUID; -3 not a valid packed form
int ComID_FromComValue(ComID* out, const ComValue* v);
int ComID_Compare(const ComID* a, const ComID* b);  // 1 equal packed forms, 0 otherwise
void ComID_Printf();  // does nothing
