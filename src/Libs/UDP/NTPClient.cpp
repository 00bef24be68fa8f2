#include "Libs/UDP/NTPClient.h"

#include <cstdio>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/Random.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/UDP/UDPClient.h"
#include "Libs/WAllocator.h"

NTPClient* g_NTPClient = nullptr;

namespace {

constexpr const char* kTag = "NTPClient";
char g_Server[NTPClient_MAX_HOST + 1] = "pool.ntp.org";
uint16_t g_ServerPort = NTPClient_PORT;

uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

void Report(NTPClient* c, uint64_t now, int error, uint64_t time)
{
    if (c->callback) c->callback(c, now, error, c->user, time);
}

// Ends the running query; the client is idle again unless it was marked for disposal.
void Finish(NTPClient* c)
{
    UDPClient_DisposePtr(&c->udp);
    if (c->task) StateMachineWorker_DeleteTask(c->task);
    c->task = nullptr;
    c->deadline = 0;
    if (c->state == NTPClient_State_Dispose) return;
    c->user = nullptr;
    c->callback = nullptr;
    c->state = NTPClient_State_Idle;
}

void Free(NTPClient* c)
{
    UDPClient_DisposePtr(&c->udp);
    if (c->task) StateMachineWorker_DeleteTask(c->task);
    if (g_NTPClient == c) g_NTPClient = nullptr;
    WAllocator_Free(c);
}

// Reports the query's end, then frees the client when the callback disposed of it, or
// makes it idle again.
void Complete(NTPClient* c, uint64_t now, int error, uint64_t time)
{
    Report(c, now, error, time);
    if (c->state == NTPClient_State_Dispose) {
        Free(c);
        return;
    }
    Finish(c);
}

}  // namespace

void NTPClient_SetServer(const char* host, uint16_t port)
{
    snprintf(g_Server, sizeof g_Server, "%s", host && *host ? host : NTPClient_DEFAULT_SERVER);
    g_ServerPort = port ? port : uint16_t(NTPClient_PORT);
}

int NTPClient_InitializeGlobal()
{
    if (g_NTPClient) return 1;
    auto* c = static_cast<NTPClient*>(WAllocator_Alloc(sizeof(NTPClient)));
    if (!c) return -1;
    memset(c, 0, sizeof *c);
    g_NTPClient = c;
    return 0;
}

int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback)
{
    NTPClient* c = client ? client : g_NTPClient;
    if (!c) return -1;
    if (c->state != NTPClient_State_Idle) return 1;
    if (UDPClient_InitializePtr(g_Server, g_ServerPort, &c->udp) != 0) return -1;
    c->state = NTPClient_State_Connect;
    c->user = user;
    c->callback = callback;
    c->deadline = 0;
    if (!c->task) c->task = StateMachineWorker_CreateTask(c, NTPClient_Work, "NTPClient", nullptr);
    if (!c->task) {
        UDPClient_DisposePtr(&c->udp);
        c->state = NTPClient_State_Idle;
        c->user = nullptr;
        c->callback = nullptr;
        return -3;
    }
    return 0;
}

int NTPClient_ParseReply(const uint8_t* reply, int length, const uint8_t sent[8], uint64_t* timeMs)
{
    if (length != NTPClient_PACKET) return -1;
    int leap = reply[0] >> 6;
    int mode = reply[0] & 0x07;
    int stratum = reply[1];
    if (mode != 4) return -2;
    if (stratum < 1 || stratum > 15) return -3;
    if (leap == 3) return -4;
    uint32_t seconds = Get32(reply + 40);
    if (seconds == 0 && Get32(reply + 44) == 0) return -5;
    if (memcmp(reply + 24, sent, 8) != 0) return -6;
    *timeMs = uint64_t(uint32_t(seconds - NTPClient_ERA_OFFSET)) * 1000;
    return 0;
}

void NTPClient_Work(StateMachineTask* task, uint64_t now)
{
    auto* c = static_cast<NTPClient*>(task->user);
    if (!c) return;
    if (c->state == NTPClient_State_Dispose) {
        c->task = task;
        Free(c);
        return;
    }
    if (c->state != NTPClient_State_Idle && c->deadline == 0) c->deadline = now + NTPClient_TIMEOUT_MS;
    // A server that never answers (or a datagram lost on the way) must not leave the client busy.
    if ((c->state == NTPClient_State_Connect || c->state == NTPClient_State_Send || c->state == NTPClient_State_Wait) &&
        now >= c->deadline) {
        NLOG_WRN(kTag, "No time from %s:%u", g_Server, unsigned(g_ServerPort));
        Complete(c, now, 1, 0);
        return;
    }
    switch (c->state) {
    case NTPClient_State_Connect: {
        int r = UDPClient_Connect(c->udp);
        if (r == 2) return;
        if (r != 0) {
            Complete(c, now, 1, 0);
            return;
        }
        c->state = NTPClient_State_Send;
        [[fallthrough]];
    }
    case NTPClient_State_Send:
        memset(c->packet, 0, sizeof c->packet);
        c->packet[0] = 0x1B;  // leap 0, version 3, mode 3 (client)
        // A random transmit time: the server echoes it, which tells its reply from a forged one.
        arc4random_buf(c->sent, sizeof c->sent);
        memcpy(c->packet + 40, c->sent, sizeof c->sent);
        if (UDPClient_Write(c->udp, c->packet, NTPClient_PACKET) == NTPClient_PACKET) c->state = NTPClient_State_Wait;
        return;
    case NTPClient_State_Wait: {
        uint8_t reply[NTPClient_PACKET + 1];
        int n = UDPClient_Read(c->udp, reply, sizeof reply);
        if (n <= 0) return;
        uint64_t time = 0;
        int r = NTPClient_ParseReply(reply, n, c->sent, &time);
        if (r != 0) {
            NLOG_WRN(kTag, "Reply refused: %i", r);
            return;
        }
        memcpy(c->packet, reply, NTPClient_PACKET);
        Complete(c, now, 0, time);
        return;
    }
    case NTPClient_State_Finish:
        Finish(c);
        return;
    default:
        return;
    }
}

void NTPClient_Dispose(NTPClient* client)
{
    if (!client) return;
    if (!client->task) {
        // Nothing runs that could free it later.
        Free(client);
        return;
    }
    client->state = NTPClient_State_Dispose;
}

void NTPClient_DisposePtr(NTPClient** client)
{
    if (!client || !*client) return;
    Free(*client);
    *client = nullptr;
}

void NTPClient_DisposeGlobal()
{
    NTPClient* c = g_NTPClient;
    NTPClient_DisposePtr(&c);
    g_NTPClient = nullptr;
}
