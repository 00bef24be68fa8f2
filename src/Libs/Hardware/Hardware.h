// Libs/Hardware/Hardware.h
// The controller's side of the I/O board: the board link's message stack, the device record kept
// in step with the board's copy (newest wins), the board's presence by heartbeats, the list of
// peripherals with their values both ways, the board's EEPROM reset, and the firmware updater
// that it gives the link while the updater programs the board.
#pragma once
#include <cstdint>

#include "Libs/Hardware/Peripheral.h"
#include "Libs/LinkedList.h"
#include "Libs/Varnel/Bootloader/VarnelBootloaderClient.h"
#include "Libs/uuid.h"
#include "Libs/vUzu/vUzuNetwork.h"
#include "Libs/vUzu/vUzuTransport.h"

struct Buffer;
struct ComMessage;
struct HWFS;
struct VirtualDevice;
struct VirtualModel;
struct vUzuDevice;
struct vUzuLink;
struct vUzuSession;

enum {
    Hardware_RECORD_VERSION = 4,
    Hardware_RECORD_SIZE = 32,
    Hardware_MAX_RELEASE = 16,
    Hardware_ONLINE_MS = 3000,       // a heartbeat younger than this: the board is present
    Hardware_HEARTBEAT_MS = 1000,
    Hardware_SYNC_RETRY_MS = 6000,   // a "Device" request not answered is sent again after this
    Hardware_SYNC_TIMEOUT_MS = 5000,
};
// A board whose clock was never set stamps its records at or before this (1999-12-31 23:59:59.999).
inline constexpr uint64_t Hardware_UNSET_CLOCK_MS = 946684799999ull;

struct Hardware_DeviceRecord {
    uint64_t saveTime;          // wall-clock ms of the last change
    uint16_t peripheralCount;
    int32_t fwTarget;           // -1 stay, 0 latest, 1 no update, 2.. that version
    char fwRelease[Hardware_MAX_RELEASE + 1];  // release channel, "stable" by default
};

enum Hardware_EraseState : uint32_t {
    Hardware_EraseState_Idle = 0, Hardware_EraseState_Sent = 1, Hardware_EraseState_Rebooting = 2,
    Hardware_EraseState_Syncing = 3, Hardware_EraseState_Done = 4, Hardware_EraseState_Failed = 5,
};
extern const char* const Hardware_EraseState_Str[6];
enum Hardware_EraseError : int32_t {
    Hardware_EraseError_None = 0, Hardware_EraseError_Offline = 1, Hardware_EraseError_Updating = 2,
    Hardware_EraseError_NotQueued = 3, Hardware_EraseError_NoRestart = 4, Hardware_EraseError_NotBack = 5,
    Hardware_EraseError_NoResync = 6,
};
extern const char* const Hardware_EraseError_Str[7];

enum Hardware_SyncAnswer : int8_t {
    Hardware_SyncAnswer_Adopted = 0, Hardware_SyncAnswer_Equal = 1, Hardware_SyncAnswer_ReceiverNewer = 2,
    Hardware_SyncAnswer_CountMismatch = 3, Hardware_SyncAnswer_SaveFailed = -1, Hardware_SyncAnswer_Unreadable = -2,
};

struct Hardware {
    HWFS* store;                    // "device" and "/PIO/%u.pio"
    Hardware_DeviceRecord device;   // this side's copy
    uint32_t syncTimerArmed;
    uint8_t synced;                 // this side's record agrees with the board's
    uint32_t eraseState;            // Hardware_EraseState
    int32_t eraseError;             // Hardware_EraseError
    uint64_t eraseDeadline;         // monotonic ms; 0 = none
    uint8_t eraseSendPending;
    uint64_t eraseSendTime;         // monotonic ms; 0 = not armed
    uint8_t eraseResync;
    uint8_t peerLostHold;           // the link is held after the board went silent
    uint32_t frameCountSnapshot;
    uint64_t nextDeviceSync;        // monotonic ms
    uint64_t nextHeartbeat;
    uint64_t lastHeartbeat;         // 0 = never
    uint8_t peerOnline;
    uuid boardId;                   // all zero
    vUzuLink* link;                 // owned by the "Hardware" service
    vUzuNetwork network;
    vUzuTransport transport;
    vUzuDevice* vuzuDevice;         // this side's endpoint (owned by the transport)
    vUzuSession* session;
    Peripheral* inFlight;           // whose "Peripheral" request is outstanding
    LinkedList peripherals;         // Peripheral*, indices 0 .. count-1
    LinkedListNode* valueCursor;
    VarnelBootloader_HWInfo identity;  // the board as its heartbeats report it; target and channel mirrored
    VarnelBootloaderClient* client; // NULL: no firmware updates
    VirtualDevice* ioDevice;        // the "IO" device; NULL when it could not be created
    VirtualModel* ioModel;
    uint32_t nextGeneration;        // for Peripheral_Handle
};

extern Hardware* g_Hardware;

int  Hardware_Initialize(Hardware* hardware, vUzuLink* link, HWFS* store);  // 0, -1 no record written
int  Hardware_InitializePtr(vUzuLink* link, HWFS* store, Hardware** out);  // 0, -1 no memory, -2 failed
int  Hardware_InitializeGlobal(vUzuLink* link, HWFS* store);               // 0, 1 exists, -1
void Hardware_Dispose(Hardware* hardware);
void Hardware_DisposePtr(Hardware** hardware);
void Hardware_DisposeGlobal();

void Hardware_Work(Hardware* hardware, uint64_t now);
int  Hardware_NextMessage(void* hardware, ComMessage* message, uint64_t now);      // 1 produced, 0
int  Hardware_MessageReceived(void* hardware, ComMessage* message, uint64_t now);  // 1 consumed, 0
int  Hardware_Sync_Device_Callback(void* hardware, uint32_t event, ComMessage* request, ComMessage* answer,
                                   uint64_t now);

int  Hardware_Save(Hardware* hardware, int touch);  // 0, -3 not written (the record saved before stays)
int  Hardware_Load(Hardware* hardware);             // 0, -1 not opened, -2 short, -3 unreadable
int  Hardware_ReadBuffer(Buffer* buffer, Hardware_DeviceRecord* record);  // 0, -1 .. -6
int  Hardware_WriteBuffer(Buffer* buffer, const Hardware_DeviceRecord* record);  // 0, -1 no room
int  Hardware_ConfigurePeripherals(Hardware* hardware);  // 0, -1 not created, -2 not registered
void Hardware_AdoptPeerSettings(Hardware* hardware, const Hardware_DeviceRecord* record);

Peripheral* Hardware_GetPeripheral(Hardware* hardware, uint16_t index);
int  Hardware_RegisterPeripheral(Hardware* hardware, Peripheral* peripheral);    // 0, 1 index present, <0
int  Hardware_UnregisterPeripheral(Hardware* hardware, Peripheral* peripheral);  // 0, 1 not listed
Peripheral* Hardware_SearchPeripheral(Hardware* hardware, uint8_t type, uint8_t id, uint8_t direction);
Peripheral* Hardware_SearchPeripheralByName(Hardware* hardware, const char* name);
// The peripheral a handle was taken from, or NULL once a resync disposed it.
Peripheral* Hardware_ResolvePeripheral(Hardware* hardware, Peripheral_Handle handle);

int  Hardware_ResetEx(Hardware* hardware, int resync);  // 0, -1 updating, -2 offline
void Hardware_EraseFail(Hardware* hardware, int32_t error);  // state Failed with that Hardware_EraseError
int  Hardware_Reset(Hardware* hardware);
int  Hardware_ResetNoSync(Hardware* hardware);
void Hardware_EraseConfig(Hardware* hardware);
void Hardware_RefreshVirtualData(Hardware* hardware);
