#include "Libs/Modbus/ModbusMaster.h"

#include <cstdio>
#include <cstring>

#include "Libs/Modbus/ModbusDevice.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

static const char* kTag = "Modbus";

ModbusMasterRegistry* g_ModbusMasterRegistry = nullptr;

static void OnMessage(const uint8_t* frame, const uint8_t* payload, void* user)
{
    ModbusMaster* m = (ModbusMaster*)user;
    switch (frame[0]) {
    case ModbusDaemonMessageType_Value: {
        ModbusMasterDevice* device = ModbusMaster_FindSlave(m, payload[0]);
        if (device) ModbusMasterDevice_OnValue(device, payload);
        else NLOG_ERR(kTag, "ModbusMaster(%s): Value for unknown slave_id=%d", m->name, (int)payload[0]);
        break;
    }
    case ModbusDaemonMessageType_Error: {
        ModbusMasterDevice* device = ModbusMaster_FindSlave(m, payload[0]);
        if (device) ModbusMasterDevice_OnError(device, payload);
        break;
    }
    case ModbusDaemonMessageType_Status: {
        ModbusMasterDevice* device = ModbusMaster_FindSlave(m, payload[0]);
        if (device) ModbusMasterDevice_OnStatus(device, payload);
        break;
    }
    default: NLOG_ERR(kTag, "ModbusMaster(%s): Unknown message type %d", m->name, (int)frame[0]); break;
    }
}

static void OnReady(int ready, void* user)
{
    ModbusMaster* m = (ModbusMaster*)user;
    if (!ready) {
        NLOG_WRN(kTag, "ModbusMaster(%s): Daemon lost — notifying %d slave(s)", m->name, (int)m->slaveCount);
        return;
    }
    for (ModbusMasterDevice* device : m->slaves)
        if (device) ModbusMasterDevice_Subscribe(device);
}

int ModbusMaster_Initialize(ModbusMaster* m, const char* serialPath, int32_t baud, char parity, int32_t dataBits,
                            int32_t stopBits, const char* program)
{
    memset(m, 0, sizeof(*m));
    snprintf(m->name, sizeof(m->name), "%s", serialPath ? serialPath : "");
    m->baud = baud;
    m->parity = parity;
    m->dataBits = dataBits;
    m->stopBits = stopBits;
    return ModbusDaemon_Initialize(&m->daemon, serialPath, baud, parity, dataBits, stopBits, program, OnMessage,
                                   OnReady, m);
}

int ModbusMaster_InitializeTCP(ModbusMaster* m, const char* host, int32_t port, const char* program)
{
    memset(m, 0, sizeof(*m));
    snprintf(m->name, sizeof(m->name), "%s:%d", host ? host : "", (int)port);
    snprintf(m->host, sizeof(m->host), "%s", host ? host : "");
    m->port = port;
    return ModbusDaemon_InitializeTCP(&m->daemon, host, port, program, OnMessage, OnReady, m);
}

void ModbusMaster_Dispose(ModbusMaster* m)
{
    if (!m) return;
    ModbusDaemon_Dispose(&m->daemon);
    memset(m->slaves, 0, sizeof(m->slaves));
    m->slaveCount = 0;
}

int ModbusMaster_AddSlave(ModbusMaster* m, ModbusMasterDevice* device)
{
    for (ModbusMasterDevice*& slot : m->slaves) {
        if (slot) continue;
        slot = device;
        m->slaveCount++;
        return 0;
    }
    return -1;
}

void ModbusMaster_RemoveSlave(ModbusMaster* m, ModbusMasterDevice* device)
{
    for (ModbusMasterDevice*& slot : m->slaves) {
        if (slot != device) continue;
        slot = nullptr;
        m->slaveCount--;
        return;
    }
}

ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* m, uint8_t slaveId)
{
    for (ModbusMasterDevice* device : m->slaves)
        if (device && device->slaveId == slaveId) return device;
    return nullptr;
}

int ModbusMaster_Subscribe(ModbusMaster* m, const uint8_t* payload) { return ModbusDaemon_SendSubscribe(&m->daemon, payload); }
int ModbusMaster_Unsubscribe(ModbusMaster* m, const uint8_t* payload) { return ModbusDaemon_SendUnsubscribe(&m->daemon, payload); }
int ModbusMaster_Write(ModbusMaster* m, const uint8_t* payload) { return ModbusDaemon_SendWrite(&m->daemon, payload); }
int ModbusMaster_IsReady(const ModbusMaster* m) { return m ? ModbusDaemon_IsReady(&m->daemon) : 0; }

void ModbusMasterRegistry_Initialize(ModbusMasterRegistry* r, const char* program)
{
    memset(r, 0, sizeof(*r));
    snprintf(r->program, sizeof(r->program), "%s", program ? program : "");
}

int ModbusMasterRegistry_InitializeGlobal(const char* program)
{
    if (g_ModbusMasterRegistry) return 1;
    auto* r = (ModbusMasterRegistry*)WAllocator_Calloc(sizeof(ModbusMasterRegistry));
    if (!r) return -1;
    ModbusMasterRegistry_Initialize(r, program);
    g_ModbusMasterRegistry = r;
    return 0;
}

void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* r)
{
    if (!r) return;
    for (ModbusMaster*& m : r->masters) {
        if (!m) continue;
        ModbusMaster_Dispose(m);
        WAllocator_Free(m);
        m = nullptr;
    }
    r->count = 0;
}

void ModbusMasterRegistry_DisposeGlobal()
{
    ModbusMasterRegistry_Dispose(g_ModbusMasterRegistry);
    WAllocator_Free(g_ModbusMasterRegistry);
    g_ModbusMasterRegistry = nullptr;
}

ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* r, const char* name)
{
    if (!r || !name) return nullptr;
    for (ModbusMaster* m : r->masters)
        if (m && strcmp(m->name, name) == 0) return m;
    return nullptr;
}

// The first empty slot with a master made by init; null when full or init fails (logged).
template <typename Init>
static ModbusMaster* Create(ModbusMasterRegistry* r, const char* what, const char* key, Init init)
{
    ModbusMaster** slot = nullptr;
    for (ModbusMaster*& m : r->masters)
        if (!m) {
            slot = &m;
            break;
        }
    if (!slot) return nullptr;
    auto* m = (ModbusMaster*)WAllocator_Calloc(sizeof(ModbusMaster));
    if (!m || init(m) != 0) {
        NLOG_ERR(kTag, "ModbusMasterRegistry: Failed to initialize %s for %s", what, key);
        if (m) ModbusMaster_Dispose(m);
        WAllocator_Free(m);
        return nullptr;
    }
    *slot = m;
    r->count++;
    return m;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* r, const char* serialPath, int32_t baud,
                                               char parity, int32_t dataBits, int32_t stopBits)
{
    if (!r || !serialPath) return nullptr;
    if (ModbusMaster* m = ModbusMasterRegistry_Find(r, serialPath)) return m;
    return Create(r, "master", serialPath, [&](ModbusMaster* m) {
        return ModbusMaster_Initialize(m, serialPath, baud, parity, dataBits, stopBits, r->program);
    });
}

ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* r, const char* host, int32_t port)
{
    if (!r || !host) return nullptr;
    char key[ModbusDaemon_MAX_NAME + 1];
    snprintf(key, sizeof(key), "%s:%d", host, (int)port);
    if (ModbusMaster* m = ModbusMasterRegistry_Find(r, key)) return m;
    return Create(r, "TCP master", key,
                  [&](ModbusMaster* m) { return ModbusMaster_InitializeTCP(m, host, port, r->program); });
}
