// TuloController.h
// The controller on top of the core: the three entry points that main runs directly in the
// foreground, or as onInit, onWork and onDispose of the daemon worker, and the controller's own
// service "TuloController" whose Start slot creates the modules and whose Stop slot disposes them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Libs/Button.h"

struct Service;

inline constexpr const char* TuloController_SERVICE_UUID = "b3c99a29-8a48-4cd1-8236-475447509b44";

struct TuloControllerHolder {
    Service* service;  // first word: filled by Services_Register
    Button button;     // the push button on GPIO 24
};

extern TuloControllerHolder g_TuloController;

int32_t TuloController_Init();        // 0, -1 the controller's service could not be registered
int32_t TuloController_DaemonWork();  // one core pass; 2 (restart) once the core's restart flag is set, else 0
void    TuloController_Dispose();

// Slots of the service "TuloController".
int32_t TuloController_Start(void* user);  // creates the modules in their fixed order; 0
int32_t TuloController_Work(void* user, uint64_t now);  // 0
int32_t TuloController_Stop(void* user);   // disposes them again; 0

// The program download of the software update, the operations of g_OTA: the image goes to
// "/tmp/software.bin", is checked against its MD5 and replaces "TuloController" in the working
// directory (durably, executable), and the program restarts 4000 ms later. A download past
// MAX_PROGRAM bytes ends failed and leaves nothing in "/tmp".
enum { TuloController_MAX_PROGRAM = 32 * 1024 * 1024 };
void    TuloController_FillOTASlots();
int32_t TuloController_OTAStart(const char* url, const uint8_t md5[16]);  // 0; -1 busy, bad URL or not started
int     TuloController_OTAStop();   // 0: the download ended, nothing is installed from it
int     TuloController_OTAPause();  // 0; -1 nothing downloading (a resume starts it over)
int     TuloController_OTAResume(); // 0; -1 nothing paused or the restart failed
int     TuloController_OTAStatus(int* progress);  // OTA_State, progress in percent
// Installs the downloaded image over the program: 0; -1 unreadable or too large; -2 MD5
// mismatch; -3 not written.
int     TuloController_OTAInstall(const char* image, const uint8_t md5[16]);

// Button listener: exactly five presses ask for a factory reset.
void    TuloController_ButtonEvent(void* ctx, int32_t presses, uint64_t firstPressMs);
int32_t TuloController_FactoryReset();  // 0 started, -1 refused
// The board phase is over: the logs are flushed and the reset script started.
void    TuloController_FactoryReset_Finish();

// 0 with the six address bytes; -1 on any failure (interface names of at most 15 characters).
int32_t get_mac_address(const char* interfaceName, uint8_t out[6]);
// The interfaces that have a six-byte MAC other than zero, as "a, b" in out (cut to the names
// that fit): their count, -1 when the interfaces cannot be listed.
int list_mac_interfaces(char* out, size_t size);
// The unit's MAC from its identity interface (Platform_Interface): 0; -1 after an error line that
// names the interface, says that TULO_IFACE chooses another and lists those that have a MAC.
int32_t TuloController_ReadMac(uint8_t mac[6]);
// The interface of the default route from "/proc/net/route": 0, -1 unreadable or none.
int32_t get_default_route_interface(char out[16]);
