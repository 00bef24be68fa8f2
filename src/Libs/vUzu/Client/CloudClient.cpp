#include "Libs/vUzu/Client/CloudClient.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/MD5.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/DataLink.h"
#include "Libs/vUzu/vUzuNetwork.h"
#include "Libs/vUzu/vUzuSession.h"

CloudClient* g_CloudClient = nullptr;

namespace {

constexpr const char* kTag = "CloudClient";

int LinkConnect(void* c) { return TCPClient_Connect(static_cast<TCPClient*>(c)); }
int LinkRead(void* c, uint8_t* b, int n) { return TCPClient_Read(static_cast<TCPClient*>(c), b, n); }
int LinkWrite(void* c, const uint8_t* b, int n) { return TCPClient_Write(static_cast<TCPClient*>(c), b, n); }
void LinkDisconnect(void* c) { TCPClient_Disconnect(static_cast<TCPClient*>(c)); }

void Task(StateMachineTask* task, uint64_t now) { CloudClient_Work(task, now); }

// Texts from json_dumps belong to jansson's allocator, which the core points at WAllocator.
void FreeJSONText(char* text)
{
    json_malloc_t m = nullptr;
    json_free_t f = nullptr;
    json_get_alloc_funcs(&m, &f);
    if (f) f(text);
    else free(text);
}

Bridge* MainBus() { return g_BusHandler ? g_BusHandler->mainBus : nullptr; }

// Undoes whatever CloudClient_Initialize has set up so far; every part may be missing.
void TearDown(CloudClient* c)
{
    if (c->central && c->centralNetwork) CloudClientNetwork_CloseSession(c->centralNetwork, &c->central);
    c->central = nullptr;
    if (c->centralNetwork) CloudClient_RemoveNetwork(c, &c->centralNetwork);
    if (c->task) StateMachineWorker_DeleteTask(c->task);
    c->task = nullptr;
    while (auto* n = static_cast<CloudClientNetwork*>(LinkedList_RemoveFirst(&c->networks))) {
        if (n == g_CloudNetwork) g_CloudNetwork = nullptr;
        CloudClientNetwork_DisposePtr(&n);
    }
    LinkedList_Dispose(&c->networks);
    vUzuNetwork_DisposePtr(&c->network);
    if (c->cloud && MainBus()) Bridge_DestroyInterface(MainBus(), &c->cloud);
    c->cloud = nullptr;
    DataLink_DisposePtr(&c->link);
    TCPClient_DisposePtr(&c->tcp);
    if (c->centralData) json_decref(c->centralData);
    c->centralData = nullptr;
    c->initialized = 0;
}

int Failed(CloudClient* c, int code, const char* what)
{
    NLOG_ERR(kTag, "CloudClient_Initialize: %s (%i)", what, code);
    TearDown(c);
    return code;
}

}  // namespace

int CloudClient_Initialize(CloudClient* c, const char* host, uint16_t port, const ComValue* localId)
{
    memset(c, 0, sizeof *c);
    LinkedList_Initialize(&c->networks);
    if (localId) c->localId = *localId;

    if (TCPClient_InitializePtr(host, port, &c->tcp) != 0) return Failed(c, -1, "TCP client");
    if (DataLink_InitializePtr(&c->link) != 0) return Failed(c, -2, "link");
    DataLink_IO io{};
    io.context = c->tcp;
    io.connect = LinkConnect;
    io.read = LinkRead;
    io.write = LinkWrite;
    io.disconnect = LinkDisconnect;
    DataLink_Setup(c->link, &io);
    if (vUzuNetwork_InitializePtr(&c->network) != 0) return Failed(c, -3, "network layer");
    // The cloud's "UTC" broadcast may set the clock; the router is the one peer trusted with it.
    c->network->acceptTime = 1;
    Bridge* bus = MainBus();
    if (!bus || Bridge_CreateInterface(bus, "Cloud", 0, &c->cloud) != 0) return Failed(c, -4, "no \"Cloud\" interface");

    c->link->upper.user = c->network;
    c->link->upper.NextMessage = vUzuNetwork_NextMessage;
    c->link->upper.MessageReceived = vUzuNetwork_MessageReceived;
    c->network->lower.user = c->link;
    c->network->lower.GetMaxSize = DataLink_GetMaxSize;
    c->network->upper.user = c->cloud;
    c->network->upper.NextMessage = BridgeInterface_NextMessage;
    c->network->upper.MessageReceived = BridgeInterface_MessageReceived;
    c->cloud->lower.user = c->network;
    c->cloud->lower.GetMaxSize = vUzuNetwork_GetMaxSize;

    c->task = StateMachineWorker_CreatePrio(c, Task);
    if (!c->task) return Failed(c, -5, "task");
    c->centralData = json_object();
    if (!c->centralData) return Failed(c, -7, "no memory");

    ComValue centralNetwork{}, centralServer{}, function{}, channel{};
    ComValue_Parse(CloudClient_CENTRAL_NETWORK, &centralNetwork);
    ComValue_Parse(CloudClient_CENTRAL_SERVER, &centralServer);
    ComValue_SetString(&function, "Central", 1);
    ComValue_SetUInt8(&channel, 0);
    if (CloudClient_NewNetwork(c, &centralNetwork, &c->centralNetwork) != 0)
        return Failed(c, -6, "central network");
    if (CloudClientNetwork_OpenSession(c->centralNetwork, &function, &channel, &centralServer, &c->central) != 0)
        return Failed(c, -6, "\"Central\" session");
    c->nextWork = 0;
    c->initialized = 1;
    return 0;
}

int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* localId)
{
    if (g_CloudClient) return 1;
    auto* c = static_cast<CloudClient*>(WAllocator_Alloc(sizeof(CloudClient)));
    if (!c) {
        NLOG_ERR(kTag, "CloudClient_InitializeGlobal: no memory");
        return -1;
    }
    if (CloudClient_Initialize(c, host, port, localId) != 0) {
        WAllocator_Free(c);
        return -1;
    }
    g_CloudClient = c;
    return 0;
}

static void SendData(CloudClient* c)
{
    char* text = json_dumps(c->centralData, JSON_COMPACT);
    if (!text) return;
    ComMessage* m = nullptr;
    if (CloudClientSession_CreateMessage(c->central, ComMessage_Type_Ack, "Data", -1, &m) != 0) {
        FreeJSONText(text);
        return;
    }
    bool written = Buffer_AddUInt8(&m->body, 1) == 0 && Buffer_AddBuffer(&m->body, c->centralDataMD5, 16) == 0 &&
                   Buffer_AddString(&m->body, text) == 0;
    FreeJSONText(text);
    if (written && CloudClientSession_SendMessage(c->central, m, CloudClient_DATA_TIMEOUT_MS, 1, nullptr, nullptr) == 0) {
        c->sendData = 0;
        return;
    }
    vUzuSession_DestroyMessage(c->central->session, m);
}

static void SendHeartbeat(CloudClient* c, uint64_t now)
{
    if (c->nextHeartbeat == 0) {
        c->nextHeartbeat = now + CloudClient_FIRST_HEARTBEAT_MS;
        return;
    }
    if (now < c->nextHeartbeat) return;
    c->nextHeartbeat = now + CloudClient_HEARTBEAT_MS;
    if (!c->central || !c->central->session) return;
    ComMessage* m = nullptr;
    if (CloudClientSession_CreateMessage(c->central, ComMessage_Type_Request, "Heartbeat", 17, &m) != 0) return;
    if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddBuffer(&m->body, c->centralDataMD5, 16) != 0 ||
        CloudClientSession_SendMessage(c->central, m, CloudClient_HEARTBEAT_TIMEOUT_MS, 1, TuloCentralHeartbeat_Callback,
                                       c) != 0)
        vUzuSession_DestroyMessage(c->central->session, m);
}

void CloudClient_Work(StateMachineTask* task, uint64_t now)
{
    CloudClient* c = task ? static_cast<CloudClient*>(task->user) : g_CloudClient;
    if (!c || !c->initialized) return;
    DataLink_Work(c->link, now);
    if (now < c->nextWork) return;
    c->nextWork = now + CloudClient_WORK_PERIOD_MS;
    for (LinkedListNode* n = c->networks.first; n; n = n->next)
        CloudClientNetwork_Work(static_cast<CloudClientNetwork*>(n->item), now);
    if (c->sendData) SendData(c);
    else SendHeartbeat(c, now);
}

int TuloCentralHeartbeat_Callback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    if (event != ComMessage_Event_RESPONSE || !answer) return 0;
    auto* c = static_cast<CloudClient*>(user);
    uint8_t version = 0, ignored = 0, wanted = 0;
    if (Buffer_ReadUInt8(&answer->body, &version) != 0 || Buffer_ReadUInt8(&answer->body, &ignored) != 0 ||
        Buffer_ReadUInt8(&answer->body, &wanted) != 0)
        return 0;
    if (version == 1 && wanted == 1 && c) c->sendData = 1;
    return 0;
}

int CloudClient_NewNetwork(CloudClient* c, const ComValue* networkId, CloudClientNetwork** out)
{
    if (!c) c = g_CloudClient;
    if (!c) return -1;
    CloudClientNetwork* n = nullptr;
    if (CloudClientNetwork_InitializePtr(c, networkId, &n) != 0) return -2;
    if (LinkedList_AddLast(&c->networks, n) != 0) {
        CloudClientNetwork_DisposePtr(&n);
        return -2;
    }
    if (out) *out = n;
    return 0;
}

int CloudClient_GetNetwork(CloudClient* c, const ComValue* networkId, CloudClientNetwork** out)
{
    if (!c) c = g_CloudClient;
    if (!c) return -1;
    for (LinkedListNode* node = c->networks.first; node; node = node->next) {
        auto* n = static_cast<CloudClientNetwork*>(node->item);
        if (ComValue_Compare(&n->networkId, networkId) == 0) {
            if (out) *out = n;
            return 0;
        }
    }
    return 1;
}

void CloudClient_RemoveNetwork(CloudClient* c, CloudClientNetwork** network)
{
    if (!c) c = g_CloudClient;
    if (!network || !*network) return;
    if (c) LinkedList_Remove(&c->networks, *network);
    if (*network == g_CloudNetwork && network != &g_CloudNetwork) g_CloudNetwork = nullptr;
    CloudClientNetwork_DisposePtr(network);
}

int CloudClient_CentralData_Updated(CloudClient* c)
{
    if (!c) c = g_CloudClient;
    if (!c || !c->centralData) return -1;
    char* text = json_dumps(c->centralData, JSON_COMPACT);
    if (!text) return -1;
    MD5_Context ctx;
    int r = MD5_Init(&ctx) == 0 && MD5_Update(&ctx, text, uint32_t(strlen(text))) == 0 &&
                    MD5_Final(c->centralDataMD5, &ctx) == 0
                ? 0
                : -1;
    FreeJSONText(text);
    return r;
}

void CloudClient_Dispose(CloudClient* c)
{
    if (!c) return;
    TearDown(c);
}

void CloudClient_DisposeGlobal()
{
    CloudClient* c = g_CloudClient;
    if (!c) return;
    CloudClient_Dispose(c);
    BridgeHandler_Dispose();
    WAllocator_Free(c);
    g_CloudClient = nullptr;
}
