// Libs/Modbus/ModbusDevice.h
// The point model's "MBS" devices: a master device is a remote slave the controller polls over a
// shared bus; a slave device makes the controller a Modbus slave with its own daemon child.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusPoint.h"

struct ModbusMaster;
struct VirtualDevice;
struct VirtualModel;

#define MBS_MODEL_NAME "MBS"

struct ModbusMasterDevice {
    VirtualDevice* device;
    uint8_t slaveId;
    ModbusMaster* master;
    ModbusPoint points[ModbusDevice_MAX_POINTS];
    int32_t pointCount;
};

struct ModbusSlaveDevice {
    VirtualDevice* device;
    ModbusDaemon daemon;
    ModbusPoint points[ModbusDevice_MAX_POINTS];
    int32_t pointCount;
};

// Registers the model (context null, "device", "MBS", "Modbus Device") with its create and
// destroy slots. 0; -1 not registered (logged).
int MBS_Register();
// Create slot: by the data's "type". 0; -1 no "type"; -2 another text or the device failed (logged).
int MBS_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
int MBS_Destroy(void* context, const char* deviceId);  // 0; -1 unknown device

// 0 with the state as the device's modelData; -1 no memory; -2 any other failure (logged).
int  ModbusMasterDevice_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
int  ModbusMasterDevice_Destroy(void* context, const char* deviceId);  // 0; -1 unknown device
void ModbusMasterDevice_Subscribe(ModbusMasterDevice* state);
// Writes changed input points: 1 all done (or not connected), 0 a send failed (tried again).
int  ModbusMasterDevice_Work(ModbusMasterDevice* state);
void ModbusMasterDevice_OnValue(ModbusMasterDevice* state, const uint8_t* payload);
void ModbusMasterDevice_OnError(ModbusMasterDevice* state, const uint8_t* payload);
void ModbusMasterDevice_OnStatus(ModbusMasterDevice* state, const uint8_t* payload);

int  ModbusSlaveDevice_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
int  ModbusSlaveDevice_Destroy(void* context, const char* deviceId);  // 0; -1 unknown device
// Publishes changed input points: 1 all done (or not connected), 0 a send failed.
int  ModbusSlaveDevice_Work(ModbusSlaveDevice* state);
