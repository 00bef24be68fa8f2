// Libs/Logics/LogicsService.h
// The service "Logics": runs the logic manager while the service is started, and keeps the
// applications that bundles registered so that a restarted service runs them again.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"

struct Service;
struct Logics;

inline constexpr const char* LogicsService_UUID = "b999e320-d113-4907-9ba5-3da944334b15";
inline constexpr const char* LogicsService_NAME = "Logics";
inline constexpr const char* LogicsService_ICON = "3132438";

struct LogicsService {
    Service* service;         // set by Services_Register (first word)
    Logics* manager;          // made by the Start slot, freed by the Stop slot; null while stopped
    LinkedList registrations; // LogicsRegistration*, in registration order
};

// One application handed over by a bundle.
struct LogicsRegistration {
    char* id;                 // the device id text as given
    char* name;
    json_t* document;         // one reference
    char uuidText[37];        // Logics_IdToUuid of id: the device's and the application's uuid
};

extern LogicsService* g_LogicsService;

// 0; 1 exists; -1 out of memory; -2 service registration failed (logged).
int  LogicsService_Initialize();
// Start slot: builds the manager and the registered applications. 0; -1 no holder; -2 the
// manager could not be built (logged; the service framework tries again).
int  LogicsService_Start(void* user);
// Stop slot: removes the applications' devices (keeping their files) and the manager. 0; -1 no holder.
int  LogicsService_Stop(void* user);
// Stop, then the service is unregistered and the holder freed.
void LogicsService_Dispose();

// 0 (running, or kept until the service starts); -1 an argument is null; -2 out of memory;
// -3 the device description could not be built; -4 the point model did not create a new
// device (already registered, or the document was refused).
int LogicsService_RegisterLogic(const char* id, const char* name, json_t* document);
// Stops and removes the application and its device, keeping the device file. 0; -1 null id;
// -2 not registered and no such device; -3 the point model refused to destroy the device.
int LogicsService_UnregisterLogic(const char* id);
