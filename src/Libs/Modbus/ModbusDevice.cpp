#include "Libs/Modbus/ModbusDevice.h"

#include <cstdio>
#include <cstring>

#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/NLog/NLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

static const char* kTag = "Modbus";

// ---- device data ----

static const char* Text(const json_t* data, const char* key)
{
    return json_string_value(json_object_get(data, key));
}

static int Int(const json_t* data, const char* key, int fallback)
{
    const json_t* v = json_object_get(data, key);
    return json_is_integer(v) ? (int)json_integer_value(v) : fallback;
}

struct Line {
    const char* port;
    int32_t baud;
    char parity;
    int32_t dataBits;
    int32_t stopBits;
    int32_t tcpPort;
};

static Line ReadLine(const json_t* data)
{
    const char* parity = Text(data, "parity");
    return Line{Text(data, "port"),     Int(data, "baud", 9600),    parity && *parity ? parity[0] : 'N',
                Int(data, "data_bits", 8), Int(data, "stop_bits", 1), Int(data, "tcp_port", 502)};
}

static const char* DeviceType(VirtualDevice* device)
{
    return json_string_value(json_object_get(json_object_get(device->document, "data"), "type"));
}

// ---- master devices ----

static int SendSubscription(ModbusMasterDevice* s, const ModbusPoint* p, int subscribe)
{
    uint8_t frame[ModbusFrame_SUBSCRIBE];
    auto send = [&](uint8_t fc, uint16_t address, uint16_t count) {
        if (subscribe) {
            ModbusFrame_Subscribe(frame, sizeof(frame), s->slaveId, fc, address, count, p->pollInterval);
            return ModbusMaster_Subscribe(s->master, frame);
        }
        ModbusFrame_Unsubscribe(frame, sizeof(frame), s->slaveId, fc, address, count);
        return ModbusMaster_Unsubscribe(s->master, frame);
    };
    if (ModbusPoint_Contiguous(p))
        return send(p->registers[0].function, p->registers[0].address, (uint16_t)p->registerCount);
    if (subscribe)
        NLOG_WRN(kTag, "Point '%s' has non-contiguous or mixed-fc registers — falling back to per-register subscribe",
                 p->point->name);
    int result = 0;
    for (int k = 0; k < p->registerCount; k++) {
        int r = send(p->registers[k].function, p->registers[k].address, 1);
        if (r != 0) result = r;
    }
    return result;
}

void ModbusMasterDevice_Subscribe(ModbusMasterDevice* s)
{
    if (!s || !ModbusMaster_IsReady(s->master)) return;
    for (int32_t i = 0; i < s->pointCount; i++)
        if (s->points[i].point->direction == VirtualPointDirection_output) SendSubscription(s, &s->points[i], 1);
}

// 1 when another device of the master polls the same slave with a point whose subscription is
// the same: the daemon keeps one entry per Subscribe, so that one's must stay.
static int SharedElsewhere(const ModbusMasterDevice* s, const ModbusPoint* p)
{
    for (const ModbusMasterDevice* other : s->master->slaves) {
        if (!other || other == s || other->slaveId != s->slaveId) continue;
        for (int32_t i = 0; i < other->pointCount; i++) {
            const ModbusPoint* q = &other->points[i];
            if (q->point->direction != VirtualPointDirection_output || q->registerCount != p->registerCount) continue;
            bool same = true;
            for (int k = 0; k < p->registerCount; k++)
                same = same && q->registers[k].function == p->registers[k].function &&
                       q->registers[k].address == p->registers[k].address;
            if (same) return 1;
        }
    }
    return 0;
}

void ModbusMasterDevice_OnValue(ModbusMasterDevice* s, const uint8_t* payload)
{
    ModbusFrameRun run;
    // The payload always sits in its frame, right after the header that holds its length.
    const uint16_t length = ModbusFrame_Get16(payload - ModbusFrame_HEADER + 1);
    if (ModbusFrame_Read(ModbusDaemonMessageType_Value, payload, length, &run) != 0) return;
    for (uint16_t i = 0; i < run.count; i++) {
        ModbusPoint* complete = nullptr;
        ModbusPoint_Store(s->points, s->pointCount, run.function, (uint32_t)run.address + i,
                          ModbusFrame_Word(&run, i), 0, &complete);
        if (!complete) continue;
        ComValue v;
        ModbusPoint_CombineToComValue(complete, &v);
        int r = VirtualPoint_SetValue(complete->point, &v);
        if (r < 0) NLOG_ERR(kTag, "SetValue failed for '%s': %d", complete->point->name, r);
    }
}

void ModbusMasterDevice_OnError(ModbusMasterDevice* s, const uint8_t* payload)
{
    NLOG_ERR(kTag, "Error slave_id=%d fc=%d addr=%d code=%d", (int)payload[0], (int)payload[1],
             (int)ModbusFrame_Get16(payload + 2), (int)payload[4]);
    (void)s;
}

void ModbusMasterDevice_OnStatus(ModbusMasterDevice* s, const uint8_t* payload)
{
    (void)s;
    (void)payload;
}

// The whole value in one request where the registers follow on (16 for holding registers, 15
// for coils), so that a 32- or 64-bit value never reaches the slave torn.
static int WritePoint(ModbusMasterDevice* s, ModbusPoint* p)
{
    ComValue v;
    VirtualPoint_PeekValue(p->point, &v);
    uint16_t words[4];
    ModbusPoint_DecomposeFromComValue(p, &v, words);
    uint8_t frame[6 + 2 * ModbusPoint_MAX_REGISTERS];
    int result = 0;
    if (p->registerCount > 1 && ModbusPoint_Contiguous(p)) {
        uint8_t fc = p->registers[0].function;
        fc = fc == 3 ? 16 : fc == 1 ? 15 : fc;
        ModbusFrame_Write(frame, sizeof(frame), s->slaveId, fc, p->registers[0].address, words,
                          (uint16_t)p->registerCount);
        result = ModbusMaster_Write(s->master, frame);
        if (result != 0)
            NLOG_ERR(kTag, "Write failed slave_id=%d addr=%d: %d", (int)s->slaveId, (int)p->registers[0].address,
                     result);
        return result;
    }
    for (int k = 0; k < p->registerCount; k++) {
        uint8_t fc = p->registers[k].function;
        fc = fc == 3 ? 6 : fc == 1 ? 5 : fc;
        ModbusFrame_Write(frame, sizeof(frame), s->slaveId, fc, p->registers[k].address, &words[k], 1);
        int r = ModbusMaster_Write(s->master, frame);
        if (r != 0) {
            NLOG_ERR(kTag, "Write failed slave_id=%d addr=%d: %d", (int)s->slaveId, (int)p->registers[k].address, r);
            result = r;
        }
    }
    return result;
}

int ModbusMasterDevice_Work(ModbusMasterDevice* s)
{
    if (!s || !ModbusMaster_IsReady(s->master)) return 1;
    int result = 1;
    for (int32_t i = 0; i < s->pointCount; i++) {
        ModbusPoint* p = &s->points[i];
        if (p->point->direction != VirtualPointDirection_input) continue;
        if (VirtualPoint_GetValue(p->point, nullptr) == 0) p->pendingWrite = 1;
        if (!p->pendingWrite) continue;
        if (WritePoint(s, p) == 0) p->pendingWrite = 0;
        else result = 0;
    }
    return result;
}

int ModbusMasterDevice_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device)
{
    (void)model;
    (void)context;
    auto* s = (ModbusMasterDevice*)WAllocator_Calloc(sizeof(ModbusMasterDevice));
    if (!s) return -1;
    const char* host = Text(data, "tcp_host");
    Line line = ReadLine(data);
    int code = 0;
    if (!host && !line.port) {
        code = -2;
    } else if (host && !ModbusDaemon_ValidHost(host)) {
        NLOG_ERR(kTag, "ModbusMasterDevice: tcp_host is not a host name or IP literal");
        code = -2;
    } else {
        s->device = device;
        s->slaveId = (uint8_t)Int(data, "slave_id", 1);
        s->master = host ? ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, host, line.tcpPort)
                         : ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, line.port, line.baud,
                                                            line.parity, line.dataBits, line.stopBits);
        if (!s->master) {
            NLOG_ERR(kTag, "Failed to get/create master for %s", host ? host : line.port);
            code = -3;
        }
    }
    if (code == 0) {
        ModbusPoint_CreateAll(device, json_object_get(data, "points"), "ModbusMasterDevice", 1, s->points,
                              &s->pointCount);
        if (ModbusMaster_FindSlave(s->master, s->slaveId))
            NLOG_WRN(kTag, "ModbusMasterDevice: slave_id=%d is already on %s: its values go to the first device",
                     (int)s->slaveId, s->master->name);
        int r = ModbusMaster_AddSlave(s->master, s);
        if (r != 0) {
            NLOG_ERR(kTag, "ModbusMasterDevice: ModbusMaster_AddSlave failed: %d", r);
            code = -4;
        }
    }
    if (code != 0) {
        NLOG_ERR(kTag, "ModbusMasterDevice_Create: _Initialize failed: %d", code);
        WAllocator_Free(s);
        return -2;
    }
    ModbusMasterDevice_Subscribe(s);
    device->modelData = s;
    return 0;
}

static void DestroyMaster(ModbusMasterDevice* s)
{
    if (s->master) {
        if (ModbusMaster_IsReady(s->master))
            for (int32_t i = 0; i < s->pointCount; i++) {
                const ModbusPoint* p = &s->points[i];
                if (p->point->direction == VirtualPointDirection_output && !SharedElsewhere(s, p))
                    SendSubscription(s, p, 0);
            }
        ModbusMaster_RemoveSlave(s->master, s);
    }
    WAllocator_Free(s);
}

static VirtualDevice* Find(const char* deviceId)
{
    VirtualDevice* device = nullptr;
    return deviceId && VirtualManager_GetDeviceByID(deviceId, &device) == 0 ? device : nullptr;
}

int ModbusMasterDevice_Destroy(void* context, const char* deviceId)
{
    (void)context;
    VirtualDevice* device = Find(deviceId);
    if (!device) return -1;
    if (device->modelData) DestroyMaster((ModbusMasterDevice*)device->modelData);
    device->modelData = nullptr;
    return 0;
}

// ---- slave devices ----

// The point's words into the tables; one frame for registers that follow on.
static int Publish(ModbusSlaveDevice* s, ModbusPoint* p, const ComValue* v)
{
    uint16_t words[4];
    ModbusPoint_DecomposeFromComValue(p, v, words);
    uint8_t frame[5 + 2 * ModbusPoint_MAX_REGISTERS];
    int result = 0;
    const int runs = ModbusPoint_Contiguous(p) ? 1 : p->registerCount;
    for (int k = 0; k < runs; k++) {
        uint16_t count = runs == 1 ? (uint16_t)p->registerCount : 1;
        ModbusFrame_SetRegister(frame, sizeof(frame), p->registers[k].function, p->registers[k].address, &words[k],
                                count);
        int r = ModbusDaemon_SendSetRegister(&s->daemon, frame);
        if (r != 0) {
            NLOG_ERR(kTag, "ModbusSlaveDevice: SendSetRegister failed for '%s' addr=%d: %d", p->point->name,
                     (int)p->registers[k].address, r);
            result = r;
        }
    }
    return result;
}

static void SlaveReady(int ready, void* user)
{
    auto* s = (ModbusSlaveDevice*)user;
    if (!ready) return;
    for (int32_t i = 0; i < s->pointCount; i++) {
        ModbusPoint* p = &s->points[i];
        if (p->point->direction != VirtualPointDirection_input) continue;
        ComValue v;
        VirtualPoint_GetValue(p->point, &v);
        Publish(s, p, &v);
    }
}

static void SlaveMessage(const uint8_t* frame, const uint8_t* payload, void* user)
{
    auto* s = (ModbusSlaveDevice*)user;
    NLOG_DBG(kTag, "ModbusSlaveDevice: Received message type %d", (int)frame[0]);
    if (frame[0] == ModbusDaemonMessageType_Status) return;
    if (frame[0] != ModbusDaemonMessageType_RemoteWrite) {
        NLOG_WRN(kTag, "(%s): Unexpected message type %d", s->daemon.name, (int)frame[0]);
        return;
    }
    ModbusFrameRun run;
    if (ModbusFrame_Read(frame[0], payload, ModbusFrame_Get16(frame + 1), &run) != 0) return;
    for (uint16_t i = 0; i < run.count; i++) {
        ModbusPoint* complete = nullptr;
        ModbusPoint_Store(s->points, s->pointCount, run.function, (uint32_t)run.address + i,
                          ModbusFrame_Word(&run, i), 1, &complete);
        if (!complete) continue;
        // The device owns its output points: a remote write is the owner's new value.
        ComValue v;
        ModbusPoint_CombineToComValue(complete, &v);
        int r = VirtualPoint_SetValue(complete->point, &v);
        if (r < 0) NLOG_ERR(kTag, "SetValue failed for '%s': %d", complete->point->name, r);
    }
}

int ModbusSlaveDevice_Work(ModbusSlaveDevice* s)
{
    if (!s || !ModbusDaemon_IsReady(&s->daemon)) return 1;
    int result = 1;
    for (int32_t i = 0; i < s->pointCount; i++) {
        ModbusPoint* p = &s->points[i];
        if (p->point->direction != VirtualPointDirection_input) continue;
        ComValue v;
        if (VirtualPoint_GetValue(p->point, &v) != 0) continue;
        if (Publish(s, p, &v) != 0) result = 0;
    }
    return result;
}

int ModbusSlaveDevice_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device)
{
    (void)model;
    (void)context;
    auto* s = (ModbusSlaveDevice*)WAllocator_Calloc(sizeof(ModbusSlaveDevice));
    if (!s) return -1;
    const char* bind = Text(data, "tcp_bind");
    Line line = ReadLine(data);
    int code = 0;
    if (!bind && !line.port) {
        code = -1;
    } else if (!g_ModbusMasterRegistry) {
        code = -2;
    } else {
        s->device = device;
        ModbusPoint_CreateAll(device, json_object_get(data, "points"), "ModbusSlaveDevice", 0, s->points,
                              &s->pointCount);
        int nbBits = Int(data, "nb_bits", 0), nbInputBits = Int(data, "nb_input_bits", 0);
        int nbRegisters = Int(data, "nb_registers", 100), nbInputRegisters = Int(data, "nb_input_registers", 0);
        const char* program = g_ModbusMasterRegistry->program;
        int r = bind ? ModbusDaemon_InitializeSlaveTCP(&s->daemon, bind, line.tcpPort, nbBits, nbInputBits,
                                                       nbRegisters, nbInputRegisters, program, SlaveMessage,
                                                       SlaveReady, s)
                     : ModbusDaemon_InitializeSlaveRTU(&s->daemon, line.port, line.baud, line.parity, line.dataBits,
                                                       line.stopBits, nbBits, nbInputBits, nbRegisters,
                                                       nbInputRegisters, program, SlaveMessage, SlaveReady, s);
        if (r != 0) {
            NLOG_ERR(kTag, "ModbusSlaveDevice: Failed to initialize daemon: %d", r);
            code = -3;
        }
    }
    if (code != 0) {
        NLOG_ERR(kTag, "ModbusSlaveDevice_Create: _Initialize failed: %d", code);
        WAllocator_Free(s);
        return -2;
    }
    device->modelData = s;
    return 0;
}

int ModbusSlaveDevice_Destroy(void* context, const char* deviceId)
{
    (void)context;
    VirtualDevice* device = Find(deviceId);
    if (!device) return -1;
    auto* s = (ModbusSlaveDevice*)device->modelData;
    if (s) {
        ModbusDaemon_Dispose(&s->daemon);
        WAllocator_Free(s);
    }
    device->modelData = nullptr;
    return 0;
}

// ---- the model ----

int MBS_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device)
{
    const char* type = Text(data, "type");
    if (!type) {
        NLOG_ERR(kTag, "MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')");
        return -1;
    }
    if (strcmp(type, "master") == 0) return ModbusMasterDevice_Create(model, context, data, device);
    if (strcmp(type, "slave") == 0) return ModbusSlaveDevice_Create(model, context, data, device);
    NLOG_ERR(kTag, "MBS_Create: unknown type '%.32s' (expected 'master' or 'slave')", type);
    return -2;
}

int MBS_Destroy(void* context, const char* deviceId)
{
    VirtualDevice* device = Find(deviceId);
    if (!device) return -1;
    const char* type = DeviceType(device);
    if (type && strcmp(type, "slave") == 0) return ModbusSlaveDevice_Destroy(context, deviceId);
    return ModbusMasterDevice_Destroy(context, deviceId);
}

int MBS_Register()
{
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, VirtualModelType_device, MBS_MODEL_NAME, "Modbus Device");
    if (!model) {
        NLOG_ERR(kTag, "MBS_Register: VirtualManager_RegisterModel failed");
        return -1;
    }
    model->create = MBS_Create;
    model->destroy = MBS_Destroy;
    return 0;
}
