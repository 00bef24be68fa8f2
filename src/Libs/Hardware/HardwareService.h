// Libs/Hardware/HardwareService.h
// The "Hardware" service: opens the board port "/dev/ttyUSB4", the board store "hardware.dat"
// with its file system, creates the board record g_Hardware and its master.
#pragma once
#include <cstdint>

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Serial.h"
#include "Libs/vUzu/vUzuLink.h"

struct Service;

inline constexpr const char* HardwareService_UUID = "0efaeefa-135f-487b-aea1-4067078e4d5f";
inline constexpr const char* HardwareService_PORT = "/dev/ttyUSB4";
inline constexpr const char* HardwareService_STORE = "hardware.dat";

struct HardwareService {
    Service* service;
    Serial port;
    vUzuLink link;
    FileEEPROM eeprom;
    HardwareMemory memory;
    HWFS fs;
    HardwareMaster master;
    uint8_t started;  // the port, the link and the store are set up
};

extern HardwareService* g_HardwareService;

int  HardwareService_Initialize();  // 0, 1 exists, -1 no memory, -2 not registered
int  HardwareService_Start();       // 0, -1 no service record, -2 no board record, -3 no master
int  HardwareService_Stop();        // 0, -1 no service record
void HardwareService_Dispose();     // Stop, unregister, free
