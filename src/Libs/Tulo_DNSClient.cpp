#include "Libs/Tulo_DNSClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/Random.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

Tulo_DNSClient* g_Tulo_DNSClient = nullptr;

namespace {

constexpr const char* kTag = "Tulo_DNSClient";
constexpr int kMaxDatagram = 2048;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIN = 1;
constexpr int kRcodeNXDomain = 3;

uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// A fresh id for every query, so that an off-path sender cannot guess the next one.
uint16_t NewQueryId() { return uint16_t(arc4random() & 0xFFFF); }

void FreeEntry(Tulo_DNSClientEntry* e)
{
    WAllocator_Free(e->host);
    *e = Tulo_DNSClientEntry{};
}

// Reads the name at *pos into out (dotted, at most 255 characters) and moves *pos past it.
// Compression pointers must point strictly backwards, which also rules out loops.
bool ReadName(const uint8_t* bytes, int length, int* pos, char* out)
{
    int p = *pos;
    int end = -1;       // where the caller continues once the first pointer was followed
    int outLen = 0;
    int limit = p;      // a pointer must point before this position
    out[0] = 0;
    for (;;) {
        if (p >= length) return false;
        uint8_t b = bytes[p];
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= length) return false;
            int target = ((b & 0x3F) << 8) | bytes[p + 1];
            if (target >= limit) return false;
            if (end < 0) end = p + 2;
            limit = target;
            p = target;
            continue;
        }
        if (b & 0xC0) return false;  // the reserved label kinds
        if (b == 0) {
            if (end < 0) end = p + 1;
            break;
        }
        if (p + 1 + b > length) return false;
        int need = outLen + (outLen ? 1 : 0) + b;
        if (need > Tulo_DNSClient_MAX_NAME) return false;
        if (outLen) out[outLen++] = '.';
        memcpy(out + outLen, bytes + p + 1, b);
        outLen += b;
        out[outLen] = 0;
        p += 1 + b;
    }
    *pos = end;
    return true;
}

bool SameName(const char* asked, const char* answered)
{
    size_t a = strlen(asked);
    if (a > 0 && asked[a - 1] == '.') a--;
    return strlen(answered) == a && strncasecmp(asked, answered, a) == 0;
}

Tulo_DNSClient_Result SendQuery(Tulo_DNSClient* dns, Tulo_DNSClientEntry* e, uint64_t now)
{
    uint8_t query[Tulo_DNSClient_MAX_NAME + 32];
    e->queryId = NewQueryId();
    int n = Tulo_DNSClient_BuildQuery(e->host, e->queryId, query, sizeof query);
    bool sent = n > 0 && sendto(dns->socket, query, size_t(n), 0, reinterpret_cast<const sockaddr*>(&dns->server),
                                sizeof dns->server) == n;
    if (!sent) return e->stale ? Tulo_DNSClient_Result_Stale : Tulo_DNSClient_Result_Failed;
    e->state = Tulo_DNSClient_EntryState_Pending;
    if (!e->stale) e->time = now;
    if (dns->task) StateMachineWorker_ResumeTask(dns->task);
    return e->stale ? Tulo_DNSClient_Result_Stale : Tulo_DNSClient_Result_Pending;
}

bool Expired(const Tulo_DNSClientEntry* e, uint64_t now) { return now >= e->time + uint64_t(e->ttl) * 1000; }

// A free slot, or else the resolved entry that expired longest ago (nobody is served by it
// until a refresh anyway), so that the cache never stays full of names no longer used.
Tulo_DNSClientEntry* FreeSlot(Tulo_DNSClient* dns, uint64_t now)
{
    Tulo_DNSClientEntry* oldest = nullptr;
    for (Tulo_DNSClientEntry& e : dns->entries) {
        if (!e.host) return &e;
        if (e.state == Tulo_DNSClient_EntryState_Resolved && !e.stale && Expired(&e, now)) {
            if (!oldest || e.time + uint64_t(e.ttl) * 1000 < oldest->time + uint64_t(oldest->ttl) * 1000) oldest = &e;
        }
    }
    if (oldest) FreeEntry(oldest);
    return oldest;
}

void HandleResponse(Tulo_DNSClient* dns, const Tulo_DNSClient_Answer& a, uint64_t now)
{
    for (Tulo_DNSClientEntry& e : dns->entries) {
        if (!e.host || e.queryId != a.id || !SameName(e.host, a.name)) continue;
        if (a.rcode == kRcodeNXDomain) {
            // The name does not exist: no old address is worth serving.
            e.state = Tulo_DNSClient_EntryState_Failed;
            e.stale = 0;
            e.address = 0;
            e.time = now;
            return;
        }
        if (a.rcode != 0) return;  // a server error proves nothing; the query times out
        if (!a.hasA) {
            if (a.badALength) NLOG_WRN(kTag, "Warning! Wrong A type answer data length! > %u", unsigned(a.badALength));
            return;
        }
        e.state = Tulo_DNSClient_EntryState_Resolved;
        e.address = a.address;
        e.ttl = a.ttl < Tulo_DNSClient_MIN_TTL_S ? Tulo_DNSClient_MIN_TTL_S : a.ttl;
        e.time = now;
        e.stale = 0;
        return;
    }
}

}  // namespace

int Tulo_DNSClient_BuildQuery(const char* host, uint16_t id, uint8_t* out, int capacity)
{
    if (!host || !out) return -1;
    size_t len = strlen(host);
    if (len > 0 && host[len - 1] == '.') len--;  // a fully qualified name
    if (len == 0 || len > 254) return -1;
    int need = 12 + int(len) + 2 + 4;
    if (capacity < need) return -1;
    memset(out, 0, 12);
    out[0] = uint8_t(id >> 8);
    out[1] = uint8_t(id);
    out[2] = 0x01;  // recursion desired
    out[5] = 1;     // one question
    int p = 12;
    size_t start = 0;
    while (start <= len) {
        size_t dot = start;
        while (dot < len && host[dot] != '.') dot++;
        size_t label = dot - start;
        if (label == 0 || label > 63) return -1;
        out[p++] = uint8_t(label);
        memcpy(out + p, host + start, label);
        p += int(label);
        start = dot + 1;
    }
    out[p++] = 0;
    out[p++] = 0;
    out[p++] = kTypeA;
    out[p++] = 0;
    out[p++] = kClassIN;
    return p;
}

int Tulo_DNSClient_ParseResponse(const uint8_t* bytes, int length, Tulo_DNSClient_Answer* out)
{
    if (!out) return -1;
    *out = Tulo_DNSClient_Answer{};
    if (!bytes || length < 12) return -1;
    uint16_t flags = Get16(bytes + 2);
    if (!(flags & 0x8000)) return -1;  // a query, not a response
    out->id = Get16(bytes);
    out->rcode = flags & 0x0F;
    int questions = Get16(bytes + 4);
    int answers = Get16(bytes + 6);
    int p = 12;
    char name[Tulo_DNSClient_MAX_NAME + 1];
    if (questions < 1) return -1;  // nothing tells which name this answers
    for (int q = 0; q < questions; q++) {
        if (!ReadName(bytes, length, &p, q == 0 ? out->name : name)) return -1;
        if (p + 4 > length) return -1;
        p += 4;
    }
    // Every answer is looked at: a CNAME chain usually comes before the A record.
    for (int i = 0; i < answers; i++) {
        if (!ReadName(bytes, length, &p, name)) return -1;
        if (p + 10 > length) return -1;
        uint16_t type = Get16(bytes + p);
        uint16_t cls = Get16(bytes + p + 2);
        int32_t ttl = int32_t(Get32(bytes + p + 4));
        uint16_t dataLength = Get16(bytes + p + 8);
        p += 10;
        if (p + dataLength > length) return -1;
        if (type == kTypeA && cls == kClassIN && !out->hasA) {
            if (dataLength == 4) {
                out->hasA = 1;
                out->address = Get32(bytes + p);
                out->ttl = ttl;
                out->badALength = 0;  // a bad record skipped on the way says nothing about this answer
            } else if (!out->badALength) {
                out->badALength = dataLength;
            }
        }
        p += dataLength;
    }
    return 0;
}

int Tulo_DNSClient_Initialize(uint32_t serverAddress, uint16_t port)
{
    if (g_Tulo_DNSClient) return 1;
    auto* dns = static_cast<Tulo_DNSClient*>(WAllocator_Alloc(sizeof(Tulo_DNSClient)));
    if (!dns) return -1;
    memset(dns, 0, sizeof *dns);
    dns->serverAddress = serverAddress;
    dns->serverPort = port;
    dns->socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (dns->socket < 0) {
        NLOG_ERR(kTag, "socket: %s", strerror(errno));
        WAllocator_Free(dns);
        return -2;
    }
    // An answer then ends the loop's sleep instead of waiting for the next sweep; without a
    // worker the task still reads on every pass.
    StateMachineWorker_WatchFD(dns->socket);
    dns->server.sin_family = AF_INET;
    dns->server.sin_addr.s_addr = htonl(serverAddress);
    dns->server.sin_port = htons(port);
    dns->task = StateMachineWorker_CreateTask(dns, Tulo_DNSClient_Work, "Tulo_DNSClient", nullptr);
    if (!dns->task) {
        StateMachineWorker_UnwatchFD(dns->socket);
        close(dns->socket);
        WAllocator_Free(dns);
        return -3;
    }
    g_Tulo_DNSClient = dns;
    return 0;
}

Tulo_DNSClient_Result Tulo_DNSClient_Resolve(const char* host, uint32_t* address)
{
    if (!host || !*host) return Tulo_DNSClient_Result_Failed;
    if (strcmp(host, "localhost") == 0) {
        if (address) *address = INADDR_LOOPBACK;
        return Tulo_DNSClient_Result_Resolved;
    }
    in_addr literal;
    if (inet_pton(AF_INET, host, &literal) == 1) {
        if (address) *address = ntohl(literal.s_addr);
        return Tulo_DNSClient_Result_Resolved;
    }
    Tulo_DNSClient* dns = g_Tulo_DNSClient;
    if (!dns) return Tulo_DNSClient_Result_Failed;
    uint64_t now = SystemMonotonicMS(nullptr);
    for (Tulo_DNSClientEntry& e : dns->entries) {
        if (!e.host || strcmp(e.host, host) != 0) continue;
        switch (e.state) {
        case Tulo_DNSClient_EntryState_Resolved:
            if (!Expired(&e, now)) {
                if (address) *address = e.address;
                return Tulo_DNSClient_Result_Resolved;
            }
            if (e.stale && address) *address = e.address;
            return SendQuery(dns, &e, now);
        case Tulo_DNSClient_EntryState_Pending:
            return Tulo_DNSClient_Result_Pending;
        default:
            return SendQuery(dns, &e, now);
        }
    }
    Tulo_DNSClientEntry* e = FreeSlot(dns, now);
    if (!e) return Tulo_DNSClient_Result_Failed;
    size_t len = strlen(host);
    e->host = static_cast<char*>(WAllocator_Alloc(len + 1));
    if (!e->host) return Tulo_DNSClient_Result_Failed;
    memcpy(e->host, host, len + 1);
    e->time = now;
    e->address = 0;
    e->ttl = Tulo_DNSClient_MIN_TTL_S;
    e->state = Tulo_DNSClient_EntryState_New;
    return SendQuery(dns, e, now);
}

void Tulo_DNSClient_Work(StateMachineTask* task, uint64_t now)
{
    Tulo_DNSClient* dns = g_Tulo_DNSClient;
    if (!dns) return;
    if (now < dns->nextPoll) return;
    dns->nextPoll = now + Tulo_DNSClient_POLL_MS;

    uint8_t datagram[kMaxDatagram];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(dns->socket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n > 0 && fromLength == sizeof from && from.sin_family == AF_INET &&
        from.sin_addr.s_addr == dns->server.sin_addr.s_addr && from.sin_port == dns->server.sin_port) {
        Tulo_DNSClient_Answer answer;
        if (Tulo_DNSClient_ParseResponse(datagram, int(n), &answer) == 0) HandleResponse(dns, answer, now);
    }

    bool idle = true;
    for (Tulo_DNSClientEntry& e : dns->entries) {
        if (!e.host) continue;
        switch (e.state) {
        case Tulo_DNSClient_EntryState_New:
            FreeEntry(&e);
            break;
        case Tulo_DNSClient_EntryState_Pending:
            if (now < e.time + Tulo_DNSClient_QUERY_TIMEOUT_MS) {
                idle = false;
            } else if (e.address) {
                e.stale = 1;
                e.state = Tulo_DNSClient_EntryState_Resolved;
            } else {
                e.state = Tulo_DNSClient_EntryState_Failed;
                e.time = now;
                idle = false;
            }
            break;
        case Tulo_DNSClient_EntryState_Failed:
            if (now < e.time + Tulo_DNSClient_FAILED_HOLD_MS) idle = false;
            else FreeEntry(&e);
            break;
        default:
            break;
        }
    }
    if (idle && task) StateMachineWorker_SuspendTask(task, 0);
}

void Tulo_DNSClient_Dispose()
{
    Tulo_DNSClient* dns = g_Tulo_DNSClient;
    if (!dns) return;
    if (dns->task) StateMachineWorker_DeleteTask(dns->task);
    for (Tulo_DNSClientEntry& e : dns->entries) FreeEntry(&e);
    if (dns->socket >= 0) {
        StateMachineWorker_UnwatchFD(dns->socket);
        close(dns->socket);
    }
    WAllocator_Free(dns);
    g_Tulo_DNSClient = nullptr;
}
