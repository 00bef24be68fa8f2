// Drives the rights list scanner, matcher and editors with arbitrary text (a list comes from a
// cloud request): every entry handed out lies inside the text and moves the scan forward, and
// the editors keep the text terminated inside its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/OwnerTrust/OwnerTrust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2048) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* start = text.c_str();
    const char* end = start + strlen(start);
    uuid id;
    char permissions[6];
    const char* last = nullptr;
    int entries = 0;
    for (const char* p = start; (p = Rights_GetNext(p, &id, permissions));) {
        if (p <= start || p > end || (last && p <= last)) abort();
        if (strlen(permissions) != 5 || !uuid_Validate(id.text)) abort();
        last = p;
        entries++;
        for (int slot = 0; slot < 5; slot++) {
            int32_t m = Rights_Match(id.bytes, start, slot);
            if (m < 0 || m > 2) abort();
        }
    }
    if (entries > int(size)) abort();

    char list[OwnerTrust_MAX_RIGHTS];
    size_t n = strlen(start) < sizeof list - 1 ? strlen(start) : sizeof list - 1;
    memcpy(list, start, n);
    list[n] = 0;
    size_t before = strlen(list);
    int32_t removed = Rights_Remove(list, last ? id.text : "x");
    if (removed < 0 || strlen(list) > before) abort();
    if (Rights_Set(list, int32_t(sizeof list), "00000000-0000-0000-0000-000000000000", "L!!!!") == 0 &&
        strlen(list) >= sizeof list)
        abort();
    return 0;
}
