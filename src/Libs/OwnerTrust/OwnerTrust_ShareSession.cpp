// The "OwnerTrust" session, a child of "Core": apps send grants, revocations, transfers and
// enrollments as base64 blobs and list the grants. Only "list" is authorized by the session;
// every other command rests on the owner signature inside its record, so the unauthenticated
// ones that cost an RSA operation are held to one per second.
#include <jansson.h>

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/WAllocator.h"
#include "Libs/base64.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

vUzuSession* g_OwnerTrust_ShareSession = nullptr;

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr const char* kFunction = "STRING(OwnerTrust)";
constexpr uint64_t kRefusalLogMs = 10000;

uint8_t s_RsaUsed = 0;
uint64_t s_RsaAt = 0;         // monotonic ms of the last admitted enroll or registration
uint32_t s_RsaRefused = 0;    // refusals not yet logged
uint64_t s_RsaNextLog = 0;

// Heap bytes of one decoded blob.
struct Blob {
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    ~Blob() { WAllocator_Free(bytes); }
};

// Either base64 alphabet, with or without padding, into at most capacity bytes. 0; -1 failed
// decode; -15 no memory.
int32_t DecodeBlob(const char* text, int32_t capacity, Blob* out)
{
    if (!text) return OwnerTrustShareResult_BadFormat;
    size_t n = strlen(text);
    if (n == 0 || n > size_t(4 * ((capacity + 2) / 3) + 8)) return OwnerTrustShareResult_BadFormat;
    char* copy = static_cast<char*>(WAllocator_Alloc(int32_t(n + 1)));
    out->bytes = static_cast<uint8_t*>(WAllocator_Alloc(capacity));
    if (!copy || !out->bytes) {
        WAllocator_Free(copy);
        return OwnerTrustShareResult_PersistFailed;
    }
    for (size_t i = 0; i <= n; i++) copy[i] = text[i] == '-' ? '+' : text[i] == '_' ? '/' : text[i];
    int r = base64_decode_s(copy, int(n), out->bytes, capacity);
    WAllocator_Free(copy);
    if (r <= 0) return OwnerTrustShareResult_BadFormat;
    out->length = r;
    return 0;
}

const char* Text(json_t* body, const char* key) { return json_string_value(json_object_get(body, key)); }

json_t* ResultObject(int32_t code)
{
    if (code == 0) return json_pack("{s:i}", "result", 0);
    return json_pack("{s:i s:s}", "result", int(code), "error", OwnerTrust_Share_ResultText(code));
}

// One RSA operation a second for requests anybody may send.
bool TakeRsaTurn(uint64_t now)
{
    if (!s_RsaUsed || now >= s_RsaAt + OwnerTrust_Share_ENROLL_INTERVAL_MS || now < s_RsaAt) {
        s_RsaUsed = 1;
        s_RsaAt = now;
        return true;
    }
    s_RsaRefused++;
    if (now >= s_RsaNextLog) {
        NLOG_WRN(kTag, "Share enrollments arrive faster than one a second: refused %u", unsigned(s_RsaRefused));
        s_RsaRefused = 0;
        s_RsaNextLog = now + kRefusalLogMs;
    }
    return false;
}

int32_t BlobCommand(json_t* body, const char* key, int32_t (*operation)(const uint8_t*, int32_t))
{
    Blob blob;
    int32_t r = DecodeBlob(Text(body, key), OwnerTrust_Share_MAX_TRANSFER, &blob);
    return r != 0 ? r : operation(blob.bytes, blob.length);
}

int32_t Enroll(json_t* body, uint64_t now)
{
    const char* idText = Text(body, "uuid");
    uuid id;
    if (!idText || !Text(body, "pubkey") || !Text(body, "selfSig") || uuid_Parse(&id, idText) != 0)
        return OwnerTrustShareResult_BadFormat;
    Blob key, sig;
    int32_t r = DecodeBlob(Text(body, "pubkey"), OwnerTrust_MAX_BLOB, &key);
    if (r == 0) r = DecodeBlob(Text(body, "selfSig"), 256, &sig);
    if (r != 0) return r;
    if (!TakeRsaTurn(now)) return OwnerTrustShareResult_Refused;
    return OwnerTrust_Share_Enroll(id.bytes, key.bytes, key.length, sig.bytes, sig.length);
}

int32_t RegisterShare(json_t* body, uint64_t now)
{
    if (!Text(body, "grant") || !Text(body, "pubkey") || !Text(body, "selfSig")) return OwnerTrustShareResult_BadFormat;
    Blob grant, key, sig;
    int32_t r = DecodeBlob(Text(body, "grant"), OwnerTrust_Share_GRANT_SIZE, &grant);
    if (r == 0) r = DecodeBlob(Text(body, "pubkey"), OwnerTrust_MAX_BLOB, &key);
    if (r == 0) r = DecodeBlob(Text(body, "selfSig"), 256, &sig);
    if (r != 0) return r;
    if (!TakeRsaTurn(now)) return OwnerTrustShareResult_Refused;
    return OwnerTrust_Share_RegisterShare(grant.bytes, grant.length, key.bytes, key.length, sig.bytes, sig.length);
}

json_t* List()
{
    OwnerTrustShareTable table = *OwnerTrust_Share_GetTable();
    json_t* grants = json_array();
    for (int32_t i = 0; i < table.grantCount; i++) {
        const OwnerTrustShareGrant& g = table.grants[i];
        char mail[OwnerTrust_MAX_MAIL + 1];
        json_array_append_new(
            grants, json_pack("{s:s s:s s:s s:I s:I s:I s:b s:b}", "grantId", g.grantId.text, "recipient",
                              g.recipientId.text, "mail", g.mail, "scope", json_int_t(g.scope), "issuedAt",
                              json_int_t(g.issuedAt), "expiresAt", json_int_t(g.expiresAt), "enrolled",
                              OwnerTrust_Share_IsEnrolled(&g), "mailVerified",
                              OwnerTrust_Share_GetVerifiedMail(&g, mail, sizeof mail) == 1));
    }
    return json_pack("{s:i s:I s:o}", "result", 0, "epoch", json_int_t(table.epoch), "grants", grants);
}

}  // namespace

int32_t OwnerTrust_Share_JSON_Received(void* device, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    if (!message || !reply || message->method.type != ComValue_Type_STRING) return -1;
    const char* method = message->method.value.STRING;
    int32_t code;
    if (strcmp(method, "transfer") == 0) {
        code = BlobCommand(body, "grant", OwnerTrust_Share_Transfer);
    } else if (strcmp(method, "share") == 0) {
        const char* cmd = Text(body, "cmd");
        if (!cmd) return -1;
        if (strcmp(cmd, "install") == 0) code = BlobCommand(body, "grant", OwnerTrust_Share_Install);
        else if (strcmp(cmd, "revoke") == 0) code = BlobCommand(body, "instruction", OwnerTrust_Share_Revoke);
        else if (strcmp(cmd, "enroll") == 0) code = Enroll(body, now);
        else if (strcmp(cmd, "registershare") == 0) code = RegisterShare(body, now);
        else if (strcmp(cmd, "list") == 0) {
            if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Owner) != 1) return -403;
            *reply = List();
            return 0;
        } else {
            return -1;
        }
    } else {
        return -1;
    }
    *reply = ResultObject(code);
    return 0;
}

int32_t OwnerTrust_Share_Initialize()
{
    OwnerTrust_Share_Invalidate();
    if (g_OwnerTrust_ShareSession) return 1;
    ComValue function = {};
    ComValue_Parse(kFunction, &function);
    vUzuSession* s = nullptr;
    int32_t r = TuloCore_SpawnSession(&function, "OwnerTrust", &s);
    if (r != 0 || !s) {
        NLOG_WRN(kTag, "TuloCore_SpawnSession(OwnerTrust): %i — no remote share channel", int(r));
        return r ? r : -1;
    }
    s->upper.user = nullptr;
    s->upper.MessageReceived = nullptr;
    s->upper.JSONMessageReceived = reinterpret_cast<void*>(&OwnerTrust_Share_JSON_Received);
    g_OwnerTrust_ShareSession = s;
    return 0;
}

void OwnerTrust_Share_Dispose()
{
    if (g_OwnerTrust_ShareSession) TuloCore_UnSpawnSession(g_OwnerTrust_ShareSession);
    g_OwnerTrust_ShareSession = nullptr;
    OwnerTrust_Share_Invalidate();
    s_RsaUsed = 0;
}
