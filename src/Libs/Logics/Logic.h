// Libs/Logics/Logic.h
// One running logic application: the document's blocks in document order, wired output to
// input, run by the application's own task on every pass with a tick about once a second.
// The same record holds the nested application of an inline page (no device, no task).
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

struct Logics;
struct LogicBlock;
struct VirtualDevice;
struct StateMachineTask;

inline constexpr int32_t Logic_VERSION = 3;           // the only document version read
inline constexpr double Logic_TICK_PERIOD_S = 1.0;
inline constexpr double Logic_SAVE_INTERVAL_S = 60.0;  // shortest time between two writes of one block's file

struct Logic {
    Logics* manager;         // names the storage folder of the block files
    VirtualDevice* device;   // the "LOGIC" device whose points the blocks create; null when nested
    Logic* parent;           // the enclosing application of a nested one; null at top level
    uuid appUuid;            // top level: from "id"; nested: all zero. Its text names the task
    json_t* document;        // one reference, held from creation to disposal; blocks borrow from it
    int32_t tickCount;       // ticks so far; the first pass is tick 1
    double tickPeriod;       // seconds; copied from the parent when nested
    double nextTick;         // monotonic seconds of the next tick; 0 at start
    double saveInterval;     // seconds; copied from the parent when nested
    uint8_t enabled;         // the document's "enabled"; changes nothing but whether "block" is required
    wString name;            // the document's "name"
    char* fullName;          // "<parent full name>/<name>", built on first use, owned
    StateMachineTask* task;  // "Logic/<uuid>", top level only
    LinkedList blocks;       // LogicBlock*, in document order (failed blocks left out)
};

// 0 and *out set; -1 no manager or out of memory; -3 the document was refused (logged with
// Logic_Read's result); -6 the task could not be created. Nothing is kept on failure.
int  Logic_Initialize(Logics* manager, VirtualDevice* device, json_t* document, Logic* parent, const char* name,
                      Logic** out);
// Blocks first to last, the document reference, the task, the names, the record. Null ignored.
void Logic_Dispose(Logic* logic);

// 0; -1 no document; -2 "version" other than 3; -4 enabled and "block" is not an array.
int  Logic_Read(Logic* logic);
int  Logic_ReadBlocks(Logic* logic);  // 0; blocks that fail are left out
// Wires the consumer's "input" array (rules and log lines in the .cpp). 0.
int  Logic_ConnectBlock(Logic* logic, LogicBlock* consumer);
int  Logic_ConnectBlocks(Logic* logic);  // 0; may run again at any time between runs

// The task body: the tick, then one run of every block.
void Logic_TaskWork(StateMachineTask* task, uint64_t now);
void Logic_Work(Logic* logic, double now, int tick);

// Lookups; null when none.
LogicBlock* Logic_GetBlock(Logic* logic, uint32_t id);              // first with that id
LogicBlock* Logic_GetBlockByUUID(Logic* logic, const char* uuidText);  // case-insensitive text
// The instance of the first block of that type whose constant "Name" is that text.
void* Logic_GetBlockByTypeAndName(Logic* logic, uint32_t type, const char* name);

// Block state files "<storage>/<uuid>.json". Get: the loaded document (caller owns it) or null
// (a file that exists but cannot be read is logged). Set writes it durably (".tmp", sync,
// rename, folder sync): 0, -1 not written.
json_t* Logic_GetBlockStorage(Logic* logic, const char* uuidText);
int     Logic_SetBlockStorage(Logic* logic, const char* uuidText, json_t* document);

const char* Logic_GetFullName(Logic* logic);  // cached, owned by the record; "" when out of memory
