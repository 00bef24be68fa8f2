// Libs/Hardware/HWFS/HardwareMemory.h
// The board configuration store seen as numbered 64-byte blocks, laid out like the board's own
// EEPROM: magic "JQ", a flags byte, 59 payload bytes and a check, so that used, free, formatted
// and damaged blocks can be told apart.
#pragma once
#include <cstdint>

struct FileEEPROM;

enum {
    HardwareMemory_BLOCK_SIZE = 64,
    HardwareMemory_PAYLOAD_SIZE = 59,
    HardwareMemory_MAGIC = 0x4A51,          // "JQ"
    HardwareMemory_CHECK_INITIAL = 0x0539,  // crc16 start value of the block check
    HardwareMemory_FLAG_FORMATTED = 0x40,
    HardwareMemory_FLAG_USED = 0x20,
    HardwareMemory_FLAG_BAD = 0x10,
    HardwareMemory_STORE_SIZE = 32768,      // "hardware.dat": 512 blocks
};

// 0 or -1; a short transfer is a failure.
using HardwareMemory_IO = int (*)(void* user, uint32_t offset, uint8_t* bytes, uint32_t length);
// Makes what was written so far survive a power cut: 0 or -1.
using HardwareMemory_SyncFn = int (*)(void* user);
using HardwareMemory_Progress = void (*)(void* user, uint32_t block, uint32_t count);

struct HardwareMemory {
    void* user;                    // the store behind the callbacks (a FileEEPROM)
    uint32_t size;                 // bytes
    HardwareMemory_IO read;
    HardwareMemory_IO write;
    uint32_t blockCount;           // size / 64
    uint8_t block[HardwareMemory_BLOCK_SIZE];  // every read and write goes through it
    HardwareMemory_Progress progress;  // format progress (block from 1, count) or NULL
    void* progressUser;
    HardwareMemory_SyncFn sync;    // NULL: writes are as durable as the write callback makes them
};

int  HardwareMemory_Initialize(HardwareMemory* memory, void* user, uint32_t size, HardwareMemory_IO read,
                               HardwareMemory_IO write);  // 0
int  HardwareMemory_InitializePtr(void* user, uint32_t size, HardwareMemory_IO read, HardwareMemory_IO write,
                                  HardwareMemory** out);  // 0, -1 no memory
void HardwareMemory_Dispose(HardwareMemory* memory);      // clears the record, no I/O
void HardwareMemory_DisposePtr(HardwareMemory** memory);

// Reads block n into the block buffer; on 0 *payload (when given) points into it.
// -6 n out of range, -1 read failed, -3 check differs, -5 magic differs, -4 not formatted,
// -8 marked bad, -7 not used.
int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t n, uint8_t** payload);
// Bytes 0..2 (magic and flags, unchecked) in the block buffer, or NULL when they cannot be read.
const uint8_t* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint32_t n);
uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory);  // zeroed buffer, its payload
// Writes the buffer as a used block n and reads it back. 0, -2 write failed, -10 read-back failed.
int HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t n);
int HardwareMemory_ClearBlock(HardwareMemory* memory, uint32_t n);  // formatted, free; 0, -2
// Clears every block in order, reporting progress before each. 0, -2 a block was not written.
int HardwareMemory_Format(HardwareMemory* memory);
// The next block that is neither used nor bad, from start (0 or out of range: 1), wrapping to
// block 1; block 0 is never handed out. 0 when none.
uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint32_t start);
uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory);
int HardwareMemory_Sync(HardwareMemory* memory);  // 0, -1 the sync callback failed

// Callbacks over a FileEEPROM (user), as the "Hardware" service wires the store.
int HardwareMemory_FileRead(void* eeprom, uint32_t offset, uint8_t* bytes, uint32_t length);
int HardwareMemory_FileWrite(void* eeprom, uint32_t offset, uint8_t* bytes, uint32_t length);
int HardwareMemory_FileSync(void* eeprom);
