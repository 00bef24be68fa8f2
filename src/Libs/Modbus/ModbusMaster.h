// Libs/Modbus/ModbusMaster.h
// One Modbus bus that the controller polls as master, shared through one daemon child by up to
// 32 master devices, and the registry of those buses (at most 8) with the daemon program path.
#pragma once
#include <cstdint>

#include "Libs/Modbus/ModbusDaemon.h"

struct ModbusMasterDevice;

enum {
    ModbusMaster_MAX_SLAVES = 32,
    ModbusMasterRegistry_MAX_MASTERS = 8,
};

struct ModbusMaster {
    char name[ModbusDaemon_MAX_NAME + 1];  // serial path, or "host:port"
    int32_t baud;
    int32_t parity;
    int32_t dataBits;
    int32_t stopBits;
    char host[ModbusDaemon_MAX_NAME + 1];
    int32_t port;
    ModbusDaemon daemon;
    ModbusMasterDevice* slaves[ModbusMaster_MAX_SLAVES];  // empty slots null
    int32_t slaveCount;
};

struct ModbusMasterRegistry {
    ModbusMaster* masters[ModbusMasterRegistry_MAX_MASTERS];  // empty slots null; owned
    int32_t count;
    char program[ModbusDaemon_MAX_PROGRAM + 1];
};

extern ModbusMasterRegistry* g_ModbusMasterRegistry;

// The daemon initialisation's result (0; -1 no task; -2 a text does not fit).
int  ModbusMaster_Initialize(ModbusMaster* m, const char* serialPath, int32_t baud, char parity, int32_t dataBits,
                             int32_t stopBits, const char* program);
int  ModbusMaster_InitializeTCP(ModbusMaster* m, const char* host, int32_t port, const char* program);
void ModbusMaster_Dispose(ModbusMaster* m);  // the daemon disposed, the slave table emptied

int  ModbusMaster_AddSlave(ModbusMaster* m, ModbusMasterDevice* device);      // 0; -1 table full
void ModbusMaster_RemoveSlave(ModbusMaster* m, ModbusMasterDevice* device);   // nothing when absent
ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* m, uint8_t slaveId); // first in slot order, or null

// Forward to the daemon: ModbusDaemon_Send's results.
int  ModbusMaster_Subscribe(ModbusMaster* m, const uint8_t* payload);
int  ModbusMaster_Unsubscribe(ModbusMaster* m, const uint8_t* payload);
int  ModbusMaster_Write(ModbusMaster* m, const uint8_t* payload);
int  ModbusMaster_IsReady(const ModbusMaster* m);

// 0 created; 1 already present (its program path kept); -1 no memory.
int  ModbusMasterRegistry_InitializeGlobal(const char* program);
void ModbusMasterRegistry_DisposeGlobal();
void ModbusMasterRegistry_Initialize(ModbusMasterRegistry* r, const char* program);
void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* r);  // every master disposed and freed
ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* r, const char* name);
// The shared master of the bus, made when missing; null when 8 exist or it cannot be made. The
// key is the serial path alone (a later device's line settings are not looked at), or "host:port".
ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* r, const char* serialPath, int32_t baud,
                                               char parity, int32_t dataBits, int32_t stopBits);
ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* r, const char* host, int32_t port);
