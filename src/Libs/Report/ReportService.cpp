#include "Libs/Report/ReportService.h"

#include "Libs/Report/ReportEngine.h"

ReportService* g_ReportService = nullptr;

int ReportService_Initialize()
{
    return DefinitionService_Initialize(&ReportEngine_Kind, ReportService_UUID, ReportService_NAME,
                                        ReportService_ICON, &g_ReportService);
}

void ReportService_Dispose() { DefinitionService_Dispose(&g_ReportService); }
int32_t ReportService_Start(void* holder) { return DefinitionService_Start(holder); }
int32_t ReportService_Stop(void* holder) { return DefinitionService_Stop(holder); }
int32_t ReportService_Work(void* holder, uint64_t now) { return DefinitionService_Work(holder, now); }

int32_t ReportService_Received(void* holder, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    return DefinitionService_Received(holder, message, body, reply, now);
}
