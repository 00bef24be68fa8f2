#include "Libs/Bridge/Bridge.h"

#include <cstring>

#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/vUzu/vUzuTransport.h"

int Bridge_Initialize(Bridge* b, const char* name)
{
    memset(b, 0, sizeof *b);
    ComValue_SetString(&b->name, name && *name ? name : "MainBus", 1);
    LinkedList_Initialize(&b->interfaces);
    if (Bridge_CreateInterface(b, "BUS", 1, &b->bus) != 0) return -1;
    if (vUzuTransport_InitializePtr(&b->transport) != 0) {
        Bridge_DestroyInterface(b, &b->bus);
        return -2;
    }
    b->bus->upper.user = b->transport;
    b->bus->upper.NextMessage = vUzuTransport_NextMessage;
    b->bus->upper.MessageReceived = vUzuTransport_MessageReceived;
    b->transport->lower.user = b;
    b->transport->lower.GetMaxSize = Bridge_GetMaxSize;
    return 0;
}

int Bridge_CreateInterface(Bridge* b, const char* name, uint8_t local, BridgeInterface** out)
{
    BridgeInterface* i = nullptr;
    if (BridgeInterface_InitializePtr(b, name, local, &i) != 0) return -1;
    if (LinkedList_AddLast(&b->interfaces, i) != 0) {
        BridgeInterface_DisposePtr(&i);
        return -2;
    }
    if (out) *out = i;
    return 0;
}

void Bridge_DestroyInterface(Bridge* b, BridgeInterface** i)
{
    if (!i || !*i) return;
    LinkedList_Remove(&b->interfaces, *i);
    if (b->bus == *i && i != &b->bus) b->bus = nullptr;
    BridgeInterface_DisposePtr(i);
}

int Bridge_MessageReceived(Bridge* b, BridgeInterface* source, ComMessage* message, uint64_t now)
{
    if (message->network.type == ComValue_Type_NONE && message->dst.type == ComValue_Type_NONE) return 0;
    uint32_t readAt = Buffer_GetReadAddress(&message->body);
    for (LinkedListNode* n = b->interfaces.first; n;) {
        LinkedListNode* next = n->next;
        auto* i = static_cast<BridgeInterface*>(n->item);
        if (i != source) {
            BridgeInterface_QueueMessage(i, message, now);
            Buffer_SetReadAddress(&message->body, readAt);
        }
        n = next;
    }
    return 1;
}

int Bridge_GetMaxSize(void* self, const ComMessage* message)
{
    auto* b = static_cast<Bridge*>(self);
    int room = BridgeInterface_MAX_SIZE;
    for (LinkedListNode* n = b->interfaces.first; n; n = n->next) {
        auto* i = static_cast<BridgeInterface*>(n->item);
        // "BUS" leads to the transport that asks; its own room is the bus limit.
        int r = i == b->bus ? BridgeInterface_MAX_SIZE : BridgeInterface_GetMaxSize(i, message);
        if (r < room) room = r;
    }
    return room;
}

void Bridge_Work(Bridge* b, uint64_t now)
{
    if (b->transport) vUzuTransport_Work(b->transport, now);
    for (LinkedListNode* n = b->interfaces.first; n;) {
        LinkedListNode* next = n->next;
        BridgeInterface_Work(static_cast<BridgeInterface*>(n->item), now);
        n = next;
    }
}

void Bridge_Dispose(Bridge* b)
{
    Bridge_DestroyInterface(b, &b->bus);
    vUzuTransport_DisposePtr(&b->transport);
    while (auto* i = static_cast<BridgeInterface*>(LinkedList_RemoveFirst(&b->interfaces)))
        BridgeInterface_DisposePtr(&i);
    LinkedList_Dispose(&b->interfaces);
}
