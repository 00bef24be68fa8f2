#include "Libs/vUzu/Client/CloudClientSession.h"

#include <cstring>

#include "Libs/WAllocator.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"

int CloudClientSession_Initialize(CloudClientSession* s, CloudClientNetwork* network, const ComValue* function,
                                  const ComValue* channel, const ComValue* remoteId)
{
    memset(s, 0, sizeof *s);
    s->network = network;
    if (!network || !network->device) return -1;
    if (vUzuDevice_CreateSession(network->device, nullptr, function, channel, remoteId, &s->session) != 0) return -1;
    s->initialized = 1;
    return 0;
}

int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                     const ComValue* remoteId, CloudClientSession** out)
{
    auto* s = static_cast<CloudClientSession*>(WAllocator_Alloc(sizeof(CloudClientSession)));
    if (!s) return -2;
    if (CloudClientSession_Initialize(s, network, function, channel, remoteId) != 0) {
        WAllocator_Free(s);
        return -1;
    }
    *out = s;
    return 0;
}

int CloudClientSession_CreateMessage(CloudClientSession* s, uint32_t type, const char* method, int32_t bodySize,
                                     ComMessage** out)
{
    if (!s || !s->session) return -1;
    return vUzuSession_CreateMessage(s->session, &s->session->remoteId, type, method, bodySize, out) == 0 ? 0 : -1;
}

int CloudClientSession_SendMessage(CloudClientSession* s, ComMessage* message, uint64_t timeoutMs, int retries,
                                   ComMessage_Callback callback, void* user)
{
    if (!s || !s->session) return -1;
    return vUzuSession_SendMessage(s->session, message, timeoutMs, retries, callback, user) == 0 ? 0 : -1;
}

void CloudClientSession_Work(CloudClientSession* s, uint64_t now) {}

void CloudClientSession_Dispose(CloudClientSession* s)
{
    if (!s) return;
    if (s->session && s->network && s->network->device) vUzuDevice_DestroySession(s->network->device, s->session);
    s->session = nullptr;
    s->initialized = 0;
}

void CloudClientSession_DisposePtr(CloudClientSession** s)
{
    if (!s || !*s) return;
    CloudClientSession_Dispose(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}
