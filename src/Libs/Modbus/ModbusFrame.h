// Libs/Modbus/ModbusFrame.h
// The frames between the controller and a Modbus daemon child: [type u8][length u16 BE][payload],
// every field inside the payload big-endian too. Builders for what the controller sends and one
// checked reader for what it receives.
#pragma once
#include <cstddef>
#include <cstdint>

enum ModbusDaemonMessageType : uint8_t {
    ModbusDaemonMessageType_Subscribe = 1,
    ModbusDaemonMessageType_Unsubscribe = 2,
    ModbusDaemonMessageType_Write = 3,
    ModbusDaemonMessageType_Value = 4,
    ModbusDaemonMessageType_Error = 5,
    ModbusDaemonMessageType_Status = 6,
    ModbusDaemonMessageType_SetRegister = 7,
    ModbusDaemonMessageType_RemoteWrite = 8,
};

enum {
    ModbusFrame_HEADER = 3,
    ModbusFrame_BUFFER = 4096,                                  // the receive buffer of a daemon link
    ModbusFrame_MAX_PAYLOAD = ModbusFrame_BUFFER - ModbusFrame_HEADER,  // 4093
    ModbusFrame_MAX_WORDS = 123,  // registers one Modbus request carries (function 16)
    ModbusFrame_SUBSCRIBE = 10,
    ModbusFrame_UNSUBSCRIBE = 6,
};

// A register run as Value, Write, SetRegister and RemoteWrite carry it; words point into the
// payload (big-endian pairs), read them with ModbusFrame_Word.
struct ModbusFrameRun {
    uint8_t slaveId;     // 0 for SetRegister and RemoteWrite, which carry none
    uint8_t function;
    uint16_t address;
    uint16_t count;
    const uint8_t* words;
};

inline uint16_t ModbusFrame_Get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline void ModbusFrame_Put16(uint8_t* p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
inline uint16_t ModbusFrame_Word(const ModbusFrameRun* run, uint16_t i) { return ModbusFrame_Get16(run->words + 2 * i); }

// Payload builders into out; the payload length, 0 when out is too small or count above
// ModbusFrame_MAX_WORDS.
size_t ModbusFrame_Subscribe(uint8_t* out, size_t size, uint8_t slaveId, uint8_t function, uint16_t address,
                             uint16_t count, uint32_t intervalMs);
size_t ModbusFrame_Unsubscribe(uint8_t* out, size_t size, uint8_t slaveId, uint8_t function, uint16_t address,
                               uint16_t count);
size_t ModbusFrame_Write(uint8_t* out, size_t size, uint8_t slaveId, uint8_t function, uint16_t address,
                         const uint16_t* words, uint16_t count);
size_t ModbusFrame_SetRegister(uint8_t* out, size_t size, uint8_t function, uint16_t address,
                               const uint16_t* words, uint16_t count);
// The header of a frame of type with length bytes of payload.
void ModbusFrame_Header(uint8_t out[ModbusFrame_HEADER], uint8_t type, uint16_t length);

// Reads a received payload. Value and RemoteWrite into run (their count must match the length
// exactly); Error and Status are checked for their length only; other types are the caller's.
// 0; -1 the length does not fit the type (a protocol error: the stream has lost its sync).
int ModbusFrame_Read(uint8_t type, const uint8_t* payload, uint16_t length, ModbusFrameRun* run);
