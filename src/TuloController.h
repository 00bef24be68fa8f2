// TuloController.h
// The controller on top of the core: the three entry points that main runs directly in the
// foreground, or as onInit, onWork and onDispose of the daemon worker, and the controller's own
// service "TuloController" whose Start slot creates the modules and whose Stop slot disposes them.
#pragma once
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

// Button listener: exactly five presses ask for a factory reset.
void    TuloController_ButtonEvent(void* ctx, int32_t presses, uint64_t firstPressMs);
int32_t TuloController_FactoryReset();  // 0 started, -1 refused

// 0 with the six address bytes; -1 on any failure (interface names of at most 15 characters).
int32_t get_mac_address(const char* interfaceName, uint8_t out[6]);
// The interface of the default route from "/proc/net/route": 0, -1 unreadable or none.
int32_t get_default_route_interface(char out[16]);
