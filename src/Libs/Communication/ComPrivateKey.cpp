// Libs/Communication/ComPrivateKey.cpp
#include "Libs/Communication/ComPrivateKey.h"

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <cstdio>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComKeyRecord.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wrap_key.h"

static const char* const kTag = "ComPrivateKey";
static const char* const kExtension = ".private";
// Printable ASCII without the blank and without " ' , \ ` (89 characters).
static const char kPassphraseAlphabet[] =
    "!#$%&()*+-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}~";
static_assert(sizeof kPassphraseAlphabet - 1 == ComPrivateKey_PASSPHRASE_ALPHABET);

// Zeroes a stack buffer of key material when it goes out of scope.
template <size_t N>
struct Secret {
    uint8_t bytes[N] = {};
    ~Secret() { explicit_bzero(bytes, N); }
};

struct AESKeyGuard {
    ZEL_AESKey key = {};
    ~AESKeyGuard() { ZEL_AESKey_Clear(&key); }
};

static int IsLocked(uint8_t lockType)
{
    return lockType == ComPrivateKey_LockType_WrapKey || lockType == ComPrivateKey_LockType_Passphrase;
}

static void DropKey(ComPrivateKey* record)
{
    ComKey_DisposePtr(&record->key);
}

static const char* PassphrasePath(const ComPrivateKey* record, char* out, size_t size)
{
    snprintf(out, size, "%s.pwd", record->id.text);
    return out;
}

// The passphrase file's text (WAllocator block), or null (logged).
static char* ReadPassphrase(const char* path)
{
    char* text = File_LoadString(path);
    if (!text)
        NLOG_ERR(kTag, "Failed to read passphrase from file: %s", path);
    return text;
}

static void FreePassphrase(char* text)
{
    if (!text)
        return;
    explicit_bzero(text, strlen(text));
    WAllocator_Free(text);
}

int ComPrivateKey_Initialize(ComPrivateKey* record, const char* uuidText, uint8_t expectedType)
{
    if (!record)
        return -1;
    memset(record, 0, sizeof *record);
    uuid_Clear(&record->id);
    record->lockType = ComPrivateKey_LockType_NotLoaded;
    record->keyType = expectedType;
    if (ZEL_RSA_InitializeLib() != 0)
        return -1;
    if (!uuidText)
        return 0;
    if (uuid_Parse(&record->id, uuidText) != 0) {
        NLOG_ERR(kTag, "Invalid key uuid \"%s\"", uuidText);
        return -2;
    }
    if (ComPrivateKey_LoadFromFile(record, nullptr) != 0)
        return 0;
    uint8_t stored = record->keyType;
    if (ComKey_KeyType_Reconcile(&record->keyType, expectedType) != 0) {
        NLOG_ERR(kTag, "Key %s is type %u, caller expected %u", record->id.text, stored, expectedType);
        DropKey(record);
        return -4;
    }
    return 1;
}

int ComPrivateKey_InitializePtr(const char* uuidText, uint8_t expectedType, ComPrivateKey** out)
{
    return ComKeyRecord_InitializePtr(ComPrivateKey_Initialize, ComPrivateKey_Dispose, uuidText, expectedType, out);
}

void ComPrivateKey_Dispose(ComPrivateKey* record)
{
    if (!record)
        return;
    DropKey(record);
    uint8_t heap = record->heap;
    explicit_bzero(record, sizeof *record);
    if (heap)
        delete record;
}

void ComPrivateKey_DisposePtr(ComPrivateKey** record)
{
    if (!record || !*record)
        return;
    ComPrivateKey_Dispose(*record);
    *record = nullptr;
}

int ComPrivateKey_IsUnlocked(const ComPrivateKey* record)
{
    return record && !ComKey_IsEmpty(record->key);
}

int ComPrivateKey_IsValid(const ComPrivateKey* record)
{
    return record && (record->sizeIndex == ComKey_Size_1024 || record->sizeIndex == ComKey_Size_2048);
}

int ComPrivateKey_SetMail(ComPrivateKey* record, const char* mail)
{
    if (!record || !mail || strlen(mail) > ComPrivateKey_MAX_MAIL)
        return -1;
    snprintf(record->mail, sizeof record->mail, "%s", mail);
    return 0;
}

int ComPrivateKey_GetBytesSize(const ComPrivateKey* record)
{
    if (!record)
        return 0;
    int n = 23 + (int)strlen(record->mail) + record->dataLength;
    if (record->lockType == ComPrivateKey_LockType_WrapKey)
        n += 80;
    else if (record->lockType == ComPrivateKey_LockType_Passphrase)
        n += 84;
    return n;
}

int ComPrivateKey_Generate(ComPrivateKey* record, int sizeIndex, const char* uuidText, uint8_t keyType)
{
    if (!record || (sizeIndex != ComKey_Size_1024 && sizeIndex != ComKey_Size_2048))
        return -1;
    if (keyType == 0) {
        NLOG_ERR(kTag, "ComPrivateKey_Generate without a keyType");
        return -5;
    }
    if (uuidText) {
        if (uuid_Parse(&record->id, uuidText) != 0)
            return -1;
    } else if (uuid_IsEmpty(&record->id)) {
        uuid_Generate(&record->id);
    }
    DropKey(record);
    if (ComKey_InitializePtr(&record->key) != 0)
        return -2;
    if (ComKey_Generate(record->key, sizeIndex) != 0) {
        DropKey(record);
        return -3;
    }
    uint32_t n = 0;
    if (ComKey_ToBytes(record->key, ComKey_KIND_PRIVATE, record->data, sizeof record->data, &n) != 0) {
        DropKey(record);
        return -4;
    }
    record->dataLength = (uint16_t)n;
    record->sizeIndex = (uint8_t)sizeIndex;
    record->keyType = keyType;
    // The data is plain DER now: a lock type left from a record loaded earlier would make the
    // next Lock refuse and a Save write plain bytes under a lock that cannot be undone.
    record->lockType = ComPrivateKey_LockType_NotLoaded;
    return 0;
}

int ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* out)
{
    if (!out || !ComPrivateKey_SoftUnlock(record))
        return -1;
    uint8_t der[ComPublicKey_MAX_DER];
    uint32_t n = 0;
    if (ComKey_ToBytes(record->key, ComKey_KIND_PUBLIC, der, sizeof der, &n) != 0)
        return -2;
    if (!out->key && ComKey_InitializePtr(&out->key) != 0)
        return -3;
    if (ComKey_FromBytes(out->key, der, n) != 0)
        return -4;
    uuid_Set(&out->id, record->id.bytes);
    out->sizeIndex = record->sizeIndex;
    out->keyType = record->keyType;
    if (record->keyType != 0)
        out->version = 3;
    out->derLength = (uint16_t)n;
    out->isSigned = out->verified = out->selfSignedVerified = 0;
    out->signatureSizeIndex = 0;
    uuid_Clear(&out->signer);
    memset(out->signature, 0, sizeof out->signature);
    return 0;
}

// Replaces the data by the AES-256-CBC ciphertext of the unlocked key's DER under aes with a
// fresh IV. 0; -1 export or encryption failed.
static int EncryptData(ComPrivateKey* record, ZEL_AESKey* aes)
{
    Secret<ComPrivateKey_MAX_DATA> der;
    uint32_t n = 0;
    if (ComKey_ToBytes(record->key, ComKey_KIND_PRIVATE, der.bytes, sizeof der.bytes, &n) != 0)
        return -1;
    uint8_t iv[16];
    s_read_ZEL_ChosenRandomFunc(iv, sizeof iv);
    memcpy(aes->iv, iv, sizeof iv);
    uint8_t cipher[ComPrivateKey_MAX_DATA];
    uint32_t length = sizeof cipher;
    if (ZEL_AESEncryption_QuickEncrypt(aes, der.bytes, n, cipher, &length) != 0)
        return -1;
    memcpy(record->iv, iv, sizeof iv);
    memcpy(record->data, cipher, length);
    record->dataLength = (uint16_t)length;
    return 0;
}

int ComPrivateKey_Lock(ComPrivateKey* record)
{
    if (!record)
        return -2;
    if (record->lockType == ComPrivateKey_LockType_WrapKey)
        return -1;
    if (!ComPrivateKey_IsUnlocked(record))
        return -2;
    uint8_t salt[ComPrivateKey_SALT_SIZE];
    s_read_ZEL_ChosenRandomFunc(salt, sizeof salt);
    Secret<wrap_key_SIZE> wrap;
    int r = wrap_key_read(record->id.text, wrap.bytes);
    if (r != 0) {
        NLOG_ERR(kTag, "Failed to get wrap key: %i", r);
        return -3;
    }
    AESKeyGuard aes;
    if (ZEL_AESKeyGenerateKey(wrap.bytes, salt, sizeof salt, ComPrivateKey_WRAP_ITERATIONS, &aes.key) != 0)
        return -4;
    uint8_t oldSalt[ComPrivateKey_SALT_SIZE];
    memcpy(oldSalt, record->salt, sizeof oldSalt);
    memcpy(record->salt, salt, sizeof salt);
    if (EncryptData(record, &aes.key) != 0) {
        memcpy(record->salt, oldSalt, sizeof oldSalt);
        return -5;
    }
    record->lockType = ComPrivateKey_LockType_WrapKey;
    DropKey(record);
    return 0;
}

int ComPrivateKey_DeriveFromPassphrase(const ComPrivateKey* record, const char* passphrase, ZEL_AESKey* out)
{
    if (!record || !passphrase || !out)
        return -1;
    if (record->lockType == ComPrivateKey_LockType_WrapKey) {
        if (ZEL_AESKeyGenerateKeyFromPassphrase(passphrase, record->salt, sizeof record->salt,
                                                ComPrivateKey_WRAP_ITERATIONS, out) != 0)
            return -3;
        return 0;
    }
    if (record->lockType != ComPrivateKey_LockType_Passphrase)
        return -4;
    if (record->iterations < ComPrivateKey_MIN_ITERATIONS)
        return -2;
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    int r = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (r == 0)
        r = mbedtls_pkcs5_pbkdf2_hmac(&md, (const unsigned char*)passphrase, strlen(passphrase), record->salt,
                                      sizeof record->salt, record->iterations, ZEL_AES_KEY_SIZE, out->key);
    mbedtls_md_free(&md);
    if (r != 0) {
        explicit_bzero(out->key, sizeof out->key);
        return -3;
    }
    out->keyLength = ZEL_AES_KEY_SIZE;
    return 0;
}

// Imports the DER and keeps the key, only when its modulus is the size the record declares
// (the size callers check before they trust the key). Null on failure.
static ComKey* KeepImported(ComPrivateKey* record, const uint8_t* der, uint32_t length)
{
    if (!length)
        return nullptr;
    ComKey* key = nullptr;
    if (ComKey_InitializePtr(&key) != 0)
        return nullptr;
    if (ComKey_FromBytes(key, der, length) != 0 || ComKey_GetSizeIndex(key) != record->sizeIndex) {
        ComKey_DisposePtr(&key);
        return nullptr;
    }
    record->key = key;
    return key;
}

// Decrypts the data under aes (the record's IV) and keeps the imported key. Null on failure.
static ComKey* UnlockWith(ComPrivateKey* record, ZEL_AESKey* aes)
{
    memcpy(aes->iv, record->iv, sizeof record->iv);
    Secret<2048> der;
    uint32_t n = sizeof der.bytes;
    if (ZEL_AESEncryption_QuickDecrypt(aes, record->data, record->dataLength, der.bytes, &n) != 0) {
        NLOG_ERR(kTag, "Failed to unlock private key %s!", record->id.text);
        return nullptr;
    }
    return KeepImported(record, der.bytes, n);
}

static ComKey* ImportPlain(ComPrivateKey* record)
{
    return KeepImported(record, record->data, record->dataLength);
}

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record)
{
    if (!record)
        return nullptr;
    if (ComPrivateKey_IsUnlocked(record))
        return record->key;
    if (record->lockType == ComPrivateKey_LockType_None || record->lockType == ComPrivateKey_LockType_NotLoaded)
        return ImportPlain(record);
    char pwdPath[64];
    PassphrasePath(record, pwdPath, sizeof pwdPath);
    if (record->lockType == ComPrivateKey_LockType_Passphrase) {
        if (!File_Exist(pwdPath)) {
            NLOG_ERR(kTag, "Private key %s is passphrase-locked (type 2) and no passphrase file %s exists",
                     record->id.text, pwdPath);
            return nullptr;
        }
        char* text = ReadPassphrase(pwdPath);
        if (!text)
            return nullptr;
        ComKey* key = ComPrivateKey_UnlockWithPassphrase(record, text, 1);
        FreePassphrase(text);
        return key;
    }
    AESKeyGuard aes;
    Secret<wrap_key_SIZE> wrap;
    int r = wrap_key_read(record->id.text, wrap.bytes);
    if (r == 0) {
        if (ZEL_AESKeyGenerateKey(wrap.bytes, record->salt, sizeof record->salt, ComPrivateKey_WRAP_ITERATIONS,
                                  &aes.key) != 0)
            return nullptr;
    } else {
        NLOG_ERR(kTag, "Failed to get wrap key: %i", r);
        if (!File_Exist(pwdPath))
            return nullptr;
        char* text = ReadPassphrase(pwdPath);
        if (!text)
            return nullptr;
        int d = ZEL_AESKeyGenerateKeyFromPassphrase(text, record->salt, sizeof record->salt,
                                                    ComPrivateKey_WRAP_ITERATIONS, &aes.key);
        FreePassphrase(text);
        if (d != 0)
            return nullptr;
    }
    return UnlockWith(record, &aes.key);
}

ComKey* ComPrivateKey_UnlockWithPassphrase(ComPrivateKey* record, const char* passphrase, uint8_t soft)
{
    if (!record || !passphrase)
        return nullptr;
    if (ComPrivateKey_IsUnlocked(record))
        return record->key;
    if (!IsLocked(record->lockType))
        return ComPrivateKey_SoftUnlock(record);
    AESKeyGuard aes;
    if (ComPrivateKey_DeriveFromPassphrase(record, passphrase, &aes.key) != 0)
        return nullptr;
    return UnlockWith(record, &aes.key);
}

int ComPrivateKey_LockWithPassphraseType(ComPrivateKey* record, const char* passphrase, uint8_t lockType,
                                         uint32_t iterations)
{
    if (!record)
        return -2;
    if (lockType != ComPrivateKey_LockType_WrapKey && lockType != ComPrivateKey_LockType_Passphrase)
        return -6;
    if (IsLocked(record->lockType))
        return -1;
    if (!ComPrivateKey_IsUnlocked(record))
        return -2;
    if (!passphrase || !passphrase[0])
        return -3;
    if (lockType == ComPrivateKey_LockType_Passphrase) {
        if (iterations == 0)
            iterations = ComPrivateKey_DEFAULT_ITERATIONS;
        if (iterations < ComPrivateKey_MIN_ITERATIONS)
            return -6;
    }
    ComPrivateKey before = *record;  // restored on failure (the key pointer stays the same)
    s_read_ZEL_ChosenRandomFunc(record->salt, sizeof record->salt);
    record->lockType = lockType;
    if (lockType == ComPrivateKey_LockType_Passphrase)
        record->iterations = iterations;
    AESKeyGuard aes;
    int r = ComPrivateKey_DeriveFromPassphrase(record, passphrase, &aes.key);
    if (r == 0 && EncryptData(record, &aes.key) == 0) {
        explicit_bzero(&before, sizeof before);
        DropKey(record);
        return 0;
    }
    *record = before;
    explicit_bzero(&before, sizeof before);
    if (r != 0)
        return lockType == ComPrivateKey_LockType_WrapKey ? -4 : -7;
    return -5;
}

int ComPrivateKey_LockWithPassphrase(ComPrivateKey* record, const char* passphrase)
{
    return ComPrivateKey_LockWithPassphraseType(record, passphrase, ComPrivateKey_LockType_WrapKey, 0);
}

void ComPrivateKey_GeneratePassphrase(char* out, uint32_t length)
{
    if (!out)
        return;
    uint32_t filled = 0;
    while (filled < length) {
        uint8_t random[64];
        s_read_ZEL_ChosenRandomFunc(random, sizeof random);
        // Only bytes below 2 x 89 are used, so that every character is equally likely.
        for (uint32_t i = 0; i < sizeof random && filled < length; i++)
            if (random[i] < 2 * ComPrivateKey_PASSPHRASE_ALPHABET)
                out[filled++] = kPassphraseAlphabet[random[i] % ComPrivateKey_PASSPHRASE_ALPHABET];
        explicit_bzero(random, sizeof random);
    }
    out[length] = 0;
}

void ComPrivateKey_SoftLock(ComPrivateKey* record)
{
    if (record)
        DropKey(record);
}

int ComPrivateKey_ToBytes(ComPrivateKey* record, uint8_t* out, uint32_t* inOutLength)
{
    if (!ComPrivateKey_IsValid(record))
        return -1;
    if (!out || !inOutLength)
        return -2;
    uint32_t n = (uint32_t)ComPrivateKey_GetBytesSize(record);
    if (n + ComKeyRecord_FRAME > *inOutLength)
        return -3;
    Buffer b;
    Buffer_Set(&b, out + 3, n);
    Buffer_AddBuffer(&b, record->id.bytes, 16);
    ComKeyRecord_AddMail(&b, record->mail);
    Buffer_AddUInt8(&b, record->keyType);
    Buffer_AddUInt8(&b, record->lockType);
    Buffer_AddUInt16(&b, ComKey_Size_Value[record->sizeIndex]);
    Buffer_AddUInt16(&b, record->dataLength);
    Buffer_AddBuffer(&b, record->data, record->dataLength);
    if (IsLocked(record->lockType)) {
        Buffer_AddBuffer(&b, record->iv, sizeof record->iv);
        Buffer_AddBuffer(&b, record->salt, sizeof record->salt);
    }
    if (record->lockType == ComPrivateKey_LockType_Passphrase)
        Buffer_AddUInt32(&b, record->iterations);
    if (b.length != n)
        return -4;
    ComKeyRecord_CloseFrame(out, 3, (uint16_t)n, ComPrivateKey_CRC_SEED);
    *inOutLength = n + ComKeyRecord_FRAME;
    return (int)*inOutLength;
}

static int Parse(ComPrivateKey* record, const uint8_t* bytes, uint32_t* inOutLength)
{
    uint8_t version = 0;
    Buffer body;
    int r = ComKeyRecord_OpenFrame(bytes, *inOutLength, ComPrivateKey_CRC_SEED, &version, &body);
    if (r != 0)
        return r;
    uint32_t used = body.length + ComKeyRecord_FRAME;
    DropKey(record);
    uint8_t id[16];
    if (Buffer_ReadBuffer(&body, id, 16) != 16)
        return -10;
    uuid_Set(&record->id, id);
    record->mail[0] = 0;
    if (version >= 2 && ComKeyRecord_ReadMail(&body, record->mail) < 0)
        return -10;
    record->keyType = 0;
    uint16_t bits = 0, dataLength = 0;
    if ((version == 3 && Buffer_ReadUInt8(&body, &record->keyType) != 0) ||
        Buffer_ReadUInt8(&body, &record->lockType) != 0 || Buffer_ReadUInt16(&body, &bits) != 0)
        return -10;
    uint8_t size = ComKeyRecord_SizeIndex(bits);
    if (!size)
        return -5;
    record->sizeIndex = size;
    if (Buffer_ReadUInt16(&body, &dataLength) != 0)
        return -10;
    if (dataLength > ComPrivateKey_MAX_DATA)
        return -6;
    if (Buffer_ReadBuffer(&body, record->data, dataLength) != dataLength)
        return -10;
    record->dataLength = dataLength;
    record->iterations = 0;
    if (record->lockType == ComPrivateKey_LockType_WrapKey) {
        if (body.unread < 80)
            return -10;
        Buffer_ReadBuffer(&body, record->iv, 16);
        Buffer_ReadBuffer(&body, record->salt, 64);
    } else if (record->lockType == ComPrivateKey_LockType_Passphrase) {
        if (body.unread < 84)
            return -8;
        Buffer_ReadBuffer(&body, record->iv, 16);
        Buffer_ReadBuffer(&body, record->salt, 64);
        Buffer_ReadUInt32(&body, &record->iterations);
        if (record->iterations < ComPrivateKey_MIN_ITERATIONS) {
            NLOG_WRN(kTag, "Refusing private key %s: lock type 2 with %u iterations (< %u)", record->id.text,
                     record->iterations, (unsigned)ComPrivateKey_MIN_ITERATIONS);
            return -9;
        }
    } else if (!ImportPlain(record)) {
        return -7;
    }
    *inOutLength = used;
    return (int)used;
}

int ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* bytes, uint32_t* inOutLength)
{
    if (!record || !inOutLength)
        return -1;
    int r = Parse(record, bytes, inOutLength);
    if (r < 0) {
        DropKey(record);
        record->sizeIndex = 0;
    }
    return r;
}

int ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer)
{
    return ComKeyRecord_FromBuffer(ComPrivateKey_FromBytes, record, buffer);
}

const char* ComPrivateKey_GetPath(const char* uuidText)
{
    return ComKeyRecord_GetPath(uuidText, kExtension);
}

int ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path)
{
    if (!record)
        return -1;
    char file[Platform_MAX_PATH];
    if (ComKeyRecord_FilePath(file, path, record->id.text, kExtension) != 0)
        return -1;
    Secret<ComKeyRecord_FILE_ROOM> bytes;
    int size = 0;
    int r = ComKeyRecord_ReadFile(file, bytes.bytes, sizeof bytes.bytes, &size);
    if (r != 0)
        return r;
    uint32_t n = (uint32_t)size;
    r = ComPrivateKey_FromBytes(record, bytes.bytes, &n);
    if (r < 0) {
        NLOG_ERR(kTag, "Unparsable private key %s: %i", file, r);
        return -5;
    }
    return 0;
}

int ComPrivateKey_SaveToFile(ComPrivateKey* record, const char* path)
{
    if (!record)
        return -2;
    char file[Platform_MAX_PATH];
    if (ComKeyRecord_FilePath(file, path, record->id.text, kExtension) != 0)
        return -1;
    return ComKeyRecord_SaveToFile(ComPrivateKey_ToBytes, record, file);
}

int ComPrivateKey_Save(ComPrivateKey* record)
{
    return ComPrivateKey_SaveToFile(record, nullptr);
}

int ComPrivateKey_GetHash(ComPrivateKey* record, uint8_t out[16])
{
    return ComKeyRecord_GetHash(ComPrivateKey_ToBytes, record, out);
}
