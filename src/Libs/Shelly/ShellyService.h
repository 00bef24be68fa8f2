// Libs/Shelly/ShellyService.h
// The service "Shelly": finds Shelly devices on the local network by mDNS and by a sweep of the
// private subnets of the unit's own interfaces (each candidate asked for "/shelly", at most 24
// at once), keeps up to 64 found devices for the point model's scan and for the devices' address
// lookup, hosts the model "SHELLY" and drives its devices, rescanning when one lost its address.
#pragma once
#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/Shelly/ShellyIdentity.h"
#include "Libs/UDP/Mdns_Browser.h"

struct Service;

inline constexpr const char* ShellyService_UUID = "b6d2e7a1-9c34-4f81-bf2a-7e1c5d3a9088";

enum {
    ShellyService_PROBES = 24,               // "/shelly" requests in flight at once
    ShellyService_TARGETS = 320,             // addresses queued per scan (mDNS, "ips")
    ShellyService_SUBNETS = 8,
    ShellyService_FOUND = 64,
    ShellyService_ADDRESS = 16,              // dotted IPv4 with its terminator
    ShellyService_SCAN_MS = 25000,           // a scan lasts at least this long
    ShellyService_SCAN_QUERY_MS = 1000,      // mDNS queries while a scan runs
    ShellyService_PERIODIC_QUERY_MS = 30000, // and between scans
    ShellyService_RESCAN_MS = 300000,        // automatic scans at most this often
    ShellyService_PROBE_TIMEOUT_MS = 600,
};

struct ShellyProbe {
    char address[ShellyService_ADDRESS];
    uint8_t busy;  // its request runs
};

// The hosts of one /24 prefix still to sweep.
struct ShellySubnet {
    char prefix[ShellyService_ADDRESS];  // "a.b.c."
    int32_t nextHost;
    int32_t lastHost;
    int32_t ownHost;  // the unit's own address there, never probed
};

struct ShellyFound {
    char address[ShellyService_ADDRESS];
    ShellyIdentity identity;
    char name[64];   // of the matched catalogue entry
    char image[40];
};

// The one service state, g_ShellyService, allocated zeroed at registration.
struct ShellyService {
    Service* service;      // set by Services_Register (first word)
    Mdns_Browser mdns;
    uint8_t mdnsOpen;
    int32_t scanning;      // 1 while a scan runs
    uint8_t resultsReady;  // a scan asked for by the point model ended and was not fetched yet
    uint8_t autoRescan;    // the running scan was started by the service itself
    uint64_t nextAutoRescan;     // monotonic ms, as every time here
    uint64_t scanEnd;
    uint64_t lastScanQuery;
    uint64_t lastPeriodicQuery;
    ShellyProbe probes[ShellyService_PROBES];
    int32_t probesInFlight;
    char targets[ShellyService_TARGETS][ShellyService_ADDRESS];
    int32_t targetCount;
    int32_t nextTarget;
    ShellySubnet subnets[ShellyService_SUBNETS];
    int32_t subnetCount;
    int32_t currentSubnet;
    ShellyFound found[ShellyService_FOUND];
    int32_t foundCount;
};

extern ShellyService* g_ShellyService;

// Lifetime. Initialize: 0; 1 exists; -1 no memory; -2 the service could not be registered
// (logged, state freed). Dispose, at the controller's stop before the point model goes,
// unregisters the service (its Stop slot runs when it runs), ends the probes still running,
// frees the SHELLY devices' states (their requests end with them) and frees the state.
int  ShellyService_Initialize();
void ShellyService_Dispose();

// Slots. Start loads the catalogue and the model "SHELLY" and opens mDNS (a failure of either
// is logged, the service runs without it); Stop closes mDNS, ends the probes, drops the
// catalogue; the devices keep their states. Work: 1 when there is neither a scan nor a device.
int32_t ShellyService_Start(void* user);
int32_t ShellyService_Stop(void* user);
int32_t ShellyService_Work(void* user, uint64_t now);

// The model's scan slot: starts a scan unless one runs or its results wait, queues the
// request's "ips" (dotted IPv4 addresses of the private ranges only), appends one object per
// found device and clears *done while the scan runs.
void ShellyService_ModelScan(void* context, json_t* request, json_t* devices, uint8_t* done);
// 1 with the address of the found device of that mac (any case) into out; 0 none (also without
// service, mac or room).
int ShellyService_LookupIP(const char* mac, char* out, size_t size);

// Parts of a scan, for the service's own use and its tests.
void ShellyService_StartScan(ShellyService* s, uint64_t now);
// The private (or, with discovery kept to loopback, the loopback) subnets of the interfaces.
void ShellyService_DetectSubnets(ShellyService* s);
// 0 queued; 1 already queued; -1 the queue of this scan is full.
int  ShellyService_QueueTarget(ShellyService* s, const char* address);
// 1 for a dotted IPv4 address of 10/8, 172.16/12 or 192.168/16 (127/8 while discovery is kept
// to loopback), else 0.
int  ShellyService_AcceptableAddress(const char* text);
