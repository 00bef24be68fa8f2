// Libs/Hardware/HWFS/HardwareMemory.cpp
#include "Libs/Hardware/HWFS/HardwareMemory.h"

#include <cstring>

#include "Libs/FileEEPROM.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

constexpr int kCheckOffset = HardwareMemory_BLOCK_SIZE - 2;

void Seal(HardwareMemory* m, uint8_t flags) {
    m->block[0] = HardwareMemory_MAGIC >> 8;
    m->block[1] = HardwareMemory_MAGIC & 0xFF;
    m->block[2] = flags;
    uint16_t check = crc16(HardwareMemory_CHECK_INITIAL, m->block, kCheckOffset);
    m->block[kCheckOffset] = (uint8_t)(check >> 8);
    m->block[kCheckOffset + 1] = (uint8_t)check;
}

int Put(HardwareMemory* m, uint32_t n) {
    if (n >= m->blockCount || !m->write) return -2;
    return m->write(m->user, n * HardwareMemory_BLOCK_SIZE, m->block, HardwareMemory_BLOCK_SIZE) == 0 ? 0 : -2;
}

}  // namespace

int HardwareMemory_Initialize(HardwareMemory* m, void* user, uint32_t size, HardwareMemory_IO read,
                              HardwareMemory_IO write) {
    memset(m, 0, sizeof(*m));
    m->user = user;
    m->size = size;
    m->read = read;
    m->write = write;
    m->blockCount = size / HardwareMemory_BLOCK_SIZE;
    return 0;
}

int HardwareMemory_InitializePtr(void* user, uint32_t size, HardwareMemory_IO read, HardwareMemory_IO write,
                                 HardwareMemory** out) {
    auto* m = (HardwareMemory*)WAllocator_Alloc((int32_t)sizeof(HardwareMemory));
    if (!m) return -1;
    HardwareMemory_Initialize(m, user, size, read, write);
    *out = m;
    return 0;
}

void HardwareMemory_Dispose(HardwareMemory* m) {
    if (m) memset(m, 0, sizeof(*m));
}

void HardwareMemory_DisposePtr(HardwareMemory** m) {
    if (!m || !*m) return;
    HardwareMemory_Dispose(*m);
    WAllocator_Free(*m);
    *m = nullptr;
}

int HardwareMemory_ReadBlock(HardwareMemory* m, uint32_t n, uint8_t** payload) {
    if (n >= m->blockCount) return -6;
    if (!m->read || m->read(m->user, n * HardwareMemory_BLOCK_SIZE, m->block, HardwareMemory_BLOCK_SIZE) != 0) return -1;
    uint16_t stored = (uint16_t)(m->block[kCheckOffset] << 8 | m->block[kCheckOffset + 1]);
    if (crc16(HardwareMemory_CHECK_INITIAL, m->block, kCheckOffset) != stored) return -3;
    if ((m->block[0] << 8 | m->block[1]) != HardwareMemory_MAGIC) return -5;
    uint8_t flags = m->block[2];
    if ((flags & 0xC0) != HardwareMemory_FLAG_FORMATTED) return -4;
    if (flags & HardwareMemory_FLAG_BAD) return -8;
    if (!(flags & HardwareMemory_FLAG_USED)) return -7;
    if (payload) *payload = m->block + 3;
    return 0;
}

const uint8_t* HardwareMemory_ReadBlockHeader(HardwareMemory* m, uint32_t n) {
    if (n >= m->blockCount || !m->read) return nullptr;
    return m->read(m->user, n * HardwareMemory_BLOCK_SIZE, m->block, 3) == 0 ? m->block : nullptr;
}

uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* m) {
    memset(m->block, 0, sizeof(m->block));
    return m->block + 3;
}

int HardwareMemory_WriteBlock(HardwareMemory* m, uint32_t n) {
    Seal(m, HardwareMemory_FLAG_FORMATTED | HardwareMemory_FLAG_USED);
    if (Put(m, n) != 0) return -2;
    return HardwareMemory_ReadBlock(m, n, nullptr) == 0 ? 0 : -10;
}

int HardwareMemory_ClearBlock(HardwareMemory* m, uint32_t n) {
    memset(m->block, 0, sizeof(m->block));
    Seal(m, HardwareMemory_FLAG_FORMATTED);
    return Put(m, n);
}

int HardwareMemory_Format(HardwareMemory* m) {
    int result = 0;
    for (uint32_t n = 0; n < m->blockCount; n++) {
        if (m->progress) m->progress(m->progressUser, n + 1, m->blockCount);
        if (HardwareMemory_ClearBlock(m, n) != 0) result = -2;
    }
    return result;
}

static bool IsFree(HardwareMemory* m, uint32_t n) {
    const uint8_t* header = HardwareMemory_ReadBlockHeader(m, n);
    return header && (header[2] & (HardwareMemory_FLAG_USED | HardwareMemory_FLAG_BAD)) == 0;
}

uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* m, uint32_t start) {
    if (m->blockCount < 2) return 0;
    if (start == 0 || start >= m->blockCount) start = 1;
    uint32_t n = start;
    do {
        if (IsFree(m, n)) return n;
        n = n + 1 < m->blockCount ? n + 1 : 1;
    } while (n != start);
    return 0;
}

uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* m) {
    uint32_t count = 0;
    for (uint32_t n = 0; n < m->blockCount; n++) count += IsFree(m, n) ? 1 : 0;
    return count;
}

int HardwareMemory_Sync(HardwareMemory* m) {
    return !m->sync || m->sync(m->user) == 0 ? 0 : -1;
}

int HardwareMemory_FileRead(void* eeprom, uint32_t offset, uint8_t* bytes, uint32_t length) {
    // Past the end of the file reads as zeros (a never-written block), which is a full read.
    int r = FileEEPROM_Read((FileEEPROM*)eeprom, offset, bytes, length);
    return r >= 0 || r == -2 ? 0 : -1;
}

int HardwareMemory_FileWrite(void* eeprom, uint32_t offset, uint8_t* bytes, uint32_t length) {
    return FileEEPROM_Write((FileEEPROM*)eeprom, offset, bytes, length) == (int)length ? 0 : -1;
}

int HardwareMemory_FileSync(void* eeprom) {
    int r = FileEEPROM_Flush((FileEEPROM*)eeprom);
    return r == 0 || r == 1 ? 0 : -1;
}
