// Libs/Communication/ComPrivateKey.h
// A private-key record: an RSA private key named by a uuid, kept locked at rest (AES-256-CBC
// under a key derived from the device wrap key or a passphrase), its big-endian serialisation
// and its file "/etc/tulo/certs/<uuid>.private".
#pragma once
#include <cstdint>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ZEL_Encryption.h"
#include "Libs/uuid.h"

struct Buffer;
struct ComPublicKey;

enum ComPrivateKey_LockType : uint8_t {
    ComPrivateKey_LockType_None = 0,
    ComPrivateKey_LockType_WrapKey = 1,     // PBKDF2-HMAC-MD5, 1024 iterations (wrap key or text)
    ComPrivateKey_LockType_Passphrase = 2,  // PBKDF2-HMAC-SHA256 of the ".pwd" text
    ComPrivateKey_LockType_NotLoaded = 255,
};

enum {
    ComPrivateKey_MAX_MAIL = 64,
    ComPrivateKey_MAX_DATA = 1224,
    ComPrivateKey_CRC_SEED = 0xFAFA,
    ComPrivateKey_SALT_SIZE = 64,
    ComPrivateKey_WRAP_ITERATIONS = 1024,
    ComPrivateKey_MIN_ITERATIONS = 10000,       // lock type 2
    ComPrivateKey_DEFAULT_ITERATIONS = 200000,  // lock type 2 when 0 is asked for
    ComPrivateKey_PASSPHRASE_ALPHABET = 89,
};

struct ComPrivateKey {
    uint8_t heap;
    uuid id;
    char mail[ComPrivateKey_MAX_MAIL + 1];
    uint8_t keyType;
    uint8_t sizeIndex;                          // ComKey_Size
    uint16_t dataLength;
    uint8_t data[ComPrivateKey_MAX_DATA];       // plain RSAPrivateKey DER, or its ciphertext
    ComKey* key;                                // the unlocked key, owned; null while locked
    uint8_t lockType;                           // ComPrivateKey_LockType
    uint8_t iv[16];
    uint8_t salt[ComPrivateKey_SALT_SIZE];
    uint32_t iterations;                        // lock type 2
};

// 1 loaded from the uuid's private-key file and type accepted; 0 not loaded; -1 crypto library
// not ready; -2 bad uuid; -4 type mismatch (logged, unlocked key dropped).
int  ComPrivateKey_Initialize(ComPrivateKey* record, const char* uuidText, uint8_t expectedType);
// 1 or 0; -1 no memory; -2 Initialize failed (freed).
int  ComPrivateKey_InitializePtr(const char* uuidText, uint8_t expectedType, ComPrivateKey** out);
void ComPrivateKey_Dispose(ComPrivateKey* record);  // frees the unlocked key; wipes the record
void ComPrivateKey_DisposePtr(ComPrivateKey** record);

int ComPrivateKey_IsUnlocked(const ComPrivateKey* record);  // 1 when an RSA key is in memory
int ComPrivateKey_IsValid(const ComPrivateKey* record);     // 1 when the size index is 1 or 2
int ComPrivateKey_SetMail(ComPrivateKey* record, const char* mail);  // 0; -1 over 64
int ComPrivateKey_GetBytesSize(const ComPrivateKey* record);         // body length n

// New key pair kept unlocked; uuid = given, else the record's, else random.
// 0; -1 bad index or uuid; -2 no memory; -3 generation failed; -4 DER export; -5 key type 0.
int ComPrivateKey_Generate(ComPrivateKey* record, int sizeIndex, const char* uuidText, uint8_t keyType);
// Unsigned public record of the key. 0; -1 cannot unlock; -2 export; -3 no memory; -4 import.
int ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* out);

// Locks with the wrap key. 0; -1 already lock type 1; -2 not unlocked; -3 no wrap key
// (logged); -4 key derivation; -5 encryption.
int ComPrivateKey_Lock(ComPrivateKey* record);
// The unlocked key (owned by the record), or null. The stored data and lock type stay.
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record);
ComKey* ComPrivateKey_UnlockWithPassphrase(ComPrivateKey* record, const char* passphrase, uint8_t soft);
// Lock type 1: PBKDF2-HMAC-MD5, 1024 iterations; 2: PBKDF2-HMAC-SHA256 with the stored count.
// 0; -1 no record or passphrase; -2 count below 10000; -3 derivation failed; -4 other lock type.
int ComPrivateKey_DeriveFromPassphrase(const ComPrivateKey* record, const char* passphrase, ZEL_AESKey* out);
// Lock type 1 from a passphrase. 0; -1 already locked; -2 no unlocked key; -3 empty
// passphrase; -4 derivation failed; -5 encryption failed.
int ComPrivateKey_LockWithPassphrase(ComPrivateKey* record, const char* passphrase);
// Lock type 1 as above, or 2 with the iteration count (0 = 200000). -6 bad type or count
// below 10000; -7 derivation; -5 encryption; -1, -2, -3 as above.
int ComPrivateKey_LockWithPassphraseType(ComPrivateKey* record, const char* passphrase, uint8_t lockType,
                                         uint32_t iterations);
// length characters of the 89-character alphabet, NUL-terminated (out holds length + 1).
void ComPrivateKey_GeneratePassphrase(char* out, uint32_t length);
void ComPrivateKey_SoftLock(ComPrivateKey* record);  // drops the key from memory

// Serialisation (always written as version 3). ToBytes: record length, or -1 size index not
// 1 or 2, -2 no output, -3 room, -4 length check. FromBytes: bytes used, or -1..-4 as public
// records, -5 key bits, -6 data over 1224, -7 DER import (also a modulus other than the key
// bits; a locked record is checked so when it is unlocked), -8 lock fields past the body,
// -9 lock type 2 under 10000 iterations, -10 a field past the body.
int ComPrivateKey_ToBytes(ComPrivateKey* record, uint8_t* out, uint32_t* inOutLength);
int ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* bytes, uint32_t* inOutLength);
int ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer);  // 0; -1 parse error; -2

// Files (path null = the record's file). Load: 0; -1 cannot open; -2 empty; -3 no memory;
// -4 short read; -5 unparsable (the file is kept). Save: durable, owner-only;
// 0; -1 cannot create; -2 cannot serialise; -3 write error; -4 short write.
int ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path);
int ComPrivateKey_SaveToFile(ComPrivateKey* record, const char* path);
int ComPrivateKey_Save(ComPrivateKey* record);
const char* ComPrivateKey_GetPath(const char* uuidText);  // in g_StringBuffer
int ComPrivateKey_GetHash(ComPrivateKey* record, uint8_t out[16]);  // 0, -1
