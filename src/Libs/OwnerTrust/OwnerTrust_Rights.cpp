// The rights list: "<id>#<five slot characters>;" entries kept in the trust record's rights
// region, always stored in canonical form (lower-case uuid, no prefix, one entry per id).
#include <cstdio>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr char kLetters[] = "LRWCD";
constexpr int kSlots = 5;
constexpr int kMaxId = 38;  // a uuid text with a two-character prefix
constexpr const char* kEveryone = "00000000-0000-0000-0000-000000000000";

struct Entry {
    char id[kMaxId + 1];  // prefix dropped
    int idLen;
    char permissions[kSlots + 2];
    int count;
    bool valid;
};

// One entry from p: the position behind it, or null when the text holds no further entry.
// Without parse, valid only says that five characters were collected (a caller that compares
// the id with a uuid text needs no parse of its own).
const char* ScanEntry(const char* p, Entry* e, bool parse = true)
{
    memset(e, 0, sizeof *e);
    bool inPermissions = false;
    bool ended = false;
    while (*p && !ended) {
        char c = *p;
        if (!inPermissions) {
            if (c == '#') inPermissions = true;
            else if (c != ';') {
                if (e->idLen < kMaxId) e->id[e->idLen++] = c;
                else if (p[1] != '#') return nullptr;  // an id this long is no entry: stop for good
            }
            p++;
            continue;
        }
        p++;
        if (c == ';') {
            ended = true;
        } else {
            e->permissions[e->count++] = c;
            ended = e->count == kSlots + 1;  // a sixth character ends the entry (and spoils it)
        }
    }
    if (!inPermissions) return nullptr;
    e->permissions[e->count < kSlots + 1 ? e->count : kSlots + 1] = 0;
    if (e->idLen >= 2 && e->id[1] == '-' && strchr("AGNU", e->id[0])) {
        memmove(e->id, e->id + 2, size_t(e->idLen - 1));
        e->idLen -= 2;
    }
    uuid parsed;
    e->valid = e->count == kSlots && e->idLen == uuid_TEXT_LENGTH && (!parse || uuid_tryParse(&parsed, e->id) == 1);
    return p;
}

}  // namespace

const char* Rights_GetNext(const char* text, uuid* id, char permissions[6])
{
    if (!text) return nullptr;
    Entry e;
    for (const char* p = text; (p = ScanEntry(p, &e));) {
        if (!e.valid) continue;
        if (id) uuid_tryParse(id, e.id);
        if (permissions) {
            memcpy(permissions, e.permissions, kSlots);
            permissions[kSlots] = 0;
        }
        return p;
    }
    return nullptr;
}

namespace {
// The decision of every slot in one pass: an 'X' in an applying entry settles its slot at 0,
// the slot's own letter sets 2 unless an 'X' came first; 1 is no decision.
void MatchSlots(const uint8_t id[16], const char* text, int32_t out[kSlots])
{
    for (int slot = 0; slot < kSlots; slot++) out[slot] = 1;
    char own[uuid_TEXT_SIZE];
    uuid_ToString(id, own);
    Entry e;
    for (const char* p = text; (p = ScanEntry(p, &e, false));) {
        if (!e.valid || (strcmp(e.id, kEveryone) != 0 && strcmp(e.id, own) != 0)) continue;
        for (int slot = 0; slot < kSlots; slot++) {
            if (out[slot] == 0) continue;
            if (e.permissions[slot] == 'X') out[slot] = 0;
            else if (e.permissions[slot] == kLetters[slot]) out[slot] = 2;
        }
    }
}
}  // namespace

int32_t Rights_Match(const uint8_t id[16], const char* text, int32_t slot)
{
    if (!id || !text || slot < 0 || slot >= kSlots) return 1;
    int32_t slots[kSlots];
    MatchSlots(id, text, slots);
    return slots[slot];
}

int32_t Rights_Remove(char* text, const char* idText)
{
    if (!text || !idText) return 0;
    size_t idLen = strlen(idText);
    int32_t removed = 0;
    char* out = text;
    for (char* p = text; *p;) {
        char* end = strchr(p, ';');
        size_t n = end ? size_t(end - p) + 1 : strlen(p);
        if (n > idLen && strncmp(p, idText, idLen) == 0 && p[idLen] == '#') {
            removed++;
        } else {
            memmove(out, p, n);
            out += n;
        }
        p += n;
    }
    *out = 0;
    return removed;
}

int32_t Rights_Set(char* text, int32_t capacity, const char* idText, const char* permissions)
{
    if (!text || !idText || !permissions || capacity <= 0) return -1;
    Rights_Remove(text, idText);
    size_t used = strlen(text);
    int n = snprintf(text + used, size_t(capacity) - used, "%s#%s;", idText, permissions);
    if (n < 0 || used + size_t(n) + 1 > size_t(capacity)) {
        text[used] = 0;
        return -1;
    }
    return 0;
}

int32_t OwnerTrust_Rights_Authorizes(const uint8_t id[16], int32_t flag)
{
    static const uint8_t zero[16] = {};
    const char* text = nullptr;
    uint16_t length = 0;
    OwnerTrust_GetRights(&text, &length);
    if (flag || !id || memcmp(id, zero, 16) == 0 || !text || !length || text[length - 1] != 0) return 0;
    // An 'X' in any slot denies the signer, whatever the other slots grant.
    int32_t slots[kSlots];
    MatchSlots(id, text, slots);
    bool granted = false;
    for (int32_t m : slots) {
        if (m == 0) return 0;
        granted = granted || m == 2;
    }
    return granted ? 1 : 0;
}

int32_t OwnerTrust_Rights_SetString(const char* text)
{
    static const uint8_t none = 0;
    if (!text || !*text) return OwnerTrust_SetRightsRegion(&none, 0) == 0 ? 0 : -3;
    if (strlen(text) >= OwnerTrust_MAX_RIGHTS) return -2;
    auto* out = static_cast<char*>(WAllocator_Alloc(OwnerTrust_MAX_RIGHTS));
    if (!out) return -3;
    out[0] = 0;
    uuid id;
    char permissions[kSlots + 1];
    int32_t result = 0;
    for (const char* p = text; result == 0 && (p = Rights_GetNext(p, &id, permissions));) {
        for (int slot = 0; slot < kSlots; slot++) {
            char c = permissions[slot];
            if (c != kLetters[slot] && c != 'X' && c != '!') {
                NLOG_WRN(kTag, "SetRights refused: malformed permission slot in the ACL");
                result = -1;
            }
        }
        if (result == 0 && Rights_Set(out, OwnerTrust_MAX_RIGHTS, id.text, permissions) != 0) result = -2;
    }
    if (result == 0) {
        size_t n = strlen(out);
        if (OwnerTrust_SetRightsRegion(reinterpret_cast<const uint8_t*>(out), uint16_t(n ? n + 1 : 0)) != 0) result = -3;
    }
    WAllocator_Free(out);
    return result;
}

int32_t OwnerTrust_Rights_GetString(char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return -1;
    const char* text = nullptr;
    uint16_t length = 0;
    OwnerTrust_GetRights(&text, &length);
    if (!text || !length || text[length - 1] != 0) {
        buffer[0] = 0;
        return 0;
    }
    if (int32_t(length) > size) return -2;
    memcpy(buffer, text, length);
    return 0;
}
