// FactoryReset.h
// The two phases of the factory reset after the ownership was cleared: the board phase
// (EEPROM reset, and the application erase when the unit ships the board's firmware; at most
// 180000 ms), then the system phase: the embedded reset script, started fully detached, stops
// the controller by its pids, formats the card, restores the shipped program, resets the
// operating system keeping the identity files, and reboots.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct Hardware;

enum {
    FactoryReset_CEILING_MS = 180000,
    FactoryReset_ERASE_MS = 30000,
};

enum FactoryResetMcu_State {
    FactoryResetMcu_Idle = 0,
    FactoryResetMcu_Eeprom = 1,     // EEPROM reset running
    FactoryResetMcu_Erase = 2,      // application erase running
    FactoryResetMcu_HandOver = 3,   // hand-over due
    FactoryResetMcu_HandedOver = 4,
};

typedef void (*FactoryResetMcu_Finish)();

void FactoryResetMcu_Start(Hardware* board, uint64_t now, FactoryResetMcu_Finish finish);
void FactoryResetMcu_Work(uint64_t now);
int  FactoryResetMcu_Active();    // 1 in states 1 to 3
int  FactoryResetMcu_GetState();

// The embedded script; the unit's commands are found through PATH, which resolves through the
// platform root, so that on a development machine only stand-ins under the root are found.
extern const char s_ResetScript[];
extern const size_t s_ResetScriptLength;

// Writes the script into a new private folder under "/tmp" and starts it detached with the
// controller's pids: 0 started; -1 the file cannot be created; -2 not written; -3 not started.
int TuloController_FactoryReset_RunScript();
// The same for the given supervisor (0 none) and worker pids.
int FactoryReset_RunScriptFor(pid_t supervisor, pid_t worker);
