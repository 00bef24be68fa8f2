// Libs/Hardware/HardwareMaster.h
// The board's driver in the main loop: a priority task that runs the board link and the board
// record on every pass, the cloud session "STRING(Hardware)" that answers "Discover", and the
// hourly clock housekeeping between NTP, the system clock and the board's real-time clock; and
// the display chain: the OLED bridge on "/dev/ttyUSB3", the SH1106 driver and the frame buffer.
#pragma once
#include <cstdint>

#include "Libs/Serial.h"

struct ComMessage;
struct Display;
struct Hardware;
struct I2C_Serial;
struct SH1106;
struct NTPClient;
struct StateMachineTask;
struct vUzuSession;

inline constexpr const char* HardwareMaster_SESSION_TYPE = "420e25aa-b2ae-4ea8-9db0-5487dc11fb35";
enum {
    HardwareMaster_CLOCK_INTERVAL_MS = 3600000,
    HardwareMaster_CLOCK_TOLERANCE_MS = 4000,  // clocks closer than this are left alone
    HardwareMaster_DISCOVER_TIMEOUT_MS = 1000,
    HardwareMaster_RENDER_MS = 10,
};
inline constexpr const char* HardwareMaster_DISPLAY_PORT = "/dev/ttyUSB3";

struct HardwareMaster {
    Hardware* hardware;
    vUzuSession* session;     // "STRING(Hardware)" on the cloud network; null without one
    StateMachineTask* task;   // priority task
    uint64_t nextRender;      // monotonic ms of the next OLED render tick
    uint8_t lastOnline;       // peerOnline of the previous pass
    uint32_t lastEraseState;  // the board's erase state of the previous pass
    uint8_t timerArmed;
    Serial displayPort;       // "/dev/ttyUSB3"
    I2C_Serial* bridge;       // the OLED bridge; null when it could not be created
    Display* display;         // the 128 x 64 frame buffer
    SH1106* driver;
};

int  HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware);  // 0, -1 no session, -2 no task
int  HardwareMaster_InitializePtr(Hardware* hardware, HardwareMaster** out);  // 0, -1, -2, -3 no memory
void HardwareMaster_Dispose(HardwareMaster* master);
void HardwareMaster_DisposePtr(HardwareMaster** master);

void HardwareMaster_Work(StateMachineTask* task, uint64_t now);
int  HardwareMaster_MessageReceived(void* master, ComMessage* message, uint64_t now);  // 1 handled, 0
int  HardwareMaster_SchedulerTask(HardwareMaster* master);  // the NTPClient_Get result
void HardwareMaster_NTP_Callback(NTPClient* client, uint64_t now, int error, void* master, uint64_t epoch);

// The display chain: created by Initialize, released by Dispose, driven by Work.
void HardwareMaster_StartDisplay(HardwareMaster* master);
void HardwareMaster_StopDisplay(HardwareMaster* master);
void HardwareMaster_DisplayWork(HardwareMaster* master, uint64_t now);  // the driver's pass and the render tick
// The display chain's callbacks.
void I2C_Serial_Callback(I2C_Serial* bridge, int event, int code, void* master);
int  I2C_Serial_RegisterDeviceVoid(void* bridge, uint8_t address, void (*callback)(void*, uint8_t, int), void* driver);
void HardwareMaster_OnDisplayPresence(SH1106* driver, int present, void* master);
