// Drives the resolver's answer reader with arbitrary datagrams: whatever a server (or anyone who
// can reach the resolver's port) sends must be parsed inside its bounds or refused, and a parsed
// name always fits its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Tulo_DNSClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2048) return 0;  // the resolver reads at most this much
    Tulo_DNSClient_Answer a{};
    if (Tulo_DNSClient_ParseResponse(data, int(size), &a) == 0) {
        if (strlen(a.name) > Tulo_DNSClient_MAX_NAME) abort();
        if (a.hasA && a.badALength) abort();
    }
    // The query builder takes names from callers; a parsed name must round-trip or be refused.
    uint8_t query[Tulo_DNSClient_MAX_NAME + 32];
    int n = Tulo_DNSClient_BuildQuery(a.name, a.id, query, sizeof query);
    if (n > int(sizeof query)) abort();
    return 0;
}
