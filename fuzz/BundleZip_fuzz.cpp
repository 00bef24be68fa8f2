// Drives the bundle archive reader with arbitrary archives (a bundle comes from a download or
// the card): every entry is checked before it is inflated, no extraction exceeds its bound or
// the size the entry stated, and names that would leave the bundle are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Bundles/BundleZip.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/WAllocator.h"

namespace {

uint64_t Limit(const char*) { return 65536; }

struct Walk {
    BundleZip* zip;
};

int Extract(void* user, const char* name, int isFolder)
{
    auto* w = static_cast<Walk*>(user);
    if (!Bundles_IsSafeEntryName(name)) abort();  // CheckEntries let it through
    if (isFolder) return 0;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int r = BundleZip_Extract(w->zip, name, 65536, &bytes, &length);
    if (r == 0 && (length > 65536 || !bytes || bytes[length] != 0)) abort();
    if (r != 0 && bytes) abort();
    WAllocator_Free(bytes);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size > 262144) return 0;
    BundleZip zip;
    if (BundleZip_OpenMemory(&zip, input, size) != 0) return 0;
    if (BundleZip_CheckEntries(&zip, 64, 262144, Limit) == 0) {
        Walk w = {&zip};
        BundleZip_ForEach(&zip, Extract, &w);
    }
    BundleZip_Close(&zip);
    return 0;
}
