#include "Libs/vUzu/Client/CloudClientNetwork.h"

#include <cstring>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuTransport.h"

CloudClientNetwork* g_CloudNetwork = nullptr;

namespace {
constexpr const char* kTag = "CloudClientNetwork";
}

int CloudClientNetwork_Initialize(CloudClientNetwork* n, CloudClient* client, const ComValue* networkId)
{
    memset(n, 0, sizeof *n);
    n->client = client;
    if (networkId) n->networkId = *networkId;
    LinkedList_Initialize(&n->sessions);
    if (!client || !g_BusHandler || !g_BusHandler->mainBus) return -1;
    int r = vUzuTransport_CreateDevice(g_BusHandler->mainBus->transport, &client->localId, &n->networkId, &n->device);
    if (r != 0) {
        NLOG_ERR(kTag, "vUzuTransport_CreateDevice: %i", r);
        n->device = nullptr;
        return -1;
    }
    n->initialized = 1;
    return 0;
}

int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out)
{
    auto* n = static_cast<CloudClientNetwork*>(WAllocator_Alloc(sizeof(CloudClientNetwork)));
    if (!n) return -1;
    int r = CloudClientNetwork_Initialize(n, client, networkId);
    if (r != 0) {
        NLOG_ERR(kTag, "CloudClientNetwork_Initialize: %i", r);
        WAllocator_Free(n);
        return -2;
    }
    *out = n;
    return 0;
}

int CloudClientNetwork_InitializeGlobal(const ComValue* networkId)
{
    if (g_CloudNetwork) return 1;
    if (!g_CloudClient) return -1;
    int r = CloudClient_NewNetwork(g_CloudClient, networkId, &g_CloudNetwork);
    if (r != 0) {
        NLOG_ERR(kTag, "CloudClientNetwork_InitializePtr: %i", r);
        g_CloudNetwork = nullptr;
        return -2;
    }
    return 0;
}

void CloudClientNetwork_DisposeGlobal()
{
    if (!g_CloudNetwork) return;
    if (g_CloudClient) CloudClient_RemoveNetwork(g_CloudClient, &g_CloudNetwork);
    else CloudClientNetwork_DisposePtr(&g_CloudNetwork);
}

int CloudClientNetwork_OpenSession(CloudClientNetwork* n, const ComValue* function, const ComValue* channel,
                                   const ComValue* remoteId, CloudClientSession** out)
{
    CloudClientSession* s = nullptr;
    int r = CloudClientSession_InitializePtr(n, function, channel, remoteId, &s);
    if (r != 0) {
        NLOG_ERR(kTag, "CloudClientSession_InitializePtr: %i", r);
        return -1;
    }
    if (LinkedList_AddLast(&n->sessions, s) != 0) {
        CloudClientSession_DisposePtr(&s);
        return -1;
    }
    if (out) *out = s;
    return 0;
}

void CloudClientNetwork_CloseSession(CloudClientNetwork* n, CloudClientSession** s)
{
    if (!s || !*s) return;
    LinkedList_Remove(&n->sessions, *s);
    CloudClientSession_DisposePtr(s);
}

void CloudClientNetwork_Work(CloudClientNetwork* n, uint64_t now)
{
    for (LinkedListNode* node = n->sessions.first; node; node = node->next)
        CloudClientSession_Work(static_cast<CloudClientSession*>(node->item), now);
}

void CloudClientNetwork_Dispose(CloudClientNetwork* n)
{
    while (auto* s = static_cast<CloudClientSession*>(LinkedList_RemoveFirst(&n->sessions)))
        CloudClientSession_DisposePtr(&s);
    LinkedList_Dispose(&n->sessions);
    if (n->device && g_BusHandler && g_BusHandler->mainBus)
        vUzuTransport_RemoveDevice(g_BusHandler->mainBus->transport, &n->device);
    n->device = nullptr;
    n->initialized = 0;
}

void CloudClientNetwork_DisposePtr(CloudClientNetwork** n)
{
    if (!n || !*n) return;
    CloudClientNetwork_Dispose(*n);
    WAllocator_Free(*n);
    *n = nullptr;
}
