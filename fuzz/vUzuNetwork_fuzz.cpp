// Drives the network header parser with arbitrary frame payloads, and writes every message it
// accepts back out: the rebuilt header must parse again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/vUzuNetwork.h"

namespace {

ComMessage g_last;
int g_seen;

int Received(void*, ComMessage* m, uint64_t)
{
    g_last = *m;
    g_seen = 1;
    return 1;
}

bool SameFields(const ComMessage& a, const ComMessage& b)
{
    const ComValue* fa[] = {&a.id, &a.sequence, &a.network, &a.src, &a.dst, &a.function, &a.channel, &a.method};
    const ComValue* fb[] = {&b.id, &b.sequence, &b.network, &b.src, &b.dst, &b.function, &b.channel, &b.method};
    for (int i = 0; i < 8; i++) {
        // A missing sequence is written as UI64 0.
        if (i == 1 && fa[i]->type == ComValue_Type_NONE && fb[i]->type == ComValue_Type_UI64 && fb[i]->value.UI64 == 0)
            continue;
        // IP values travel without payload, so only their type survives.
        if (fa[i]->type != fb[i]->type) return false;
        if (fa[i]->type == ComValue_Type_IP) continue;
        // A STRING travels with at most 127 characters.
        if (fa[i]->type == ComValue_Type_STRING) {
            if (strncmp(fa[i]->value.STRING, fb[i]->value.STRING, ComValue_MAX_WIRE_STRING) != 0) return false;
            continue;
        }
        if (ComValue_Compare(fa[i], fb[i]) != 0 && !(fa[i]->type == ComValue_Type_FLOAT || fa[i]->type == ComValue_Type_DOUBLE))
            return false;
    }
    return a.type == b.type && a.content == b.content && (a.hops < 255 ? a.hops + 1 : 255) == b.hops;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SystemClock_Drive(1700000000000ull, 1000);  // a "UTC" broadcast must never step the real clock
    NLog_SetGlobalLevel(NLog_FTL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t copy[ComMessage_MAX_SIZE];
    if (size > sizeof copy) size = sizeof copy;
    memcpy(copy, data, size);
    vUzuNetwork net;
    vUzuNetwork_Initialize(&net);
    net.acceptTime = size & 1;
    net.upper.MessageReceived = Received;
    ComMessage m;
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, copy, sizeof copy);
    Buffer_ForwardWrite(&m.body, (uint32_t)size);
    g_seen = 0;
    int r = vUzuNetwork_MessageReceived(&net, &m, 5);
    if (r < -18 || r > 1) abort();
    if (!g_seen) return 0;

    // Write the accepted message out again (body = its unread bytes) and parse the result.
    ComMessage out = g_last;
    uint8_t rest[ComMessage_MAX_SIZE];
    uint32_t n = g_last.body.unread;
    memcpy(rest, g_last.body.readPtr, n);
    Buffer_Set(&out.body, rest, sizeof rest);
    Buffer_ForwardWrite(&out.body, n);
    uint8_t area[2 * ComMessage_MAX_SIZE];
    ComMessage frame;
    ComMessage_Clear(&frame);
    Buffer_Set(&frame.body, area, sizeof area);
    if (vUzuNetwork_BuildMessage(&net, &frame, &out) != 0) abort();
    ComMessage again;
    ComMessage_Clear(&again);
    Buffer_Set(&again.body, area, sizeof area);
    Buffer_ForwardWrite(&again.body, frame.body.length);
    g_seen = 0;
    if (vUzuNetwork_MessageReceived(&net, &again, 6) != 1 || !g_seen) abort();
    if (!SameFields(out, g_last)) abort();
    return 0;
}
