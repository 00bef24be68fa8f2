// Libs/Hardware/Hardware_IO.h
// The "IO" model's handlers: the board published as one device whose "data" describes the board,
// its peripherals with their settings and the installed sensor curves, and through which the
// cloud edits the peripherals and the firmware target, resets the board's EEPROM and manages
// sensor curves. The model's context is the Hardware record.
#pragma once
#include <jansson.h>

struct Hardware;
struct VirtualDevice;
struct VirtualModel;

// Fills the handler slots of the board's model.
void Hardware_IO_SetHandlers(VirtualModel* model);

int     Hardware_CreateHandle(VirtualModel* model, void* hardware, json_t* data, VirtualDevice* device);  // 0
json_t* Hardware_GetHandle(void* hardware);                 // the "data" object (new reference)
int     Hardware_DestroyHandle(void* hardware, const char* deviceId);  // 0; the board's device stays
int     Hardware_ResetHandle(void* hardware, const char* deviceId);    // as Hardware_Reset
json_t* Hardware_ResetStatus(void* hardware);
int     Hardware_SensorInstall(void* hardware, const char* name, json_t* curve);
int     Hardware_SensorDelete(void* hardware, const char* name);
json_t* Hardware_FirmwareStatus(void* hardware);
int     Hardware_FirmwareStart(void* hardware, const char* deviceId, json_t* request);  // 0
