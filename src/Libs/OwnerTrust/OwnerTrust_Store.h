// Libs/OwnerTrust/OwnerTrust_Store.h
// The trust record "/etc/tulo/owner.trust": the whole ownership state in one small big-endian
// file, written through a scratch copy (".tmp") with the previous copy kept (".bak").
#pragma once
#include <cstdint>

#include "Libs/uuid.h"

enum {
    OwnerTrust_Store_MAX_BLOB = 1024,     // a key, a cert, the rights region, an owner's blob
    OwnerTrust_Store_MODULE_STATE = 64,
    OwnerTrust_Store_MIN_FILE = 42,
    OwnerTrust_Store_MAX_FILE = 16384,
    OwnerTrust_Store_MAX_OWNERS = 8,
    OwnerTrust_Store_CRC_SEED = 0x5A5A,   // crc16 over the bytes between the magic and the check
};

struct OwnerTrustRecordOwner {
    uint8_t state;         // 1 Pending, 2 Verified
    const uint8_t* blob;   // the owner's authorizing public-key record; not owned
    uint16_t length;
};

// One record; its blobs point into the caller's memory (save) or the load buffer (load).
struct OwnerTrustRecord {
    uint32_t state;                 // OwnerTrustState
    uint64_t sequence;              // generation, grows by one with every save
    uuid owner0Id;                  // cleared when there is no owner
    const uint8_t* key;             // owner 0's key blob
    uint16_t keyLen;
    const uint8_t* cert;            // owner 0's master-signed cert, only while it is Verified
    uint16_t certLen;
    uint8_t moduleState[OwnerTrust_Store_MODULE_STATE];
    const uint8_t* shares;          // shares region
    uint16_t sharesLen;
    const uint8_t* rights;          // rights text with its NUL
    uint16_t rightsLen;
    uint8_t ownerCount;             // 0..8
    OwnerTrustRecordOwner owners[OwnerTrust_Store_MAX_OWNERS];  // entry 0 mirrors owner 0
};

// Writes the record as the new primary with sequence = last sequence + 1. 0; -1 null record;
// -2 refused by the size caps; -3 out of memory; -4 serialisation failed; -5 scratch file not
// written; -6 primary not demoted; -7 scratch not promoted.
int32_t OwnerTrust_Store_Save(const OwnerTrustRecord* record);
// Loads the best valid file and heals the others. 0 loaded (*buffer holds the bytes the record
// points into; free it with DisposeBuffer); 1 no valid file; -1 null argument; -2/-3 out of memory.
int32_t OwnerTrust_Store_Load(OwnerTrustRecord* out, uint8_t** buffer);
int32_t OwnerTrust_Store_Reset();  // saves an empty record; Save's result
void    OwnerTrust_Store_DisposeBuffer(uint8_t** buffer);
void    OwnerTrust_Store_RecordDefault(OwnerTrustRecord* record);
// 1 when the primary or ".bak" is on disk in any form (even one that cannot be read): a record
// was written once. A lone ".tmp" is an interrupted first save and does not count.
int32_t OwnerTrust_Store_HasRecord();

int32_t OwnerTrust_Store_VersionFor(const OwnerTrustRecord* record);  // 2 or 3
// File size; -1 null; -2 key, -3 cert, -5 rights over 1024; -20..-26 owner entries refused
// (-20 more than 8, -21 owners with state 0, -22 entry state, -23 blob length, -24 blob does
// not read, -25 not a version-3 owner-class key with an id, -26 duplicate id); -4 over 16384.
int32_t OwnerTrust_Store_RecordSize(const OwnerTrustRecord* record);
// Bytes written; -1 null; -2 size refused; -3 buffer too small; -4 state over 2; -5 a length
// without its blob; -6 written length differs from the size.
int32_t OwnerTrust_Store_Serialize(const OwnerTrustRecord* record, uint8_t* buffer, int32_t capacity);
// 0; -1 null; -2 length outside 42..16384; -3 magic; -4 version; -5 state; -6 module state
// length; -7 key or cert length; -8 size; -9 checksum; -10 rights length; -12 owner count;
// -13 owner count or derived state against the header state; -14 owner 0 without blobs;
// -15 owner 0 without id; -16 entry runs into the checksum; -17 reserved byte; -18 entry
// state; -19 entry length; -24/-25/-26 as RecordSize. The record's blobs point into bytes.
int32_t OwnerTrust_Store_Deserialize(OwnerTrustRecord* out, const uint8_t* bytes, int32_t length);

// The file names, platform-resolved (each call refreshes a shared buffer of its own).
const char* OwnerTrust_Store_Path();
const char* OwnerTrust_Store_BakPath();
const char* OwnerTrust_Store_TmpPath();
