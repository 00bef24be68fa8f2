#include "TuloCore.h"

#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"

TuloCore g_TuloCore;

int32_t TuloCore_Init(const uint8_t mac[6])
{
    (void)mac;
    g_TuloCore = TuloCore{};
    if (StateMachineWorker_Initialize() != 0) NLOG_ERR("TuloCore", "StateMachineWorker_Initialize failed");
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    return 0;
}

uint64_t TuloCore_Work()
{
    uint64_t now = StateMachineWorker_Work(nullptr);
    NLog_Sink_File_Work(now);
    if (g_TuloCore.restartDeadline != 0 && now >= g_TuloCore.restartDeadline) g_TuloCore.restartFlag = 1;
    return now;
}

void TuloCore_Dispose()
{
    StateMachineWorker_Dispose();
}

void TuloCore_Reboot(uint64_t delayMs, TuloCoreRebootReason reason)
{
    g_TuloCore.restartDeadline = SystemMonotonicMS(nullptr) + delayMs;
    g_TuloCore.restartReason = reason;
}
