// Drives the mDNS reader with whatever a host on the link may send: every record is read inside
// the message or refused, and the browser's table stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/UDP/DNSRecord.h"
#include "Libs/UDP/Mdns_Browser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > Mdns_Browser_MAX_DATAGRAM) return 0;  // Poll reads no more
    static Mdns_Browser m;
    static bool ready = false;
    if (!ready) {
        Mdns_Browser_Init(&m);
        Mdns_Browser_Query(&m, "_shelly._tcp.local");
        Mdns_Browser_Query(&m, "_http._tcp.local");
        ready = true;
    }
    DNS_Reader r;
    DNS_Record rec;
    if (DNS_Query_Begin(&r, data, uint32_t(size)) == 0) {
        while (DNS_Reader_NextRecord(&r, &rec) == 1) {
            if (r.position > size || strnlen(rec.name, sizeof rec.name) > DNS_MAX_NAME) abort();
            if (rec.txt && (rec.txt < data || rec.txt + rec.txtLength > data + size)) abort();
        }
    }
    Mdns_Browser_HandleResponse(&m, data, uint32_t(size));
    if (Mdns_Browser_Count(&m) > Mdns_Browser_ENTRIES) abort();
    for (int i = 0; i < Mdns_Browser_Count(&m); i++)
        if (Mdns_Browser_Get(&m, i)->txtLength > Mdns_Browser_MAX_TXT) abort();
    return 0;
}
