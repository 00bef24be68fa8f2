#include "Libs/Modbus/ModbusFrame.h"

static void Put32(uint8_t* p, uint32_t v)
{
    ModbusFrame_Put16(p, (uint16_t)(v >> 16));
    ModbusFrame_Put16(p + 2, (uint16_t)v);
}

static size_t Run(uint8_t* out, size_t size, size_t head, const uint16_t* words, uint16_t count)
{
    if (count > ModbusFrame_MAX_WORDS || (count && !words)) return 0;
    size_t n = head + 2u * count;
    if (!out || size < n) return 0;
    for (uint16_t i = 0; i < count; i++) ModbusFrame_Put16(out + head + 2 * i, words[i]);
    return n;
}

size_t ModbusFrame_Subscribe(uint8_t* out, size_t size, uint8_t slaveId, uint8_t function, uint16_t address,
                             uint16_t count, uint32_t intervalMs)
{
    if (!out || size < ModbusFrame_SUBSCRIBE) return 0;
    out[0] = slaveId;
    out[1] = function;
    ModbusFrame_Put16(out + 2, address);
    ModbusFrame_Put16(out + 4, count);
    Put32(out + 6, intervalMs);
    return ModbusFrame_SUBSCRIBE;
}

size_t ModbusFrame_Unsubscribe(uint8_t* out, size_t size, uint8_t slaveId, uint8_t function, uint16_t address,
                               uint16_t count)
{
    if (!out || size < ModbusFrame_UNSUBSCRIBE) return 0;
    out[0] = slaveId;
    out[1] = function;
    ModbusFrame_Put16(out + 2, address);
    ModbusFrame_Put16(out + 4, count);
    return ModbusFrame_UNSUBSCRIBE;
}

size_t ModbusFrame_Write(uint8_t* out, size_t size, uint8_t slaveId, uint8_t function, uint16_t address,
                         const uint16_t* words, uint16_t count)
{
    size_t n = Run(out, size, 6, words, count);
    if (!n) return 0;
    out[0] = slaveId;
    out[1] = function;
    ModbusFrame_Put16(out + 2, address);
    ModbusFrame_Put16(out + 4, count);
    return n;
}

size_t ModbusFrame_SetRegister(uint8_t* out, size_t size, uint8_t function, uint16_t address,
                               const uint16_t* words, uint16_t count)
{
    size_t n = Run(out, size, 5, words, count);
    if (!n) return 0;
    out[0] = function;
    ModbusFrame_Put16(out + 1, address);
    ModbusFrame_Put16(out + 3, count);
    return n;
}

void ModbusFrame_Header(uint8_t out[ModbusFrame_HEADER], uint8_t type, uint16_t length)
{
    out[0] = type;
    ModbusFrame_Put16(out + 1, length);
}

int ModbusFrame_Read(uint8_t type, const uint8_t* payload, uint16_t length, ModbusFrameRun* run)
{
    switch (type) {
    case ModbusDaemonMessageType_Value:
        if (length < 6 || !run) return -1;
        run->slaveId = payload[0];
        run->function = payload[1];
        run->address = ModbusFrame_Get16(payload + 2);
        run->count = ModbusFrame_Get16(payload + 4);
        run->words = payload + 6;
        return length == 6u + 2u * run->count ? 0 : -1;
    case ModbusDaemonMessageType_RemoteWrite:
        if (length < 5 || !run) return -1;
        run->slaveId = 0;
        run->function = payload[0];
        run->address = ModbusFrame_Get16(payload + 1);
        run->count = ModbusFrame_Get16(payload + 3);
        run->words = payload + 5;
        return length == 5u + 2u * run->count ? 0 : -1;
    case ModbusDaemonMessageType_Error:
        return length == 5 ? 0 : -1;
    case ModbusDaemonMessageType_Status:
        return length == 2 ? 0 : -1;
    default:
        return 0;
    }
}
