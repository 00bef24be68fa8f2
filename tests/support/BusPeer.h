// tests/support/BusPeer.h
// A peer on the controller's network, as the cloud would be, for tests on a started core: its own
// transport joined to "MainBus" as a further interface, a device, and a session under "Core" to
// one of the controller's sessions. Requests go out on it; their answers come back as JSON text.
#pragma once
#include <jansson.h>

#include <functional>
#include <string>

#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "TuloCore.h"

struct BusPeer {
    struct Reply {
        int responses = 0;
        std::string text;  // the answer's JSON, compact with sorted keys
        uint8_t decrypted = 0;
    };

    vUzuTransport* transport = nullptr;
    BridgeInterface* side = nullptr;
    vUzuDevice* device = nullptr;
    vUzuSession* session = nullptr;
    // One step of the pump, after the peer's and the bus's work: lets 5 ms pass (a sleep on the
    // real clock, an advance of a driven one) and runs whatever else the test needs.
    std::function<void()> step;

    ~BusPeer() { Close(); }

    // The session of that type on channel under "Core": 0, or the failing step.
    int Open(const char* sessionType, const ComValue& channel)
    {
        Bridge* bus = g_BusHandler->mainBus;
        if (vUzuTransport_InitializePtr(&transport) != 0) return -1;
        if (Bridge_CreateInterface(bus, "Peer", 1, &side) != 0) return -2;
        side->upper.user = transport;
        side->upper.NextMessage = vUzuTransport_NextMessage;
        side->upper.MessageReceived = vUzuTransport_MessageReceived;
        transport->lower.user = bus;
        transport->lower.GetMaxSize = Bridge_GetMaxSize;
        ComValue peerId{}, controllerId{}, function{};
        ComValue_Parse("UUID(c10dc10d-0000-4000-8000-00000000c10d)", &peerId);
        ComID_ToComValue(&g_TuloCore.deviceId, &controllerId);
        ComValue_SetString(&function, "Core", 1);
        if (vUzuTransport_CreateDevice(transport, &peerId, &g_TuloCore.networkId, &device) != 0) return -3;
        return vUzuDevice_CreateSession(device, sessionType, &function, &channel, &controllerId, &session) == 0 ? 0 : -4;
    }
    void Close()
    {
        if (device && session) vUzuDevice_DestroySession(device, session);
        session = nullptr;
        device = nullptr;
        if (side) Bridge_DestroyInterface(g_BusHandler->mainBus, &side);
        if (transport) vUzuTransport_DisposePtr(&transport);
    }
    // Runs the peer and the bus for up to ms, or until done.
    void Pump(int ms, const std::function<bool()>& done)
    {
        for (int t = 0; t < ms && !done(); t += 5) {
            uint64_t now = SystemMonotonicMS(nullptr);
            vUzuTransport_Work(transport, now);
            Bridge_Work(g_BusHandler->mainBus, now);
            if (step) step();
        }
    }
    // The session's AES key agreed within ms.
    bool Encrypt(int ms)
    {
        if (vUzuSession_Encrypt(session) != 0) return false;
        Pump(ms, [&] { return session->encryptState == vUzuSession_EncryptState_Established; });
        return session->encryptState == vUzuSession_EncryptState_Established;
    }
    // A request without a body and its answer within ms.
    Reply Ask(const char* method, int ms)
    {
        Reply reply;
        ComMessage* m = nullptr;
        if (vUzuSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, method, nullptr, &m) != 0 ||
            vUzuSession_SendMessage(session, m, (uint64_t)ms + 1000, 0, OnReply, &reply) != 0)
            return reply;
        Pump(ms, [&] { return reply.responses > 0; });
        return reply;
    }

private:
    static int OnReply(void* user, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
    {
        if (event != ComMessage_Event_RESPONSE || !answer) return 0;
        auto* r = static_cast<Reply*>(user);
        r->responses++;
        r->decrypted = answer->cryptography.AES_Decrypted;
        json_t* j = ComMessage_ReadJSON(answer);
        char* text = j ? json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
        r->text = text ? text : "";
        json_malloc_t m = nullptr;
        json_free_t f = nullptr;
        json_get_alloc_funcs(&m, &f);
        if (text) f(text);
        json_decref(j);
        return 1;
    }
};
