// TuloCore.h
// The controller's platform layer: start-up of the task worker and the platform services, one
// pass of the main loop, and the restart deadline that ends the process for a re-execution.
#pragma once
#include <cstdint>

// Why a restart was asked for; recorded only.
enum TuloCoreRebootReason {
    TuloCoreRebootReason_SoftwareUpdate = 3,  // a new program file was installed
    TuloCoreRebootReason_NetworkSet = 6,      // enrollment set a new network id
};

struct TuloCore {
    uint8_t restartFlag;       // 1 = the process is to end and re-execute itself; never cleared
    int32_t restartReason;     // TuloCoreRebootReason of the last TuloCore_Reboot
    uint64_t restartDeadline;  // monotonic ms at which restartFlag is set; 0 = none
};

extern TuloCore g_TuloCore;

int32_t  TuloCore_Init(const uint8_t mac[6]);  // mac may be null; always 0
uint64_t TuloCore_Work();                      // one main-loop pass; returns the pass's monotonic ms
void     TuloCore_Dispose();
// Arms a restart delayMs from now; a later call replaces an earlier deadline.
void     TuloCore_Reboot(uint64_t delayMs, TuloCoreRebootReason reason);
