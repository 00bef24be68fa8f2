// Libs/Varnel/Oled/SH1106.h
// Driver of the SH1106 OLED controller (128 of its 132 columns visible) behind the serial I2C
// bridge: initialisation, on/off, presence probing with a debounce, and tile-wise picture writes.
#pragma once
#include <cstdint>

enum {
    SH1106_ADDRESS = 0x78,               // 8-bit form of 0x3C
    SH1106_POWERUP_MS = 1500,
    SH1106_INIT_SETTLE_MS = 100,
    SH1106_SETTLE_MS = 1000,
    SH1106_PROBE_INTERVAL_MS = 1500,
    SH1106_PRESENCE_DEBOUNCE = 4,        // consecutive disagreeing probes that change presence
    SH1106_COLUMN_OFFSET = 2,            // visible column 0 is controller column 2
};

enum SH1106State {
    SH1106State_PowerUpDelay = 0, SH1106State_PowerUpNext = 1, SH1106State_WaitBridge = 2, SH1106State_Initialise = 3,
    SH1106State_Settle = 4, SH1106State_Running = 5, SH1106State_TurnOff = 6, SH1106State_Off = 7,
};

struct SH1106;
typedef int (*SH1106_ReadyFunction)(void* bridge);
typedef int (*SH1106_WriteFunction)(void* bridge, uint8_t address, const uint8_t* bytes, int n);  // 0 sent
typedef void (*SH1106_PresenceCallback)(SH1106* driver, int present, void* context);
typedef void (*SH1106_AckCallback)(void* driver, uint8_t address, int acked);
// Registers the driver's acknowledgement callback with the bridge.
typedef int (*SH1106_AckSource)(void* bridge, uint8_t address, SH1106_AckCallback callback, void* driver);

struct SH1106 {
    SH1106_ReadyFunction ready;
    SH1106_WriteFunction write;
    void* bridge;
    uint8_t address;
    int wiring;             // 0: COM pins 0x12, contrast 0xCF; other: 0x02, 0x8F
    int state;              // SH1106State
    uint64_t waitUntil;     // 0 = no wait
    uint8_t flipWanted;
    uint8_t flipped;
    uint8_t displayOn;
    uint8_t enabled;
    uint8_t probeEnabled;
    uint64_t nextProbe;
    uint8_t present;        // debounced
    int disagree;           // consecutive probe results that differ from present
    SH1106_PresenceCallback presence;
    void* presenceContext;
    uint8_t ackAwaited;
    SH1106_AckSource ackSource;  // null: probes judge by the write result
};

int  SH1106_Initialize(uint8_t address, int wiring, SH1106_ReadyFunction ready, SH1106_WriteFunction write, void* bridge,
                       SH1106** out);  // 0, -1 no memory
void SH1106_Dispose(SH1106* driver);

int  SH1106_SendCommand(SH1106* d, uint8_t command);  // the write function's result
void SH1106_SendInitCommands(SH1106* d);
void SH1106_ResetOrientation(SH1106* d);
void SH1106_FlipScreenVertically(SH1106* d);
void SH1106_MirrorScreen(SH1106* d);
void SH1106_DisplayOn(SH1106* d);
void SH1106_DisplayOff(SH1106* d);
void SH1106_InvertDisplay(SH1106* d);
void SH1106_NormalDisplay(SH1106* d);
void SH1106_SetContrast(SH1106* d, uint8_t contrast, uint8_t precharge, uint8_t comDetect);
void SH1106_SetBrightness(SH1106* d, uint8_t brightness);

void SH1106_Work(SH1106* d, uint64_t now);
int  SH1106_Bringup(SH1106* d);  // 1 started, 0 already enabled
void SH1106_BringupNow(SH1106* d);
void SH1106_Bringdown(SH1106* d);
void SH1106_SetPresenceCallback(SH1106* d, SH1106_PresenceCallback callback, void* context);
void SH1106_SetAckSource(SH1106* d, SH1106_AckSource source);
void SH1106_OnBridgeAck(void* driver, uint8_t address, int acked);
void SH1106_ResetPresence(SH1106* d);

// 0 sent, 1 bridge not ready, 2 not in Settle or Running, 3 a frame was refused or cut short
int SH1106_Update(SH1106* d, const uint8_t* dirty, const uint8_t* frame);
int SH1106_OnUpdate(const uint8_t* frame, const uint8_t* dirty, void* driver);  // the frame buffer's output
