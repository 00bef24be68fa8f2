#include "TuloController.h"

#include "Libs/NLog/NLog.h"
#include "TuloCore.h"

int32_t TuloController_Init()
{
    TuloCore_Init(nullptr);
    return 0;
}

int32_t TuloController_DaemonWork()
{
    TuloCore_Work();
    return g_TuloCore.restartFlag ? 2 : 0;
}

void TuloController_Dispose()
{
    TuloCore_Dispose();
    NLog_FlushAll();
}
