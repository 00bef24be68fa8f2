// Libs/Communication/ComPublicKey.h
// A public-key record, which is also the system's certificate: an RSA public key named by a
// uuid, with its owner's mail, a key type, a time and an optional issuer signature; its compact
// big-endian serialisation and its file "/etc/tulo/certs/<uuid>.public".
#pragma once
#include <cstdint>

#include "Libs/Encryption/ComKey.h"
#include "Libs/uuid.h"

struct Buffer;

enum {
    ComPublicKey_MAX_MAIL = 64,
    ComPublicKey_CRC_SEED = 0xAFAF,     // initial value of the record's crc16
    ComPublicKey_FILE_ROOM = 4096,
    ComPublicKey_MAX_DER = 600,         // a 2048-bit RSAPublicKey is 270 bytes
};

struct ComPublicKey {
    uint8_t heap;                     // made by ComPublicKey_InitializePtr
    uint8_t version;                  // 2 or 3 (a version-1 record loads as 2)
    uuid id;
    char mail[ComPublicKey_MAX_MAIL + 1];
    uint8_t keyType;                  // 0 = not given; meanings belong to the ownership module
    uint64_t time;                    // the issuer's time (read as expiry by ownership)
    uint8_t sizeIndex;                // ComKey_Size
    uint16_t derLength;
    ComKey* key;                      // owned; null or empty while no key is held
    uuid signer;
    uint8_t signatureSizeIndex;       // ComKey_Size: 0 unsigned
    uint8_t signature[256];
    uint8_t isSigned;
    uint8_t verified;                 // set by ComPublicKey_Verify (or a good self-signature)
    uint8_t selfSignedVerified;
};

// 1 key loaded (master or file) and type accepted; 0 nothing loaded (no uuid, file missing or
// unreadable); -1 crypto library not ready; -2 bad uuid (logged); -3 built-in master record
// unreadable (logged); -4 key type mismatch (logged, key dropped). expectedType 0 = any.
int  ComPublicKey_Initialize(ComPublicKey* record, const char* uuidText, uint8_t expectedType);
// Initialize's 1 or 0; -1 no memory; -2 Initialize failed (record freed).
int  ComPublicKey_InitializePtr(const char* uuidText, uint8_t expectedType, ComPublicKey** out);
void ComPublicKey_Dispose(ComPublicKey* record);      // frees the key; a heap record too
void ComPublicKey_DisposePtr(ComPublicKey** record);  // Dispose, *record = null

int     ComPublicKey_IsValid(const ComPublicKey* record);  // 1 when an RSA key is held
ComKey* ComPublicKey_GetKey(const ComPublicKey* record);   // that key, or null
int     ComPublicKey_SetVersion(ComPublicKey* record, uint8_t version);  // 0 for 2 or 3, else -1
int     ComPublicKey_SetMail(ComPublicKey* record, const char* mail);    // 0; -1 over 64 characters
int     ComPublicKey_GetBytesSize(const ComPublicKey* record);           // body length n

// Certificates. Sign: sets the time, signs with the issuer's private key, keeps signer and
// signature. 0; -1 no key; -2 DER export failed; -3 signing failed; -4 signature neither 128
// nor 256 bytes. Verify: 0 (verified flag set); -1 no key; -2 export; -5 unsigned; -6 bad.
int ComPublicKey_Sign(ComPublicKey* record, uint64_t time, const uint8_t signer[16], const ComKey* signerKey);
int ComPublicKey_Verify(ComPublicKey* record, const ComKey* issuerKey);

// Serialisation. ToBytes: the record length (also written into *inOutLength), or -1 no key,
// -2 no output, -3 room too small, -4 DER export failed, -5 length mismatch.
int ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* out, uint32_t* inOutLength);
// At the Buffer's write end (growing it when it may): 0; -1 no key; -3 no room in a fixed
// buffer; -4 growth failed; -5 serialisation failed; -6 no buffer. *outLength may be null.
int ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, uint32_t* outLength);
// Bytes used (also in *inOutLength), or: -1 under 5 bytes; -2 bad version; -3 body longer than
// the bytes; -4 check mismatch; -5 key bits (not 1024 or 2048, or not the size of the key's
// modulus); -6 no memory; -7 DER import; -8 signature bits; -10 a field runs past the body;
// -11 version-3 mail over 64.
int ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* bytes, uint32_t* inOutLength);
int ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer);  // 0; -1 parse error; -2 no buffer

// Files. path null = the record's certificate file.
// Load: 0; -1 cannot open; -2 empty (file deleted); -4 short read; -5 unparsable (file deleted).
int ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path);
// Durable (".tmp", fsync, rename) and readable by the owner alone.
// 0; -1 cannot create; -2 cannot serialise; -3 write error; -4 short write.
int ComPublicKey_SaveToFile(ComPublicKey* record, const char* path);
int ComPublicKey_Save(ComPublicKey* record);
// "/etc/tulo/certs/<uuid>.public" (platform-resolved) in g_StringBuffer.
const char* ComPublicKey_GetPath(const char* uuidText);

int ComPublicKey_GetHash(ComPublicKey* record, uint8_t out[16]);          // MD5 of the record; 0, -1
int ComPublicKey_GetHashFromFile(const char* uuidText, uint8_t out[16]);  // File_Hash's result
int ComPublicKey_GetMasterUUID(uint8_t out[16]);                          // 0

// Record type 0 takes the expected type: 0. Otherwise 0 when expected is 0 or equal, else -1.
int ComKey_KeyType_Reconcile(uint8_t* recordType, uint8_t expectedType);
