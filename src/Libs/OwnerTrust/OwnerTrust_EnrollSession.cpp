// Libs/OwnerTrust/OwnerTrust_EnrollSession.cpp
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollLabels.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"

namespace {

const char* kTag = "OwnerTrust";

uint8_t s_Open;
CloudClientSession* s_Session;
CloudClientNetwork* s_Network;
uuid s_NetId;
ComValue s_NetValue;
ComValue s_PeerId;
uint8_t s_Frame[OwnerTrust_ENROLL_FRAME];
uint8_t s_InReceive;
uint8_t s_CloseDeferred;

vUzuSession* Session() { return s_Session ? s_Session->session : nullptr; }

int32_t Predicate(void*) { return OwnerTrust_EnrollSession_TransportPredicate(); }

int Received(void* user, ComMessage* message, uint64_t now)
{
    return OwnerTrust_EnrollSession_Received(user, message, now);
}

void SendReplies(uint64_t now)
{
    vUzuSession* session = Session();
    for (int i = 0; session && i < OwnerTrust_ENROLL_REPLIES_PER_PASS; i++) {
        ComMessage out;
        ComMessage_Clear(&out);
        out.type = ComMessage_Type_UnAck;
        Buffer_Set(&out.body, s_Frame, sizeof s_Frame);
        if (OwnerTrust_Enrollment_NextMessage(&out, now) != 1) break;
        uint32_t length = out.body.length;
        if (s_PeerId.type == ComValue_Type_NONE || out.method.type != ComValue_Type_STRING) {
            NLOG_WRN(kTag, "EnrollSession: a reply with no bound peer was dropped");
            mbedtls_platform_zeroize(s_Frame, sizeof s_Frame);
            break;
        }
        ComMessage* m = nullptr;
        if (vUzuSession_CreateMessage(session, &s_PeerId, ComMessage_Type_UnAck, out.method.value.STRING, -1, &m) != 0 ||
            !m) {
            NLOG_WRN(kTag, "EnrollSession: could not create the outbound message (queue full?)");
            mbedtls_platform_zeroize(s_Frame, sizeof s_Frame);
            break;
        }
        int copied = Buffer_AddBuffer(&m->body, s_Frame, length);
        mbedtls_platform_zeroize(s_Frame, sizeof s_Frame);
        if (copied != 0) {
            vUzuSession_DestroyMessage(session, m);
            break;
        }
        int maxSize = session->device ? vUzuTransport_GetMaxSize(session->device->transport, m) : 500;
        int retries = int(length) > maxSize - 12 ? 3 : 1;
        int r = vUzuSession_SendMessage(session, m, 2000, retries, nullptr, nullptr);
        if (r != 0) {
            NLOG_WRN(kTag, "EnrollSession: vUzuSession_SendMessage(%s, %i B): %i", out.method.value.STRING, int(length), r);
            vUzuSession_DestroyMessage(session, m);
            break;
        }
    }
}

}  // namespace

int32_t OwnerTrust_EnrollSession_NetworkIdFromCode(const char* code, uuid* out)
{
    if (!out || !OwnerTrust_Passcode_IsCanonical(code)) return -1;
    uuid ns;
    if (uuid_Parse(&ns, OwnerTrust_ENROLL_NETWORK_NAMESPACE) != 0) return -2;
    return uuid_GenerateV5(out, ns.bytes, code, OwnerTrust_PASSCODE_LENGTH) == 0 ? 0 : -2;
}

int32_t OwnerTrust_EnrollSession_Open(const char* code)
{
    OwnerTrust_EnrollSession_Close();
    uuid id;
    if (OwnerTrust_EnrollSession_NetworkIdFromCode(code, &id) != 0) return -1;
    OwnerTrust_Enrollment_Reset();
    if (OwnerTrust_Enrollment_SetMtu(OwnerTrust_ENROLL_SESSION_MTU) != 0) {
        NLOG_ERR(kTag, "EnrollSession: could not set the session MTU");
        return -2;
    }
    ComValue net;
    ComValue_Clear(&net);
    net.type = ComValue_Type_UUID;
    net.size = 16;
    memcpy(net.value.UUID, id.bytes, 16);
    CloudClientNetwork* network = nullptr;
    if (!g_CloudClient || (CloudClient_GetNetwork(g_CloudClient, &net, &network) != 0 &&
                           CloudClient_NewNetwork(g_CloudClient, &net, &network) != 0)) {
        NLOG_WRN(kTag, "EnrollSession: no cloud client / could not join the temporary network");
        return -3;
    }
    ComValue function, channel;
    ComValue_SetString(&function, "OwnerTrust", 0);
    ComValue_Clear(&channel);
    channel.type = ComValue_Type_UI8;
    channel.size = 1;
    CloudClientSession* session = nullptr;
    if (CloudClientNetwork_OpenSession(network, &function, &channel, nullptr, &session) != 0 || !session ||
        !session->session) {
        NLOG_ERR(kTag, "EnrollSession: could not open the session");
        CloudClient_RemoveNetwork(g_CloudClient, &network);
        return -4;
    }
    vUzuSession* s = session->session;
    s->upper.user = s;
    s->upper.MessageReceived = Received;
    s->upper.NextMessage = nullptr;
    s->upper.JSONMessageReceived = nullptr;
    mbedtls_platform_zeroize(s_Frame, sizeof s_Frame);
    ComValue_Clear(&s_PeerId);
    s_Network = network;
    s_Session = session;
    s_NetId = id;
    s_NetValue = net;
    s_Open = 1;
    OwnerTrust_Enrollment_SetTransportPredicate(Predicate, nullptr);
    return 0;
}

void OwnerTrust_EnrollSession_Close()
{
    if (s_InReceive) {
        s_CloseDeferred = 1;
        return;
    }
    s_CloseDeferred = 0;
    if (!s_Open) return;
    OwnerTrust_Enrollment_Reset();
    OwnerTrust_Enrollment_SetTransportPredicate(nullptr, nullptr);
    if (vUzuSession* s = Session()) {
        s->upper.MessageReceived = nullptr;
        s->upper.NextMessage = nullptr;
        s->upper.user = nullptr;
    }
    mbedtls_platform_zeroize(s_Frame, sizeof s_Frame);
    ComValue_Clear(&s_PeerId);
    ComValue_Clear(&s_NetValue);
    uuid_Clear(&s_NetId);
    CloudClientNetwork* network = s_Network;
    s_Session = nullptr;
    s_Network = nullptr;
    s_Open = 0;
    CloudClient_RemoveNetwork(g_CloudClient, &network);
}

void OwnerTrust_EnrollSession_Work(uint64_t now)
{
    // The reply that caused the close (a claim's acknowledgement) still goes out first.
    if (s_CloseDeferred || (s_Open && !OwnerTrust_UM_IsOpen())) {
        if (s_Open) SendReplies(now);
        s_CloseDeferred = 0;
        OwnerTrust_EnrollSession_Close();
        return;
    }
    if (s_Open) SendReplies(now);
}

int32_t OwnerTrust_EnrollSession_IsOpen() { return s_Open; }

int32_t OwnerTrust_EnrollSession_TransportPredicate() { return s_Open; }

int32_t OwnerTrust_EnrollSession_HoldPredicate(void* ctx)
{
    (void)ctx;
    return OwnerTrust_Enrollment_SessionActive();
}

int32_t OwnerTrust_EnrollSession_GetNetworkId(uuid* out)
{
    if (!out || !s_Open) return -1;
    *out = s_NetId;
    return 0;
}

int32_t OwnerTrust_EnrollSession_Received(void* session, ComMessage* message, uint64_t now)
{
    if (!s_Open || !message || !OwnerTrust_UM_IsOpen()) return 0;
    if (message->network.type != ComValue_Type_UUID || memcmp(message->network.value.UUID, s_NetId.bytes, 16) != 0 ||
        message->src.type != ComValue_Type_UUID)
        return 0;
    if (s_PeerId.type != ComValue_Type_NONE && ComValue_Compare(&s_PeerId, &message->src) != 0) return 0;
    ComValue src = message->src;
    s_InReceive = 1;
    int32_t r = OwnerTrust_Enrollment_MessageReceived(message, now);
    s_InReceive = 0;
    if (r == 1 && s_PeerId.type == ComValue_Type_NONE && !s_CloseDeferred && s_Open) {
        s_PeerId = src;
        if (session) vUzuSession_SetRemoteID(static_cast<vUzuSession*>(session), &src);
    }
    return r > 0 ? 1 : 0;
}
