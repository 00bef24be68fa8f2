// Libs/Modbus/ModbusPoint.h
// The Modbus side of one point: up to four 16-bit registers, the combine mode that joins them
// into the point's value, and the scale and offset between the two.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/Communication/ComValue.h"

struct VirtualDevice;
struct VirtualPoint;

enum ModbusCombine : int32_t {
    ModbusCombine_raw16 = 0,
    ModbusCombine_raw16s = 1,
    ModbusCombine_uint32_be = 10,
    ModbusCombine_uint32_le = 11,
    ModbusCombine_int32_be = 12,
    ModbusCombine_int32_le = 13,
    ModbusCombine_float32_be = 20,
    ModbusCombine_float32_le = 21,
    ModbusCombine_uint64_be = 30,
    ModbusCombine_uint64_le = 31,
    ModbusCombine_int64_be = 32,
    ModbusCombine_int64_le = 33,
    ModbusCombine_float64_be = 40,
    ModbusCombine_float64_le = 41,
};

enum { ModbusPoint_MAX_REGISTERS = 4, ModbusDevice_MAX_POINTS = 64 };

struct ModbusRegister {
    uint8_t function;  // Modbus function code of the table: 1 coils, 2 inputs, 3 holding, 4 input registers
    uint16_t address;
    uint16_t value;    // the last word seen
    uint8_t received;  // 1 once a word arrived; never cleared
};

struct ModbusPoint {
    VirtualPoint* point;
    int32_t combine;       // ModbusCombine
    float scale;           // never 0
    float offset;
    uint32_t pollInterval; // ms; 0 on a slave device
    ModbusRegister registers[ModbusPoint_MAX_REGISTERS];
    int32_t registerCount; // 1..4
    uint8_t pendingWrite;  // a changed input waits to be written out whole
};

// Unknown text: raw16 (logged); null: raw16 silently.
int32_t ModbusCombine_Parse(const char* text);
int32_t ModbusCombine_RegisterCount(int32_t mode);  // 1, 2 or 4

// The register words to a value (see the combine modes); out's type follows the point's value
// (64-bit modes: UI64 or I64, float64: DOUBLE).
void ModbusPoint_CombineToComValue(const ModbusPoint* point, ComValue* out);
// A value to up to four register words, all four cleared first.
void ModbusPoint_DecomposeFromComValue(const ModbusPoint* point, const ComValue* value, uint16_t out[4]);
// 1 when every register has the first one's function and the addresses follow on without
// wrapping past 65535; else 0.
int  ModbusPoint_Contiguous(const ModbusPoint* point);
// Stores a word for (function, address) in the first register that has them among count
// points (in order); when that point has all its words, *complete is it. 0 stored, 1 no register.
// onlyOutputs: registers of input points are passed over.
int  ModbusPoint_Store(ModbusPoint* points, int32_t count, uint8_t function, uint32_t address, uint16_t word,
                       int onlyOutputs, ModbusPoint** complete);

// The points of a device's "points" entries, at most 64: a point that exists already on the
// device (a new start of the service) is taken again, others are created. who names the device
// kind in log lines ("ModbusMasterDevice"); master: read "poll_interval".
void ModbusPoint_CreateAll(VirtualDevice* device, const json_t* entries, const char* who, int master,
                           ModbusPoint* points, int32_t* count);
