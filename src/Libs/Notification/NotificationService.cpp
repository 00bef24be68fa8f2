// Libs/Notification/NotificationService.cpp
#include "Libs/Notification/NotificationService.h"

#include "Libs/Notification/NotificationEngine.h"

NotificationService* g_NotificationService = nullptr;

int NotificationService_Initialize()
{
    return DefinitionService_Initialize(&NotificationEngine_Kind, NotificationService_UUID, NotificationService_NAME,
                                        NotificationService_ICON, &g_NotificationService);
}

void NotificationService_Dispose() { DefinitionService_Dispose(&g_NotificationService); }
int32_t NotificationService_Start(void* holder) { return DefinitionService_Start(holder); }
int32_t NotificationService_Stop(void* holder) { return DefinitionService_Stop(holder); }
int32_t NotificationService_Work(void* holder, uint64_t now) { return DefinitionService_Work(holder, now); }

int32_t NotificationService_Received(void* holder, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    return DefinitionService_Received(holder, message, body, reply, now);
}
