// Libs/OwnerTrust/OwnerTrust_CloudSync.cpp
// The cloud side of ownership: a Pending owner holds a key but no master-signed certificate for
// it yet. The auth server issues those; this module asks it with "GetPublicKey" over the auth
// client's session, promotes a Pending owner when a certificate for exactly its key arrives,
// re-checks the stored certificates at start, and fetches the mail certificates of enrolled
// share recipients. The reply callback only stages the bytes:
// every change of the owner list happens in OwnerTrust_CloudSync_Work.
#include <cstring>
#include <new>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/vUzuSession.h"

namespace {
constexpr const char* kTag = "OwnerTrust";
constexpr uint64_t kFirstPollMs = 30000;
constexpr uint64_t kNextCandidateMs = 10000;
constexpr uint64_t kRestMs = 900000;
constexpr uint32_t kMaxStaged = 1024;

uint64_t s_NextPoll = 0;
int32_t s_OwnerCursor = 0;
uint64_t s_ShareNextPoll = 0;
int32_t s_ShareCursor = 0;
uuid s_SharePolled = {};
uint8_t s_PollInFlight = 0;
uint8_t* s_StagedCert = nullptr;
uint16_t s_StagedCertSize = 0;
uint8_t s_StagedIsShare = 0;
uint8_t s_BootVerifyDeferred = 0;
uint32_t s_DeniedCerts = 0;

void DropStaged()
{
    delete[] s_StagedCert;
    s_StagedCert = nullptr;
    s_StagedCertSize = 0;
    s_StagedIsShare = 0;
}

vUzuSession* Online() { return g_AuthClient ? g_AuthClient->session : nullptr; }

bool IsPending(int32_t index)
{
    OwnerTrustOwnerInfo info;
    return OwnerTrust_GetOwner(index, &info) == 0 && info.state == OwnerTrustOwnerState_Pending;
}

bool AnyPending()
{
    for (int32_t i = 0; i < OwnerTrust_OwnerCount(); i++)
        if (IsPending(i)) return true;
    return false;
}

int ReplyCallback(void* user, uint32_t event, ComMessage* request, ComMessage* answer, uint64_t now)
{
    if (event == ComMessage_Event_REMOVED) {
        s_PollInFlight = 0;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || !answer) return 0;
    s_PollInFlight = 0;
    Buffer* b = &answer->body;
    uint8_t version = 0;
    int8_t status = 0;
    if (Buffer_ReadUInt8(b, &version) != 0) return 1;
    if (version != 1) {
        NLOG_WRN(kTag, "GetPublicKey: unknown response version %u", unsigned(version));
        return 1;
    }
    if (Buffer_ReadInt8(b, &status) != 0 || status != 0) return 1;
    uint32_t n = b->unread;
    if (n < 1 || n > kMaxStaged) {
        NLOG_WRN(kTag, "GetPublicKey: refusing a %u byte payload", unsigned(n));
        return 1;
    }
    uint8_t* copy = new (std::nothrow) uint8_t[n];
    if (!copy) return 1;
    memcpy(copy, Buffer_GetReadPtr(b), n);
    DropStaged();
    s_StagedCert = copy;
    s_StagedCertSize = uint16_t(n);
    s_StagedIsShare = user != nullptr;
    return 1;
}

// 0 sent; negative when it could not be.
int32_t SendGetPublicKey(vUzuSession* session, const uint8_t id[16], void* kind)
{
    ComMessage* m = nullptr;
    if (vUzuSession_CreateMessage(session, nullptr, ComMessage_Type_Request, "GetPublicKey", -1, &m) != 0) return -1;
    if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddBuffer(&m->body, id, 16) != 0 ||
        vUzuSession_SendMessage(session, m, 4000, 4, ReplyCallback, kind) != 0) {
        vUzuSession_DestroyMessage(session, m);
        return -2;
    }
    s_PollInFlight = 1;
    return 0;
}

void ProcessStaged()
{
    if (!s_StagedCert) return;
    uint8_t* bytes = s_StagedCert;
    uint16_t size = s_StagedCertSize;
    uint8_t isShare = s_StagedIsShare;
    s_StagedCert = nullptr;
    s_StagedCertSize = 0;
    s_StagedIsShare = 0;
    ComPublicKey cert;
    ComPublicKey_Initialize(&cert, nullptr, 0);
    int32_t r = OwnerTrust_Key_FromBlob(&cert, bytes, size);
    delete[] bytes;
    if (r < 0) {
        NLOG_WRN(kTag, "GetPublicKey: could not parse the returned key (%i)", r);
    } else if (!isShare) {
        OwnerTrust_PromotePendingWithCert(&cert);
    } else if (memcmp(cert.id.bytes, s_SharePolled.bytes, 16) == 0) {
        OwnerTrust_Share_StoreMailCert(&cert);
    } else {
        NLOG_WRN(kTag, "GetPublicKey: share reply names %s, asked for %s — dropped", cert.id.text, s_SharePolled.text);
    }
    ComPublicKey_Dispose(&cert);
}

void OwnerPoll(uint64_t now, vUzuSession* session)
{
    if (!AnyPending()) {
        s_NextPoll = 0;
        s_OwnerCursor = 0;
        return;
    }
    if (s_NextPoll == 0) {
        s_NextPoll = now + kFirstPollMs;
        return;
    }
    if (now < s_NextPoll) return;
    int32_t count = OwnerTrust_OwnerCount();
    int32_t found = -1;
    for (int32_t i = s_OwnerCursor; i < count && found < 0; i++)
        if (IsPending(i)) found = i;
    if (found < 0) {
        s_OwnerCursor = 0;
        s_NextPoll = now + kRestMs;
        return;
    }
    s_OwnerCursor = found + 1;
    OwnerTrustOwnerInfo info;
    OwnerTrust_GetOwner(found, &info);
    if (SendGetPublicKey(session, info.uuid, nullptr) != 0) {
        s_NextPoll = now + kRestMs;
        return;
    }
    bool more = false;
    for (int32_t i = found + 1; i < count && !more; i++) more = IsPending(i);
    if (more) {
        s_NextPoll = now + kNextCandidateMs;
    } else {
        s_OwnerCursor = 0;
        s_NextPoll = now + kRestMs;
    }
}
// The mail certificates of enrolled share recipients, one recipient per request.
void SharePoll(uint64_t now, vUzuSession* session)
{
    if (s_ShareNextPoll == 0) {
        s_ShareNextPoll = now + kFirstPollMs;
        return;
    }
    if (now < s_ShareNextPoll || s_PollInFlight) return;
    uuid next;
    if (OwnerTrust_Share_NextUnverifiedMail(&s_ShareCursor, &next) != 1) {
        s_ShareCursor = 0;
        s_ShareNextPoll = now + kRestMs;
        return;
    }
    s_SharePolled = next;
    s_ShareNextPoll = now + (SendGetPublicKey(session, next.bytes, &s_SharePolled) == 0 ? kNextCandidateMs : kRestMs);
}
}  // namespace

uint32_t OwnerTrust_CloudSync_GetDeniedCerts() { return s_DeniedCerts; }

void OwnerTrust_CloudSync_KickShareSync()
{
    s_ShareNextPoll = 0;
    s_ShareCursor = 0;
}

void OwnerTrust_CloudSync_Dispose()
{
    DropStaged();
    s_NextPoll = s_ShareNextPoll = 0;
    s_OwnerCursor = s_ShareCursor = 0;
    s_PollInFlight = 0;
    s_BootVerifyDeferred = 0;
}

uint64_t OwnerTrust_CloudSync_Work(uint64_t now)
{
    if (s_BootVerifyDeferred && OwnerTrust_GetState() == OwnerTrustState_Owned && g_SystemTimeMS_IsSet)
        OwnerTrust_CloudSync_BootVerify();
    ProcessStaged();
    OwnerTrustState state = OwnerTrust_GetState();
    if (state == OwnerTrustState_Unowned) {
        s_NextPoll = s_ShareNextPoll = 0;
        s_OwnerCursor = 0;
        return 0;
    }
    vUzuSession* session = Online();
    if (!session) {
        s_NextPoll = s_ShareNextPoll = 0;
        s_PollInFlight = 0;
        return 0;
    }
    if (s_PollInFlight) return 0;
    OwnerPoll(now, session);
    if (state == OwnerTrustState_Owned) SharePoll(now, session);
    else s_ShareNextPoll = 0;
    if (s_PollInFlight) return 0;
    uint64_t next = s_NextPoll;
    if (state == OwnerTrustState_Owned && s_ShareNextPoll && (next == 0 || s_ShareNextPoll < next)) next = s_ShareNextPoll;
    return next;
}

int32_t OwnerTrust_PromotePendingWithCert(ComPublicKey* cert)
{
    if (!cert) return -2;
    if (OwnerTrust_GetState() == OwnerTrustState_Unowned) return -1;
    int32_t r = OwnerTrust_VerifyOwnerCert(cert);
    if (r != 0) {
        if (r != -9) NLOG_WRN(kTag, "Owner cert rejected by the masterkey chain check: %i", r);
        return -2;
    }
    int32_t index = OwnerTrust_FindOwner(cert->id.bytes);
    if (index < 0) {
        s_DeniedCerts++;
        NLOG_WRN(kTag, "Refused a masterkey-signed cert for %s: this device is owned by other identities (deniedCerts=%u)",
                 cert->id.text, s_DeniedCerts);
        return -3;
    }
    if (!IsPending(index)) return -1;
    ComPublicKey* pending = nullptr;
    r = OwnerTrust_GetOwnerKey(index, &pending);
    if (r != 0 || !pending) {
        NLOG_ERR(kTag, "Pending owner %s has no readable pending key (%i) — refusing to promote", cert->id.text, r);
        ComPublicKey_DisposePtr(&pending);
        return -3;
    }
    int32_t matches = OwnerTrust_CertMatchesPending(cert, pending);
    ComPublicKey_DisposePtr(&pending);
    if (!matches) {
        s_DeniedCerts++;
        NLOG_WRN(kTag,
                 "Refused a masterkey-signed cert for %s: it does not match the pending key of that owner (deniedCerts=%u)",
                 cert->id.text, s_DeniedCerts);
        return -3;
    }
    r = OwnerTrust_SetVerifiedOwner(cert);
    if (r != 0) {
        NLOG_ERR(kTag, "Could not persist the verified owner (%i) — staying Pending, will retry", r);
        return -4;
    }
    OwnerTrust_Authorize_InvalidatePin();
    return 0;
}

int32_t OwnerTrust_CloudSync_BootVerify()
{
    if (OwnerTrust_GetState() != OwnerTrustState_Owned) return 0;
    int32_t downgraded = 0, deferred = 0;
    for (int32_t i = 0; i < OwnerTrust_OwnerCount(); i++) {
        OwnerTrustOwnerInfo info;
        if (OwnerTrust_GetOwner(i, &info) != 0 || info.state != OwnerTrustOwnerState_Verified) continue;
        uuid id;
        uuid_Set(&id, info.uuid);
        ComPublicKey* cert = nullptr;
        int32_t r = OwnerTrust_GetOwnerKey(i, &cert);
        if (r != 0 || !cert) {
            NLOG_ERR(kTag, "Verified owner %s with no readable owner cert (%i) — downgrading to Pending", id.text, r);
        } else {
            r = OwnerTrust_VerifyOwnerCert(cert);
            if (r == 0 || r == -9) {
                deferred += r == -9;
                ComPublicKey_DisposePtr(&cert);
                continue;
            }
            NLOG_WRN(kTag,
                     "STORED OWNER CERT FOR %s FAILED RE-VERIFICATION AGAINST THE MASTERKEY (%i) — downgrading that "
                     "owner to Pending",
                     id.text, r);
        }
        ComPublicKey_DisposePtr(&cert);
        OwnerTrust_DowngradeOwner(info.uuid);
        downgraded++;
    }
    OwnerTrust_Authorize_InvalidatePin();
    if (downgraded) {
        s_BootVerifyDeferred = 0;
        ComPublicKey* first = nullptr;
        if (OwnerTrust_OwnerCount() > 0 && OwnerTrust_GetPendingKey(&first) != 0)
            NLOG_ERR(kTag,
                     "Downgraded but no pending key remains — the device is unusable remotely until a factory reset "
                     "(PP §13)");
        ComPublicKey_DisposePtr(&first);
        return -1;
    }
    s_BootVerifyDeferred = deferred ? 1 : 0;
    return deferred ? -2 : 1;
}
