// Libs/Hardware/HardwareMaster.cpp
#include "Libs/Hardware/HardwareMaster.h"

#include <cstdio>
#include <cstring>

#include <jansson.h>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/UDP/NTPClient.h"
#include "Libs/Varnel/Oled/Display.h"
#include "Libs/Varnel/Oled/I2C_Serial.h"
#include "Libs/Varnel/Oled/OledService.h"
#include "Libs/Varnel/Oled/SH1106.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuLink.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "HardwareMaster";

void ConfigText(const char* key, char* out, size_t size) {
    out[0] = 0;
    json_t* value = g_TuloCore.config ? json_object_get(g_TuloCore.config, key) : nullptr;
    if (json_is_string(value)) snprintf(out, size, "%s", json_string_value(value));
    else if (json_is_integer(value)) snprintf(out, size, "%lld", (long long)json_integer_value(value));
}

void OnTimer(void* master, uint64_t, uint64_t, uint64_t) { HardwareMaster_SchedulerTask((HardwareMaster*)master); }

uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

void SetRTC(HardwareMaster* master, Peripheral* rtc, uint64_t ms) {
    if (Peripheral_TakeOwnership(rtc, nullptr, master) < 0) {
        NLOG_ERR(kTag, "Failed to take ownership of RTC!");
        return;
    }
    ComValue value;
    ComValue_Clear(&value);
    value.type = ComValue_Type_UI64;
    value.size = 8;
    value.value.UI64 = ms;
    Peripheral_SetValue(rtc, &value);
    Peripheral_ReleaseOwnership(rtc, nullptr, master);
}

void DestroySession(HardwareMaster* master) {
    vUzuSession* s = master->session;
    master->session = nullptr;
    if (!s) return;
    vUzuSession_RemoveCallbacks(s, master);
    s->upper = {};
    if (s->device) vUzuDevice_DestroySession(s->device, s);
    else vUzuSession_Dispose(s);
}

int PortOpen(void* s) { return Serial_Open((Serial*)s); }
int PortRead(void* s, void* buffer, int size) { return Serial_Read((Serial*)s, buffer, size); }
int PortWrite(void* s, const void* bytes, int n) { return Serial_Write((Serial*)s, bytes, n); }
int PortClose(void* s) { return Serial_Close((Serial*)s); }
int PortFlushRX(void* s) { return Serial_FlushRX((Serial*)s); }
int PortFlushTX(void* s) { return Serial_FlushTX((Serial*)s); }

}  // namespace

// Without the display the board still runs: each piece that cannot be made leaves the rest out.
void HardwareMaster_StartDisplay(HardwareMaster* master) {
    if (Serial_Initialize(&master->displayPort, HardwareMaster_DISPLAY_PORT, 115200, 'n', 8, 1) != 0 ||
        I2C_Serial_Initialize(I2C_Serial_Callback, master, &master->bridge) != 0) {
        NLOG_ERR(kTag, "The OLED bridge could not be created");
        return;
    }
    master->bridge->port = {&master->displayPort, PortOpen, PortRead, PortWrite, PortClose, PortFlushRX, PortFlushTX};
    if (SH1106_Initialize(SH1106_ADDRESS, 0, I2C_Serial_Ready, I2C_Serial_Write, master->bridge, &master->driver) != 0)
        return;
    master->driver->probeEnabled = 1;
    SH1106_SetPresenceCallback(master->driver, HardwareMaster_OnDisplayPresence, master);
    SH1106_SetAckSource(master->driver, I2C_Serial_RegisterDeviceVoid);
    if (Display_Initialize(128, 64, SH1106_OnUpdate, master->driver, &master->display) != 0) master->display = nullptr;
}

void HardwareMaster_StopDisplay(HardwareMaster* master) {
    Display_Dispose(master->display);
    SH1106_Dispose(master->driver);
    I2C_Serial_Dispose(master->bridge);
    Serial_Dispose(&master->displayPort);
    master->display = nullptr;
    master->driver = nullptr;
    master->bridge = nullptr;
}

int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware) {
    memset(master, 0, sizeof(*master));
    master->displayPort.fd = -1;
    master->hardware = hardware;
    // Without a cloud network the board still runs; only "Discover" is missing.
    if (g_CloudNetwork && g_CloudNetwork->device) {
        ComValue function, channel;
        ComValue_Clear(&function);
        ComValue_Clear(&channel);
        ComValue_SetString(&function, "Hardware", 1);
        ComValue_SetUInt8(&channel, 1);
        if (vUzuDevice_CreateSession(g_CloudNetwork->device, HardwareMaster_SESSION_TYPE, &function, &channel, nullptr,
                                     &master->session) != 0 || !master->session) {
            master->session = nullptr;
            return -1;
        }
        master->session->upper = {0, master, nullptr, HardwareMaster_MessageReceived, nullptr};
    }
    master->task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
    if (!master->task) {
        DestroySession(master);
        return -2;
    }
    master->timerArmed = Scheduler_New(master, OnTimer, HardwareMaster_CLOCK_INTERVAL_MS, SchedulerTimerFlags_Repeat) != nullptr;
    HardwareMaster_StartDisplay(master);
    return 0;
}

int HardwareMaster_InitializePtr(Hardware* hardware, HardwareMaster** out) {
    auto* master = (HardwareMaster*)WAllocator_Calloc((int32_t)sizeof(HardwareMaster));
    if (!master) return -3;
    int r = HardwareMaster_Initialize(master, hardware);
    if (r != 0) {
        WAllocator_Free(master);
        return r;
    }
    *out = master;
    return 0;
}

void HardwareMaster_Dispose(HardwareMaster* master) {
    if (!master) return;
    if (master->timerArmed) Scheduler_Remove(master);
    // A query still under way must not report into a master that is gone or started anew.
    if (g_NTPClient && g_NTPClient->user == master) {
        g_NTPClient->callback = nullptr;
        g_NTPClient->user = nullptr;
    }
    DestroySession(master);
    if (master->task) StateMachineWorker_DeleteTask(master->task);
    HardwareMaster_StopDisplay(master);
    memset(master, 0, sizeof(*master));
    master->displayPort.fd = -1;
}

void HardwareMaster_DisposePtr(HardwareMaster** master) {
    if (!master || !*master) return;
    HardwareMaster_Dispose(*master);
    WAllocator_Free(*master);
    *master = nullptr;
}

void HardwareMaster_Work(StateMachineTask* task, uint64_t now) {
    auto* master = (HardwareMaster*)task->user;
    Hardware* hw = master ? master->hardware : nullptr;
    if (!hw) return;
    if (hw->link) vUzuLink_Work(hw->link, now);
    Hardware_Work(hw, now);
    // A board that restarted has lost the display's setup: it is found and set up afresh.
    if (hw->peerOnline && !master->lastOnline && master->driver && master->driver->present)
        SH1106_ResetPresence(master->driver);
    master->lastOnline = hw->peerOnline;
    if (hw->eraseState == Hardware_EraseState_Sent && master->lastEraseState != Hardware_EraseState_Sent)
        OledService_Wake();
    master->lastEraseState = hw->eraseState;
    HardwareMaster_DisplayWork(master, now);
}

void HardwareMaster_DisplayWork(HardwareMaster* master, uint64_t now) {
    if (master->driver) SH1106_Work(master->driver, now);
    if (now >= master->nextRender) {
        master->nextRender = now + HardwareMaster_RENDER_MS;
        if (master->display) OledService_RenderTick(master->display, now);
    }
}

void I2C_Serial_Callback(I2C_Serial*, int event, int code, void* user) {
    auto* master = (HardwareMaster*)user;
    if (!master || !master->driver) return;
    if (event == I2CSerialEvent_Ready) {
        SH1106_ResetPresence(master->driver);
        return;
    }
    if (event != I2CSerialEvent_Input) return;
    const uint64_t now = SystemMonotonicMS(nullptr);
    switch (code) {
    case I2CSerialInput_KnobDown1: OledService_OnRotary(-1); break;
    case I2CSerialInput_KnobDown4: OledService_OnRotary(-4); break;
    case I2CSerialInput_KnobUp1: OledService_OnRotary(1); break;
    case I2CSerialInput_KnobUp4: OledService_OnRotary(4); break;
    case I2CSerialInput_ButtonDown: OledService_OnButtonDown(now); break;
    case I2CSerialInput_ButtonUp: OledService_OnButtonUp(now); break;
    default: break;
    }
}

int I2C_Serial_RegisterDeviceVoid(void* bridge, uint8_t address, void (*callback)(void*, uint8_t, int), void* driver) {
    return I2C_Serial_RegisterDevice((I2C_Serial*)bridge, address, callback, driver);
}

void HardwareMaster_OnDisplayPresence(SH1106* driver, int present, void* user) {
    auto* master = (HardwareMaster*)user;
    SH1106_Bringdown(driver);
    if (!present) return;
    if (SH1106_Bringup(driver) != 1) return;
    if (master && master->display) Display_Invalidate(master->display);
    OledService_Redraw();
    OledService_Wake();
}

int HardwareMaster_MessageReceived(void* user, ComMessage* message, uint64_t) {
    auto* master = (HardwareMaster*)user;
    if (!master || !message || message->method.type != ComValue_Type_STRING) return 0;
    if (strcmp(message->method.value.STRING, "Discover") != 0) {
        ComMessage_Print("HardwareMaster_MessageReceived", message);
        return 0;
    }
    uint8_t request = 0;
    Buffer_ResetRead(&message->body);
    if (Buffer_ReadUInt8(&message->body, &request) != 0) return 0;  // an empty body is not ours
    if (request != 1) return 1;
    ComMessage* answer = nullptr;
    if (vUzuSession_CreateResponseMessage(master->session, -1, message, &answer) != 0 || !answer) {
        NLOG_ERR(kTag, "Failed to create reponse message!");
        return 1;
    }
    char name[ComValue_VALUE_SIZE], area[32];
    ConfigText("name", name, sizeof name);
    ConfigText("area", area, sizeof area);
    const uint8_t* id = master->hardware ? master->hardware->boardId.bytes : nullptr;
    uint8_t zero[16] = {};
    int r = Buffer_AddUInt8(&answer->body, 1);
    r |= Buffer_AddBuffer(&answer->body, id ? id : zero, 16);
    r |= Buffer_AddString(&answer->body, name);
    r |= Buffer_AddString(&answer->body, area);
    if (r != 0 || vUzuSession_SendMessage(master->session, answer, HardwareMaster_DISCOVER_TIMEOUT_MS, 1, nullptr,
                                          nullptr) != 0)
        vUzuSession_DestroyMessage(master->session, answer);
    return 1;
}

int HardwareMaster_SchedulerTask(HardwareMaster* master) {
    return NTPClient_Get(nullptr, master, HardwareMaster_NTP_Callback);
}

// A valid NTP answer is the reference: it sets the system clock, then the board's RTC. The RTC
// stands in only when no answer came, and never pulls a clock that was set back.
void HardwareMaster_NTP_Callback(NTPClient*, uint64_t, int error, void* user, uint64_t epoch) {
    auto* master = (HardwareMaster*)user;
    Hardware* hw = master ? master->hardware : nullptr;
    if (!hw) return;
    Peripheral* rtc = Hardware_SearchPeripheralByName(hw, "INT/RTC");
    if (!rtc) return;
    ComValue reading;
    uint64_t rtcMs = 0;
    // A board whose clock was never set reports a time from before 2000: no reading.
    if (Peripheral_GetValue(rtc, ComValue_Type_UI64, &reading, 1) == 0 && reading.value.UI64 > Hardware_UNSET_CLOCK_MS)
        rtcMs = reading.value.UI64;
    if (error == 0 && epoch > Hardware_UNSET_CLOCK_MS) {
        if (SetSystemTimeMS(&epoch) < 0)
            NLOG_ERR(kTag, "The system clock could not be set to the NTP time");
        if (!rtcMs || Distance(rtcMs, epoch) > HardwareMaster_CLOCK_TOLERANCE_MS) SetRTC(master, rtc, epoch);
        return;
    }
    if (!rtcMs) return;
    const uint64_t system = SystemTimeMS(nullptr);
    if (Distance(system, rtcMs) <= HardwareMaster_CLOCK_TOLERANCE_MS) return;
    if (g_SystemTimeMS_IsSet && rtcMs < system) return;  // set by NTP or the cloud: never backwards
    if (SetSystemTimeMS(&rtcMs) < 0) NLOG_ERR(kTag, "The system clock could not be set to the RTC time");
}
