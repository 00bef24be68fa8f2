// Drives the readers of what the I/O board sends: the device record, peripheral records with
// every kind's settings record. Whatever the board (or a damaged store) hands over is read
// inside its bounds or refused, and what was read is written back in a form that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 512) return 0;  // a link frame carries at most 500 bytes
    Buffer in{};
    Buffer_Set(&in, const_cast<uint8_t*>(data), (uint32_t)size);
    Buffer_ForwardWrite(&in, (uint32_t)size);
    Hardware_DeviceRecord device{};
    if (Hardware_ReadBuffer(&in, &device) == 0 && strnlen(device.fwRelease, sizeof device.fwRelease) > 16) abort();

    Buffer_SetReadAddress(&in, 0);
    Peripheral p{};
    if (Peripheral_ReadBuffer(&in, &p.record) != 0) return 0;
    if (strnlen(p.record.name, sizeof p.record.name) > Peripheral_MAX_NAME || p.record.type >= Peripheral_TYPE_COUNT) abort();
    Peripheral_SetupType(&p, p.record.type, &in);
    if (in.unread > size) abort();

    uint8_t out[256];
    Buffer b{};
    Buffer_Set(&b, out, sizeof out);
    if (Peripheral_BuildBuffer(&p, &b) != 0) abort();
    Peripheral q{};
    if (Peripheral_ReadBuffer(&b, &q.record) != 0) abort();
    if (q.record.saveTime != p.record.saveTime || strcmp(q.record.name, p.record.name) != 0 ||
        q.record.flags != p.record.flags)
        abort();
    if (p.settings) Peripheral_Functions_Dispose[p.record.type](&p.settings);
    return 0;
}
