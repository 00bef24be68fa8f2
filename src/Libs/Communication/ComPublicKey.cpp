// Libs/Communication/ComPublicKey.cpp
#include "Libs/Communication/ComPublicKey.h"

#include <cstdio>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComKeyRecord.h"
#include "Libs/Encryption/ZEL_Encryption.h"
#include "Libs/File.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"

static const char* const kTag = "ComPublicKey";
static const char* const kExtension = ".public";
// The product's trust anchor: a self-signed version-3 certificate of the master key. It is a
// setting of the unit, installed with the product, not a part of the program.
static const char* const kMasterRecordPath = "/etc/tulo/master.public";

// The master record's bytes (0 when the setting is missing or unreadable).
static int ReadMasterRecord(uint8_t* out, int room, int* size)
{
    return ComKeyRecord_ReadFile(Platform_Path(kMasterRecordPath), out, room, size);
}

static void ClearRecord(ComPublicKey* record)
{
    uint8_t heap = record->heap;
    ComKey_DisposePtr(&record->key);
    memset(record, 0, sizeof *record);
    record->heap = heap;
    record->version = 2;
    uuid_Clear(&record->id);
    uuid_Clear(&record->signer);
}

int ComKey_KeyType_Reconcile(uint8_t* recordType, uint8_t expectedType)
{
    if (*recordType == 0) {
        *recordType = expectedType;
        return 0;
    }
    return (expectedType == 0 || expectedType == *recordType) ? 0 : -1;
}

int ComPublicKey_GetMasterUUID(uint8_t out[16])
{
    memset(out, 0, 16);
    uint8_t bytes[ComKeyRecord_FILE_ROOM];
    int size = 0;
    if (ReadMasterRecord(bytes, sizeof bytes, &size) != 0)
        return 0;
    uint8_t version = 0;
    Buffer body;
    if (ComKeyRecord_OpenFrame(bytes, (uint32_t)size, ComPublicKey_CRC_SEED, &version, &body) == 0)
        Buffer_ReadBuffer(&body, out, 16);
    return 0;
}

int ComPublicKey_Initialize(ComPublicKey* record, const char* uuidText, uint8_t expectedType)
{
    if (!record)
        return -1;
    memset(record, 0, sizeof *record);
    ClearRecord(record);
    record->keyType = expectedType;
    if (ZEL_RSA_InitializeLib() != 0)
        return -1;
    if (!uuidText)
        return 0;
    if (uuid_Parse(&record->id, uuidText) != 0) {
        NLOG_ERR(kTag, "Invalid key uuid \"%s\"", uuidText);
        return -2;
    }
    uint8_t master[16];
    ComPublicKey_GetMasterUUID(master);
    uint8_t zero[16] = {};
    if (memcmp(master, zero, 16) != 0 && uuid_Compare(&record->id, master) == 0) {
        uint8_t bytes[ComKeyRecord_FILE_ROOM];
        int size = 0;
        ReadMasterRecord(bytes, sizeof bytes, &size);
        uint32_t n = (uint32_t)size;
        int r = ComPublicKey_FromBytes(record, bytes, &n);
        if (r < 0) {
            NLOG_ERR(kTag, "ComPublicKey_FromBytes(masterkey): %i", r);
            return -3;
        }
    } else if (ComPublicKey_LoadFromFile(record, nullptr) != 0) {
        return 0;
    }
    uint8_t stored = record->keyType;
    if (ComKey_KeyType_Reconcile(&record->keyType, expectedType) != 0) {
        NLOG_ERR(kTag, "Key %s is type %u, caller expected %u", record->id.text, stored, expectedType);
        ComKey_DisposePtr(&record->key);
        return -4;
    }
    return 1;
}

int ComPublicKey_InitializePtr(const char* uuidText, uint8_t expectedType, ComPublicKey** out)
{
    return ComKeyRecord_InitializePtr(ComPublicKey_Initialize, ComPublicKey_Dispose, uuidText, expectedType, out);
}

void ComPublicKey_Dispose(ComPublicKey* record)
{
    if (!record)
        return;
    ComKey_DisposePtr(&record->key);
    if (record->heap)
        delete record;
}

void ComPublicKey_DisposePtr(ComPublicKey** record)
{
    if (!record || !*record)
        return;
    ComPublicKey_Dispose(*record);
    *record = nullptr;
}

int ComPublicKey_IsValid(const ComPublicKey* record)
{
    return record && !ComKey_IsEmpty(record->key);
}

ComKey* ComPublicKey_GetKey(const ComPublicKey* record)
{
    return ComPublicKey_IsValid(record) ? record->key : nullptr;
}

int ComPublicKey_SetVersion(ComPublicKey* record, uint8_t version)
{
    if (!record || (version != 2 && version != 3))
        return -1;
    record->version = version;
    return 0;
}

int ComPublicKey_SetMail(ComPublicKey* record, const char* mail)
{
    if (!record || !mail || strlen(mail) > ComPublicKey_MAX_MAIL)
        return -1;
    snprintf(record->mail, sizeof record->mail, "%s", mail);
    return 0;
}

int ComPublicKey_GetBytesSize(const ComPublicKey* record)
{
    if (!record)
        return 0;
    int n = 31 + (int)record->derLength;
    if (record->version >= 2)
        n += (int)strlen(record->mail);
    if (record->version == 3)
        n += 1;
    if (record->signatureSizeIndex)
        n += 16 + ComKey_Sign_Size_Value[record->signatureSizeIndex];
    return n;
}

// uuid | version 3: u8 mail length, mail, u8 key type | u64 time | public DER as exported now.
static int SignedData(const ComPublicKey* record, uint8_t* out, uint32_t room, uint32_t* length)
{
    Buffer b;
    Buffer_Set(&b, out, room);
    Buffer_AddBuffer(&b, record->id.bytes, 16);
    if (record->version == 3) {
        ComKeyRecord_AddMail(&b, record->mail);
        Buffer_AddUInt8(&b, record->keyType);
    }
    Buffer_AddUInt64(&b, record->time);
    uint32_t der = 0;
    if (ComKey_ToBytes(record->key, ComKey_KIND_PUBLIC, b.writePtr, b.capacity - b.length, &der) != 0)
        return -2;
    Buffer_ForwardWrite(&b, der);
    *length = b.length;
    return 0;
}

int ComPublicKey_Sign(ComPublicKey* record, uint64_t time, const uint8_t signer[16], const ComKey* signerKey)
{
    if (!ComPublicKey_IsValid(record) || !signer)
        return -1;
    record->time = time;
    uint8_t data[16 + 66 + 8 + ComPublicKey_MAX_DER];
    uint32_t length = 0;
    if (SignedData(record, data, sizeof data, &length) != 0)
        return -2;
    uint8_t signature[256];
    uint32_t signatureLength = sizeof signature;
    if (ComKey_CreateSignature(signerKey, data, length, signature, &signatureLength) != 0)
        return -3;
    uint8_t index = signatureLength == 128 ? ComKey_Size_1024 : signatureLength == 256 ? ComKey_Size_2048 : 0;
    if (!index)
        return -4;
    uuid_Set(&record->signer, signer);
    memset(record->signature, 0, sizeof record->signature);
    memcpy(record->signature, signature, signatureLength);
    record->signatureSizeIndex = index;
    record->isSigned = 1;
    record->verified = 0;
    record->selfSignedVerified = uuid_Compare(&record->id, signer) == 0;
    return 0;
}

int ComPublicKey_Verify(ComPublicKey* record, const ComKey* issuerKey)
{
    if (!ComPublicKey_IsValid(record) || !issuerKey)
        return -1;
    if (!record->isSigned || !record->signatureSizeIndex)
        return -5;
    uint8_t data[16 + 66 + 8 + ComPublicKey_MAX_DER];
    uint32_t length = 0;
    if (SignedData(record, data, sizeof data, &length) != 0)
        return -2;
    if (ComKey_VerifySignature(issuerKey, data, length, record->signature,
                               ComKey_Sign_Size_Value[record->signatureSizeIndex]) != 0)
        return -6;
    record->verified = 1;
    if (uuid_Compare(&record->id, record->signer.bytes) == 0)
        record->selfSignedVerified = 1;
    return 0;
}

int ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* out, uint32_t* inOutLength)
{
    if (!ComPublicKey_IsValid(record))
        return -1;
    if (!out || !inOutLength)
        return -2;
    uint8_t der[ComPublicKey_MAX_DER];
    uint32_t derLength = 0;
    if (ComKey_ToBytes(record->key, ComKey_KIND_PUBLIC, der, sizeof der, &derLength) != 0)
        return -4;
    record->derLength = (uint16_t)derLength;
    uint8_t version = record->version == 3 ? 3 : 2;
    record->version = version;
    uint32_t n = (uint32_t)ComPublicKey_GetBytesSize(record);
    if (n + ComKeyRecord_FRAME > *inOutLength)
        return -3;
    Buffer b;
    Buffer_Set(&b, out + 3, n);
    Buffer_AddBuffer(&b, record->id.bytes, 16);
    ComKeyRecord_AddMail(&b, record->mail);
    if (version == 3)
        Buffer_AddUInt8(&b, record->keyType);
    Buffer_AddUInt64(&b, record->time);
    Buffer_AddUInt16(&b, ComKey_Size_Value[ComKey_GetSizeIndex(record->key)]);
    Buffer_AddUInt16(&b, (uint16_t)derLength);
    Buffer_AddBuffer(&b, der, derLength);
    uint8_t s = record->isSigned ? record->signatureSizeIndex : 0;
    Buffer_AddUInt16(&b, ComKey_Size_Value[s]);
    if (s) {
        Buffer_AddBuffer(&b, record->signer.bytes, 16);
        Buffer_AddBuffer(&b, record->signature, ComKey_Sign_Size_Value[s]);
    }
    if (b.length != n)
        return -5;
    ComKeyRecord_CloseFrame(out, version, (uint16_t)n, ComPublicKey_CRC_SEED);
    *inOutLength = n + ComKeyRecord_FRAME;
    return (int)*inOutLength;
}

int ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, uint32_t* outLength)
{
    if (!buffer)
        return -6;
    if (!ComPublicKey_IsValid(record))
        return -1;
    uint8_t bytes[ComKeyRecord_FILE_ROOM];
    uint32_t n = sizeof bytes;
    if (ComPublicKey_ToBytes(record, bytes, &n) < 0)
        return -5;
    if (buffer->capacity - buffer->length < n) {
        if (!buffer->owned || !buffer->autoExpand)
            return -3;
        if (Buffer_ExpandTo(buffer, buffer->length + n) != 0)
            return -4;
    }
    if (Buffer_AddBuffer(buffer, bytes, n) != 0)
        return -4;
    if (outLength)
        *outLength = n;
    return 0;
}

static int Parse(ComPublicKey* record, const uint8_t* bytes, uint32_t* inOutLength)
{
    uint8_t version = 0;
    Buffer body;
    int r = ComKeyRecord_OpenFrame(bytes, *inOutLength, ComPublicKey_CRC_SEED, &version, &body);
    if (r != 0)
        return r;
    uint32_t used = body.length + ComKeyRecord_FRAME;
    record->version = version == 1 ? 2 : version;
    if (Buffer_ReadBuffer(&body, record->id.bytes, 16) != 16)
        return -10;
    uuid_Set(&record->id, record->id.bytes);
    record->mail[0] = 0;
    if (version >= 2) {
        r = ComKeyRecord_ReadMail(&body, record->mail);
        if (r < 0)
            return -10;
        if (r == 1 && version == 3)
            return -11;
    }
    record->keyType = 0;
    if (version == 3 && Buffer_ReadUInt8(&body, &record->keyType) != 0)
        return -10;
    uint16_t bits = 0, derLength = 0;
    if (Buffer_ReadUInt64(&body, &record->time) != 0 || Buffer_ReadUInt16(&body, &bits) != 0)
        return -10;
    uint8_t size = ComKeyRecord_SizeIndex(bits);
    if (!size)
        return -5;
    record->sizeIndex = size;
    if (Buffer_ReadUInt16(&body, &derLength) != 0 || body.unread < derLength)
        return -10;
    if (!record->key && ComKey_InitializePtr(&record->key) != 0)
        return -6;
    if (ComKey_FromBytes(record->key, Buffer_GetReadPtr(&body), derLength) != 0)
        return -7;
    // The declared bits decide the signature and ciphertext sizes a peer is held to: a smaller
    // key under a larger label would pass for a strong one.
    if (ComKey_GetSizeIndex(record->key) != size)
        return -5;
    Buffer_ForwardRead(&body, derLength);
    record->derLength = derLength;

    record->isSigned = record->verified = record->selfSignedVerified = 0;
    record->signatureSizeIndex = 0;
    uuid_Clear(&record->signer);
    memset(record->signature, 0, sizeof record->signature);
    uint16_t signatureBits = 0;
    if (Buffer_ReadUInt16(&body, &signatureBits) != 0)
        return -10;
    if (signatureBits == 0) {
        *inOutLength = used;
        return (int)used;
    }
    uint8_t s = ComKeyRecord_SizeIndex(signatureBits);
    if (!s)
        return -8;
    uint8_t signer[16];
    if (Buffer_ReadBuffer(&body, signer, 16) != 16 || body.unread < ComKey_Sign_Size_Value[s])
        return -10;
    Buffer_ReadBuffer(&body, record->signature, ComKey_Sign_Size_Value[s]);
    uuid_Set(&record->signer, signer);
    record->signatureSizeIndex = s;
    record->isSigned = 1;
    if (uuid_Compare(&record->id, signer) == 0 && ComPublicKey_Verify(record, record->key) == 0)
        record->selfSignedVerified = 1;
    *inOutLength = used;
    return (int)used;
}

int ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* bytes, uint32_t* inOutLength)
{
    if (!record || !inOutLength)
        return -1;
    int r = Parse(record, bytes, inOutLength);
    if (r < 0)
        ComKey_DisposePtr(&record->key);
    return r;
}

int ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer)
{
    return ComKeyRecord_FromBuffer(ComPublicKey_FromBytes, record, buffer);
}

const char* ComPublicKey_GetPath(const char* uuidText)
{
    return ComKeyRecord_GetPath(uuidText, kExtension);
}

int ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path)
{
    if (!record)
        return -1;
    char file[Platform_MAX_PATH];
    if (ComKeyRecord_FilePath(file, path, record->id.text, kExtension) != 0)
        return -1;
    uint8_t bytes[ComKeyRecord_FILE_ROOM];
    int size = 0;
    int r = ComKeyRecord_ReadFile(file, bytes, sizeof bytes, &size);
    if (r == -1 || r == -4)
        return r;
    if (r == 0) {
        uint32_t n = (uint32_t)size;
        r = ComPublicKey_FromBytes(record, bytes, &n);
        if (r >= 0)
            return 0;
        NLOG_ERR(kTag, "Unparsable certificate %s: %i", file, r);
        r = -5;
    }
    // An empty or broken certificate is dropped so that the next start fetches a fresh one.
    if (File_Remove(file) != 0)
        NLOG_ERR(kTag, "Failed to remove file: %s", file);
    ComKey_DisposePtr(&record->key);
    return r;
}

int ComPublicKey_SaveToFile(ComPublicKey* record, const char* path)
{
    if (!record)
        return -2;
    char file[Platform_MAX_PATH];
    if (ComKeyRecord_FilePath(file, path, record->id.text, kExtension) != 0)
        return -1;
    return ComKeyRecord_SaveToFile(ComPublicKey_ToBytes, record, file);
}

int ComPublicKey_Save(ComPublicKey* record)
{
    return ComPublicKey_SaveToFile(record, nullptr);
}

int ComPublicKey_GetHash(ComPublicKey* record, uint8_t out[16])
{
    return ComKeyRecord_GetHash(ComPublicKey_ToBytes, record, out);
}

int ComPublicKey_GetHashFromFile(const char* uuidText, uint8_t out[16])
{
    char file[Platform_MAX_PATH];
    if (ComKeyRecord_FilePath(file, nullptr, uuidText, kExtension) != 0)
        return -2;
    return File_Hash(nullptr, file, out);
}
