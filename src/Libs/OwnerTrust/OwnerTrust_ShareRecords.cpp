// The three owner-signed share records in their little-endian wire form, and the bodies their
// signatures cover. Every writer checks its room and its final length, so a layout slip shows
// as an error instead of a short record on the wire.
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"

namespace {

constexpr const char* kTag = "OwnerTrust";

uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) | uint64_t(GetU32(p + 4)) << 32; }

struct Writer {
    uint8_t* out;
    int32_t size;
    int32_t at = 0;
    bool ok = true;
    void Bytes(const void* p, int32_t n)
    {
        if (!ok || n < 0 || at + n > size) {
            ok = false;
            return;
        }
        if (n) memcpy(out + at, p, size_t(n));
        at += n;
    }
    void U8(uint32_t v)
    {
        uint8_t b = uint8_t(v);
        Bytes(&b, 1);
    }
    void U16(uint32_t v)
    {
        uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        Bytes(b, 2);
    }
    void U32(uint32_t v)
    {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        Bytes(b, 4);
    }
    void U64(uint64_t v)
    {
        U32(uint32_t(v));
        U32(uint32_t(v >> 32));
    }
    void Zero(int32_t n)
    {
        static constexpr uint8_t zeros[16] = {};
        while (ok && n > 0) {
            int32_t k = n > 16 ? 16 : n;
            Bytes(zeros, k);
            n -= k;
        }
    }
    // The mail field: the text, NUL-padded to 65 bytes.
    void Mail(const char* mail)
    {
        size_t n = strnlen(mail, 64);
        Bytes(mail, int32_t(n));
        Zero(65 - int32_t(n));
    }
};

void ReadMail(const uint8_t* p, char out[65])
{
    memcpy(out, p, 64);
    out[64] = 0;
}

int32_t Finish(const Writer& w, int32_t expected, const char* what)
{
    if (w.ok && w.at == expected) return expected;
    NLOG_ERR(kTag, "%s serialize length mismatch: %i", what, int(w.at));
    return -2;
}

// The label followed by the first `covered` bytes of an encoded record.
int32_t SignBody(const char* label, int32_t labelLength, const uint8_t* record, int32_t covered, uint8_t* out,
                 int32_t size)
{
    if (size < labelLength + covered) return -2;
    memcpy(out, label, size_t(labelLength));
    memcpy(out + labelLength, record, size_t(covered));
    return labelLength + covered;
}

constexpr int32_t kGrantLabel = int32_t(sizeof OwnerTrust_Share_GRANT_LABEL) - 1;
constexpr int32_t kRevokeLabel = int32_t(sizeof OwnerTrust_Share_REVOKE_LABEL) - 1;
constexpr int32_t kTransferLabel = int32_t(sizeof OwnerTrust_Share_TRANSFER_LABEL) - 1;

}  // namespace

const char* OwnerTrust_Share_ResultText(int32_t code)
{
    static constexpr const char* kTexts[] = {
        "",            "bad format",    "wrong device",   "unknown scope", "bad signature",
        "not verified", "revoked",      "stale epoch",    "expired",       "clock unknown",
        "table full",  "tombstones full", "no owner key", "bad owner key", "same owner",
        "persist failed", "cloud required", "no invite",  "invite expired", "already enrolled",
    };
    if (code > 0 || code < -19) return "refused";
    return kTexts[-code];
}

int32_t OwnerTrust_Share_ParseGrant(const uint8_t* p, int32_t length, OwnerTrustShareGrant* g)
{
    if (!p || !g || length != OwnerTrust_Share_GRANT_SIZE) return -1;
    memset(g, 0, sizeof *g);
    g->version = p[0];
    uuid_Set(&g->grantId, p + 1);
    g->epoch = GetU32(p + 17);
    uuid_Set(&g->deviceId, p + 21);
    uuid_Set(&g->recipientId, p + 37);
    ReadMail(p + 53, g->mail);
    memcpy(g->keyPin, p + 118, 16);
    g->scope = GetU32(p + 134);
    g->issuedAt = GetU64(p + 138);
    g->expiresAt = GetU64(p + 146);
    g->sigAlg = p[154];
    memcpy(g->signature, p + 155, 256);
    return 0;
}

int32_t OwnerTrust_Share_SerializeGrant(const OwnerTrustShareGrant* g, uint8_t* out, int32_t size)
{
    if (!g || !out || size < OwnerTrust_Share_GRANT_SIZE) return -1;
    Writer w{out, size};
    w.U8(g->version);
    w.Bytes(g->grantId.bytes, 16);
    w.U32(g->epoch);
    w.Bytes(g->deviceId.bytes, 16);
    w.Bytes(g->recipientId.bytes, 16);
    w.Mail(g->mail);
    w.Bytes(g->keyPin, 16);
    w.U32(g->scope);
    w.U64(g->issuedAt);
    w.U64(g->expiresAt);
    w.U8(uint32_t(g->sigAlg));
    w.Bytes(g->signature, 256);
    w.Zero(5);
    return Finish(w, OwnerTrust_Share_GRANT_SIZE, "Grant");
}

int32_t OwnerTrust_Share_ParseRevoke(const uint8_t* p, int32_t length, OwnerTrustShareRevoke* r)
{
    if (!p || !r || length != OwnerTrust_Share_REVOKE_SIZE) return -1;
    memset(r, 0, sizeof *r);
    r->version = p[0];
    uuid_Set(&r->grantId, p + 1);
    uuid_Set(&r->deviceId, p + 17);
    r->epoch = GetU32(p + 33);
    r->issuedAt = GetU64(p + 37);
    r->sigAlg = p[45];
    memcpy(r->signature, p + 46, 256);
    return 0;
}

int32_t OwnerTrust_Share_SerializeRevoke(const OwnerTrustShareRevoke* r, uint8_t* out, int32_t size)
{
    if (!r || !out || size < OwnerTrust_Share_REVOKE_SIZE) return -1;
    Writer w{out, size};
    w.U8(r->version);
    w.Bytes(r->grantId.bytes, 16);
    w.Bytes(r->deviceId.bytes, 16);
    w.U32(r->epoch);
    w.U64(r->issuedAt);
    w.U8(uint32_t(r->sigAlg));
    w.Bytes(r->signature, 256);
    return Finish(w, OwnerTrust_Share_REVOKE_SIZE, "Revocation");
}

int32_t OwnerTrust_Share_ParseTransfer(const uint8_t* p, int32_t length, OwnerTrustShareTransfer* t)
{
    if (!p || !t || length < OwnerTrust_Share_TRANSFER_BASE) return -1;
    uint16_t n = uint16_t(p[114] | p[115] << 8);
    if (n > OwnerTrust_Share_MAX_TRANSFER_KEY) return -2;
    if (length != OwnerTrust_Share_TRANSFER_BASE + n) return -3;
    memset(t, 0, sizeof *t);
    t->version = p[0];
    uuid_Set(&t->transferId, p + 1);
    uuid_Set(&t->deviceId, p + 17);
    uuid_Set(&t->newOwnerId, p + 33);
    ReadMail(p + 49, t->newOwnerMail);
    t->keyLength = n;
    t->key = p + 116;
    t->issuedAt = GetU64(p + 116 + n);
    t->expiresAt = GetU64(p + 124 + n);
    t->sigAlg = p[132 + n];
    memcpy(t->signature, p + 133 + n, 256);
    return 0;
}

int32_t OwnerTrust_Share_SerializeTransfer(const OwnerTrustShareTransfer* t, uint8_t* out, int32_t size)
{
    if (!t || !out) return -1;
    if (t->keyLength > OwnerTrust_Share_MAX_TRANSFER_KEY) return -2;
    if (t->keyLength && !t->key) return -3;
    int32_t total = OwnerTrust_Share_TRANSFER_BASE + t->keyLength;
    if (size < total) return -4;
    Writer w{out, size};
    w.U8(t->version);
    w.Bytes(t->transferId.bytes, 16);
    w.Bytes(t->deviceId.bytes, 16);
    w.Bytes(t->newOwnerId.bytes, 16);
    w.Mail(t->newOwnerMail);
    w.U16(t->keyLength);
    w.Bytes(t->key, t->keyLength);
    w.U64(t->issuedAt);
    w.U64(t->expiresAt);
    w.U8(uint32_t(t->sigAlg));
    w.Bytes(t->signature, 256);
    return w.ok && w.at == total ? total : -5;
}

int32_t OwnerTrust_Share_GrantSignBody(const OwnerTrustShareGrant* g, uint8_t* out, int32_t size)
{
    if (!g || !out) return -1;
    uint8_t record[OwnerTrust_Share_GRANT_SIZE];
    if (size < kGrantLabel + OwnerTrust_Share_GRANT_SIGNED) return -2;
    if (OwnerTrust_Share_SerializeGrant(g, record, sizeof record) != OwnerTrust_Share_GRANT_SIZE) return -3;
    return SignBody(OwnerTrust_Share_GRANT_LABEL, kGrantLabel, record, OwnerTrust_Share_GRANT_SIGNED, out, size);
}

int32_t OwnerTrust_Share_RevokeSignBody(const OwnerTrustShareRevoke* r, uint8_t* out, int32_t size)
{
    if (!r || !out) return -1;
    uint8_t record[OwnerTrust_Share_REVOKE_SIZE];
    if (size < kRevokeLabel + OwnerTrust_Share_REVOKE_SIGNED) return -2;
    if (OwnerTrust_Share_SerializeRevoke(r, record, sizeof record) != OwnerTrust_Share_REVOKE_SIZE) return -3;
    return SignBody(OwnerTrust_Share_REVOKE_LABEL, kRevokeLabel, record, OwnerTrust_Share_REVOKE_SIGNED, out, size);
}

int32_t OwnerTrust_Share_TransferSignBody(const OwnerTrustShareTransfer* t, uint8_t* out, int32_t size)
{
    if (!t || !out) return -1;
    if (t->keyLength && !t->key) return -4;
    if (t->keyLength > OwnerTrust_Share_MAX_TRANSFER_KEY) return -3;
    int32_t covered = 132 + t->keyLength;
    if (size < kTransferLabel + covered) return -2;
    uint8_t record[OwnerTrust_Share_MAX_TRANSFER];
    int32_t n = OwnerTrust_Share_SerializeTransfer(t, record, sizeof record);
    if (n < 0) return -3;
    if (n != OwnerTrust_Share_TRANSFER_BASE + t->keyLength) return -5;
    return SignBody(OwnerTrust_Share_TRANSFER_LABEL, kTransferLabel, record, covered, out, size);
}
