#include "Libs/UDP/Mdns_Browser.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Libs/UDP/DNSRecord.h"

namespace {

constexpr const char* kGroup4 = "224.0.0.251";
constexpr const char* kGroup6 = "ff02::fb";

bool InUse(const Mdns_BrowserEntry& e) { return e.expiry != 0; }

uint32_t AddSeconds(uint32_t now, uint32_t ttl) { return ttl > UINT32_MAX - now ? UINT32_MAX : now + ttl; }

bool Asked(const Mdns_Browser* b, const char* name)
{
    for (uint32_t i = 0; i < b->serviceCount; i++)
        if (strcasecmp(b->services[i], name) == 0) return true;
    return false;
}

// An instance of a service asked for: a label, a dot, then the service name.
bool InstanceOfAsked(const Mdns_Browser* b, const char* name)
{
    size_t n = strlen(name);
    for (uint32_t i = 0; i < b->serviceCount; i++) {
        size_t s = strlen(b->services[i]);
        if (n > s + 1 && name[n - s - 1] == '.' && strcasecmp(name + n - s, b->services[i]) == 0) return true;
    }
    return false;
}

Mdns_BrowserEntry* Touch(Mdns_Browser* b, const char* name, uint32_t ttl)
{
    Mdns_BrowserEntry* e = nullptr;
    for (Mdns_BrowserEntry& x : b->entries)
        if (InUse(x) && strcasecmp(x.instance, name) == 0) e = &x;
    if (!e) {
        for (Mdns_BrowserEntry& x : b->entries)
            if (!e && !InUse(x)) e = &x;
        if (!e) {
            e = &b->entries[0];
            for (Mdns_BrowserEntry& x : b->entries)
                if (x.expiry < e->expiry) e = &x;
        }
        memset(e, 0, sizeof *e);
        strncpy(e->instance, name, sizeof e->instance - 1);
    }
    // Never shortened: a goodbye (TTL 0) leaves the entry to age out.
    uint32_t until = AddSeconds(b->now, ttl);
    if (until > e->expiry) e->expiry = until;
    if (e->expiry == 0) e->expiry = 1;
    return e;
}

void JoinEverywhere(Mdns_Browser* b)
{
    if (b->socket4 < 0) return;
    for (uint32_t i = 0; i < b->interfaceCount; i++) {
        ip_mreq m{};
        inet_pton(AF_INET, kGroup4, &m.imr_multiaddr);
        m.imr_interface.s_addr = b->interfaces[i];
        setsockopt(b->socket4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);  // already joined there: fine
    }
}

void ScanInterfaces(Mdns_Browser* b)
{
    if (b->scanned && b->interfaceCount > 0 && b->now - b->lastScan <= Mdns_Browser_RESCAN_S) return;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    uint32_t found[Mdns_Browser_INTERFACES];
    uint32_t masks[Mdns_Browser_INTERFACES];
    uint32_t n = 0;
    for (ifaddrs* i = list; i && n < Mdns_Browser_INTERFACES; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_MULTICAST)) continue;
        uint32_t a = ((const sockaddr_in*)i->ifa_addr)->sin_addr.s_addr;
        bool seen = a == 0;
        for (uint32_t k = 0; k < n; k++) seen = seen || found[k] == a;
        if (seen) continue;
        masks[n] = i->ifa_netmask ? ((const sockaddr_in*)i->ifa_netmask)->sin_addr.s_addr : 0xFFFFFFFFu;
        found[n++] = a;
    }
    freeifaddrs(list);
    bool changed = n != b->interfaceCount ||
                   memcmp(found, b->interfaces, n * sizeof found[0]) != 0 || memcmp(masks, b->netmasks, n * sizeof masks[0]) != 0;
    memcpy(b->interfaces, found, n * sizeof found[0]);
    memcpy(b->netmasks, masks, n * sizeof masks[0]);
    b->interfaceCount = n;
    b->lastScan = b->now;
    b->scanned = 1;
    if (changed) JoinEverywhere(b);
}

int Open4(Mdns_Browser* b)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Mdns_Browser_PORT);
    ip_mreq m{};
    inet_pton(AF_INET, kGroup4, &m.imr_multiaddr);
    if (bind(fd, (const sockaddr*)&a, sizeof a) != 0 || setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        close(fd);
        return -1;
    }
    // The link check needs each answer's TTL; answers of our own go out as on-link ones do.
    int ttl = Mdns_Browser_ONLINK_TTL;
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    b->socket4 = fd;
    b->interfaceCount = 0;
    b->scanned = 0;
    ScanInterfaces(b);
    return 0;
}

int Open6(Mdns_Browser* b)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    int on = 1;
    int hops = Mdns_Browser_ONLINK_TTL;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(Mdns_Browser_PORT);
    ipv6_mreq m{};
    inet_pton(AF_INET6, kGroup6, &m.ipv6mr_multiaddr);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 || bind(fd, (const sockaddr*)&a, sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    b->socket6 = fd;
    return 0;
}

bool OnLink4(const Mdns_Browser* b, const sockaddr_in& from, int ttl)
{
    if (ttl == Mdns_Browser_ONLINK_TTL) return true;
    for (uint32_t i = 0; i < b->interfaceCount; i++)
        if ((from.sin_addr.s_addr & b->netmasks[i]) == (b->interfaces[i] & b->netmasks[i])) return true;
    return false;
}

bool OnLink6(const sockaddr_in6& from, int hops)
{
    const uint8_t* a = from.sin6_addr.s6_addr;
    return hops == Mdns_Browser_ONLINK_TTL || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);  // fe80::/10
}

// Every datagram waiting on one socket: the number read.
int Drain(Mdns_Browser* b, int fd, bool v6)
{
    int count = 0;
    while (count < Mdns_Browser_POLL_MAX) {
        uint8_t data[Mdns_Browser_MAX_DATAGRAM];
        sockaddr_storage from{};
        alignas(cmsghdr) uint8_t control[128];
        iovec io{data, sizeof data};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
        if (n < 0) return count;
        count++;
        int ttl = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT))
                memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
        bool onLink = v6 ? OnLink6(*(const sockaddr_in6*)&from, ttl) : OnLink4(b, *(const sockaddr_in*)&from, ttl);
        if (!onLink) {
            b->refused++;
            continue;
        }
        Mdns_Browser_HandleResponse(b, data, uint32_t(n));
    }
    return count;
}

}  // namespace

void Mdns_Browser_Init(Mdns_Browser* b)
{
    if (!b) return;
    memset(b, 0, sizeof *b);
    b->socket4 = b->socket6 = -1;
}

int Mdns_Browser_OpenSocket(Mdns_Browser* b)
{
    if (!b) return -1;
    if (b->open) return 0;
    bool v4 = Open4(b) == 0;
    bool v6 = Open6(b) == 0;
    if (!v4 && !v6) return -3;
    b->open = 1;
    return 0;
}

int Mdns_Browser_Query(Mdns_Browser* b, const char* service)
{
    if (!b || !service) return -1;
    uint8_t query[Mdns_Browser_MAX_QUERY];
    DNS_Builder q;
    int n = DNS_Builder_BeginQuery(&q, query, sizeof query, 0);
    if (n == 0) n = DNS_AppendQuestion(&q, service, DNS_Type_PTR, DNS_Class_IN, 0);
    if (n == 0) n = DNS_Builder_Finish(&q);
    if (n <= 0) return -2;
    if (!Asked(b, service)) {
        if (b->serviceCount >= Mdns_Browser_SERVICES) return -3;
        strcpy(b->services[b->serviceCount++], service);  // a name that was written fits
    }
    if (!b->open) return 0;
    ScanInterfaces(b);
    int sent = 0;
    if (b->socket4 >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(Mdns_Browser_PORT);
        inet_pton(AF_INET, kGroup4, &to.sin_addr);
        uint32_t selected = 0;
        for (uint32_t i = 0; i < b->interfaceCount; i++) {
            in_addr via{b->interfaces[i]};
            if (setsockopt(b->socket4, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
            selected++;
            if (sendto(b->socket4, query, size_t(n), 0, (const sockaddr*)&to, sizeof to) == n) sent++;
        }
        // No interface known, or none could be chosen (an emulator may lack the option): the
        // default interface still gets the question.
        if (selected == 0 && sendto(b->socket4, query, size_t(n), 0, (const sockaddr*)&to, sizeof to) == n) sent++;
    }
    if (b->socket6 >= 0) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(Mdns_Browser_PORT);
        inet_pton(AF_INET6, kGroup6, &to.sin6_addr);
        if (sendto(b->socket6, query, size_t(n), 0, (const sockaddr*)&to, sizeof to) == n) sent++;
    }
    return sent;
}

int Mdns_Browser_Poll(Mdns_Browser* b)
{
    if (!b || !b->open) return -1;
    if (!b->scanned) ScanInterfaces(b);
    int n = 0;
    if (b->socket4 >= 0) n += Drain(b, b->socket4, false);
    if (b->socket6 >= 0) n += Drain(b, b->socket6, true);
    return n;
}

int Mdns_Browser_HandleResponse(Mdns_Browser* b, const uint8_t* message, uint32_t length)
{
    if (!b || !message) return -1;
    DNS_Reader r;
    DNS_Record rec;
    int merged = 0;
    if (DNS_Query_Begin(&r, message, length) != 0) return 0;
    while (DNS_Reader_NextRecord(&r, &rec) == 1) {
        if (rec.cls != DNS_Class_IN) continue;
        if (rec.type == DNS_Type_PTR && Asked(b, rec.name) && InstanceOfAsked(b, rec.target)) {
            Touch(b, rec.target, rec.ttl);
        } else if (rec.type == DNS_Type_SRV && InstanceOfAsked(b, rec.name)) {
            Mdns_BrowserEntry* e = Touch(b, rec.name, rec.ttl);
            strcpy(e->host, rec.target);
            e->port = rec.port;
        } else if (rec.type == DNS_Type_TXT && InstanceOfAsked(b, rec.name)) {
            Mdns_BrowserEntry* e = Touch(b, rec.name, rec.ttl);
            e->txtLength = rec.txtLength < Mdns_Browser_MAX_TXT ? rec.txtLength : uint32_t(Mdns_Browser_MAX_TXT);
            memcpy(e->txt, rec.txt, e->txtLength);
        } else {
            continue;
        }
        merged++;
    }
    // Addresses second, so that an A record before the SRV record of its host still counts.
    DNS_Query_Begin(&r, message, length);
    while (DNS_Reader_NextRecord(&r, &rec) == 1) {
        if (rec.cls != DNS_Class_IN || (rec.type != DNS_Type_A && rec.type != DNS_Type_AAAA)) continue;
        for (Mdns_BrowserEntry& e : b->entries) {
            if (!InUse(e) || !e.host[0] || strcasecmp(e.host, rec.name) != 0) continue;
            if (rec.type == DNS_Type_A) {
                memcpy(e.ipv4, rec.address, 4);
                e.hasIPv4 = 1;
            } else {
                memcpy(e.ipv6, rec.address, 16);
                e.hasIPv6 = 1;
            }
        }
    }
    return merged;
}

void Mdns_Browser_Tick(Mdns_Browser* b, uint32_t now)
{
    if (!b) return;
    if (!b->ticked) {
        // Entries made before the first tick counted their lifetime from 0.
        for (Mdns_BrowserEntry& e : b->entries)
            if (InUse(e)) e.expiry = AddSeconds(e.expiry, now);
        b->ticked = 1;
    }
    b->now = now;
    for (Mdns_BrowserEntry& e : b->entries)
        if (InUse(e) && e.expiry <= now) memset(&e, 0, sizeof e);
}

int Mdns_Browser_Count(const Mdns_Browser* b)
{
    int n = 0;
    if (b)
        for (const Mdns_BrowserEntry& e : b->entries) n += InUse(e) ? 1 : 0;
    return n;
}

Mdns_BrowserEntry* Mdns_Browser_Get(Mdns_Browser* b, int n)
{
    if (!b || n < 0) return nullptr;
    for (Mdns_BrowserEntry& e : b->entries)
        if (InUse(e) && n-- == 0) return &e;
    return nullptr;
}

Mdns_BrowserEntry* Mdns_Browser_FindByHost(Mdns_Browser* b, const char* host)
{
    if (!b || !host) return nullptr;
    for (Mdns_BrowserEntry& e : b->entries)
        if (InUse(e) && strcasecmp(e.host, host) == 0) return &e;
    return nullptr;
}

void Mdns_Browser_CloseSocket(Mdns_Browser* b)
{
    if (!b) return;
    if (b->socket4 >= 0) close(b->socket4);
    if (b->socket6 >= 0) close(b->socket6);
    b->socket4 = b->socket6 = -1;
    b->open = 0;
}
