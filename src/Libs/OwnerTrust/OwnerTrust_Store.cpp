// The trust record file. A save writes the scratch copy and syncs it before the primary is
// moved aside, so at every instant one complete record of the newest reported generation is on
// disk; a load takes the valid copy with the highest sequence and writes it back as primary.
#include "Libs/OwnerTrust/OwnerTrust_Store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr const char* kPrimary = "/etc/tulo/owner.trust";
constexpr uint8_t kMagic[4] = {'O', 'T', 'R', '1'};

struct PathBuffer {
    char text[Platform_MAX_PATH + 8];
};

const char* StorePath(PathBuffer& b, const char* suffix)
{
    snprintf(b.text, sizeof b.text, "%s%s", Platform_Path(kPrimary), suffix);
    return b.text;
}

int HeaderSize(uint8_t version) { return version == 1 ? 40 : version == 2 ? 42 : 44; }

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// An owner entry's blob must be a version-3 owner-class key with an id not seen before.
int32_t CheckOwnerBlob(const uint8_t* blob, uint16_t length, uuid seen[], int nSeen)
{
    OwnerTrustKeySummary s;
    if (OwnerTrust_Key_Peek(blob, length, &s) != 0) return -24;
    if (s.version < 3 || !OwnerTrust_Key_IsOwnerType(s.keyType) || uuid_IsEmpty(&s.id)) return -25;
    for (int i = 0; i < nSeen; i++)
        if (memcmp(seen[i].bytes, s.id.bytes, 16) == 0) return -26;
    seen[nSeen] = s.id;
    return 0;
}

// fclose's result counts too: a deferred write error shows there.
int32_t WriteScratch(const char* path, const uint8_t* bytes, int32_t size)
{
    FILE* f = nullptr;
    if (File_OpenMode(&f, path, "wb", File_MODE_PRIVATE) != 0) {
        NLOG_ERR(kTag, "Could not open \"%s\" for writing: %s", path, strerror(errno));
        return -1;
    }
    int32_t r = 0;
    if (File_WriteAll(f, bytes, size) != size) {
        NLOG_ERR(kTag, "Short write to \"%s\"", path);
        r = -2;
    } else if (fflush(f) != 0) {
        NLOG_ERR(kTag, "fflush(\"%s\") failed: %s", path, strerror(errno));
        r = -3;
    } else if (fsync(fileno(f)) != 0) {
        NLOG_ERR(kTag, "fsync(\"%s\") failed: %s", path, strerror(errno));
        r = -4;
    }
    if (fclose(f) != 0 && r == 0) {
        NLOG_ERR(kTag, "Short write to \"%s\"", path);
        r = -2;
    }
    return r;
}

// Moves ".tmp" over the primary, keeping the primary as ".bak". 0, -6 demote, -7 promote.
int32_t Promote()
{
    PathBuffer primary, bak, tmp;
    StorePath(primary, "");
    StorePath(bak, ".bak");
    StorePath(tmp, ".tmp");
    if (File_Exist(primary.text)) {
        File_Remove(bak.text);
        if (File_Rename(primary.text, bak.text) != 0) {
            NLOG_ERR(kTag, "Could not demote the primary record: %s", strerror(errno));
            return -6;
        }
    }
    if (File_Rename(tmp.text, primary.text) != 0) {
        NLOG_ERR(kTag, "Could not promote the scratch record: %s", strerror(errno));
        return -7;
    }
    // The new record is in place: a folder that will not sync is logged, the save stands.
    if (File_SyncFolderOf(primary.text) != 0) NLOG_ERR(kTag, "Could not sync the folder of \"%s\"", primary.text);
    return 0;
}

// Writes the record with the given sequence (the store's save without the sequence rule).
int32_t SaveAs(const OwnerTrustRecord* record, uint64_t sequence)
{
    OwnerTrustRecord copy = *record;
    copy.sequence = sequence;
    int32_t size = OwnerTrust_Store_RecordSize(&copy);
    if (size < 0) {
        NLOG_ERR(kTag, "Record refused by the size caps: %i", int(size));
        return -2;
    }
    auto* bytes = static_cast<uint8_t*>(WAllocator_Alloc(size));
    if (!bytes) return -3;
    int32_t n = OwnerTrust_Store_Serialize(&copy, bytes, size);
    if (n < 0) {
        NLOG_ERR(kTag, "OwnerTrust_Store_Serialize: %i", int(n));
        WAllocator_Free(bytes);
        return -4;
    }
    PathBuffer tmp;
    int32_t w = WriteScratch(StorePath(tmp, ".tmp"), bytes, n);
    WAllocator_Free(bytes);
    if (w != 0) {
        NLOG_ERR(kTag, "Could not write the scratch record: %i", int(w));
        return -5;
    }
    int32_t p = Promote();
    if (p != 0) return p;
    g_OwnerTrust.lastSequence = sequence;
    g_OwnerTrust.persistError = 0;
    return 0;
}

// A candidate file read whole into buffer: its length, or -1 when it is to be passed over.
int32_t ReadCandidate(const char* path, uint8_t* buffer)
{
    FILE* f = nullptr;
    if (File_OpenMode(&f, path, "rb", 0) != 0) return -1;
    int size = File_GetSize(f);
    int32_t n = -1;
    if (size >= OwnerTrust_Store_MIN_FILE && size <= OwnerTrust_Store_MAX_FILE &&
        File_ReadAll(f, buffer, size) == size)
        n = size;
    fclose(f);
    return n;
}

}  // namespace

const char* OwnerTrust_Store_Path()
{
    static PathBuffer b;
    return StorePath(b, "");
}

const char* OwnerTrust_Store_BakPath()
{
    static PathBuffer b;
    return StorePath(b, ".bak");
}

const char* OwnerTrust_Store_TmpPath()
{
    static PathBuffer b;
    return StorePath(b, ".tmp");
}

void OwnerTrust_Store_RecordDefault(OwnerTrustRecord* record)
{
    if (!record) return;
    memset(record, 0, sizeof *record);
    uuid_Clear(&record->owner0Id);
}

int32_t OwnerTrust_Store_VersionFor(const OwnerTrustRecord* record)
{
    if (!record) return 2;
    if (record->ownerCount >= 2) return 3;
    const uint8_t* blob = record->certLen ? record->cert : record->key;
    uint16_t length = record->certLen ? record->certLen : record->keyLen;
    OwnerTrustKeySummary s;
    if (blob && length && OwnerTrust_Key_Peek(blob, length, &s) == 0 && s.version == 3 && s.keyType != 0 &&
        s.keyType != OwnerTrustKeyType_Owner)
        return 3;
    return 2;
}

int32_t OwnerTrust_Store_RecordSize(const OwnerTrustRecord* record)
{
    if (!record) return -1;
    if (record->keyLen > OwnerTrust_Store_MAX_BLOB) return -2;
    if (record->certLen > OwnerTrust_Store_MAX_BLOB) return -3;
    if (record->rightsLen > OwnerTrust_Store_MAX_BLOB) return -5;
    if (record->ownerCount > OwnerTrust_Store_MAX_OWNERS) return -20;
    if (record->ownerCount && record->state == 0) return -21;
    int version = OwnerTrust_Store_VersionFor(record);
    uuid seen[OwnerTrust_Store_MAX_OWNERS];
    seen[0] = record->owner0Id;
    int32_t size = record->keyLen + record->certLen + record->sharesLen + record->rightsLen + 66 + HeaderSize(uint8_t(version));
    for (int i = 1; i < record->ownerCount; i++) {
        const OwnerTrustRecordOwner& o = record->owners[i];
        if (o.state != OwnerTrustOwnerState_Pending && o.state != OwnerTrustOwnerState_Verified) return -22;
        if (!o.blob || o.length < 1 || o.length > OwnerTrust_Store_MAX_BLOB) return -23;
        int32_t r = CheckOwnerBlob(o.blob, o.length, seen, i);
        if (r != 0) return r;
        size += 4 + o.length;
    }
    if (size > OwnerTrust_Store_MAX_FILE) return -4;
    return size;
}

int32_t OwnerTrust_Store_Serialize(const OwnerTrustRecord* record, uint8_t* buffer, int32_t capacity)
{
    if (!record || !buffer) return -1;
    int32_t size = OwnerTrust_Store_RecordSize(record);
    if (size < 0) return -2;
    if (capacity < size) return -3;
    if (record->state > 2) return -4;
    if ((record->keyLen && !record->key) || (record->certLen && !record->cert) ||
        (record->sharesLen && !record->shares) || (record->rightsLen && !record->rights))
        return -5;
    uint8_t version = uint8_t(OwnerTrust_Store_VersionFor(record));
    uint8_t* p = buffer;
    memcpy(p, kMagic, 4);
    p[4] = version;
    p[5] = uint8_t(record->state);
    p[6] = p[7] = 0;
    for (int i = 0; i < 8; i++) p[8 + i] = uint8_t(record->sequence >> (56 - 8 * i));
    memcpy(p + 16, record->owner0Id.bytes, 16);
    PutU16(p + 32, record->keyLen);
    PutU16(p + 34, record->certLen);
    PutU16(p + 36, OwnerTrust_Store_MODULE_STATE);
    PutU16(p + 38, record->sharesLen);
    PutU16(p + 40, record->rightsLen);
    if (version == 3) {
        p[42] = record->ownerCount;
        p[43] = 0;
    }
    p += HeaderSize(version);
    auto put = [&p](const void* bytes, uint16_t n) {
        if (n) memcpy(p, bytes, n);
        p += n;
    };
    put(record->key, record->keyLen);
    put(record->cert, record->certLen);
    put(record->moduleState, OwnerTrust_Store_MODULE_STATE);
    put(record->shares, record->sharesLen);
    put(record->rights, record->rightsLen);
    for (int i = 1; version == 3 && i < record->ownerCount; i++) {
        const OwnerTrustRecordOwner& o = record->owners[i];
        p[0] = 0;
        p[1] = o.state;
        PutU16(p + 2, o.length);
        p += 4;
        put(o.blob, o.length);
    }
    int32_t written = int32_t(p - buffer) + 2;
    if (written != size) {
        NLOG_ERR(kTag, "Serialize length mismatch: %i vs %i", int(written), int(size));
        return -6;
    }
    PutU16(p, crc16(OwnerTrust_Store_CRC_SEED, buffer + 4, uint32_t(size - 6)));
    return size;
}

int32_t OwnerTrust_Store_Deserialize(OwnerTrustRecord* out, const uint8_t* bytes, int32_t length)
{
    if (!out || !bytes) return -1;
    if (length < OwnerTrust_Store_MIN_FILE || length > OwnerTrust_Store_MAX_FILE) return -2;
    if (memcmp(bytes, kMagic, 4) != 0) return -3;
    uint8_t version = bytes[4];
    uint8_t state = bytes[5];
    if (version < 1 || version > 3) return -4;
    if (state > 2) return -5;
    const int header = HeaderSize(version);
    if (version == 3) {
        // A 42- or 43-byte file cannot hold the version-3 header.
        if (length < header + 2) return -8;
        if (bytes[42] > OwnerTrust_Store_MAX_OWNERS) return -12;
        if ((bytes[42] == 0) != (state == 0)) return -13;
    }
    uint16_t keyLen = GetU16(bytes + 32), certLen = GetU16(bytes + 34), moduleLen = GetU16(bytes + 36);
    uint16_t sharesLen = GetU16(bytes + 38), rightsLen = version >= 2 ? GetU16(bytes + 40) : 0;
    if (moduleLen > OwnerTrust_Store_MODULE_STATE) return -6;
    if (keyLen > OwnerTrust_Store_MAX_BLOB || certLen > OwnerTrust_Store_MAX_BLOB) return -7;
    if (rightsLen > OwnerTrust_Store_MAX_BLOB) return -10;
    int32_t expected = header + keyLen + certLen + moduleLen + sharesLen + rightsLen + 2;
    if (version < 3 ? length != expected : length < expected) return -8;
    if (crc16(OwnerTrust_Store_CRC_SEED, bytes + 4, uint32_t(length - 6)) != GetU16(bytes + length - 2)) return -9;

    OwnerTrust_Store_RecordDefault(out);
    out->state = state;
    for (int i = 0; i < 8; i++) out->sequence = out->sequence << 8 | bytes[8 + i];
    uuid_Set(&out->owner0Id, bytes + 16);
    const uint8_t* p = bytes + header;
    auto take = [&p](const uint8_t** blob, uint16_t n) {
        *blob = n ? p : nullptr;
        p += n;
    };
    take(&out->key, keyLen);
    out->keyLen = keyLen;
    take(&out->cert, certLen);
    out->certLen = certLen;
    memcpy(out->moduleState, p, moduleLen);
    p += moduleLen;
    take(&out->shares, sharesLen);
    out->sharesLen = sharesLen;
    take(&out->rights, rightsLen);
    out->rightsLen = rightsLen;

    OwnerTrustRecordOwner& owner0 = out->owners[0];
    if (version < 3) {
        out->ownerCount = state ? 1 : 0;
        if (out->ownerCount) {
            owner0.state = state;
            owner0.blob = certLen ? out->cert : out->key;
            owner0.length = certLen ? certLen : keyLen;
        }
        return 0;
    }
    out->ownerCount = bytes[42];
    const uint8_t* end = bytes + length - 2;
    bool anyVerified = false;
    if (out->ownerCount) {
        if (!keyLen && !certLen) return -14;
        if (uuid_IsEmpty(&out->owner0Id)) return -15;
        owner0.state = certLen ? OwnerTrustOwnerState_Verified : OwnerTrustOwnerState_Pending;
        owner0.blob = certLen ? out->cert : out->key;
        owner0.length = certLen ? certLen : keyLen;
        anyVerified = certLen != 0;
    }
    uuid seen[OwnerTrust_Store_MAX_OWNERS];
    seen[0] = out->owner0Id;
    for (int i = 1; i < out->ownerCount; i++) {
        if (end - p < 4) return -16;
        if (p[0] != 0) return -17;
        if (p[1] != OwnerTrustOwnerState_Pending && p[1] != OwnerTrustOwnerState_Verified) return -18;
        uint16_t n = GetU16(p + 2);
        if (n < 1 || n > OwnerTrust_Store_MAX_BLOB) return -19;
        if (end - (p + 4) < n) return -16;
        int32_t r = CheckOwnerBlob(p + 4, n, seen, i);
        if (r != 0) return r;
        out->owners[i] = {p[1], p + 4, n};
        anyVerified = anyVerified || p[1] == OwnerTrustOwnerState_Verified;
        p += 4 + n;
    }
    if (p != end) return -8;
    uint32_t derived = anyVerified ? 2u : out->ownerCount ? 1u : 0u;
    if (derived != state) return -13;
    return 0;
}

int32_t OwnerTrust_Store_Save(const OwnerTrustRecord* record)
{
    if (!record) return -1;
    return SaveAs(record, g_OwnerTrust.lastSequence + 1);
}

int32_t OwnerTrust_Store_Reset()
{
    OwnerTrustRecord empty;
    OwnerTrust_Store_RecordDefault(&empty);
    int32_t r = OwnerTrust_Store_Save(&empty);
    if (r != 0) NLOG_ERR(kTag, "Reset could not be persisted: %i", int(r));
    return r;
}

void OwnerTrust_Store_DisposeBuffer(uint8_t** buffer)
{
    if (!buffer) return;
    WAllocator_Free(*buffer);
    *buffer = nullptr;
}

int32_t OwnerTrust_Store_HasRecord()
{
    struct stat st;
    PathBuffer primary, bak;
    for (const char* path : {StorePath(primary, ""), StorePath(bak, ".bak")})
        if (lstat(path, &st) == 0 || errno != ENOENT) return 1;
    return 0;
}

int32_t OwnerTrust_Store_Load(OwnerTrustRecord* out, uint8_t** buffer)
{
    if (!out || !buffer) return -1;
    *buffer = nullptr;
    auto* scratch = static_cast<uint8_t*>(WAllocator_Alloc(OwnerTrust_Store_MAX_FILE));
    if (!scratch) return -2;
    auto* best = static_cast<uint8_t*>(WAllocator_Alloc(OwnerTrust_Store_MAX_FILE));
    if (!best) {
        WAllocator_Free(scratch);
        return -3;
    }
    PathBuffer paths[3];
    const char* suffixes[3] = {"", ".bak", ".tmp"};
    int bestIndex = -1;
    OwnerTrustRecord candidate;
    for (int i = 0; i < 3; i++) {
        const char* path = StorePath(paths[i], suffixes[i]);
        int32_t n = ReadCandidate(path, scratch);
        if (n < 0) continue;
        int32_t r = OwnerTrust_Store_Deserialize(&candidate, scratch, n);
        if (r != 0) {
            NLOG_WRN(kTag, "Discarding \"%s\": invalid record (%i)", path, int(r));
            continue;
        }
        if (bestIndex < 0 || candidate.sequence > out->sequence) {
            memcpy(best, scratch, size_t(n));
            OwnerTrust_Store_Deserialize(out, best, n);
            bestIndex = i;
        }
    }
    WAllocator_Free(scratch);
    if (bestIndex < 0) {
        WAllocator_Free(best);
        return 1;
    }
    g_OwnerTrust.lastSequence = out->sequence;
    const char* tmp = paths[2].text;
    int32_t heal = 0;
    if (bestIndex > 0) {
        NLOG_WRN(kTag, "Recovering the store from \"%s\" (sequence %llu)", paths[bestIndex].text,
                 (unsigned long long)out->sequence);
        if (bestIndex == 1) {
            heal = OwnerTrust_Store_Save(out);
            if (heal == 0) out->sequence = g_OwnerTrust.lastSequence;
        } else {
            heal = Promote();
        }
    }
    if (heal != 0) {
        NLOG_ERR(kTag, "Self-heal failed: %i — scheduling a retry", int(heal));
        g_OwnerTrust.persistError = heal;
        g_OwnerTrust.retryAt = 0;
    }
    // A scratch copy that is the best record and could not be promoted is the only copy of it.
    if (!(heal != 0 && bestIndex == 2)) File_Remove(tmp);
    *buffer = best;
    return 0;
}
