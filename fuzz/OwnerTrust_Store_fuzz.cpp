// Drives the trust record reader with arbitrary file contents (a record can come from the SD
// card or a damaged flash): a record is read inside its bounds or refused, and one that reads
// and is in the form the unit writes serialises back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/crc.h"

namespace {

void InBounds(const uint8_t* blob, uint16_t length, const uint8_t* data, size_t size)
{
    if (!blob) {
        if (length) abort();
        return;
    }
    if (blob < data || blob + length > data + size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 6 || size > OwnerTrust_Store_MAX_FILE + 1) return 0;
    // The checksum is made right, so that the search reaches the fields behind it.
    std::vector<uint8_t> bytes(input, input + size);
    uint16_t check = crc16(OwnerTrust_Store_CRC_SEED, bytes.data() + 4, uint32_t(size - 6));
    bytes[size - 2] = uint8_t(check >> 8);
    bytes[size - 1] = uint8_t(check);
    const uint8_t* data = bytes.data();
    OwnerTrustRecord r;
    if (OwnerTrust_Store_Deserialize(&r, data, int32_t(size)) != 0) return 0;
    if (r.state > 2 || r.ownerCount > OwnerTrust_Store_MAX_OWNERS) abort();
    InBounds(r.key, r.keyLen, data, size);
    InBounds(r.cert, r.certLen, data, size);
    InBounds(r.shares, r.sharesLen, data, size);
    InBounds(r.rights, r.rightsLen, data, size);
    for (int i = 0; i < r.ownerCount; i++) InBounds(r.owners[i].blob, r.owners[i].length, data, size);

    bool written = data[4] == OwnerTrust_Store_VersionFor(&r) && data[36] == 0 && data[37] == 64 && data[6] == 0 &&
                   data[7] == 0 && (data[4] < 3 || data[43] == 0);
    if (!written) return 0;
    int32_t n = OwnerTrust_Store_RecordSize(&r);
    if (n != int32_t(size)) abort();
    std::vector<uint8_t> out(size);
    if (OwnerTrust_Store_Serialize(&r, out.data(), int32_t(size)) != int32_t(size)) abort();
    if (memcmp(out.data(), data, size) != 0) abort();
    return 0;
}
