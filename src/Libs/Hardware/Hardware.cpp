// Libs/Hardware/Hardware.cpp
#include "Libs/Hardware/Hardware.h"

#include <cstdio>
#include <cstring>
#include <jansson.h>

#include "Libs/Args.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware_IO.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuLink.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

Hardware* g_Hardware = nullptr;

const char* const Hardware_EraseState_Str[6] = {"Idle", "Sent", "Rebooting", "Syncing", "Done", "Failed"};
const char* const Hardware_EraseError_Str[7] = {
    "", "MCU offline", "Firmware update in progress", "Could not queue the erase request",
    "MCU did not restart: erase request lost, or MCU firmware too old", "MCU went down but did not come back",
    "MCU restarted but the re-sync did not finish",
};

namespace {

constexpr const char* kTag = "Hardware";
constexpr const char* kDeviceFile = "device";
constexpr uint64_t kEraseSendDelayMs = 300, kEraseAnswerMs = 15000, kEraseRebootMs = 600000, kEraseResyncMs = 120000;

bool IsMethod(const ComMessage* m, const char* name) {
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.value.STRING, name) == 0;
}

bool UpdaterBusy(const Hardware* hw) { return VarnelBootloaderClient_Busy(hw->client) == 1; }
bool UpdaterTalking(const Hardware* hw) { return VarnelBootloaderClient_OwnsLink(hw->client) == 1; }

void MirrorTarget(Hardware* hw) {
    // A target that changes is asked of the server at the next heartbeat, not an hour after the
    // list that the target before it was compared with.
    if (hw->identity.fwTarget != hw->device.fwTarget && hw->client) hw->client->nextListCheck = 0;
    hw->identity.fwTarget = hw->device.fwTarget;
    memcpy(hw->identity.channel, hw->device.fwRelease, sizeof(hw->identity.channel));
}

// The download server's firmware folder for this product; an http server only when configured.
void FirmwareBase(char* out, size_t size) {
    const char* server = Args_Read(VarnelBootloaderClient_ARG_SERVER);
    if (!server[0]) server = VarnelBootloaderClient_DEFAULT_SERVER;
    if (strncmp(server, "https://", 8) != 0) {
        if (strncmp(server, "http://", 7) == 0) {
            NLOG_WRN(kTag, "Board firmware from %s over plain http, as configured", server);
        } else {
            NLOG_ERR(kTag, "Board firmware server '%.64s' is neither https nor http, using %s", server,
                     VarnelBootloaderClient_DEFAULT_SERVER);
            server = VarnelBootloaderClient_DEFAULT_SERVER;
        }
    }
    snprintf(out, size, "%s/devices/%s/hw%i/firmware", server, TuloCore_DEVICE_TYPE_UUID, 1);
}

// Creates a message on the board session and queues it. 0 queued; -1 not created; -2 not queued.
int Send(Hardware* hw, uint32_t type, const char* method, const Hardware_DeviceRecord* record, uint64_t timeout,
         int tries, ComMessage_Callback callback) {
    ComMessage* m = nullptr;
    if (vUzuSession_CreateMessage(hw->session, nullptr, type, method, record ? Hardware_RECORD_SIZE : 0, &m) != 0 || !m)
        return -1;
    if ((record && Hardware_WriteBuffer(&m->body, record) != 0) ||
        vUzuSession_SendMessage(hw->session, m, timeout, tries, callback, callback ? hw : nullptr) != 0) {
        vUzuSession_DestroyMessage(hw->session, m);
        return -2;
    }
    return 0;
}

int EraseConsume(void*, uint32_t event, ComMessage*, ComMessage*, uint64_t) {
    return event == ComMessage_Event_RESPONSE ? 1 : 0;
}

}  // namespace

void Hardware_EraseFail(Hardware* hw, int32_t error) {
    hw->eraseState = Hardware_EraseState_Failed;
    hw->eraseError = error;
    hw->eraseDeadline = 0;
    NLOG_ERR(kTag, "Hardware_Reset: EEPROM reset FAILED: %s", Hardware_EraseError_Str[error]);
}

namespace {

bool AllPeripheralsSynced(Hardware* hw) {
    for (LinkedListNode* n = hw->peripherals.first; n; n = n->next)
        if (((Peripheral*)n->item)->syncState != Peripheral_SyncState_Synced) return false;
    return true;
}

void EraseStep(Hardware* hw, uint64_t now) {
    switch (hw->eraseState) {
    case Hardware_EraseState_Sent:
        if (hw->eraseSendPending) {
            if (hw->eraseSendTime == 0) hw->eraseSendTime = now + kEraseSendDelayMs;
            if (now < hw->eraseSendTime) return;
            if (!hw->peerOnline) return Hardware_EraseFail(hw, Hardware_EraseError_Offline);
            hw->eraseSendPending = 0;
            int r = Send(hw, ComMessage_Type_Request, "EraseEEPROM", nullptr, 2000, 2, EraseConsume);
            if (r == 0) {
                hw->eraseDeadline = now + kEraseAnswerMs;
                return;
            }
            if (r == -1) NLOG_ERR(kTag, "Hardware_SendEraseEEPROM: CreateMessage failed");
            return Hardware_EraseFail(hw, Hardware_EraseError_NotQueued);
        }
        if (!hw->peerOnline) {
            NLOG_WRN(kTag, "Hardware_Reset: MCU went offline after EraseEEPROM -> erasing, deferring to its post-reset config");
            hw->eraseState = Hardware_EraseState_Rebooting;
            hw->eraseDeadline = now + kEraseRebootMs;
            Hardware_EraseConfig(hw);
        } else if (now >= hw->eraseDeadline) {
            Hardware_EraseFail(hw, Hardware_EraseError_NoRestart);
        }
        return;
    case Hardware_EraseState_Rebooting:
        if (hw->peerOnline) {
            if (hw->eraseResync) {
                hw->eraseState = Hardware_EraseState_Syncing;
                hw->eraseDeadline = now + kEraseResyncMs;
            } else {
                NLOG_WRN(kTag, "Hardware_Reset: EEPROM reset DONE, MCU is back online (no re-sync requested)");
                hw->eraseState = Hardware_EraseState_Done;
                hw->eraseDeadline = 0;
            }
        } else if (now >= hw->eraseDeadline) {
            Hardware_EraseFail(hw, Hardware_EraseError_NotBack);
        }
        return;
    case Hardware_EraseState_Syncing:
        if (hw->synced && AllPeripheralsSynced(hw)) {
            NLOG_WRN(kTag, "Hardware_Reset: EEPROM reset DONE, config re-synced from the MCU's defaults");
            hw->eraseState = Hardware_EraseState_Done;
            hw->eraseDeadline = 0;
            Hardware_RefreshVirtualData(hw);
        } else if (now >= hw->eraseDeadline) {
            Hardware_EraseFail(hw, Hardware_EraseError_NoResync);
        }
        return;
    default: return;
    }
}

bool SameRecord(const Hardware_DeviceRecord& a, const Hardware_DeviceRecord& b) {
    return a.saveTime == b.saveTime && a.peripheralCount == b.peripheralCount && a.fwTarget == b.fwTarget &&
           strncmp(a.fwRelease, b.fwRelease, sizeof(a.fwRelease)) == 0;
}

// A "Device" of the board: the answer byte, and this side's record when it is newer.
void AnswerDevice(Hardware* hw, ComMessage* request, int8_t code) {
    if (request->type != ComMessage_Type_Request) return;
    ComMessage* response = nullptr;
    if (vUzuSession_CreateResponseMessage(hw->session, 1 + Hardware_RECORD_SIZE, request, &response) != 0 || !response) {
        NLOG_ERR(kTag, "Hardware: Sync: Failed to create response message");
        return;
    }
    int r = Buffer_AddInt8(&response->body, code);
    if (r == 0 && code == Hardware_SyncAnswer_ReceiverNewer) r = Hardware_WriteBuffer(&response->body, &hw->device);
    if (r != 0 || vUzuSession_SendMessage(hw->session, response, 0, 0, nullptr, nullptr) != 0)
        vUzuSession_DestroyMessage(hw->session, response);
}

void DeviceReceived(Hardware* hw, ComMessage* m) {
    Hardware_DeviceRecord board{};
    if (Hardware_ReadBuffer(&m->body, &board) != 0) return AnswerDevice(hw, m, Hardware_SyncAnswer_Unreadable);
    // The board knows how many peripherals it has: its count holds whoever's record is newer.
    if (board.peripheralCount != hw->device.peripheralCount) {
        hw->device.peripheralCount = board.peripheralCount;
        hw->synced = 0;
        if (Hardware_Save(hw, 0) != 0) NLOG_ERR(kTag, "Hardware: peripheral count %u not saved", (unsigned)board.peripheralCount);
        Hardware_ConfigurePeripherals(hw);
    }
    int8_t code;
    if (board.saveTime > hw->device.saveTime) {
        Hardware_AdoptPeerSettings(hw, &board);
        if (Hardware_Save(hw, 0) == 0) {
            Hardware_ConfigurePeripherals(hw);
            hw->synced = 1;
            code = Hardware_SyncAnswer_Adopted;
        } else {
            code = Hardware_SyncAnswer_SaveFailed;
        }
    } else if (board.saveTime == hw->device.saveTime && !SameRecord(board, hw->device)) {
        // Equal stamps over different records (both never stamped, after an EEPROM reset): the
        // board's record is here to take, so both sides end with the same one, never half of each.
        Hardware_AdoptPeerSettings(hw, &board);
        bool saved = Hardware_Save(hw, 0) == 0;
        Hardware_ConfigurePeripherals(hw);
        hw->synced = saved ? 1 : 0;
        code = saved ? Hardware_SyncAnswer_Adopted : Hardware_SyncAnswer_SaveFailed;
    } else if (board.saveTime == hw->device.saveTime) {
        hw->synced = 1;
        Hardware_ConfigurePeripherals(hw);
        code = Hardware_SyncAnswer_Equal;
    } else {
        code = Hardware_SyncAnswer_ReceiverNewer;
    }
    AnswerDevice(hw, m, code);
}

}  // namespace

// ---- Device record ----

int Hardware_ReadBuffer(Buffer* b, Hardware_DeviceRecord* out) {
    Hardware_DeviceRecord r{};
    uint8_t version;
    if (Buffer_ReadUInt8(b, &version) != 0) return -1;
    if (version != Hardware_RECORD_VERSION) return -2;
    if (Buffer_ReadUInt64(b, &r.saveTime) != 0) return -3;
    if (Buffer_ReadUInt16(b, &r.peripheralCount) != 0) return -4;
    if (Buffer_ReadInt32(b, &r.fwTarget) != 0) return -5;
    if (b->unread < Hardware_MAX_RELEASE + 1) return -6;
    Buffer_ReadBuffer(b, r.fwRelease, Hardware_MAX_RELEASE + 1);
    r.fwRelease[Hardware_MAX_RELEASE] = 0;
    *out = r;
    return 0;
}

int Hardware_WriteBuffer(Buffer* b, const Hardware_DeviceRecord* r) {
    char release[Hardware_MAX_RELEASE + 1] = {};
    memcpy(release, r->fwRelease, strnlen(r->fwRelease, Hardware_MAX_RELEASE));
    int w = Buffer_AddUInt8(b, Hardware_RECORD_VERSION) | Buffer_AddUInt64(b, r->saveTime) |
            Buffer_AddUInt16(b, r->peripheralCount) | Buffer_AddInt32(b, r->fwTarget) |
            Buffer_AddBuffer(b, release, sizeof(release));
    return w == 0 ? 0 : -1;
}

int Hardware_Save(Hardware* hw, int touch) {
    if (touch) hw->device.saveTime = SystemTimeMS(nullptr);
    uint8_t bytes[Hardware_RECORD_SIZE];
    Buffer b{};
    Buffer_Set(&b, bytes, sizeof(bytes));
    Hardware_WriteBuffer(&b, &hw->device);
    return HWFS_Replace(hw->store, kDeviceFile, bytes, sizeof(bytes)) == 0 ? 0 : -3;
}

int Hardware_Load(Hardware* hw) {
    int h = HWFS_Open(hw->store, kDeviceFile, "r");
    if (h < 0) return -1;
    uint8_t bytes[Hardware_RECORD_SIZE];
    int got = HWFS_Read(hw->store, h, bytes, sizeof(bytes));
    HWFS_Close(hw->store, h);
    if (got != (int)sizeof(bytes)) return -2;
    Buffer b{};
    Buffer_Set(&b, bytes, sizeof(bytes));
    Buffer_ForwardWrite(&b, sizeof(bytes));
    Hardware_DeviceRecord record{};
    if (Hardware_ReadBuffer(&b, &record) != 0) return -3;
    hw->device = record;
    Hardware_ConfigurePeripherals(hw);
    MirrorTarget(hw);
    return 0;
}

void Hardware_AdoptPeerSettings(Hardware* hw, const Hardware_DeviceRecord* record) {
    hw->device = *record;
    if (hw->device.fwTarget == 0 && hw->device.saveTime <= Hardware_UNSET_CLOCK_MS) hw->device.fwTarget = -1;
    MirrorTarget(hw);
}

// ---- Peripherals ----

int Hardware_ConfigurePeripherals(Hardware* hw) {
    while (hw->peripherals.count < hw->device.peripheralCount) {
        int32_t before = hw->peripherals.count;
        Peripheral* p = nullptr;
        int r = Peripheral_InitializePtr(hw, (uint16_t)before, &p);
        if (r < 0) {
            NLOG_ERR(kTag, "Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i", r);
            return -1;
        }
        if (hw->peripherals.count == before) {
            NLOG_ERR(kTag, "Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral");
            Peripheral_DisposePtr(&p);
            return -2;
        }
    }
    while (hw->peripherals.count > hw->device.peripheralCount) {
        // The highest index goes first, wherever the value pull has moved it in the list.
        Peripheral* last = nullptr;
        for (LinkedListNode* n = hw->peripherals.first; n; n = n->next) {
            Peripheral* p = (Peripheral*)n->item;
            if (!last || p->index > last->index) last = p;
        }
        LinkedList_Remove(&hw->peripherals, last);
        Peripheral_DisposePtr(&last);
    }
    Hardware_RefreshVirtualData(hw);
    return 0;
}

Peripheral* Hardware_GetPeripheral(Hardware* hw, uint16_t index) {
    for (LinkedListNode* n = hw ? hw->peripherals.first : nullptr; n; n = n->next)
        if (((Peripheral*)n->item)->index == index) return (Peripheral*)n->item;
    return nullptr;
}

int Hardware_RegisterPeripheral(Hardware* hw, Peripheral* p) {
    if (Hardware_GetPeripheral(hw, p->index)) return 1;
    return LinkedList_AddLast(&hw->peripherals, p) == 0 ? 0 : -1;
}

int Hardware_UnregisterPeripheral(Hardware* hw, Peripheral* p) {
    return LinkedList_Remove(&hw->peripherals, p) ? 0 : 1;
}

Peripheral* Hardware_SearchPeripheral(Hardware* hw, uint8_t type, uint8_t id, uint8_t direction) {
    for (LinkedListNode* n = hw ? hw->peripherals.first : nullptr; n; n = n->next) {
        Peripheral* p = (Peripheral*)n->item;
        if (p->record.type == type && p->record.id == id && p->record.direction == direction) return p;
    }
    return nullptr;
}

Peripheral* Hardware_SearchPeripheralByName(Hardware* hw, const char* name) {
    for (LinkedListNode* n = hw && name ? hw->peripherals.first : nullptr; n; n = n->next)
        if (strcmp(((Peripheral*)n->item)->record.name, name) == 0) return (Peripheral*)n->item;
    return nullptr;
}

Peripheral* Hardware_ResolvePeripheral(Hardware* hw, Peripheral_Handle handle) {
    Peripheral* p = handle.generation ? Hardware_GetPeripheral(hw, handle.index) : nullptr;
    return p && p->generation == handle.generation ? p : nullptr;
}

// ---- Lifetime ----

int Hardware_Initialize(Hardware* hw, vUzuLink* link, HWFS* store) {
    memset(hw, 0, sizeof(*hw));
    hw->link = link;
    hw->store = store;
    LinkedList_Initialize(&hw->peripherals);
    vUzuNetwork_Initialize(&hw->network);
    vUzuTransport_Initialize(&hw->transport);
    ComValue none;
    ComValue_Clear(&none);
    if (vUzuTransport_CreateDevice(&hw->transport, &none, &none, &hw->vuzuDevice) != 0 ||
        vUzuDevice_CreateSession(hw->vuzuDevice, nullptr, &none, &none, &none, &hw->session) != 0) {
        Hardware_Dispose(hw);
        return -1;
    }
    hw->session->upper = {0, hw, nullptr, Hardware_MessageReceived, nullptr};

    HWFS_MakeDir(store, "/PIO");
    hw->ioModel = VirtualManager_RegisterModel(hw, VirtualModelType_device, "IO", "I/O Controller");
    if (hw->ioModel) hw->ioModel->noAutoLoad = 1;
    Hardware_IO_SetHandlers(hw->ioModel);
    json_t* document = json_pack("{s:s, s:s}", "id", ComID_ToString(&g_TuloCore.deviceId), "name", "I/O Controller");
    int created = hw->ioModel ? VirtualManager_CreateDevice("IO", document, &hw->ioDevice) : -1;
    json_decref(document);
    if (created == 0 || created == 1) Hardware_RefreshVirtualData(hw);
    else {
        hw->ioDevice = nullptr;
        NLOG_ERR(kTag, "VirtualManager_CreateDevice failed: %i", created);
    }

    if (Hardware_Load(hw) != 0) {
        hw->device.fwTarget = -1;
        snprintf(hw->device.fwRelease, sizeof(hw->device.fwRelease), "stable");
        if (Hardware_Save(hw, 1) != 0) {
            Hardware_Dispose(hw);  // the "IO" model and device too, so that a retry starts clean
            return -1;
        }
    }
    char base[SimpleHTTPClient_MAX_URL];
    FirmwareBase(base, sizeof base);
    if (VarnelBootloaderClient_Initialize("HW", base, hw->session, nullptr, &hw->identity, &hw->client) != 0) {
        NLOG_ERR(kTag, "Hardware: no firmware updater, the board's firmware stays as it is");
        hw->client = nullptr;
    }

    if (link) {
        link->upper = {0, &hw->network, vUzuNetwork_NextMessage, vUzuNetwork_MessageReceived, nullptr};
        hw->network.lower = {0, link, vUzuLink_GetMaxSize};
    }
    hw->network.upper = {0, &hw->transport, vUzuTransport_NextMessage, vUzuTransport_MessageReceived, nullptr};
    hw->transport.lower = {0, &hw->network, vUzuNetwork_GetMaxSize};
    hw->transport.upper = {0, hw, Hardware_NextMessage, Hardware_MessageReceived, nullptr};
    return 0;
}

int Hardware_InitializePtr(vUzuLink* link, HWFS* store, Hardware** out) {
    auto* hw = (Hardware*)WAllocator_Alloc((int32_t)sizeof(Hardware));
    if (!hw) return -1;
    if (Hardware_Initialize(hw, link, store) != 0) {
        WAllocator_Free(hw);
        return -2;
    }
    *out = hw;
    return 0;
}

int Hardware_InitializeGlobal(vUzuLink* link, HWFS* store) {
    if (g_Hardware) return 1;
    return Hardware_InitializePtr(link, store, &g_Hardware) == 0 ? 0 : -1;
}

void Hardware_Dispose(Hardware* hw) {
    if (!hw) return;
    VarnelBootloaderClient_Dispose(hw->client);
    hw->client = nullptr;
    while (hw->peripherals.count > 0) {
        Peripheral* p = (Peripheral*)LinkedList_RemoveLast(&hw->peripherals);
        Peripheral_DisposePtr(&p);
    }
    LinkedList_Dispose(&hw->peripherals);
    // The device goes with its model, so that it keeps no pointer to it and a later start
    // creates both afresh.
    if (hw->ioDevice) VirtualManager_DestroyDevice(&hw->ioDevice, 0);
    if (hw->ioModel) VirtualManager_UnregisterModel(hw->ioModel);
    hw->ioModel = nullptr;
    hw->ioDevice = nullptr;
    if (hw->link) {
        hw->link->upper = {};
        hw->link->hold = 0;
    }
    if (hw->session && hw->vuzuDevice) vUzuDevice_DestroySession(hw->vuzuDevice, hw->session);
    vUzuTransport_Dispose(&hw->transport);
    vUzuNetwork_Dispose(&hw->network);
    hw->session = nullptr;
    hw->vuzuDevice = nullptr;
}

void Hardware_DisposePtr(Hardware** hw) {
    if (!hw || !*hw) return;
    Hardware_Dispose(*hw);
    WAllocator_Free(*hw);
    *hw = nullptr;
}

void Hardware_DisposeGlobal() { Hardware_DisposePtr(&g_Hardware); }

// ---- One pass ----

void Hardware_Work(Hardware* hw, uint64_t now) {
    vUzuTransport_Work(&hw->transport, now);

    const bool online = hw->lastHeartbeat != 0 && now < hw->lastHeartbeat + Hardware_ONLINE_MS;
    const bool lost = !online && hw->peerOnline;
    hw->peerOnline = online ? 1 : 0;

    const bool busy = UpdaterBusy(hw);
    const uint32_t frames = hw->link ? hw->link->framesReceived : 0;
    if (!hw->peerLostHold) {
        if (lost && !busy) {
            hw->peerLostHold = 1;
            hw->frameCountSnapshot = frames;
        }
    } else if (online || frames != hw->frameCountSnapshot || busy) {
        hw->peerLostHold = 0;
    }
    if (hw->link) hw->link->hold = hw->peerLostHold;

    if (!hw->peerLostHold && now >= hw->nextHeartbeat) {
        hw->nextHeartbeat = now + Hardware_HEARTBEAT_MS;
        if (!hw->link || hw->link->isOpen) Send(hw, ComMessage_Type_UnAck, "Heartbeat", nullptr, 0, 0, nullptr);
    }

    EraseStep(hw, now);
    if (hw->client) {
        VarnelBootloaderClient_Work(hw->client, now);
        // "Stay on the running version" becomes that version once the board reports it.
        if (hw->device.fwTarget == -1 && hw->identity.mode == VarnelBootloader_Mode_Application &&
            hw->identity.fwVersion != 0) {
            hw->device.fwTarget = hw->identity.fwTarget = (int32_t)hw->identity.fwVersion;
            if (Hardware_Save(hw, 1) != 0) NLOG_ERR(kTag, "Hardware: firmware target %u not saved", (unsigned)hw->identity.fwVersion);
            hw->synced = 0;
        }
        if (UpdaterTalking(hw)) return;
    }
    if (hw->peerLostHold) return;

    if (!hw->syncTimerArmed) {
        hw->nextDeviceSync = now + 1000;
        hw->syncTimerArmed = 1;
    }
    if (now < hw->nextDeviceSync) return;
    if (!hw->synced) {
        hw->nextDeviceSync = now + 1000;
        if (Send(hw, ComMessage_Type_Request, "Device", &hw->device, Hardware_SYNC_TIMEOUT_MS, 1,
                 Hardware_Sync_Device_Callback) == 0) {
            hw->nextDeviceSync = now + Hardware_SYNC_RETRY_MS;
            return;
        }
    }

    Peripheral* finished = nullptr;
    for (LinkedListNode* n = hw->peripherals.first; n; n = n->next) {
        Peripheral* p = (Peripheral*)n->item;
        int r = Peripheral_Work(p, now, hw->inFlight == nullptr);
        if (r == 1) hw->inFlight = p;
        else if (hw->inFlight == p) {
            hw->inFlight = nullptr;
            finished = p;
        }
    }
    if (finished) LinkedList_MoveToEnd(&hw->peripherals, finished);
}

int Hardware_Sync_Device_Callback(void* user, uint32_t event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* hw = (Hardware*)user;
    if (event != ComMessage_Event_RESPONSE || !answer) return 0;
    int8_t code;
    if (Buffer_ReadInt8(&answer->body, &code) != 0) return 0;
    if (code == Hardware_SyncAnswer_Adopted || code == Hardware_SyncAnswer_Equal) {
        hw->synced = 1;
        hw->nextDeviceSync = 0;
        Hardware_ConfigurePeripherals(hw);
    } else if (code < 0) {
        NLOG_ERR(kTag, "Hardware: Sync device response error: %i", code);
    } else if (code == Hardware_SyncAnswer_ReceiverNewer || code == Hardware_SyncAnswer_CountMismatch) {
        Hardware_DeviceRecord board{};
        if (Hardware_ReadBuffer(&answer->body, &board) != 0) return 0;
        Hardware_AdoptPeerSettings(hw, &board);
        if (Hardware_Save(hw, 0) == 0) {
            hw->synced = 1;
            hw->nextDeviceSync = 0;
            Hardware_ConfigurePeripherals(hw);
        } else {
            NLOG_ERR(kTag, "Hardware: Hardware_Sync_Callback: Failed to save");
        }
    } else {
        NLOG_ERR(kTag, "Hardware: Sync device response unknown code: %i", code);
    }
    return 1;
}

int Hardware_MessageReceived(void* user, ComMessage* m, uint64_t now) {
    auto* hw = (Hardware*)user;
    if (m->function.type == ComValue_Type_STRING && strcmp(m->function.value.STRING, "VRN-BTL") == 0 && hw->client)
        return VarnelBootloaderClient_MessageReceived(hw->client, m, now);
    if (m->method.type == ComValue_Type_NONE) {
        uint16_t index;
        ComValue value;
        if (Buffer_ReadUInt16(&m->body, &index) != 0 || Buffer_ReadComValue(&m->body, &value) != 0) return 0;
        Peripheral* p = Hardware_GetPeripheral(hw, index);
        if (!p) return 0;
        if (ComValue_Compare(&value, &p->remote) == 0) return 1;
        Peripheral_SetRemote(p, &value);
        return 1;
    }
    if (m->method.type != ComValue_Type_STRING) return 0;
    if (IsMethod(m, "Heartbeat")) {
        hw->lastHeartbeat = now ? now : 1;
        return 1;
    }
    if (IsMethod(m, "Device")) {
        DeviceReceived(hw, m);
        return 0;
    }
    if (IsMethod(m, "Firmware")) {
        uint8_t version;
        if (Buffer_ReadUInt8(&m->body, &version) != 0) NLOG_ERR(kTag, "Failed to read version from message!");
        else if (version != 1) NLOG_ERR(kTag, "Unknown message version! > %u", (unsigned)version);
        return 0;
    }
    if (IsMethod(m, "Peripheral")) {
        uint16_t index;
        if (Buffer_ReadUInt16(&m->body, &index) != 0) return 0;
        Peripheral* p = Hardware_GetPeripheral(hw, index);
        return p ? Peripheral_MessageReceived(p, m) : 0;
    }
    return 0;
}

int Hardware_NextMessage(void* user, ComMessage* out, uint64_t now) {
    auto* hw = (Hardware*)user;
    if (hw->client && VarnelBootloaderClient_NextMessage(hw->client, out, now) == 1) {
        out->src = hw->vuzuDevice->ownId;
        return 1;
    }
    if (UpdaterTalking(hw)) return 0;
    if (hw->peripherals.changed) {
        hw->valueCursor = nullptr;
        hw->peripherals.changed = 0;
        return 0;
    }
    hw->valueCursor = hw->valueCursor ? hw->valueCursor->next : hw->peripherals.first;
    if (!hw->valueCursor) return 0;
    Peripheral* p = (Peripheral*)hw->valueCursor->item;
    if (now < p->nextSend) return 0;
    Buffer_Reset(&out->body);
    if (Buffer_AddUInt16(&out->body, p->index) != 0 || Buffer_AddComValue(&out->body, &p->local) != 0) return 0;
    p->nextSend = now + Peripheral_SEND_INTERVAL_MS;
    out->type = ComMessage_Type_UnAck;
    out->src = hw->vuzuDevice->ownId;
    LinkedList_MoveToEnd(&hw->peripherals, p);
    return 1;
}

// ---- EEPROM reset ----

int Hardware_ResetEx(Hardware* hw, int resync) {
    if (hw->eraseState == Hardware_EraseState_Sent || hw->eraseState == Hardware_EraseState_Rebooting ||
        hw->eraseState == Hardware_EraseState_Syncing) {
        NLOG_WRN(kTag, "Hardware_Reset: EEPROM reset already in progress (%s)", Hardware_EraseState_Str[hw->eraseState]);
        return 0;
    }
    NLOG_WRN(kTag, "Hardware_Reset: EEPROM reset requested");
    if (UpdaterTalking(hw)) {
        Hardware_EraseFail(hw, Hardware_EraseError_Updating);
        return -1;
    }
    if (!hw->peerOnline) {
        Hardware_EraseFail(hw, Hardware_EraseError_Offline);
        return -2;
    }
    hw->eraseState = Hardware_EraseState_Sent;
    hw->eraseError = 0;
    hw->eraseDeadline = 0;
    hw->eraseSendPending = 1;
    hw->eraseSendTime = 0;
    hw->eraseResync = resync ? 1 : 0;
    return 0;
}

int Hardware_Reset(Hardware* hw) { return Hardware_ResetEx(hw, 1); }
int Hardware_ResetNoSync(Hardware* hw) { return Hardware_ResetEx(hw, 0); }

void Hardware_EraseConfig(Hardware* hw) {
    if (!hw) return;
    NLOG_WRN(kTag, "Hardware_EraseConfig: deferring to the MCU's post-reset config (zeroing saveTimes, forcing re-sync)");
    hw->device.saveTime = 0;
    hw->synced = 0;
    Hardware_Save(hw, 0);
    for (LinkedListNode* n = hw->peripherals.first; n; n = n->next) {
        Peripheral* p = (Peripheral*)n->item;
        p->record.saveTime = 0;
        p->syncState = Peripheral_SyncState_NeedsSync;
        Peripheral_Save(p);
    }
}

void Hardware_RefreshVirtualData(Hardware* hw) {
    if (!hw || !hw->ioDevice || !hw->ioDevice->document) return;
    json_t* data = Hardware_GetHandle(hw);
    if (data) json_object_set_new(hw->ioDevice->document, "data", data);
}
