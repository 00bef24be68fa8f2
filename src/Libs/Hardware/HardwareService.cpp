// Libs/Hardware/HardwareService.cpp
#include "Libs/Hardware/HardwareService.h"

#include <cstring>

#include "Libs/Hardware/Hardware.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/WAllocator.h"

HardwareService* g_HardwareService = nullptr;

namespace {

constexpr const char* kTag = "HardwareService";

int PortOpen(void* port) { return Serial_Open((Serial*)port) == 0 ? 0 : -1; }
int PortRead(void* port, uint8_t* buffer, int capacity, uint64_t) { return Serial_Read((Serial*)port, buffer, capacity); }
int PortWrite(void* port, const uint8_t* bytes, int count, uint64_t) { return Serial_Write((Serial*)port, bytes, count); }
void PortClose(void* port) { Serial_Close((Serial*)port); }

int32_t StartSlot(void*) { return HardwareService_Start(); }
int32_t StopSlot(void*) { return HardwareService_Stop(); }

// Everything Start set up, in reverse; safe on a half-done Start, so that a retry leaks nothing.
void Release(HardwareService* s) {
    HardwareMaster_Dispose(&s->master);
    Hardware_DisposeGlobal();
    if (!s->started) return;
    vUzuLink_Dispose(&s->link);
    HWFS_Dispose(&s->fs);
    HardwareMemory_Dispose(&s->memory);
    FileEEPROM_Dispose(&s->eeprom);
    Serial_Dispose(&s->port);
    s->started = 0;
}

}  // namespace

int HardwareService_Initialize() {
    if (g_HardwareService) return 1;
    auto* s = (HardwareService*)WAllocator_Calloc((int32_t)sizeof(HardwareService));
    if (!s) return -1;
    s->port.fd = -1;
    s->master.displayPort.fd = -1;
    g_HardwareService = s;
    int r = Services_Register(HardwareService_UUID, "Hardware", "5807222", 1, s);
    if (r != 0) {
        NLOG_ERR(kTag, "Services_Register: Failed to initialize Service for %s. Errorocode: %i", "Hardware", r);
        return -2;
    }
    s->service->user = s;
    s->service->Start = StartSlot;
    s->service->Stop = StopSlot;
    return 0;
}

int HardwareService_Start() {
    HardwareService* s = g_HardwareService;
    if (!s) return -1;
    if (g_Hardware) return 0;
    Release(s);
    if (Serial_Initialize(&s->port, HardwareService_PORT, 115200, 'n', 8, 1) != 0) return -2;
    vUzuLink_Initialize(&s->link, &s->port, PortOpen, PortRead, PortWrite, PortClose);
    FileEEPROM_Initialize(&s->eeprom, HardwareService_STORE);  // an unopened file fails the store below
    HardwareMemory_Initialize(&s->memory, &s->eeprom, HardwareMemory_STORE_SIZE, HardwareMemory_FileRead,
                              HardwareMemory_FileWrite);
    s->memory.sync = HardwareMemory_FileSync;
    s->started = 1;
    HWFS_Initialize(&s->fs, &s->memory);
    if (Hardware_InitializeGlobal(&s->link, &s->fs) < 0 || !g_Hardware) {
        NLOG_ERR(kTag, "HardwareService_Start: the board record could not be created");
        Release(s);
        return -2;
    }
    int r = HardwareMaster_Initialize(&s->master, g_Hardware);
    if (r != 0) {
        NLOG_ERR(kTag, "HardwareService_Start: HardwareMaster_Initialize failed: %i", r);
        Release(s);
        return -3;
    }
    return 0;
}

int HardwareService_Stop() {
    HardwareService* s = g_HardwareService;
    if (!s) return -1;
    Release(s);
    return 0;
}

void HardwareService_Dispose() {
    HardwareService* s = g_HardwareService;
    if (!s) return;
    HardwareService_Stop();
    // While the registry disposes itself it frees the service record on its own.
    if (s->service) Services_Unregister(s->service);
    WAllocator_Free(s);
    g_HardwareService = nullptr;
}
