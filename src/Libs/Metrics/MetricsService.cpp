#include "Libs/Metrics/MetricsService.h"

#include "Libs/Metrics/MetricsEngine.h"

MetricsService* g_MetricsService = nullptr;

int MetricsService_Initialize()
{
    return DefinitionService_Initialize(&MetricsEngine_Kind, MetricsService_UUID, MetricsService_NAME,
                                        MetricsService_ICON, &g_MetricsService);
}

void MetricsService_Dispose() { DefinitionService_Dispose(&g_MetricsService); }
int32_t MetricsService_Start(void* holder) { return DefinitionService_Start(holder); }
int32_t MetricsService_Stop(void* holder) { return DefinitionService_Stop(holder); }
int32_t MetricsService_Work(void* holder, uint64_t now) { return DefinitionService_Work(holder, now); }

int32_t MetricsService_Received(void* holder, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    return DefinitionService_Received(holder, message, body, reply, now);
}
