// bench/OwnerTrust_bench.cpp
// What authorizing one command costs: a signer admitted only by the last entry of a full
// rights list (the longest path: the owner scan, then five slot scans of 1023 characters),
// against the anchor of five plain searches of the signer's text in the same list.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"

namespace {

// A unit with one Pending owner and a rights list of 23 entries, the signer's last.
struct Unit {
    char root[32] = "/tmp/tulo-trust-bench-XXXXXX";
    std::string list;
    uint8_t signer[16];
    Unit()
    {
        if (!mkdtemp(root)) abort();
        Platform_SetRoot(root);
        Folder_CreateRecursive(Platform_Path("/etc/tulo/certs"));
        SystemClock_Drive(1700000000000ull, 1000000ull);
        if (OwnerTrust_Initialize() != 0) abort();
        ComPrivateKey key;
        ComPrivateKey_Initialize(&key, nullptr, 2);
        ComPrivateKey_Generate(&key, ComKey_Size_1024, "0000000b-1111-4111-8111-000000000001", 2);
        ComPublicKey pub;
        ComPublicKey_Initialize(&pub, nullptr, 0);
        ComPrivateKey_ExportPublicKey(&key, &pub);
        pub.id = key.id;
        ComPublicKey_SetVersion(&pub, 3);
        if (OwnerTrust_SetPendingOwner(&pub) != 0) abort();
        ComPublicKey_Dispose(&pub);
        ComPrivateKey_Dispose(&key);
        char entry[64];
        for (int i = 0; i < 23; i++) {
            snprintf(entry, sizeof entry, "%08x-2222-4222-8222-%012x#%s;", i, i, i == 22 ? "!R!!!" : "L!!!!");
            list += entry;
        }
        if (OwnerTrust_Rights_SetString(list.c_str()) != 0) abort();
        uuid id;
        uuid_Parse(&id, "00000016-2222-4222-8222-000000000016");
        memcpy(signer, id.bytes, 16);
    }
    ~Unit()
    {
        OwnerTrust_Dispose();
        std::filesystem::remove_all(root);
    }
};

Unit& TheUnit()
{
    static Unit unit;
    return unit;
}

void BM_AuthorizeByTheLastRightsEntry(benchmark::State& state)
{
    Unit& u = TheUnit();
    const char* needle = "00000016-2222-4222-8222-000000000016#";
    const int n = 20000;
    auto start = std::chrono::steady_clock::now();
    size_t found = 0;
    for (int i = 0; i < n; i++)
        for (int slot = 0; slot < 5; slot++) {
            const char* hit = strstr(u.list.c_str(), needle);
            benchmark::DoNotOptimize(hit);
            found += hit != nullptr;
        }
    double anchor = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
    if (found != size_t(5 * n)) abort();
    double seconds = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        int32_t allowed = OwnerTrust_Authorize(u.signer, OwnerTrustScope_Access);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (allowed != 1) abort();
    }
    state.counters["x_five_searches"] = seconds / double(state.iterations()) / anchor;
}
BENCHMARK(BM_AuthorizeByTheLastRightsEntry);

}  // namespace
