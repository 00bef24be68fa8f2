// Libs/Notification/NotificationService.h
// The service "Notification": holds the notification engine while it runs and passes the
// cloud's requests on to it. Registered disabled.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/Services/DefinitionEngine.h"

struct ComMessage;

inline constexpr const char* NotificationService_UUID = "6eb71068-c92a-44ee-84c8-47803afdd9ab";
inline constexpr const char* NotificationService_NAME = "Notification";
inline constexpr const char* NotificationService_ICON = "0000000";

// {Service*, engine (null while stopped)}.
typedef DefinitionService NotificationService;

extern NotificationService* g_NotificationService;

// 0; 1 exists; -1 out of memory; -2 Services_Register failed (logged, holder freed).
int  NotificationService_Initialize();
void NotificationService_Dispose();  // Stop, holder freed; the service stays registered

// Service slots.
int32_t NotificationService_Start(void* holder);  // 0; -1 no holder; -2 the engine failed (logged)
int32_t NotificationService_Stop(void* holder);   // the engine disposed; the device and points stay; 0; -1
int32_t NotificationService_Work(void* holder, uint64_t now);  // 0
int32_t NotificationService_Received(void* holder, ComMessage* message, json_t* body, json_t** reply,
                                     uint64_t now);  // the engine's result; -1 while stopped
