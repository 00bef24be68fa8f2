// Libs/Modbus/ModbusService.h
// The service "Modbus": owns the model "MBS", the registry of bus masters and the path of the
// daemon program, and drives every Modbus device, master and slave.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/Modbus/ModbusDaemon.h"

struct ComMessage;
struct Service;

inline constexpr const char* ModbusService_UUID = "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17";
// A platform path: it resolves under the platform root. A configured "daemon_path" is used as given.
inline constexpr const char* ModbusService_DEFAULT_PROGRAM = "/usr/bin/ModbusDaemon";

struct ModbusService {
    Service* service;                            // set by Services_Register (first word)
    char program[ModbusDaemon_MAX_PROGRAM + 1];  // the program the daemons run
    char configured[ModbusDaemon_MAX_PROGRAM + 1];  // "daemon_path" as configured, "" = the default
};

extern ModbusService* g_ModbusService;

// 0; 1 exists; -1 no memory; -2 the service could not be registered (logged).
int  ModbusService_Initialize();
void ModbusService_Dispose();

// Slots.
json_t* ModbusService_Configure(void* user, json_t* request);  // {"daemon_path"}; null: refused
int32_t ModbusService_Start(void* user);
int32_t ModbusService_Work(void* user, uint64_t now);  // 1 every device done, else 0
int32_t ModbusService_Stop(void* user);

// 1 when path may be the daemon program: absolute, at most 255 characters, an existing regular
// file that is executable and not writable by group or others; else 0.
int ModbusService_AcceptableProgram(const char* path);
// The service session's handler: a "write_config" that changes "daemon_path" needs scope Owner
// (-403 otherwise); everything else as every service's session.
int32_t ModbusService_MessageReceived(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now);
