// Libs/UDP/Mdns_Browser.h
// A multicast DNS service browser: PTR questions to 224.0.0.251 and ff02::fb port 5353, and a
// 16-entry table of the service instances found (instance, host, port, TXT, addresses), aged
// out by their TTL. Driven by its owner (open, Query at its own pace, Poll and Tick on every
// pass); it has no task. Answers count only from this link (a source in one of the unit's own
// subnets, or sent with TTL / hop limit 255) and only for the services asked for.
#pragma once
#include <cstdint>

enum {
    Mdns_Browser_ENTRIES = 16,
    Mdns_Browser_SERVICES = 4,        // distinct service names the browser asks for
    Mdns_Browser_INTERFACES = 8,
    Mdns_Browser_MAX_DATAGRAM = 9000,  // the mDNS bound on a message; a record cut by it is not read
    Mdns_Browser_MAX_QUERY = 512,
    Mdns_Browser_MAX_TXT = 256,
    Mdns_Browser_PORT = 5353,
    Mdns_Browser_RESCAN_S = 9,        // interface list kept this long
    Mdns_Browser_ONLINK_TTL = 255,
    Mdns_Browser_POLL_MAX = 64,       // datagrams read per socket and Poll, so a flood cannot hold the loop
};

struct Mdns_BrowserEntry {
    char instance[256];   // full instance name ("dev1._shelly._tcp.local")
    char host[256];       // the SRV target
    uint16_t port;        // the SRV port
    uint8_t hasIPv4;
    uint8_t ipv4[4];      // network order
    uint8_t hasIPv6;
    uint8_t ipv6[16];
    uint8_t txt[Mdns_Browser_MAX_TXT];  // raw TXT data (length-prefixed strings)
    uint32_t txtLength;
    uint32_t expiry;      // seconds on the owner's clock; 0 = free entry
};

struct Mdns_Browser {
    Mdns_BrowserEntry entries[Mdns_Browser_ENTRIES];
    uint32_t now;         // seconds, from Mdns_Browser_Tick
    uint8_t ticked;       // 0 until the first Tick: expiries made before count from it
    int socket4;          // -1 while closed
    int socket6;
    uint8_t open;
    uint32_t interfaces[Mdns_Browser_INTERFACES];  // IPv4 addresses, network order
    uint32_t netmasks[Mdns_Browser_INTERFACES];    // theirs
    uint32_t interfaceCount;
    uint32_t lastScan;    // seconds; when the interface list was read
    uint8_t scanned;      // the list was read at least once
    char services[Mdns_Browser_SERVICES][256];     // the names asked for, in order
    uint32_t serviceCount;
    uint32_t refused;     // datagrams refused as coming from off the link
};

void Mdns_Browser_Init(Mdns_Browser* b);  // all zero, both sockets -1, not open
// 0 open (also when it already was); -1 null; -3 neither socket could be opened.
int Mdns_Browser_OpenSocket(Mdns_Browser* b);
// One PTR question for service to every interface: the datagrams sent; 0 not open; -1 null;
// -2 the question cannot be built; -3 already asking for Mdns_Browser_SERVICES other services.
int Mdns_Browser_Query(Mdns_Browser* b, const char* service);
// Reads the datagrams waiting on both sockets (at most Mdns_Browser_POLL_MAX from each, each up
// to Mdns_Browser_MAX_DATAGRAM bytes) and merges those from this link: the number of datagrams
// read; -1 null or not open.
int Mdns_Browser_Poll(Mdns_Browser* b);
// Merges one message's records (as Poll does after the link check): the PTR, SRV and TXT
// records merged; -1 null. A record that runs past length (a datagram cut short) ends the
// message: it and what follows are not taken.
int Mdns_Browser_HandleResponse(Mdns_Browser* b, const uint8_t* message, uint32_t length);
// Stores now (seconds) and frees every entry whose expiry is not after it.
void Mdns_Browser_Tick(Mdns_Browser* b, uint32_t now);
int Mdns_Browser_Count(const Mdns_Browser* b);  // entries in use; 0 for null
Mdns_BrowserEntry* Mdns_Browser_Get(Mdns_Browser* b, int n);  // n-th in use, slot order; null
Mdns_BrowserEntry* Mdns_Browser_FindByHost(Mdns_Browser* b, const char* host);  // case-insensitive
void Mdns_Browser_CloseSocket(Mdns_Browser* b);  // the table stays
