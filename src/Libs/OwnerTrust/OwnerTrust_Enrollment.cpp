// Libs/OwnerTrust/OwnerTrust_Enrollment.cpp
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"

#include <jansson.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/WAllocator.h"
#include "TuloCore.h"

namespace {

const char* kTag = "OwnerTrust";

enum { kStackScratch = 448, kDirAppToUnit = 1, kDirUnitToApp = 2 };

EnrollmentState s_Enroll;
int32_t s_Mtu = OwnerTrust_ENROLL_MTU_MIN;
uint8_t* s_TxSlot;
uint8_t s_Initialized;
int32_t (*s_Predicate)(void*);
void* s_PredicateCtx;
uint32_t s_PakeFails;
uint64_t s_BackoffTill;
int32_t s_BleRole;

void Wipe(void* p, size_t n) { mbedtls_platform_zeroize(p, n); }

constexpr const char* kRequests[] = {"OtParams", "OtPake1",        "OtPake3",   "OtClaim",       "OtOwnerAdd",
                                     "OtOwnerRemove", "OtInfo", "OtSetNetwork", "OtWifiConnect"};

bool IsRequest(const char* name)
{
    for (const char* r : kRequests)
        if (strcmp(r, name) == 0) return true;
    return false;
}

bool Active() { return s_Enroll.phase >= EnrollmentPhase_ParamsSent && s_Enroll.phase <= EnrollmentPhase_SecureClaimed; }

void ClearState()
{
    Wipe(&s_Enroll, sizeof s_Enroll);
    s_Enroll.txSlot = s_TxSlot;
}

void DropReply()
{
    if (s_TxSlot) Wipe(s_TxSlot, size_t(s_Mtu));
    s_Enroll.txLength = 0;
    s_Enroll.txName[0] = 0;
}

// Leaves no key, PAKE state or queued reply in memory; a new "OtParams" starts over.
int32_t Fail()
{
    OwnerTrust_Passcode_EndSession(&s_Enroll.pake);
    Wipe(s_Enroll.sessionKey, sizeof s_Enroll.sessionKey);
    DropReply();
    s_Enroll.sealed = 0;
    s_Enroll.phase = EnrollmentPhase_Failed;
    s_Enroll.attestPending = 0;
    return -1;
}

int32_t Queue(const char* name, const uint8_t* payload, int32_t length)
{
    if (strlen(name) >= sizeof s_Enroll.txName || length < 0 || length > s_Mtu || !s_TxSlot) return -1;
    if (length) memcpy(s_TxSlot, payload, size_t(length));
    s_Enroll.txLength = length;
    snprintf(s_Enroll.txName, sizeof s_Enroll.txName, "%s", name);
    return 0;
}

void Nonce(uint8_t direction, uint64_t counter, uint8_t out[13])
{
    out[0] = direction;
    for (int i = 0; i < 8; i++) out[1 + i] = uint8_t(counter >> (56 - 8 * i));
    memset(out + 9, 0, 4);
}

// Scratch of s_Mtu bytes: on the stack up to 448, else from the heap; wiped on release.
struct Scratch {
    uint8_t stack[kStackScratch];
    uint8_t* p;
    int32_t size;
    Scratch() : p(stack), size(kStackScratch)
    {
        if (s_Mtu > kStackScratch) {
            p = static_cast<uint8_t*>(WAllocator_Alloc(s_Mtu));
            size = p ? s_Mtu : 0;
        }
    }
    ~Scratch()
    {
        if (p) Wipe(p, size_t(size));
        if (p && p != stack) WAllocator_Free(p);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// Seals a reply into the slot: counter, ciphertext, tag. Failing fails the session.
int32_t QueueSealed(const char* name, const uint8_t* plain, int32_t length)
{
    if (!s_Enroll.sealed || length < 0 || length > s_Mtu - OwnerTrust_SEAL_OVERHEAD) return Fail();
    Scratch out;
    if (!out.size) return Fail();
    uint8_t nonce[13];
    Nonce(kDirUnitToApp, s_Enroll.txCounter, nonce);
    for (int i = 0; i < 8; i++) out.p[i] = uint8_t(s_Enroll.txCounter >> (56 - 8 * i));
    if (MatterCrypto_AES128CCM_Encrypt(s_Enroll.sessionKey + 16, nonce, 13, reinterpret_cast<const uint8_t*>(name),
                                       uint32_t(strlen(name)), plain, uint32_t(length), out.p + 8, out.p + 8 + length,
                                       16) != 0 ||
        Queue(name, out.p, length + OwnerTrust_SEAL_OVERHEAD) != 0)
        return Fail();
    s_Enroll.txCounter++;
    return 0;
}

int32_t QueueStatus(uint8_t status, uint64_t now)
{
    ClearState();
    s_Enroll.lastActivity = now;
    return Queue("OtStatus", &status, 1) == 0 ? 1 : Fail();
}

uint64_t Backoff(uint32_t failures)
{
    // Doubling from 10 s is over the 300 s cap from the sixth failure on: the shift stays small.
    uint32_t exponent = std::min<uint32_t>(failures - 1, 8);
    return std::min<uint64_t>(uint64_t(OwnerTrust_BACKOFF_FIRST_MS) << exponent, OwnerTrust_BACKOFF_MAX_MS);
}

int32_t OnParams(uint64_t now)
{
    if (s_Predicate && !s_Predicate(s_PredicateCtx)) return Fail();
    if (!OwnerTrust_Passcode_IsProvisioned()) return QueueStatus(OtStatus_NotProvisioned, now);
    if (s_BackoffTill && now < s_BackoffTill) return QueueStatus(OtStatus_BackingOff, now);
    OwnerTrust_Enrollment_Reset();
    int32_t r = OwnerTrust_Passcode_BeginSession(&s_Enroll.pake);
    if (r != 0) {
        NLOG_WRN(kTag, "Enrollment: BeginSession refused (%i)", r);
        return QueueStatus(OtStatus_NotProvisioned, now);
    }
    const CommissioningVerifier& v = s_Enroll.pake.verifier;
    uint8_t payload[1 + OwnerTrust_MAX_SALT + 4];
    payload[0] = v.saltLen;
    memcpy(payload + 1, v.salt, v.saltLen);
    for (int i = 0; i < 4; i++) payload[1 + v.saltLen + i] = uint8_t(v.iterations >> (24 - 8 * i));
    if (Queue("OtParamsRsp", payload, 1 + v.saltLen + 4) != 0) return Fail();
    s_Enroll.phase = EnrollmentPhase_ParamsSent;
    s_Enroll.lastActivity = now;
    return 1;
}

int32_t OnPake1(const uint8_t* payload, int32_t length, uint64_t now)
{
    if (s_Enroll.phase != EnrollmentPhase_ParamsSent || length != 65) return Fail();
    uint8_t reply[OwnerTrust_PAKE_REPLY];
    int32_t n = 0;
    int32_t r = OwnerTrust_Passcode_Step(&s_Enroll.pake, payload, length, reply, &n);
    if (r != 0 || n != OwnerTrust_PAKE_REPLY || Queue("OtPake2", reply, n) != 0) {
        Wipe(reply, sizeof reply);
        return Fail();
    }
    Wipe(reply, sizeof reply);
    s_Enroll.phase = EnrollmentPhase_Pake2Sent;
    s_Enroll.lastActivity = now;
    return 1;
}

int32_t OnPake3(const uint8_t* payload, int32_t length, uint64_t now)
{
    if (s_Enroll.phase != EnrollmentPhase_Pake2Sent || length != 32) return Fail();
    uint8_t unused[OwnerTrust_PAKE_REPLY];
    int32_t n = 0;
    int32_t r = OwnerTrust_Passcode_Step(&s_Enroll.pake, payload, length, unused, &n);
    if (r != 0) {
        s_PakeFails = std::min<uint32_t>(s_PakeFails + 1, OwnerTrust_MAX_PAKE_FAILS);
        uint64_t backoff = Backoff(s_PakeFails);
        s_BackoffTill = now + backoff;
        NLOG_WRN(kTag, "Enrollment: PAKE confirmation failed (%i); backing off %u s", r, unsigned(backoff / 1000));
        Fail();
        s_Enroll.lastActivity = now;
        uint8_t status = OtStatus_ConfirmFailed;
        Queue("OtStatus", &status, 1);
        return -1;
    }
    if (OwnerTrust_Passcode_SessionKey(&s_Enroll.pake, s_Enroll.sessionKey) != 0) return Fail();
    s_PakeFails = 0;
    s_BackoffTill = 0;
    s_Enroll.sealed = 1;
    uint8_t status = OtStatus_Confirmed;
    if (Queue("OtStatus", &status, 1) != 0) return Fail();
    s_Enroll.phase = EnrollmentPhase_Secure;
    s_Enroll.attestPending = 1;
    s_Enroll.lastActivity = now;
    return 1;
}

// A parsed owner key offered in a request; disposed on every path.
struct OfferedKey {
    ComPublicKey key;
    int32_t parsed;
    OfferedKey(const uint8_t* bytes, int32_t length, int32_t allowSigned)
    {
        ComPublicKey_Initialize(&key, nullptr, 0);
        parsed = OwnerTrust_Key_ParseOwnerKey(&key, bytes, length, allowSigned);
    }
    ~OfferedKey() { ComPublicKey_Dispose(&key); }
    OfferedKey(const OfferedKey&) = delete;
    OfferedKey& operator=(const OfferedKey&) = delete;
};

int32_t Ack(const char* name, uint8_t status, const uint8_t id[16])
{
    uint8_t out[17] = {status};
    if (id) memcpy(out + 1, id, 16);
    return QueueSealed(name, out, 17);
}

int32_t OnClaim(const uint8_t* plain, int32_t length)
{
    int32_t multi = OwnerTrust_Module_MultiOwner();
    uint8_t status;
    const uint8_t* granted = nullptr;
    uint8_t id[16] = {};
    if (s_Enroll.claimDone || (!multi && OwnerTrust_GetState() != OwnerTrustState_Unowned)) {
        status = OtClaim_Taken;
    } else if (!OwnerTrust_UM_IsOpen()) {
        status = OtClaim_WindowClosed;
    } else {
        OfferedKey k(plain, length, multi);
        if (k.parsed != 0) {
            NLOG_WRN(kTag, "Enrollment: owner key intake refused (%i)", k.parsed);
            status = OtClaim_KeyRefused;
        } else if (multi) {
            int32_t r = OwnerTrust_AddOwner(&k.key);
            if (r == 0 || r == -3) {
                status = OtClaim_Claimed;
            } else if (r == -4 || r == -6) {
                status = OtClaim_KeyRefused;
            } else {
                NLOG_ERR(kTag, "Enrollment: could not add the owner (%i)", r);
                status = OtClaim_NotStored;
            }
        } else {
            int32_t r = OwnerTrust_SetPendingOwner(&k.key);
            if (r != 0) {
                NLOG_ERR(kTag, "Enrollment: could not persist the pending owner (%i)", r);
                status = OtClaim_NotStored;
            } else {
                status = OtClaim_Claimed;
                OwnerTrust_UM_CloseOnClaim();
            }
        }
        if (status == OtClaim_Claimed) {
            memcpy(id, k.key.id.bytes, 16);
            granted = id;
        }
    }
    s_Enroll.claimDone = 1;
    if (granted) s_Enroll.ownerChanged = 1;
    s_Enroll.phase = multi ? EnrollmentPhase_Secure : EnrollmentPhase_SecureClaimed;
    return Ack("OtClaimAck", status, granted);
}

int32_t OnOwnerAdd(const uint8_t* plain, int32_t length)
{
    if (length < 1 || length > 1024) return Fail();
    if (!OwnerTrust_Module_MultiOwner()) return Ack("OtOwnerAck", OtOwner_SingleOwner, nullptr);
    if (!OwnerTrust_UM_IsOpen()) return Ack("OtOwnerAck", OtOwner_WindowClosed, nullptr);
    OfferedKey k(plain, length, 1);
    if (k.parsed != 0) {
        NLOG_WRN(kTag, "Enrollment: OtOwnerAdd intake refused (%i)", k.parsed);
        return Ack("OtOwnerAck", OtOwner_KeyRefused, nullptr);
    }
    int32_t r = OwnerTrust_AddOwner(&k.key);
    uint8_t status;
    if (r == 0) {
        OwnerTrustOwnerInfo info;
        int32_t slot = OwnerTrust_FindOwner(k.key.id.bytes);
        bool verified = slot >= 0 && OwnerTrust_GetOwner(slot, &info) == 0 && info.state == OwnerTrustOwnerState_Verified;
        status = verified ? OtOwner_AddedVerified : OtOwner_AddedPending;
        s_Enroll.ownerChanged = 1;
    } else {
        status = r == -3 ? OtOwner_AlreadyOwner : (r == -4 || r == -6) ? OtOwner_KeyRefused : r == -7 ? OtOwner_ListFull : OtOwner_Failed;
        NLOG_WRN(kTag, "Enrollment: OtOwnerAdd for %s refused (%i -> status %i)", k.key.id.text, r, int(status));
    }
    return Ack("OtOwnerAck", status, k.key.id.bytes);
}

int32_t OnOwnerRemove(const uint8_t* plain, int32_t length)
{
    if (length != 16) return Fail();
    if (!OwnerTrust_Module_MultiOwner()) return Ack("OtOwnerAck", OtOwner_SingleOwner, plain);
    if (!OwnerTrust_UM_IsOpen()) return Ack("OtOwnerAck", OtOwner_WindowClosed, plain);
    int32_t r = OwnerTrust_RemoveOwner(plain);
    uint8_t status = r == 0 ? OtOwner_AddedVerified : r == -1 ? OtOwner_NotOwner : OtOwner_Failed;
    if (status == OtOwner_Failed) {
        char text[37];
        uuid_ToString(plain, text);
        NLOG_WRN(kTag, "Enrollment: OtOwnerRemove for %s refused (%i -> status %i)", text, r, int(status));
    }
    return Ack("OtOwnerAck", status, plain);
}

int32_t OnInfo()
{
    Scratch out;
    if (!out.size) return Fail();
    const int32_t limit = s_Mtu - OwnerTrust_SEAL_OVERHEAD;
    int32_t n = 0;
    auto put = [&](const void* p, int32_t len) {
        if (n + len > limit) return false;
        memcpy(out.p + n, p, size_t(len));
        n += len;
        return true;
    };
    uuid device;
    ComID_ToUUID(&g_TuloCore.deviceId, &device);
    uint8_t network[16] = {};
    if (g_TuloCore.networkId.type == ComValue_Type_UUID) memcpy(network, g_TuloCore.networkId.value.UUID, 16);
    const char* name = "";
    json_t* config = nullptr;
    if (TuloCore_ReadConfig(&config) == 0 && config) {
        const char* s = json_string_value(json_object_get(config, "name"));
        if (s) name = s;
    }
    uint8_t nameLen = uint8_t(std::min<size_t>(strlen(name), OwnerTrust_MAX_MAIL));
    uint8_t state = uint8_t(OwnerTrust_GetState());
    uint8_t count = uint8_t(OwnerTrust_OwnerCount());
    bool ok = put(device.bytes, 16) && put(network, 16) && put(&state, 1) && put(&nameLen, 1) && put(name, nameLen) &&
              put(&count, 1);
    if (config) json_decref(config);
    for (int32_t i = 0; ok && i < count; i++) {
        OwnerTrustOwnerInfo info;
        if (OwnerTrust_GetOwner(i, &info) != 0) return Fail();
        uint8_t head[3] = {info.keyType, uint8_t(info.state), uint8_t(strnlen(info.mail, OwnerTrust_MAX_MAIL))};
        ok = put(info.uuid, 16) && put(head, 3) && put(info.mail, head[2]);
    }
    if (!ok) return Fail();
    return QueueSealed("OtInfoRsp", out.p, n);
}

int32_t OnSetNetwork(const uint8_t* plain, int32_t length)
{
    uint8_t status;
    if (!OwnerTrust_UM_IsOpen() && !s_Enroll.ownerChanged) {
        status = OtSetNetwork_NotAllowed;
    } else if (length != 16) {
        NLOG_WRN(kTag, "Enrollment: OtSetNetwork refused — %i byte payload, expected %i", length, 16);
        status = OtSetNetwork_BadId;
    } else if (!uuid_ValidateData(plain, 16)) {
        NLOG_WRN(kTag, "Enrollment: OtSetNetwork refused — all-zero network id");
        status = OtSetNetwork_BadId;
    } else {
        status = TuloCore_SetNetworkId(plain) == 0 ? OtSetNetwork_Set : OtSetNetwork_NotStored;
    }
    int32_t r = QueueSealed("OtSetNetworkAck", &status, 1);
    if (r == 0 && status == OtSetNetwork_Set) TuloCore_Reboot(OwnerTrust_NETWORK_REBOOT_MS, TuloCoreRebootReason_NetworkSet);
    return r;
}

int32_t OnWifi(uint8_t* plain, int32_t length)
{
    if (length < 2) return Fail();
    int32_t ssidLen = plain[0];
    if (ssidLen > 32 || 1 + ssidLen >= length) return Fail();
    int32_t passLen = plain[1 + ssidLen];
    if (passLen > 64 || length != ssidLen + passLen + 2) return Fail();
    Wipe(plain + 2 + ssidLen, size_t(passLen));  // this unit configures no radio
    uint8_t status = 2;
    return QueueSealed("OtWifiAck", &status, 1);
}

int32_t OnSealed(const char* name, const uint8_t* payload, int32_t length, uint64_t now)
{
    if ((s_Enroll.phase != EnrollmentPhase_Secure && s_Enroll.phase != EnrollmentPhase_SecureClaimed) ||
        !s_Enroll.sealed || length < OwnerTrust_SEAL_OVERHEAD || length - OwnerTrust_SEAL_OVERHEAD > s_Mtu - OwnerTrust_SEAL_OVERHEAD)
        return Fail();
    uint64_t counter = 0;
    for (int i = 0; i < 8; i++) counter = counter << 8 | payload[i];
    if (counter < s_Enroll.rxCounter) return Fail();  // replays and reordering
    // The lowest counter accepted next would wrap to 0 and let every counter in again.
    if (counter == UINT64_MAX) return Fail();
    Scratch plain;
    if (!plain.size) return Fail();
    int32_t plainLen = length - OwnerTrust_SEAL_OVERHEAD;
    uint8_t nonce[13];
    Nonce(kDirAppToUnit, counter, nonce);
    if (MatterCrypto_AES128CCM_Decrypt(s_Enroll.sessionKey, nonce, 13, reinterpret_cast<const uint8_t*>(name),
                                       uint32_t(strlen(name)), payload + 8, uint32_t(plainLen), payload + 8 + plainLen,
                                       16, plain.p) != 0)
        return Fail();
    s_Enroll.rxCounter = counter + 1;
    s_Enroll.lastActivity = now;
    int32_t r;
    if (strcmp(name, "OtClaim") == 0) r = OnClaim(plain.p, plainLen);
    else if (strcmp(name, "OtOwnerAdd") == 0) r = OnOwnerAdd(plain.p, plainLen);
    else if (strcmp(name, "OtOwnerRemove") == 0) r = OnOwnerRemove(plain.p, plainLen);
    else if (strcmp(name, "OtInfo") == 0) r = OnInfo();
    else if (strcmp(name, "OtSetNetwork") == 0) r = OnSetNetwork(plain.p, plainLen);
    else r = OnWifi(plain.p, plainLen);
    return r < 0 ? -1 : 1;
}

}  // namespace

int32_t OwnerTrust_Enrollment_Init()
{
    ClearState();
    if (!s_TxSlot) {
        s_TxSlot = static_cast<uint8_t*>(WAllocator_Calloc(s_Mtu));
        if (!s_TxSlot) {
            NLOG_ERR(kTag, "Enrollment: could not allocate the %i byte TX slot", s_Mtu);
            return -1;
        }
    }
    s_Enroll.txSlot = s_TxSlot;
    s_Initialized = 1;
    return 0;
}

void OwnerTrust_Enrollment_Reset()
{
    OwnerTrust_Passcode_EndSession(&s_Enroll.pake);
    DropReply();
    ClearState();
}

int32_t OwnerTrust_Enrollment_SessionActive() { return Active() ? 1 : 0; }

int32_t OwnerTrust_Enrollment_SetMtu(int32_t mtu)
{
    if (mtu < OwnerTrust_ENROLL_MTU_MIN || mtu > OwnerTrust_ENROLL_MTU_MAX) return -1;
    if (Active()) return -2;
    if (mtu == s_Mtu && s_TxSlot) return 0;
    uint8_t* slot = static_cast<uint8_t*>(WAllocator_Calloc(mtu));
    if (!slot) return -3;
    if (s_TxSlot) {
        Wipe(s_TxSlot, size_t(s_Mtu));
        WAllocator_Free(s_TxSlot);
    }
    s_TxSlot = slot;
    s_Mtu = mtu;
    s_Enroll.txSlot = slot;
    s_Enroll.txLength = 0;
    s_Enroll.txName[0] = 0;
    return 0;
}

int32_t OwnerTrust_Enrollment_GetMtu() { return s_Mtu; }

int32_t OwnerTrust_Enrollment_SetTransportPredicate(int32_t (*callback)(void* ctx), void* ctx)
{
    s_Predicate = callback;
    s_PredicateCtx = callback ? ctx : nullptr;
    return 0;
}

const EnrollmentState* OwnerTrust_Enrollment_State() { return &s_Enroll; }
uint32_t OwnerTrust_Enrollment_PakeFails() { return s_PakeFails; }
uint64_t OwnerTrust_Enrollment_BackoffTill() { return s_BackoffTill; }

int32_t OwnerTrust_Enrollment_MessageReceived(ComMessage* message, uint64_t now)
{
    if (!message) return 0;
    if (!s_Initialized && OwnerTrust_Enrollment_Init() != 0) return -1;
    if (message->method.type != ComValue_Type_STRING) return 0;
    const char* name = message->method.value.STRING;
    if (!IsRequest(name)) return 0;
    // The body from the read cursor: a received message's buffer may still hold its header.
    const uint8_t* body = Buffer_GetReadPtr(&message->body);
    int32_t length = int32_t(message->body.unread);
    if (!body || length < 1 || body[0] != 1) return Fail();
    const uint8_t* payload = body + 1;
    length -= 1;
    if (Active() && now > s_Enroll.lastActivity + OwnerTrust_ENROLL_IDLE_MS) OwnerTrust_Enrollment_Reset();
    if (strcmp(name, "OtParams") == 0) return OnParams(now);
    if (strcmp(name, "OtPake1") == 0) return OnPake1(payload, length, now);
    if (strcmp(name, "OtPake3") == 0) return OnPake3(payload, length, now);
    return OnSealed(name, payload, length, now);
}

int32_t OwnerTrust_Enrollment_NextMessage(ComMessage* message, uint64_t now)
{
    if (!s_Initialized || !message) return 0;
    if (Active() && now > s_Enroll.lastActivity + OwnerTrust_ENROLL_IDLE_MS) {
        OwnerTrust_Enrollment_Reset();
        return 0;
    }
    if (!s_Enroll.txLength && s_Enroll.attestPending && s_Enroll.phase == EnrollmentPhase_Secure) {
        s_Enroll.attestPending = 0;
        const uint8_t zeros[4] = {};
        if (QueueSealed("OtAttest", zeros, 4) != 0) return 0;
    }
    if (!s_Enroll.txName[0]) return 0;
    int ok = ComMessage_SetMethodString(message, s_Enroll.txName) == 0;
    Buffer_Reset(&message->body);
    ok = ok && Buffer_AddUInt8(&message->body, 1) == 0 &&
         (s_Enroll.txLength == 0 || Buffer_AddBuffer(&message->body, s_TxSlot, uint32_t(s_Enroll.txLength)) == 0);
    DropReply();
    if (!ok) return 0;
    s_Enroll.lastActivity = now;
    return 1;
}

int32_t TuloCore_BleRoleAcquire(int32_t role)
{
    if (role != 1 && role != 2) return -1;
    if (s_BleRole && s_BleRole != role) {
        NLOG_WRN(kTag, "BLE role %i refused: role %i holds the NimBLE host", role, s_BleRole);
        return -1;
    }
    s_BleRole = role;
    return 0;
}

void TuloCore_BleRoleRelease(int32_t role)
{
    if (s_BleRole == role) s_BleRole = 0;
}

int32_t TuloCore_BleRoleHolder() { return s_BleRole; }
