#include "Libs/Shelly/ShellyService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/LinkedList.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

ShellyService* g_ShellyService = nullptr;

namespace {

const char* kTag = "Shelly";
constexpr const char* kModel = SHELLY_MODEL_NAME;
constexpr const char* kQueries[] = {"_shelly._tcp.local", "_http._tcp.local"};
NLog_Throttle s_refusedThrottle;

void Copy(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

void Query(ShellyService* s)
{
    if (!s->mdnsOpen) return;
    for (const char* q : kQueries) Mdns_Browser_Query(&s->mdns, q);
}

bool ContainsShelly(const char* text)
{
    for (const char* p = text; *p; p++)
        if (strncasecmp(p, "shelly", 6) == 0) return true;
    return false;
}

bool Queued(const ShellyService* s, const char* address)
{
    for (int i = 0; i < s->targetCount; i++)
        if (strcmp(s->targets[i], address) == 0) return true;
    return false;
}

// Dotted decimal a.b.c.d, each part 0..255 without leading zeros (which some parsers read as
// octal); the four bytes in *out.
bool ParseDotted(const char* text, uint8_t out[4])
{
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') return false;
        int value = 0, digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p++ - '0');
            digits++;
        }
        if (digits > 3 || value > 255) return false;
        out[part] = uint8_t(value);
    }
    return *p == 0;
}

bool PrivateRange(uint32_t a)  // host order
{
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

bool InScope(uint32_t a)
{
    return Platform_LoopbackDiscovery() ? (a >> 24) == 127 : PrivateRange(a);
}

// The next host of the sweep, not the unit's own and not one queued already; false when every
// subnet is swept.
bool NextSweepHost(ShellyService* s, char* out)
{
    while (s->currentSubnet < s->subnetCount) {
        ShellySubnet* n = &s->subnets[s->currentSubnet];
        while (n->nextHost <= n->lastHost) {
            int host = n->nextHost++;
            if (host == n->ownHost) continue;
            char text[32];
            snprintf(text, sizeof text, "%s%d", n->prefix, host);
            if (strlen(text) >= ShellyService_ADDRESS || Queued(s, text)) continue;
            memcpy(out, text, strlen(text) + 1);
            return true;
        }
        s->currentSubnet++;
    }
    return false;
}

void Found(ShellyService* s, const char* address, const ShellyIdentity& identity)
{
    ShellyFound* f = nullptr;
    for (int i = 0; i < s->foundCount && !f; i++)
        if (strcmp(s->found[i].identity.mac, identity.mac) == 0) f = &s->found[i];
    if (!f) {
        if (s->foundCount >= ShellyService_FOUND) return;
        f = &s->found[s->foundCount++];
    }
    Copy(f->address, sizeof f->address, address);
    f->identity = identity;
    const json_t* entry = ShellyDescriptor_Match(&identity);
    const char* name = json_string_value(json_object_get(entry, "name"));
    const char* image = json_string_value(json_object_get(entry, "image"));
    Copy(f->name, sizeof f->name, name ? name : "Shelly");
    Copy(f->image, sizeof f->image, image ? image : "shelly_generic");
}

void ProbeAnswered(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* exchange)
{
    ShellyService* s = g_ShellyService;
    auto* probe = static_cast<ShellyProbe*>(user);
    if (event == SimpleHTTPClient_Event_Progress || !s || probe < s->probes || probe >= s->probes + ShellyService_PROBES ||
        !probe->busy)
        return;
    if (event == SimpleHTTPClient_Event_Done) {
        uint32_t length = 0;
        const char* body = SimpleHTTPClient_GetBody(exchange, &length);
        ShellyIdentity identity;
        if (body && ShellyIdentity_Parse(body, &identity) == 0 && identity.mac[0]) Found(s, probe->address, identity);
    }
    probe->busy = 0;
    s->probesInFlight--;
}

void PumpProbes(ShellyService* s)
{
    while (s->probesInFlight < ShellyService_PROBES) {
        ShellyProbe* probe = nullptr;
        for (ShellyProbe& p : s->probes)
            if (!p.busy) {
                probe = &p;
                break;
            }
        if (!probe) return;
        char address[ShellyService_ADDRESS];
        if (s->nextTarget < s->targetCount) Copy(address, sizeof address, s->targets[s->nextTarget++]);
        else if (!NextSweepHost(s, address)) return;
        SimpleHTTPClient_Config c{};
        snprintf(c.url, sizeof c.url, "http://%s/shelly", address);
        c.timeout = ShellyService_PROBE_TIMEOUT_MS;
        c.callback = ProbeAnswered;
        c.user = probe;
        c.authType = SimpleHTTPClient_AuthType_None;
        // Most addresses of a sweep hold no device: their failures are the sweep's normal outcome.
        c.quiet = 1;
        Copy(probe->address, sizeof probe->address, address);
        probe->busy = 1;
        s->probesInFlight++;
        if (SimpleHTTPClient_GET(&c) != 0) {  // no callback will come: the address is passed over
            probe->busy = 0;
            s->probesInFlight--;
        }
    }
}

void CollectCandidates(ShellyService* s)
{
    for (int i = 0; i < Mdns_Browser_Count(&s->mdns); i++) {
        const Mdns_BrowserEntry* e = Mdns_Browser_Get(&s->mdns, i);
        if (!e || !e->hasIPv4 || !(ContainsShelly(e->instance) || ContainsShelly(e->host))) continue;
        char address[ShellyService_ADDRESS];
        if (inet_ntop(AF_INET, e->ipv4, address, sizeof address)) ShellyService_QueueTarget(s, address);
    }
}

// Ends the probes still running, without their callbacks.
void EndProbes(ShellyService* s)
{
    for (ShellyProbe& p : s->probes) {
        if (p.busy) SimpleHTTPClient_CancelByUser(&p);
        p.busy = 0;
    }
    s->probesInFlight = 0;
}

bool IsShelly(const VirtualDevice* device)
{
    return device->model && device->model->name && strcmp(device->model->name, kModel) == 0 && device->modelData;
}

void AddText(json_t* object, const char* key, const char* text)
{
    json_t* value = json_string(text);  // null for a text cut inside a character
    json_object_set_new(object, key, value ? value : json_string(""));
}

json_t* ScanResult(const ShellyFound& f)
{
    const ShellyIdentity& id = f.identity;
    json_t* o = json_object();
    if (!o) return nullptr;
    AddText(o, "mac", id.mac);
    json_object_set_new(o, "gen", json_integer(id.gen));
    AddText(o, "model", id.gen == 1 ? id.type : (id.app[0] ? id.app : id.model));
    // "model" is what the cloud shows; a device made from this result matches by the code itself.
    AddText(o, "model_code", id.model);
    AddText(o, "type", id.type);
    AddText(o, "app", id.app);
    AddText(o, "profile", id.profile);
    AddText(o, "name", f.name);
    AddText(o, "image", f.image);
    AddText(o, "ip", f.address);
    AddText(o, "vendor", kModel);
    json_object_set_new(o, "auth", json_boolean(id.auth));
    return o;
}

}  // namespace

int ShellyService_AcceptableAddress(const char* text)
{
    uint8_t b[4];
    if (!text || strlen(text) >= ShellyService_ADDRESS || !ParseDotted(text, b)) return 0;
    return InScope(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) ? 1 : 0;
}

int ShellyService_QueueTarget(ShellyService* s, const char* address)
{
    if (Queued(s, address)) return 1;
    if (s->targetCount >= ShellyService_TARGETS) return -1;
    Copy(s->targets[s->targetCount++], ShellyService_ADDRESS, address);
    return 0;
}

void ShellyService_DetectSubnets(ShellyService* s)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    const bool loopback = Platform_LoopbackDiscovery();
    for (ifaddrs* i = list; i && s->subnetCount < ShellyService_SUBNETS; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_POINTOPOINT)) continue;
        if (bool(i->ifa_flags & IFF_LOOPBACK) != loopback) continue;
        uint32_t a = ntohl(((const sockaddr_in*)i->ifa_addr)->sin_addr.s_addr);
        uint32_t m = ntohl(((const sockaddr_in*)i->ifa_netmask)->sin_addr.s_addr);
        if (!InScope(a)) continue;
        int d = int(a & 0xFF), first = 1, last = 254;
        if ((m >> 8) == 0xFFFFFFu) {
            int m3 = int(m & 0xFF);
            first = (d & m3) + 1;
            last = (d | (~m3 & 0xFF)) - 1;
            if (first > last) continue;
        }
        char prefix[ShellyService_ADDRESS];
        snprintf(prefix, sizeof prefix, "%u.%u.%u.", unsigned(a >> 24), unsigned((a >> 16) & 0xFF),
                 unsigned((a >> 8) & 0xFF));
        bool known = false;
        for (int k = 0; k < s->subnetCount && !known; k++) known = strcmp(s->subnets[k].prefix, prefix) == 0;
        if (known) continue;
        ShellySubnet* n = &s->subnets[s->subnetCount++];
        Copy(n->prefix, sizeof n->prefix, prefix);
        n->nextHost = first;
        n->lastHost = last;
        n->ownHost = d;
    }
    freeifaddrs(list);
}

void ShellyService_StartScan(ShellyService* s, uint64_t now)
{
    if (s->probesInFlight == 0) {
        s->foundCount = 0;
        s->targetCount = 0;
        s->nextTarget = 0;
    }
    s->scanning = 1;
    s->scanEnd = now + ShellyService_SCAN_MS;
    s->lastScanQuery = now;
    s->subnetCount = 0;
    s->currentSubnet = 0;
    ShellyService_DetectSubnets(s);
    Query(s);
}

int32_t ShellyService_Work(void* user, uint64_t now)
{
    auto* s = static_cast<ShellyService*>(user);
    if (!s) return 1;
    if (s->mdnsOpen) {
        Mdns_Browser_Poll(&s->mdns);
        Mdns_Browser_Tick(&s->mdns, uint32_t(now / 1000));
        if (!s->scanning && now - s->lastPeriodicQuery >= ShellyService_PERIODIC_QUERY_MS) {
            Query(s);
            s->lastPeriodicQuery = now;
        }
    }
    if (s->scanning) {
        if (now - s->lastScanQuery >= ShellyService_SCAN_QUERY_MS) {
            Query(s);
            s->lastScanQuery = now;
        }
        if (s->mdnsOpen) CollectCandidates(s);
        PumpProbes(s);
        if (now >= s->scanEnd && s->probesInFlight == 0 && s->nextTarget >= s->targetCount &&
            s->currentSubnet >= s->subnetCount) {
            s->scanning = 0;
            s->resultsReady = s->autoRescan ? 0 : 1;
            s->autoRescan = 0;
        }
    }
    bool devices = false, unresolved = false;
    if (g_VirtualManager)
        for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
            auto* device = static_cast<VirtualDevice*>(n->item);
            if (!IsShelly(device)) continue;
            auto* state = static_cast<ShellyDevice*>(device->modelData);
            ShellyDevice_Work(state, s->mdnsOpen ? &s->mdns : nullptr, now);
            devices = true;
            unresolved = unresolved || ShellyDevice_IsUnresolved(state);
        }
    if (unresolved && !s->scanning && now >= s->nextAutoRescan) {
        s->nextAutoRescan = now + ShellyService_RESCAN_MS;
        s->autoRescan = 1;
        ShellyService_StartScan(s, now);
    }
    return !s->scanning && !devices ? 1 : 0;
}

void ShellyService_ModelScan(void* context, json_t* request, json_t* devices, uint8_t* done)
{
    auto* s = static_cast<ShellyService*>(context);
    if (!s) return;
    uint64_t now = SystemMonotonicMS(nullptr);
    if (!s->scanning && !s->resultsReady) ShellyService_StartScan(s, now);
    size_t i;
    json_t* ip;
    int refused = 0;
    json_array_foreach(json_object_get(request, "ips"), i, ip)
    {
        const char* text = json_string_value(ip);
        if (!text || !*text) continue;
        if (ShellyService_AcceptableAddress(text)) ShellyService_QueueTarget(s, text);
        else refused++;
    }
    uint32_t left = 0;
    if (refused && NLog_Throttle_Allow(&s_refusedThrottle, now, 60000, &left))
        NLOG_WRN(kTag, "ShellyService: %d scan address(es) not probed: only dotted IPv4 addresses of private ranges are "
                       "(%u such lines left out)",
                 refused, (unsigned)left);
    for (int k = 0; k < s->foundCount && devices; k++) {
        json_t* o = ScanResult(s->found[k]);
        if (o) json_array_append_new(devices, o);
    }
    if (s->scanning) {
        if (done) *done = 0;
    } else if (s->resultsReady) {
        s->resultsReady = 0;
    }
}

int ShellyService_LookupIP(const char* mac, char* out, size_t size)
{
    ShellyService* s = g_ShellyService;
    if (!s || !mac || !*mac || !out || size == 0) return 0;
    for (int i = 0; i < s->foundCount; i++) {
        const ShellyFound& f = s->found[i];
        if (!f.address[0] || strcasecmp(f.identity.mac, mac) != 0) continue;
        if (strlen(f.address) >= size) return 0;
        Copy(out, size, f.address);
        return 1;
    }
    return 0;
}

int32_t ShellyService_Start(void* user)
{
    auto* s = static_cast<ShellyService*>(user);
    if (ShellyDescriptor_Load() != 0) NLOG_ERR(kTag, "ShellyDescriptor_Load failed (continuing with empty catalog)");
    Shelly_Register();
    VirtualModel* model = VirtualManager_GetModel(kModel);
    if (model) {
        model->context = s;
        model->scan = ShellyService_ModelScan;
    }
    Mdns_Browser_Init(&s->mdns);
    s->mdnsOpen = 0;
    if (Platform_LoopbackDiscovery())
        NLOG_INF(kTag, "ShellyService: discovery kept to loopback (TULO_DISCOVERY): no mDNS, sweep of 127.0.0.x only");
    else if (Mdns_Browser_OpenSocket(&s->mdns) == 0)
        s->mdnsOpen = 1;
    else
        NLOG_ERR(kTag, "Mdns_Browser_OpenSocket failed");
    return 0;
}

int32_t ShellyService_Stop(void* user)
{
    auto* s = static_cast<ShellyService*>(user);
    Mdns_Browser_CloseSocket(&s->mdns);
    s->mdnsOpen = 0;
    // A scan ends with the service: nothing of it runs while it is stopped.
    EndProbes(s);
    s->scanning = 0;
    s->resultsReady = 0;
    s->autoRescan = 0;
    ShellyDescriptor_Dispose();
    return 0;
}

int ShellyService_Initialize()
{
    if (g_ShellyService) return 1;
    auto* s = static_cast<ShellyService*>(WAllocator_Calloc(sizeof(ShellyService)));
    if (!s) return -1;
    Mdns_Browser_Init(&s->mdns);
    int32_t r = Services_Register(ShellyService_UUID, "Shelly", "0000000", 1, s);
    if (r != 0 || !s->service) {
        NLOG_ERR(kTag, "Services_Register failed: %d", (int)r);
        WAllocator_Free(s);
        return -2;
    }
    Service* service = s->service;
    service->user = s;
    service->Start = ShellyService_Start;
    service->Work = ShellyService_Work;
    service->Stop = ShellyService_Stop;
    g_ShellyService = s;
    return 0;
}

void ShellyService_Dispose()
{
    ShellyService* s = g_ShellyService;
    if (!s) return;
    if (s->service) Services_Unregister(s->service);
    // Also when the registry stopped the service already: no probe may answer into freed memory.
    EndProbes(s);
    Mdns_Browser_CloseSocket(&s->mdns);
    // The point model frees its devices next without asking their models: their states go now,
    // and with them their running requests, which would otherwise answer into freed devices.
    if (g_VirtualManager)
        for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
            auto* device = static_cast<VirtualDevice*>(n->item);
            if (IsShelly(device)) Shelly_Destroy(nullptr, device->id.text);
        }
    VirtualModel* model = VirtualManager_GetModel(kModel);
    if (model && model->context == s) {
        model->context = nullptr;
        model->scan = nullptr;
    }
    WAllocator_Free(s);
    g_ShellyService = nullptr;
}
