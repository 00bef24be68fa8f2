#include "Libs/Bridge/BridgeInterface.h"

#include <cstring>

#include "Libs/Bridge/Bridge.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "BridgeInterface";

char* CopyName(const char* name)
{
    const char* text = name && *name ? name : "interface";
    size_t n = strlen(text);
    auto* copy = static_cast<char*>(WAllocator_Alloc(int32_t(n + 1)));
    if (copy) memcpy(copy, text, n + 1);
    return copy;
}

}  // namespace

int BridgeInterface_Initialize(BridgeInterface* i, Bridge* bus, const char* name, uint8_t local)
{
    memset(i, 0, sizeof *i);
    i->bus = bus;
    i->local = local;
    i->queueCapacity = BridgeInterface_QUEUE_CAPACITY;
    i->enabled = 1;
    i->name = CopyName(name);
    if (!i->name) return -1;
    Queue_Init(&i->queue);
    if (ComMessage_Initialize(&i->staging, ComMessage_Type_NONE, -1) != 0) {
        WAllocator_Free(i->name);
        i->name = nullptr;
        return -1;
    }
    i->sequence.type = ComValue_Type_UI64;
    i->sequence.size = 8;
    i->sequence.value.UI64 = 0;
    return 0;
}

int BridgeInterface_InitializePtr(Bridge* bus, const char* name, uint8_t local, BridgeInterface** out)
{
    auto* i = static_cast<BridgeInterface*>(WAllocator_Alloc(sizeof(BridgeInterface)));
    if (!i) return -1;
    if (BridgeInterface_Initialize(i, bus, name, local) != 0) {
        WAllocator_Free(i);
        return -2;
    }
    *out = i;
    return 0;
}

int BridgeInterface_MessageReceived(void* self, ComMessage* message, uint64_t now)
{
    auto* i = static_cast<BridgeInterface*>(self);
    if (!i->enabled || message->hops >= BridgeInterface_MAX_HOPS) return 0;
    return Bridge_MessageReceived(i->bus, i, message, now);
}

int BridgeInterface_NextMessage(void* self, ComMessage* out, uint64_t now)
{
    auto* i = static_cast<BridgeInterface*>(self);
    if (!i->enabled) return 0;
    auto* copy = static_cast<ComMessage*>(Queue_Pop(&i->queue));
    if (!copy) return 0;
    int r = ComMessage_Copy(out, copy);
    if (r != 0) NLOG_ERR(kTag, "%s: a queued message does not fit the layer below (%u bytes); dropped", i->name,
                         unsigned(copy->body.length));
    ComMessage_DisposePtr(&copy);
    return r == 0 ? 1 : 0;
}

int BridgeInterface_QueueMessage(BridgeInterface* i, ComMessage* message, uint64_t now)
{
    if (!i->enabled) return 0;
    if (i->upper.MessageReceived) return i->upper.MessageReceived(i->upper.user, message, now);
    // Without a connection the queue fills; the oldest copies are the least useful, so they go
    // first and the newest traffic is kept.
    if (i->queue.count >= i->queueCapacity) {
        auto* oldest = static_cast<ComMessage*>(Queue_Pop(&i->queue));
        ComMessage_DisposePtr(&oldest);
        i->dropped++;
        // While the line is down this happens with every message; one line per hundred is enough.
        if (i->dropped % 100 == 1)
            NLOG_WRN(kTag, "%s: queue full (%i), the oldest message was dropped (%u so far)", i->name,
                     int(i->queueCapacity), unsigned(i->dropped));
    }
    ComMessage* copy = nullptr;
    uint32_t unread = message->body.unread;
    if (ComMessage_InitializePtr(message->type, unread ? int32_t(unread) : 0, &copy) != 0) {
        NLOG_ERR(kTag, "BridgeInput message lost! Failed to queue!");
        return 0;
    }
    ComMessage_Set(copy, message);
    if ((unread && Buffer_AddBuffer(&copy->body, Buffer_GetReadPtr(&message->body), unread) != 0) ||
        !Queue_Enqueue(&i->queue, copy)) {
        NLOG_ERR(kTag, "BridgeInput message lost! Failed to queue!");
        ComMessage_DisposePtr(&copy);
        return 0;
    }
    return 1;
}

void BridgeInterface_Work(BridgeInterface* i, uint64_t now)
{
    if (!i->enabled || !i->upper.NextMessage) return;
    ComMessage_Reset(&i->staging);
    if (i->upper.NextMessage(i->upper.user, &i->staging, now) != 1) return;
    i->staging.sequence = i->sequence;
    i->sequence.value.UI64++;
    Bridge_MessageReceived(i->bus, i, &i->staging, now);
}

int BridgeInterface_GetMaxSize(BridgeInterface* i, const ComMessage* message)
{
    if (i->lower.GetMaxSize) return i->lower.GetMaxSize(i->lower.user, message);
    return BridgeInterface_MAX_SIZE;
}

void BridgeInterface_ClearQueue(BridgeInterface* i)
{
    while (auto* m = static_cast<ComMessage*>(Queue_Pop(&i->queue))) ComMessage_DisposePtr(&m);
}

void BridgeInterface_Dispose(BridgeInterface* i)
{
    BridgeInterface_ClearQueue(i);
    Queue_Dispose(&i->queue);
    ComMessage_Dispose(&i->staging);
    WAllocator_Free(i->name);
    i->name = nullptr;
}

void BridgeInterface_DisposePtr(BridgeInterface** i)
{
    if (!i || !*i) return;
    BridgeInterface_Dispose(*i);
    WAllocator_Free(*i);
    *i = nullptr;
}
